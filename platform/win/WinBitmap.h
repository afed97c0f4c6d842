#pragma once
// A device-independent bitmap behind a handle, as the GDI bitmaps that cross module borders.
#include <vector>

#include "WinTypes.h"

struct WinBitmapObject {
  BITMAPINFOHEADER header{};  // biSizeImage always filled
  std::vector<RGBQUAD> palette;
  std::vector<uint8_t> bits;  // rows as the header gives them (bottom-up when biHeight > 0)
};
using HBITMAP = WinBitmapObject*;
using HGDIOBJ = void*;

// Makes a bitmap from a header, an optional colour table and bits.  The header is checked:
// size at least 40, width and height non-zero and at most 32768, 1/4/8/16/24/32 bits, BI_RGB or
// BI_BITFIELDS, palette of at most 256 entries.  `bitsSize` is the number of bytes readable at
// `bits`; fewer than stride x height gives NULL.  Returns NULL on any failure.
HBITMAP CreateDibBitmap(const BITMAPINFOHEADER* header, const RGBQUAD* palette, const void* bits,
                        size_t bitsSize);
// Deletes a bitmap made above (NULL is ignored).  Answers TRUE when something was deleted.
BOOL DeleteBitmap(HBITMAP bmp);

namespace win {
// Bytes one row of the bitmap takes.
DWORD BitmapStride(const BITMAPINFOHEADER& h);
// Checks a header as CreateDibBitmap does; fills the image size when the header leaves it 0.
bool CheckDibHeader(const BITMAPINFOHEADER& h, DWORD* imageSize);
}  // namespace win
