#pragma once
// KvImage: reader of BMP, JPEG, GIF and PNG pictures with a plain draw and a raster-operation
// draw.  Pictures are held as 32-bit RGB.
#include <QImage>
#include <cstddef>
#include <cstdint>

class QPainter;

class KvImage {
 public:
  // Picture type codes of ReadFile.
  enum { kBmp = 0, kJpeg = 1, kGif = 2, kPng = 4 };
  // Pictures larger than this in either direction are refused.
  static constexpr int kMaxSide = 8192;

  KvImage() = default;
  ~KvImage() = default;

  // Decodes the bytes as a picture of the given type; non-zero when read.
  int ReadFile(const uint8_t* data, size_t size, int type);
  int GetWidth() const { return image_.width(); }
  int GetHeight() const { return image_.height(); }
  int IsOK() const { return !image_.isNull(); }
  const QImage& Image() const { return image_; }
  void SetImage(const QImage& img) { image_ = img.convertToFormat(QImage::Format_RGB32); }

  // Copies the cx x cy area at (sx, sy), counted from the top, to (x, y).
  void Draw(QPainter* dc, int x, int y, int cx, int cy, int sx, int sy) const;
  // Stretches the sw x sh area at (sx, syFromBottom), counted from the picture's bottom, onto
  // the destination rectangle with a GDI raster operation.
  void DrawRop(QPainter* dc, int x, int y, int cx, int cy, int sx, int syFromBottom, int sw, int sh,
               uint32_t rop) const;

  // Applies a GDI raster operation to one pixel (0x00RRGGBB values): destination, source, pattern.
  static uint32_t RopPixel(uint32_t rop, uint32_t d, uint32_t s, uint32_t p);

 private:
  QImage image_;
};
