#pragma once
// The frame-to-bitmap callback the engine hands to frame extraction for thumbnails and frame
// bitmaps: user value = the address of a bitmap handle (HBITMAP*).  It makes a bitmap of the
// 24-bit bottom-up frame, deletes the bitmap the handle held before (if any) and stores the new
// one; it answers 1, or 0 when the frame cannot be made into a bitmap (the handle is then left
// as it was).  The handle stays NULL when no frame arrives.
#include "platform/win/WinBitmap.h"
#include "platform/win/WinTypes.h"

int OnThumbnail(void* user, int frame, const BITMAPINFOHEADER* header, const void* bits);
