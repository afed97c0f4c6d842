#pragma once
// The video encoder library: one encoder per process behind plain functions. Not reentrant; the
// caller serialises every call.
#include <cstdint>

#include "platform/win/WinTypes.h"

namespace venc {
class VideoEncoderCore;
// The process-wide encoder behind the functions below.
VideoEncoderCore& GlobalVideoEncoder();
}  // namespace venc

// 0 on success, -1 on failure (the reason stays in VideoEncoderErrorText()).
int VideoEncoderOpen(const char* output, int type, int profile, int level, int N, int M, int rateControlled,
                     double bitRateKbps, int vbvBufferSize, int searchMode, int width, int height, int videoFormat,
                     int frameRateCodeM1, int aspectCodeM1, int frameLimit, int intraMatrixFlag,
                     const uint8_t* intraMatrix, int nonIntraMatrixFlag, const uint8_t* nonIntraMatrix,
                     int repeatSequenceHeader, int interlace, int topFieldFirst, const char* indexPath);
// Non-zero when the settings pass their checks.
int VideoEncoderSetParameters(int type, int profile, int level, int N, int M, int rateControlled,
                              double bitRateKbps, int vbvBufferSize, int searchMode, int width, int height,
                              int videoFormat, int frameRateCodeM1, int aspectCodeM1, int frameLimit,
                              int intraMatrixFlag, const uint8_t* intraMatrix, int nonIntraMatrixFlag,
                              const uint8_t* nonIntraMatrix, int repeatSequenceHeader, int interlace,
                              int topFieldFirst);
// Pushes one frame (coded width x height x 3/2 bytes, Y then Cb then Cr) in display order.
// 0, or -1 once the output file could not be written.
int VideoEncoderEncodeFrame(const uint8_t* frame, int tail, int tailIndex);
// Ends the stream; with an index file the 372-byte summary and the record count are handed
// out. 0, or -1 when the stream or the index could not be written completely.
int VideoEncoderClose(uint8_t* summary, int* count);
void ConvertDibToEncoderFrame(const BITMAPINFOHEADER* header, const uint8_t* bits, uint8_t* frame,
                              int deinterlace);
const char* VideoEncoderErrorText();
// Threads for the independent macroblock rows of a picture: 0 (the default) one per processor,
// 1 the calling thread alone. The stream is the same at every count.
void VideoEncoderSetThreads(int threads);
