/*
 * Converts between an integer position and a thumb offset along a track, and paints the track, the
 * band up to the thumb and the thumb. Mouse input goes through SetFromX, which sets the position
 * and then emits HScroll; SetPos alone emits nothing. One slider draws its thumb as a picture, the
 * other moves a child button.
 */
#include "app/skin/CThumbSlider.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

void CThumbSliderBase::SetPos(int v) {
  // std::max keeps the upper bound from falling below the lower one, which std::clamp does not
  // allow.
  pos_ = std::clamp(v, min_, std::max(min_, max_));
  PlaceThumb();
}

// For a width of 220, a thumb of 20, range 0..100 and position 25, the track starts at 10 and is
// 200 long, so the offset is 50 and the thumb runs from 50 to 70, centred on 60.
int CThumbSliderBase::ThumbLeft() const {
  int tw = TrackWidth();
  int offset = max_ > min_ ? static_cast<int>(static_cast<long long>(pos_ - min_) * tw / (max_ - min_)) : 0;
  return TrackLeft() + offset - thumbW_ / 2;
}

void CThumbSliderBase::PaintTrack(QPainter& p) {
  RECT client{0, 0, width(), height()};
  if (!callback_ || !callback_(&p, this, &client, callbackData_)) p.fillRect(rect(), palette().window());
  if (!back_.isNull())
    p.drawImage(QRect(TrackLeft(), (height() - back_.height()) / 2, TrackWidth(), back_.height()), back_);
  if (!select_.isNull() && pos_ > min_)
    p.drawImage(QRect(TrackLeft(), (height() - select_.height()) / 2, ThumbLeft() + thumbW_ / 2 - TrackLeft(),
                      select_.height()),
                select_);
}

void CThumbSliderBase::SetFromX(int x) {
  int tw = TrackWidth();
  int v = tw > 0 ? min_ + static_cast<int>(static_cast<long long>(x - TrackLeft()) * (max_ - min_) / tw) : min_;
  SetPos(v);
  emit HScroll(pos_, this);
}

void CThumbSliderBase::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  int x = e->position().toPoint().x();
  int left = ThumbLeft();
  // A press on the thumb itself must not make it jump; a drag moves it afterwards.
  if (x >= left && x < left + thumbW_) return;
  SetFromX(x);
}

void CThumbSliderBase::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() == Qt::LeftButton && e->modifiers() == Qt::NoModifier) SetFromX(e->position().toPoint().x());
}

void CThumbSlider::SetBitmaps(const QImage& back, const QImage& thumb, const QImage& select) {
  back_ = back;
  thumb_ = thumb;
  select_ = select;
  // The picture is drawn at twice its width, and the track margins follow from that.
  thumbW_ = 2 * thumb.width();
  thumbH_ = thumb.height();
  update();
}

void CThumbSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTrack(p);
  if (!thumb_.isNull()) p.drawImage(QRect(ThumbLeft(), (height() - thumbH_) / 2, thumbW_, thumbH_), thumb_);
}

void CThumbButtonSlider::SetBitmaps(const QImage& back, const QImage& thumbStrip, const QImage& select) {
  back_ = back;
  select_ = select;
  if (!thumb_) {
    thumb_ = new CStripButton(this, 0);
    thumb_->forwardMouse = TRUE;
    thumb_->show();
  }
  // A null strip keeps the previous thumb picture and size.
  if (!thumbStrip.isNull()) {
    thumbW_ = thumbStrip.width() / 5;
    thumbH_ = thumbStrip.height();
    thumb_->resize(thumbW_, thumbH_);
    thumb_->SetStripBitmap(thumbStrip);
  }
  PlaceThumb();
}

void CThumbButtonSlider::PlaceThumb() {
  if (thumb_) thumb_->move(ThumbLeft(), (height() - thumbH_) / 2);
  update();
}

void CThumbButtonSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTrack(p);
}

void CThumbButtonSlider::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange && thumb_) thumb_->setEnabled(isEnabled());
  QWidget::changeEvent(e);
}
