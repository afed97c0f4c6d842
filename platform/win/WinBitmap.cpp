/*
 * Validates bitmap headers and builds heap-allocated bitmaps that own copies of their palette and
 * pixel rows. CreateDibBitmap relies on CheckDibHeader for the byte count it allocates and copies;
 * the caller releases the result with DeleteBitmap.
 */
#include "WinBitmap.h"

#include <algorithm>

namespace win {
DWORD BitmapStride(const BITMAPINFOHEADER& h) { return DibStride(h.biWidth, h.biBitCount); }

bool CheckDibHeader(const BITMAPINFOHEADER& h, DWORD* imageSize) {
  if (h.biSize < sizeof(BITMAPINFOHEADER)) return false;
  if (h.biWidth <= 0 || h.biWidth > 32768 || h.biHeight == 0 || h.biHeight > 32768 || h.biHeight < -32768)
    return false;
  switch (h.biBitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
  }
  if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS) return false;
  if (h.biClrUsed > 256) return false;
  // A negative height means top-down rows, so only its magnitude counts. The product is formed in
  // 64 bits: 32768 x 32768 at 32 bits is 4 GiB, which would wrap to 0 in a DWORD.
  uint64_t rows = static_cast<uint64_t>(h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight);
  uint64_t need = static_cast<uint64_t>(BitmapStride(h)) * rows;
  if (need > 0x7FFFFFFFu) return false;
  if (imageSize) *imageSize = static_cast<DWORD>(need);
  return true;
}
}  // namespace win

HBITMAP CreateDibBitmap(const BITMAPINFOHEADER* header, const RGBQUAD* palette, const void* bits,
                        size_t bitsSize) {
  if (!header) return nullptr;
  DWORD need = 0;
  if (!win::CheckDibHeader(*header, &need)) return nullptr;
  if (bits && bitsSize < need) return nullptr;
  auto* bmp = new WinBitmapObject;
  bmp->header = *header;
  bmp->header.biSize = sizeof(BITMAPINFOHEADER);
  bmp->header.biSizeImage = need;
  // Zero biClrUsed means the full table for the depth: 16 entries at 4 bits, none above 8.
  // `palette` must hold this many.
  size_t colours = header->biClrUsed ? header->biClrUsed : (header->biBitCount <= 8 ? (1u << header->biBitCount) : 0);
  if (palette && colours) bmp->palette.assign(palette, palette + colours);
  bmp->bits.assign(need, 0);
  if (bits) std::copy_n(static_cast<const uint8_t*>(bits), need, bmp->bits.begin());
  return bmp;
}

BOOL DeleteBitmap(HBITMAP bmp) {
  if (!bmp) return FALSE;
  delete bmp;
  return TRUE;
}
