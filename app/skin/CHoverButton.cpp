/*
 * Draws a button from up to three pictures, chosen at each paint from the enabled and hover state.
 * SetBitmaps prepares them once, and enter and leave only flip the hover flag and ask for a
 * repaint. With no picture for the state, nothing is drawn.
 */
#include "app/skin/CHoverButton.h"

#include <QPainter>

BOOL CHoverButton::SetBitmaps(const QImage& highlighted, const QImage& normal, const QImage& disabled, BOOL mask,
                              uint32_t transparent) {
  pics_[0] = highlighted;
  pics_[1] = normal.isNull() ? highlighted : normal;
  pics_[2] = disabled;
  masked_ = mask;
  if (mask) {
    // transparent holds red in its lowest byte, so 0x0000FF is pure red and 0xFF0000 pure blue.
    QRgb key = qRgb(transparent & 0xFF, (transparent >> 8) & 0xFF, (transparent >> 16) & 0xFF);
    for (int i = 0; i < 3; ++i) {
      if (pics_[i].isNull()) continue;
      // This format has 32-bit pixels with alpha, so a row can be walked as QRgb and a 0 written
      // there is fully transparent.
      QImage img = pics_[i].convertToFormat(QImage::Format_ARGB32);
      for (int y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
          if ((row[x] & 0xFFFFFF) == (key & 0xFFFFFF)) row[x] = 0;
      }
      pics_[i] = img;
    }
  }
  update();
  return TRUE;
}

void CHoverButton::paintEvent(QPaintEvent*) {
  // A disabled button without a picture of its own falls back to the highlighted or normal one.
  const QImage& img = !isEnabled() && !pics_[2].isNull() ? pics_[2] : hover_ ? pics_[0] : pics_[1];
  if (img.isNull()) return;
  QPainter p(this);
  p.drawImage(0, 0, img);
}

void CHoverButton::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void CHoverButton::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}
