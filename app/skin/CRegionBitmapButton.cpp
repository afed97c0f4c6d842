/*
 * Shows one of four pictures for the button's state and cuts the widget to the outline of its
 * mask. LoadBitmaps fetches the pictures through a process-wide loader, so SetResourceLoader has
 * to come first. The mouse handlers just flip flags and request a repaint; paintEvent then draws
 * what CurrentPicture picks.
 */
#include "app/skin/CRegionBitmapButton.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include "app/skin/CSkinObj.h"

namespace {
CRegionBitmapButton::BitmapLoader& Loader() {
  static CRegionBitmapButton::BitmapLoader loader;
  return loader;
}
QImage Load(UINT id) {
  if (id == 0 || !Loader()) return QImage();
  return Loader()(id);
}
}  // namespace

void CRegionBitmapButton::SetResourceLoader(BitmapLoader loader) { Loader() = std::move(loader); }

CRegionBitmapButton::CRegionBitmapButton(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }

BOOL CRegionBitmapButton::LoadBitmaps(UINT normal, UINT mask, UINT hover, UINT pressed, UINT disabled) {
  normal_ = Load(normal);
  if (normal_.isNull()) {
    loaded_ = false;
    return FALSE;
  }
  auto orNormal = [this](UINT id) {
    QImage img = Load(id);
    return img.isNull() ? normal_ : img;
  };
  mask_ = orNormal(mask);
  hover_ = orNormal(hover);
  pressed_ = orNormal(pressed);
  // Not loaded through orNormal, because the return value must tell whether this picture itself
  // was found. FALSE here still leaves the button loaded.
  QImage dis = Load(disabled);
  disabled_ = dis.isNull() ? normal_ : dis;
  resize(normal_.size());
  loaded_ = true;
  ApplyRegion();
  update();
  return dis.isNull() ? FALSE : TRUE;
}

void CRegionBitmapButton::ApplyRegion() {
  // The key 255 has red in its low byte, so pure red is cut away. A mask wholly of that colour
  // gives an empty region and leaves the shape unchanged.
  if (auto shape = RegionFromBitmap(mask_, kRegionKey, 0)) {
    if (!shape->isEmpty()) setMask(*shape);
  }
}

int CRegionBitmapButton::CurrentPicture() const {
  if (!loaded_) return -1;
  if (!isEnabled()) return 3;
  if (!isHover_) return 0;
  return isPressed_ ? 2 : 1;
}

void CRegionBitmapButton::paintEvent(QPaintEvent*) {
  if (!loaded_) return;
  // Drops the hover state so that a button enabled again shows its normal picture until the next
  // enter event.
  if (!isEnabled()) isHover_ = false;
  const QImage* pics[] = {&normal_, &hover_, &pressed_, &disabled_};
  QPainter p(this);
  p.drawImage(QPoint(0, 0), *pics[CurrentPicture()]);
}

void CRegionBitmapButton::enterEvent(QEnterEvent*) {
  // Hover is tracked only while the application has an active window.
  if (!QApplication::activeWindow()) return;
  isHover_ = true;
  update();
}

void CRegionBitmapButton::leaveEvent(QEvent*) {
  isHover_ = false;
  update();
}

void CRegionBitmapButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    isPressed_ = true;
    update();
  }
  QWidget::mousePressEvent(e);
}

void CRegionBitmapButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    isPressed_ = false;
    update();
  }
  QWidget::mouseReleaseEvent(e);
}
