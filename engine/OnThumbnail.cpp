/*
 * Turns an extracted frame into a bitmap for the caller's handle; the old bitmap is deleted only
 * once its replacement exists.
 */
#include "engine/OnThumbnail.h"

int OnThumbnail(void* user, int /*frame*/, const BITMAPINFOHEADER* header, const void* bits) {
  auto* handle = static_cast<HBITMAP*>(user);
  if (!handle || !header || !bits) return 0;
  DWORD size = 0;
  if (!win::CheckDibHeader(*header, &size)) return 0;
  HBITMAP bmp = CreateDibBitmap(header, nullptr, bits, size);
  if (!bmp) return 0;
  if (*handle) DeleteBitmap(*handle);
  *handle = bmp;
  return 1;
}
