#include "app/skin/CSkinListCtrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

CSkinListCtrl::CSkinListCtrl(QWidget* parent, CSkinListOwner* owner) : QListWidget(parent), owner_(owner) {
  setViewMode(QListView::IconMode);
  setFrameShape(QFrame::NoFrame);
}

BOOL CSkinListCtrl::UseSkinBackground() {
  // Items draw without a background of their own; the viewport shows the skin.
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  setPalette(pal);
  viewport()->setAutoFillBackground(false);
  skin_ = true;
  viewport()->update();
  return TRUE;
}

void CSkinListCtrl::paintEvent(QPaintEvent* e) {
  if (skin_ && owner_) {
    QPainter p(viewport());  // ended before the list paints its items with a painter of its own
    RECT client{0, 0, viewport()->width(), viewport()->height()};
    if (!owner_->PaintSkinBackground(&p, this, &client)) p.fillRect(viewport()->rect(), palette().window());
    p.end();
  }
  QListWidget::paintEvent(e);
}

void CSkinListCtrl::scrollContentsBy(int dx, int dy) {
  QListWidget::scrollContentsBy(dx, dy);
  // Scrolling moves the background's pixels with the items; redraw it in place afterwards.
  if (skin_) QTimer::singleShot(0, this, [this] { OnRepaint(); });
}

void CSkinListCtrl::OnRepaint() {
  ++repaints_;
  viewport()->update();
}

void CSkinListCtrl::focusInEvent(QFocusEvent* e) {
  QListWidget::focusInEvent(e);
  if (owner_) owner_->SetFocusedList(this);
}

void CSkinListCtrl::mousePressEvent(QMouseEvent* e) {
  if (owner_ && e->button() == Qt::LeftButton &&
      owner_->OnClipListLButtonDown(this, e->buttons(), e->position().toPoint()))
    return;
  QListWidget::mousePressEvent(e);
}

void CSkinListCtrl::mouseMoveEvent(QMouseEvent* e) {
  if (owner_ && owner_->OnClipListMouseMove(this, e->buttons(), e->position().toPoint())) return;
  QListWidget::mouseMoveEvent(e);
}

void CSkinListCtrl::mouseReleaseEvent(QMouseEvent* e) {
  if (owner_ && e->button() == Qt::LeftButton &&
      owner_->OnClipListLButtonUp(this, e->buttons(), e->position().toPoint()))
    return;
  QListWidget::mouseReleaseEvent(e);
}
