/*
 * Puts a plain function interface over one process-wide encoder object: each function forwards its
 * arguments to that object, which holds all state between calls. A stream runs from open through
 * the frame pushes to close. Where a call reports a status, exceptions are turned into its failure
 * value, so none crosses the interface.
 */
#include "mpeg/venc/VideoEncoder.h"

#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {
VideoEncoderCore& GlobalVideoEncoder() {
  // Built on the first call from any function below; its destructor at process exit closes a
  // stream still open.
  static VideoEncoderCore encoder;
  return encoder;
}
}  // namespace venc

int VideoEncoderOpen(const char* output, int type, int profile, int level, int N, int M, int rateControlled,
                     double bitRateKbps, int vbvBufferSize, int searchMode, int width, int height, int videoFormat,
                     int frameRateCodeM1, int aspectCodeM1, int frameLimit, int intraMatrixFlag,
                     const uint8_t* intraMatrix, int nonIntraMatrixFlag, const uint8_t* nonIntraMatrix,
                     int repeatSequenceHeader, int interlace, int topFieldFirst, const char* indexPath) {
  try {
    // Fails at once when a stream is already open, leaving that stream as it was.
    return venc::GlobalVideoEncoder().Open(output, type, profile, level, N, M, rateControlled, bitRateKbps,
                                           vbvBufferSize, searchMode, width, height, videoFormat, frameRateCodeM1,
                                           aspectCodeM1, frameLimit, intraMatrixFlag, intraMatrix,
                                           nonIntraMatrixFlag, nonIntraMatrix, repeatSequenceHeader, interlace,
                                           topFieldFirst, indexPath);
  } catch (...) {
    return -1;
  }
}

int VideoEncoderSetParameters(int type, int profile, int level, int N, int M, int rateControlled,
                              double bitRateKbps, int vbvBufferSize, int searchMode, int width, int height,
                              int videoFormat, int frameRateCodeM1, int aspectCodeM1, int frameLimit,
                              int intraMatrixFlag, const uint8_t* intraMatrix, int nonIntraMatrixFlag,
                              const uint8_t* nonIntraMatrix, int repeatSequenceHeader, int interlace,
                              int topFieldFirst) {
  try {
    // Open applies its own settings through the same method, so this call is not a prerequisite
    // for it.
    return venc::GlobalVideoEncoder().SetParameters(type, profile, level, N, M, rateControlled, bitRateKbps,
                                                    vbvBufferSize, searchMode, width, height, videoFormat,
                                                    frameRateCodeM1, aspectCodeM1, frameLimit, intraMatrixFlag,
                                                    intraMatrix, nonIntraMatrixFlag, nonIntraMatrix,
                                                    repeatSequenceHeader, interlace, topFieldFirst);
  } catch (...) {
    // Zero means failure here, unlike the -1 of the other calls.
    return 0;
  }
}

int VideoEncoderEncodeFrame(const uint8_t* frame, int tail, int tailIndex) {
  try {
    // The frame is copied into a ring, and coding lags three pushes: pushes 1 to 3 only store,
    // push 4 codes the first picture.
    return venc::GlobalVideoEncoder().EncodeFrame(frame, tail, tailIndex);
  } catch (...) {
    return -1;
  }
}

int VideoEncoderClose(uint8_t* summary, int* count) {
  try {
    // Does not code frames still held, so the caller first pushes the last frame three more times
    // with tail set. Summary and count may be null, and are filled only when an index file was
    // opened under rate control.
    return venc::GlobalVideoEncoder().Close(summary, count);
  } catch (...) {
    return -1;
  }
}

void ConvertDibToEncoderFrame(const BITMAPINFOHEADER* header, const uint8_t* bits, uint8_t* frame,
                              int deinterlace) {
  // Open sets up the conversion and close frees it, so call this between the two.
  venc::GlobalVideoEncoder().ConvertDibToEncoderFrame(header, bits, frame, deinterlace);
}

// Points into the encoder's own buffer, whose text a later error replaces.
const char* VideoEncoderErrorText() { return venc::GlobalVideoEncoder().ErrorText(); }

void VideoEncoderSetThreads(int threads) { venc::GlobalVideoEncoder().SetThreads(threads); }
