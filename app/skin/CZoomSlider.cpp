/*
 * Maps a range of doubles to pixels, paints the track, selection band and thumb, and turns clicks
 * and drags into new positions. RecalcLayout derives the rectangles from the widget and picture
 * sizes, so it runs after either changes, while SetPos recomputes just the thumb rectangle.
 * HScroll is emitted by the mouse handlers, not by SetPos.
 */
#include "app/skin/CZoomSlider.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace {
// RECT excludes its right and bottom edges, so the QRect is built from width and height: 10 to 30
// gives 20.
QRect Q(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }
}  // namespace

CZoomSlider::CZoomSlider(QWidget* parent) : QWidget(parent) {}

void CZoomSlider::SetBitmaps(const QImage& back, const QImage& thumb, const QImage& select, const QImage& leftStrip,
                             const QImage& rightStrip) {
  back_ = back;
  backW_ = back.width();
  backH_ = back.height();
  thumb_ = thumb;
  thumbW_ = 2 * thumb.width();
  thumbH_ = thumb.height();
  const QImage* strips[2] = {&leftStrip, &rightStrip};
  CStripButton** buttons[2] = {&left_, &right_};
  // The two buttons are made once, with ids 1 and 2, and start hidden. A null strip leaves a
  // button's size and picture as they were.
  for (int i = 0; i < 2; ++i) {
    if (!*buttons[i]) {
      *buttons[i] = new CStripButton(this, i + 1);
      (*buttons[i])->hide();
      (*buttons[i])->forwardMouse = TRUE;
    }
    if (!strips[i]->isNull()) {
      (*buttons[i])->resize(strips[i]->width() / 5, strips[i]->height());
      (*buttons[i])->SetStripBitmap(*strips[i]);
    }
  }
  select_ = select;
  selW_ = select.width();
  selH_ = select.height();
  loaded_ = !back_.isNull() && !thumb_.isNull() && !select_.isNull();
  RecalcLayout();
}

void CZoomSlider::SetSelection(double a, double b) {
  a = std::clamp(a, min_, std::max(min_, max_));
  b = std::clamp(b, min_, std::max(min_, max_));
  selStart_ = std::min(a, b);
  selEnd_ = std::max(a, b);
  update();
}

// With the track from 10 to 210, a thumb of 20 and range 0..10, the value 2.5 gives an offset of
// 50 and a thumb from 50 to 70.
RECT CZoomSlider::ThumbRectFor(double v) const {
  int tw = trackRect_.right - trackRect_.left;
  int offset = max_ > min_ ? static_cast<int>((v - min_) * tw / (max_ - min_)) : 0;
  RECT r;
  r.left = trackRect_.left + offset - thumbW_ / 2;
  r.right = r.left + thumbW_;
  r.top = trackRect_.top;
  r.bottom = trackRect_.bottom;
  return r;
}

void CZoomSlider::SetPos(double value) {
  pos_ = std::clamp(value, min_, std::max(min_, max_));
  // The old rectangle is invalidated before it is overwritten; otherwise the old thumb could stay
  // on screen.
  update(Q(thumbRect_));
  thumbRect_ = ThumbRectFor(pos_);
  update(Q(thumbRect_));
}

void CZoomSlider::RecalcLayout() {
  QRect c = rect();
  int l = c.left() + thumbW_ / 2, r = c.left() + c.width() - thumbW_ / 2;
  int mid = (c.top() + c.top() + c.height()) / 2;
  // Taking the bottom as top plus height keeps odd heights exact: a height of 15 around a middle
  // of 20 runs from 13 to 28.
  backRect_ = RECT{l, mid - backH_ / 2, r, mid - backH_ / 2 + backH_};
  trackRect_ = RECT{l, mid - thumbH_ / 2, r, mid - thumbH_ / 2 + thumbH_};
  selRect_ = RECT{l, mid - selH_ / 2, r, mid - selH_ / 2 + selH_};
  thumbRect_ = ThumbRectFor(pos_);
  update();
}

void CZoomSlider::resizeEvent(QResizeEvent*) { RecalcLayout(); }

void CZoomSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  RECT client{0, 0, width(), height()};
  if (!callback_ || !callback_(&p, this, &client, callbackData_)) p.fillRect(rect(), palette().window());
  if (!loaded_) return;
  p.drawImage(Q(backRect_), back_);
  int sw = selRect_.right - selRect_.left;
  if (max_ > min_ && selEnd_ > selStart_) {
    int g = static_cast<int>((selStart_ - min_) * sw / (max_ - min_) + 0.5);
    int h = static_cast<int>((selEnd_ - min_) * sw / (max_ - min_) + 0.5);
    // Rounding can shrink a narrow selection to no pixels, and then no band is drawn.
    if (g < h && h > 0) {
      g = std::max(g, -thumbW_ / 2);
      h = std::min(h, sw + thumbW_ / 2);
      p.drawImage(QRect(selRect_.left + g, selRect_.top, h - g, selH_), select_);
    }
  }
  if (max_ > min_) p.drawImage(Q(thumbRect_), thumb_);
}

// Inverse of ThumbRectFor for the thumb's centre. An x outside the track is clamped to the range,
// and a track without width gives the minimum.
double CZoomSlider::ValueAt(int x) const {
  int tw = trackRect_.right - trackRect_.left;
  double v = tw > 0 ? min_ + (max_ - min_) * (x - trackRect_.left) / tw : min_;
  return std::clamp(v, min_, std::max(min_, max_));
}

void CZoomSlider::mousePressEvent(QMouseEvent* e) {
  setFocus();
  if (e->button() != Qt::LeftButton) return;
  QPoint pt = e->position().toPoint();
  if (Q(thumbRect_).contains(pt)) return;
  SetPos(ValueAt(pt.x()));
  emit HScroll(0, this);
}

void CZoomSlider::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() != Qt::LeftButton || e->modifiers() != Qt::NoModifier) return;
  SetPos(ValueAt(e->position().toPoint().x()));
  emit HScroll(0, this);
}

// Accepted without effect, so the wheel does not go on to a parent that would scroll.
void CZoomSlider::wheelEvent(QWheelEvent* e) { e->accept(); }
