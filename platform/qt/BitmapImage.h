#pragma once
// 24-bit bitmaps (the device-independent bitmaps that cross module borders) as the toolkit's
// images and back.  Header only, so the program and its in-process plug-ins share it.
#include <QImage>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win/WinBitmap.h"

// A 24-bit bitmap as an image (null for anything else).
inline QImage ImageOfBitmap(HBITMAP bmp) {
  if (!bmp || bmp->header.biBitCount != 24 || bmp->header.biWidth <= 0 || bmp->header.biHeight == 0) return QImage();
  const int w = bmp->header.biWidth, h = std::abs(bmp->header.biHeight);
  const int stride = ((w * 3) + 3) & ~3;
  if (bmp->bits.size() < static_cast<size_t>(stride) * h) return QImage();
  QImage img(bmp->bits.data(), w, h, stride, QImage::Format_BGR888);
  return img.mirrored(false, bmp->header.biHeight > 0);  // a copy, never the bitmap's bits
}

// An image as a new 24-bit bottom-up bitmap (the caller owns it); null for a null image.
inline HBITMAP BitmapOfImage(const QImage& image) {
  if (image.isNull()) return nullptr;
  const QImage img = image.convertToFormat(QImage::Format_BGR888).mirrored(false, true);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = img.width();
  h.biHeight = img.height();
  h.biPlanes = 1;
  h.biBitCount = 24;
  const size_t stride = (static_cast<size_t>(img.width()) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> bits(stride * static_cast<size_t>(img.height()));
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(bits.data() + stride * static_cast<size_t>(y), img.constScanLine(y), static_cast<size_t>(img.width()) * 3);
  return CreateDibBitmap(&h, nullptr, bits.data(), bits.size());
}
