#pragma once
// MPEG-1/2 video decoding of a file's first picture, or of all its pictures in turn, as 24-bit bottom-up RGB (BGR byte order, rows
// padded to 4 bytes), and the quantiser matrices of its first sequence header.
#include <cstdint>

using Mpeg2Handle = uintptr_t;

extern "C" {
// 0 when the file holds no decodable MPEG video. `cell` is the caller's and is left as it is.
Mpeg2Handle openMpeg2(const char* path, int* width, int* height, uint32_t* cell);
// 64 bytes in row-major order, or NULL when the sequence header carries no such matrix.
const uint8_t* getIntraQuantas(Mpeg2Handle h);
const uint8_t* getInterQuantas(Mpeg2Handle h);
// Bytes of one decoded frame.
int getImageSpaceB2(Mpeg2Handle h);
int getFirstRGB2(Mpeg2Handle h, int index, uint8_t* buffer);
// Negative on failure or when *cancel becomes non-zero.
int getFirstRGBAsync(Mpeg2Handle h, int index, uint8_t* buffer, const int* cancel);
// The pictures of the file one after another in display order, the first call giving the first
// picture (getFirstRGB2 does not move this sequence). -1 after the last picture, and then the
// buffer keeps what it held.
int getNextRGB2(Mpeg2Handle h, uint8_t* buffer);
void closeMpeg2(Mpeg2Handle h);
}
