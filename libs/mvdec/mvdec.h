#pragma once
// One MPEG-1/2 video decoder per process: the pictures of an elementary stream (or program
// stream) one after another as 24-bit bottom-up RGB (BGR byte order, rows padded to 4 bytes) of
// the stream's own size. Driven from one thread at a time.
#include <cstdint>

extern "C" {
// 1 when the file holds decodable MPEG video (width and height are then set), 0 otherwise. A
// decoder already open is closed first. `unused` is left as it is.
int openMpeg(const char* path, int* width, int* height, int* unused);
// Decodes the first picture into `buffer` (at least getImageSpace() bytes); it does not move the
// sequence of getNextRGB. 1 on success, 0 when no decoder is open or nothing can be decoded.
int getFirstRGB(int index, uint8_t* buffer);
// The next picture of the stream in display order, the first call giving the first picture.
// 1 on success, 0 after the last picture (the buffer then keeps what it held) or without a decoder.
int getNextRGB(uint8_t* buffer);
// Bytes of one decoded picture; 0 without a decoder.
int getImageSpace();
void closeMpeg();
}
