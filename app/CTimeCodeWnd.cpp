/*
 * Draws the position text over the parent's skin and turns mouse clicks into numbered requests. A
 * left press flips the display mode and sends 0, a right release sends 1 unless a go-to dialog is
 * already attached, and NotifyGoTo sends 2 or 3. The text itself comes from outside through
 * SetText.
 */
#include "app/CTimeCodeWnd.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/CGotoFrameDlg.h"
#include "app/CMainDlg.h"

CTimeCodeWnd::CTimeCodeWnd(QWidget* parent, RequestProc request, void* requestData)
    : QWidget(parent), request_(request), requestData_(requestData) {
  // Without tracking, move events come only while a button is held, and the cursor would not
  // follow the mode.
  setMouseTracking(true);
  setAttribute(Qt::WA_NoSystemBackground);
}

CTimeCodeWnd::~CTimeCodeWnd() {
  if (gotoDlg_) {
    CGotoFrameDlg* d = gotoDlg_;
    // Cleared before the delete, so code run by the deletion finds no dialog here.
    gotoDlg_ = nullptr;
    delete d;
  }
}

void CTimeCodeWnd::SetText(const QString& text) {
  text_ = text;
  update();
}

void CTimeCodeWnd::Request(int request) {
  if (request_) request_(requestData_, kControlId, request);
}

void CTimeCodeWnd::NotifyGoTo(int secondFlag) { Request(secondFlag ? 3 : 2); }

void CTimeCodeWnd::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // The mode flips before the request goes out, so a handler that asks FrameMode() gets the new
    // one.
    frameMode_ = frameMode_ ? 0 : 1;
    update();
    Request(0);
  }
}

void CTimeCodeWnd::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::RightButton) return;
  if (gotoDlg_) {
    gotoDlg_->show();
    gotoDlg_->raise();
  } else {
    Request(1);
  }
}

void CTimeCodeWnd::mouseMoveEvent(QMouseEvent*) {
  // The two modes' cursors: a pointing hand over frame numbers, a cross over time codes.
  setCursor(frameMode_ ? Qt::PointingHandCursor : Qt::CrossCursor);
}

void CTimeCodeWnd::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(e);
}

QString CTimeCodeWnd::ShownText() const {
  // text_ is kept while the display is disabled and shows again on enabling.
  if (!isEnabled()) return frameMode_ ? QStringLiteral("--- / ---") : QStringLiteral("-- : -- : -- : -- ");
  return text_;
}

void CTimeCodeWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  RECT client{0, 0, width(), height()};
  if (auto* dlg = dynamic_cast<CMainDlg*>(parentWidget())) dlg->PaintSkinBackground(&p, this, &client);
  QRect r = rect().adjusted(0, 5, 0, -5);
  QFont f("MS Sans Serif");
  f.setPixelSize(8 + 3);
  p.setFont(f);
  p.setPen(Qt::white);
  QString t = ShownText();
  if (!t.isEmpty()) p.drawText(r, Qt::AlignCenter, t);
}
