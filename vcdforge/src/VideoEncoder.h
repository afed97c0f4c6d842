#pragma once
// The conversion library's build of the video encoder: VideoCD settings, frame pictures, coded
// output in memory. One encoder per library, not reentrant; one thread drives it.
#include <cstdint>

#include "platform/win/WinTypes.h"

namespace vcdf {

// `kind` counts from 1: 1 MPEG-1, 2 VideoCD, 3 MPEG-2, 4 Super VideoCD, 5 DVD. Width and height
// must be multiples of 16. 0, or -1 when the settings are refused or memory runs out (the text
// stays in VideoEncoderErrorText).
int VideoEncoderSetParameters(int kind, int profile, int level, int N, int M, int width, int height,
                              int rateControlled, int bitRate, int videoFormat, int frameRateCode,
                              int aspectCode, int colourPrimaries, int transferCharacteristics,
                              const char* unused);
int VideoEncoderOpen(int kind, int profile, int level, int N, int M, int width, int height, int rateControlled,
                     int bitRate, int videoFormat, int frameRateCode, int aspectCode, int colourPrimaries,
                     int transferCharacteristics, const char* unused);
// Pushes one planar frame (Y, then Cb, then Cr) of width x height x 3/2 bytes in display order.
// 0, or -1 when the encoder is not open or its output ran out of memory.
int VideoEncoderEncodeFrame(const uint8_t* frame);
// The coded bytes and how many of them are new since the last call; take them after every push
// and after the close.
const uint8_t* VideoEncoderOutput();
uint32_t VideoEncoderTakeBytes();
// Codes the pictures still held, ends the sequence (its end code is the last of the bytes that
// the next VideoEncoderTakeBytes reports) and frees the encoder. 0, or -1 on failure.
int VideoEncoderClose();
int VideoEncoderFree();
void ConvertDibToEncoderFrame(const BITMAPINFOHEADER* header, const uint8_t* bits, uint8_t* frame);
const char* VideoEncoderErrorText();
// Bytes of one frame of the open encoder.
uint32_t VideoEncoderFrameBytes();

}  // namespace vcdf
