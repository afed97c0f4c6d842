/*
 * Draws a button from one of four frames cut from a strip and turns mouse input into Clicked
 * signals. The mouse, timer and enable handlers change a few state flags and ask for a repaint,
 * and CurrentFrame picks the frame from those flags. Until SetStripBitmap succeeds nothing is
 * painted, though input is still handled.
 */
#include "app/skin/CStripButton.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include "app/skin/CSkinObj.h"

CStripButton::CStripButton(QWidget* parent, int id) : QWidget(parent), id_(id) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Cuts the strip into five equal columns: a width of 200 gives frames of 40, with the first 160
// pixels kept for drawing and the last 40 scanned for the widget mask. A null strip, or one under
// five pixels wide, is refused and the old frames stay.
BOOL CStripButton::SetStripBitmap(const QImage& strip) {
  if (strip.isNull() || strip.width() < 5) return FALSE;
  frameW_ = strip.width() / 5;
  frameH_ = strip.height();
  frames_ = strip.copy(0, 0, frameW_ * 4, frameH_).convertToFormat(QImage::Format_RGB32);
  QImage mask = strip.copy(frameW_ * 4, 0, frameW_, frameH_);
  if (auto shape = RegionFromBitmap(mask, regionKey, 0)) {
    if (!shape->isEmpty()) setMask(*shape);
  }
  loaded_ = true;
  update();
  return TRUE;
}

void CStripButton::PreSubclassWindow(uint32_t style) {
  // Only the check-box types (BS_CHECKBOX, BS_AUTOCHECKBOX, BS_3STATE, BS_AUTO3STATE) are check
  // buttons; an owner-drawn push button (0xB) shares bits with them but is a plain button.
  uint32_t type = style & 0xF;
  checkMode = (type == 2 || type == 3 || type == 5 || type == 6) ? TRUE : FALSE;
}

void CStripButton::SetCheck(int state) {
  checked_ = state == 1;
  update();
}

// The order of the tests sets the priority: disabled beats checked, and checked beats hover. A
// press shows frame 2 just while hover_ also holds.
int CStripButton::CurrentFrame() const {
  if (!loaded_) return -1;
  if (!isEnabled()) return 3;
  if (checked_) return 2;
  if (hover_ && pressed_) return 2;
  if (hover_) return 1;
  return 0;
}

void CStripButton::paintEvent(QPaintEvent*) {
  if (!loaded_) return;
  if (!isEnabled()) hover_ = false;
  QPainter p(this);
  p.drawImage(QPoint(0, 0), frames_, QRect(CurrentFrame() * frameW_, 0, frameW_, frameH_));
}

bool CStripButton::UnderCursor(const QPoint& pt) const {
  if (!rect().contains(pt)) return false;
  return mask().isEmpty() || mask().contains(pt);
}

// Reposts the event in parent coordinates, so that a slider can be dragged by its thumb button.
// The event queue takes ownership of the new event.
void CStripButton::Forward(QMouseEvent* e) {
  if (!forwardMouse || !parentWidget()) return;
  QPointF pp = mapToParent(e->position());
  QApplication::postEvent(parentWidget(), new QMouseEvent(e->type(), pp, mapToGlobal(e->position()), e->button(),
                                                          e->buttons(), e->modifiers()));
}

void CStripButton::mousePressEvent(QMouseEvent* e) {
  Forward(e);
  if (e->button() != Qt::LeftButton) return;
  pressed_ = true;
  hover_ = true;
  if (autoRepeat) {
    repeatMs_ = 500;
    repeat_.start(repeatMs_, this);
  }
  update();
}

// Qt sends a double click in place of the second press; without this a fast second click would
// find pressed_ false on release and be lost.
void CStripButton::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void CStripButton::mouseMoveEvent(QMouseEvent* e) {
  Forward(e);
  bool left = e->buttons() & Qt::LeftButton;
  bool inside = UnderCursor(e->position().toPoint());
  if (left && !hover_) return;  // dragging onto a button does not highlight it
  if (inside) {
    if (!hover_) {
      hover_ = true;
      update();
    }
    return;
  }
  // Leaving the shape cancels the press: coming back with the button still held does not restore
  // it, and the release emits no Clicked.
  if (hover_) {
    hover_ = false;
    pressed_ = false;
    update();
  }
}

void CStripButton::mouseReleaseEvent(QMouseEvent* e) {
  Forward(e);
  if (e->button() != Qt::LeftButton) return;
  bool inside = UnderCursor(e->position().toPoint());
  bool wasPressed = pressed_;
  if (inside) {
    if (checkMode) checked_ = !checked_;
    hover_ = false;
  }
  if (autoRepeat) repeat_.stop();
  pressed_ = false;
  update();
  // Emitted after the state changes, so a receiver already reads the new check state from
  // GetCheck.
  if (inside && wasPressed) emit Clicked(id_);
}

void CStripButton::enterEvent(QEnterEvent* e) {
  if (QApplication::mouseButtons() & Qt::LeftButton) return;
  if (UnderCursor(e->position().toPoint()) || mask().isEmpty()) {
    hover_ = true;
    update();
  }
}

void CStripButton::leaveEvent(QEvent*) {
  if (QApplication::mouseButtons() & Qt::LeftButton) return;
  hover_ = false;
  pressed_ = false;
  update();
}

void CStripButton::timerEvent(QTimerEvent* e) {
  if (e->timerId() != repeat_.timerId()) return QWidget::timerEvent(e);
  emit Clicked(id_);
  // The first repeat comes 500 ms after the press, the later ones 100 ms apart.
  repeatMs_ = 100;
  repeat_.start(repeatMs_, this);
}

void CStripButton::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(e);
}

void CStripButton::hideEvent(QHideEvent* e) {
  // Without this a button hidden while held could go on emitting Clicked.
  if (autoRepeat) repeat_.stop();
  QWidget::hideEvent(e);
}
