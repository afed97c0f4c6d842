/*
 * Reads pictures into a 32-bit QImage and paints them, either plainly or combined with the
 * destination by a raster operation. ReadFile replaces image_, and both draw methods do nothing
 * while it is null. DrawRop prepares a stretched copy of the source area and then takes one of two
 * routes: on a 32-bit QImage target it computes each pixel with RopPixel, elsewhere it builds the
 * same formulas from painter composition modes. A change to an operation has to be made in both
 * routes to keep them alike.
 */
#include "libs/picload/KvImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

int KvImage::ReadFile(const uint8_t* data, size_t size, int type) {
  // Cleared first, so a refused or broken picture leaves no older one behind and IsOK returns 0.
  image_ = QImage();
  if (!data || size == 0 || size > (256u << 20)) return 0;
  const char* fmt = type == kJpeg ? "JPG" : type == kGif ? "GIF" : type == kPng ? "PNG" : "BMP";
  QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QBuffer buf(&bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader reader(&buf, fmt);
  QSize sz = reader.size();
  // Refuses by the size in the header, before memory is spent on decoding; the check after reading
  // covers a reader that reports no size.
  if (sz.isValid() && (sz.width() > kMaxSide || sz.height() > kMaxSide)) return 0;
  QImage img;
  if (!reader.read(&img) || img.isNull()) return 0;
  if (img.width() > kMaxSide || img.height() > kMaxSide) return 0;
  image_ = img.convertToFormat(QImage::Format_RGB32);
  return 1;
}

void KvImage::Draw(QPainter* dc, int x, int y, int cx, int cy, int sx, int sy) const {
  if (image_.isNull() || cx <= 0 || cy <= 0) return;
  dc->drawImage(QPoint(x, y), image_, QRect(sx, sy, cx, cy));
}

uint32_t KvImage::RopPixel(uint32_t rop, uint32_t d, uint32_t s, uint32_t p) {
  uint32_t r;
  switch (rop) {
    case 0x42: r = 0; break;                       // BLACKNESS
    case 0x550009: r = ~d; break;                  // DSTINVERT
    case 0xC000CA: r = p & s; break;               // MERGECOPY
    case 0xBB0226: r = ~s | d; break;              // MERGEPAINT
    case 0x330008: r = ~s; break;                  // NOTSRCCOPY
    case 0x1100A6: r = ~(s | d); break;            // NOTSRCERASE
    case 0xF00021: r = p; break;                   // PATCOPY
    case 0x5A0049: r = p ^ d; break;               // PATINVERT
    case 0xFB0A09: r = p | ~s | d; break;          // PATPAINT
    case 0x8800C6: r = s & d; break;               // SRCAND
    case 0x440328: r = s & ~d; break;              // SRCERASE
    case 0x660046: r = s ^ d; break;               // SRCINVERT
    case 0xEE0086: r = s | d; break;               // SRCPAINT
    case 0xFF0062: r = 0xFFFFFF; break;            // WHITENESS
    default: r = s; break;                         // SRCCOPY and unknown codes
  }
  // Inverting also sets the top byte, so it is cut off: with 0x330008, source 0x123456 becomes
  // 0xFFEDCBA9 and returns 0xEDCBA9.
  return r & 0xFFFFFF;
}

void KvImage::DrawRop(QPainter* dc, int x, int y, int cx, int cy, int sx, int syFromBottom, int sw, int sh,
                      uint32_t rop) const {
  if (image_.isNull() || cx <= 0 || cy <= 0 || sw <= 0 || sh <= 0) return;
  // Turns the bottom-based offset into a row from the top: height 100, offset 10 and sh 20 give
  // row 70, covering rows 70 to 89.
  int top = image_.height() - syFromBottom - sh;
  QImage src = image_.copy(QRect(sx, top, sw, sh));
  // Fast scaling repeats or drops pixels without blending, so black and white mask pixels stay
  // pure for the bitwise operations.
  if (sw != cx || sh != cy) src = src.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  src = src.convertToFormat(QImage::Format_RGB32);
  uint32_t pat = 0xFFFFFF;  // a device context's default brush is white
  if (dc->brush().style() == Qt::SolidPattern) pat = dc->brush().color().rgb() & 0xFFFFFF;

  QPaintDevice* dev = dc->device();
  QTransform t = dc->combinedTransform();
  // Pixels are addressed directly only in an image, and only when the painter does no more than
  // shift; scaling or rotation needs the other route.
  bool software = dev && dev->devType() == QInternal::Image && t.type() <= QTransform::TxTranslate;
  QImage* target = software ? static_cast<QImage*>(dev) : nullptr;
  if (target && target->format() != QImage::Format_RGB32 && target->format() != QImage::Format_ARGB32 &&
      target->format() != QImage::Format_ARGB32_Premultiplied)
    target = nullptr;
  if (target) {
    int dx = static_cast<int>(t.dx()), dy = static_cast<int>(t.dy());
    QRegion area(QRect(x + dx, y + dy, cx, cy));
    area &= QRegion(target->rect());
    // clipRegion is in the painter's coordinates, so it is shifted to those of the image. The
    // rectangles left lie inside both the image and the drawn area, which the row pointers below
    // rely on.
    if (dc->hasClipping()) area &= dc->clipRegion().translated(dx, dy);
    for (const QRect& r : area) {
      for (int py = r.top(); py <= r.bottom(); ++py) {
        auto* drow = reinterpret_cast<QRgb*>(target->scanLine(py));
        const auto* srow = reinterpret_cast<const QRgb*>(src.constScanLine(py - (y + dy)));
        for (int px = r.left(); px <= r.right(); ++px)
          drow[px] = 0xFF000000u | RopPixel(rop, drow[px] & 0xFFFFFF, srow[px - (x + dx)] & 0xFFFFFF, pat);
      }
    }
    return;
  }
  // Painting on a window: the same operations through the painter's composition modes.
  QImage tmp(cx, cy, QImage::Format_RGB32);
  // SourceOver with an opaque image is a plain copy, which serves SRCCOPY, unknown codes and the
  // solid fills.
  auto mode = QPainter::CompositionMode_SourceOver;
  bool useSrc = true;
  switch (rop) {
    case 0x42: tmp.fill(Qt::black); useSrc = false; break;
    case 0xFF0062: tmp.fill(Qt::white); useSrc = false; break;
    case 0x550009: tmp.fill(Qt::white); useSrc = false; mode = QPainter::RasterOp_SourceXorDestination; break;
    case 0xF00021: tmp.fill(QColor::fromRgb(pat)); useSrc = false; break;
    case 0x5A0049: tmp.fill(QColor::fromRgb(pat)); useSrc = false; mode = QPainter::RasterOp_SourceXorDestination; break;
    case 0x8800C6: mode = QPainter::RasterOp_SourceAndDestination; break;
    case 0x660046: mode = QPainter::RasterOp_SourceXorDestination; break;
    case 0xEE0086: mode = QPainter::RasterOp_SourceOrDestination; break;
    case 0x440328: mode = QPainter::RasterOp_SourceAndNotDestination; break;
    case 0x1100A6: mode = QPainter::RasterOp_NotSourceAndNotDestination; break;
    default: break;
  }
  if (useSrc) {
    tmp = src;
    // These need an inverted source or the pattern, so that part is worked out here. MERGEPAINT,
    // for example, becomes ~s here and is or-ed with the destination by the composition mode,
    // giving RopPixel's ~s | d.
    if (rop == 0x330008 || rop == 0xBB0226 || rop == 0xFB0A09 || rop == 0xC000CA) {
      for (int py = 0; py < cy; ++py) {
        auto* row = reinterpret_cast<QRgb*>(tmp.scanLine(py));
        for (int px = 0; px < cx; ++px) {
          uint32_t s = row[px] & 0xFFFFFF;
          uint32_t v = rop == 0xC000CA ? (pat & s) : rop == 0xFB0A09 ? (pat | ~s) : ~s;
          row[px] = 0xFF000000u | (v & 0xFFFFFF);
        }
      }
      if (rop != 0x330008 && rop != 0xC000CA) mode = QPainter::RasterOp_SourceOrDestination;
    }
  }
  dc->save();
  dc->setCompositionMode(mode);
  dc->drawImage(QPoint(x, y), tmp);
  dc->restore();
}
