/*
 * Drives a single static encoder core through plain functions. The set-up calls go through Setup,
 * which fixes this library's settings by way of a hook; frames are then pushed one by one, and the
 * coded bytes are read from the core's memory buffer. Closing flushes the held pictures first.
 * Set-up, encoding and closing turn exceptions into -1, so none of them leaves those calls.
 */
#include "vcdforge/src/VideoEncoder.h"

#include <cstdio>
#include <cstring>

#include "mpeg/venc/VideoEncoderCore.h"

namespace vcdf {
namespace {

// Built on first use and shared by all the functions below, which is why set-up is refused while a
// stream is open.
venc::VideoEncoderCore& Encoder() {
  static venc::VideoEncoderCore encoder;
  return encoder;
}

// The profile is chosen again before every set-up, ahead of any parameter reaching the core.
venc::VideoEncoderCore& Configured() {
  venc::VideoEncoderCore& e = Encoder();
  e.SetProfile(venc::kVcdforgeEncoderProfile);
  return e;
}

// The motion rows of this build: P pictures, first B, second B.
void ApplyBuildSettings(venc::EncoderSettings& b, int frameLimit) {
  b.frameLimit = frameLimit;
  b.firstFrame = 0;
  b.timeCodeHours = b.timeCodeMinutes = b.timeCodeSeconds = b.timeCodePictures = 0;
  b.vbvBufferSize = 20;
  b.lowDelay = 0;
  b.constrainedParameters = 0;
  b.progressiveSequence = 1;
  b.chromaFormat = 1;
  b.intraDcPrecision = 0;
  b.topFieldFirst = 0;
  b.fieldPictures = 0;
  b.repeatFirstField = 0;
  b.progressiveFrame = 1;
  b.repeatSequenceHeader = 0;
  b.searchMode = 1;
  for (int k = 0; k < 3; ++k) {
    b.framePredFrameDct[k] = 1;
    b.concealmentMotionVectors[k] = 0;
    b.qScaleType[k] = 0;
    b.intraVlcFormat[k] = 0;
    b.alternateScan[k] = 0;
  }
  // The two B rows mirror each other: the four values that open the first B's row close the
  // second's, and the other way round.
  b.motion[0] = {2, 2, 32, 32, 0, 0, 0, 0};
  b.motion[1] = {1, 1, 16, 16, 2, 2, 32, 32};
  b.motion[2] = {2, 2, 32, 32, 1, 1, 16, 16};
  b.motion[3] = {0, 0, 0, 0, 0, 0, 0, 0};
}

// Common path of VideoEncoderSetParameters and VideoEncoderOpen, which differ only in `open`.
// Returns the core's own result for an open; the true or false of SetParameters becomes 0 or -1.
int Setup(bool open, int kind, int profile, int level, int N, int M, int width, int height, int rc, int bitRate,
          int videoFormat, int frameRateCode, int aspectCode, int primaries, int transfer) {
  venc::VideoEncoderCore& e = Configured();
  if (width <= 0 || height <= 0 || width % 16 || height % 16) {
    // Frames of the caller are exactly width x height x 3/2 bytes; coding reads 16-aligned ones.
    e.SetError("width and height must be multiples of 16");
    return -1;
  }
  // The core counts stream types from 0: kind 2 gives 1 and kind 5 gives 4. A kind outside 1 to 5
  // falls back to 0, the same as MPEG-1.
  int type = kind >= 3 && kind <= 5 ? kind - 1 : (kind == 2 ? 1 : 0);
  // The hook holds copies of the arguments and is installed before the core call below, so that
  // the core can apply these settings on top of its own; it is detached once that call returns.
  e.settingsHook = [=](venc::EncoderSettings& b) {
    // Longer streams than any fixed limit carry on; the picture order never meets the limit.
    ApplyBuildSettings(b, 2147483647);
    b.colourPrimaries = primaries;
    b.transferCharacteristics = transfer;
    b.matrixCoefficients = 5;
  };
  // The interface takes bit/s, the core kbit/s: 1150000 becomes 1150.0.
  double kbps = bitRate / 1000.0;
  // Rate control is on only when rc is exactly 1. The frame rate and aspect codes count from 1
  // here and from 0 in the core, so frame rate code 3 is passed as 2.
  int r = open ? e.Open("", type, profile, level, N, M, rc == 1 ? 1 : 0, kbps, 20, 1, width, height, videoFormat,
                        frameRateCode - 1, aspectCode - 1, -1, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr)
               : (e.SetParameters(type, profile, level, N, M, rc == 1 ? 1 : 0, kbps, 20, 1, width, height,
                                  videoFormat, frameRateCode - 1, aspectCode - 1, -1, 0, nullptr, 0, nullptr, 0, 0,
                                  0)
                      ? 0
                      : -1);
  e.settingsHook = nullptr;
  return r;
}

}  // namespace

int VideoEncoderSetParameters(int kind, int profile, int level, int N, int M, int width, int height, int rc,
                              int bitRate, int videoFormat, int frameRateCode, int aspectCode, int primaries,
                              int transfer, const char*) {
  try {
    if (Encoder().IsOpen()) return -1;
    return Setup(false, kind, profile, level, N, M, width, height, rc, bitRate, videoFormat, frameRateCode,
                 aspectCode, primaries, transfer);
  } catch (...) {
    return -1;
  }
}

int VideoEncoderOpen(int kind, int profile, int level, int N, int M, int width, int height, int rc, int bitRate,
                     int videoFormat, int frameRateCode, int aspectCode, int primaries, int transfer, const char*) {
  try {
    if (Encoder().IsOpen()) return -1;
    return Setup(true, kind, profile, level, N, M, width, height, rc, bitRate, videoFormat, frameRateCode,
                 aspectCode, primaries, transfer);
  } catch (...) {
    return -1;
  }
}

int VideoEncoderEncodeFrame(const uint8_t* frame) {
  try {
    venc::VideoEncoderCore& e = Encoder();
    if (!e.IsOpen()) return -1;
    // The output buffer keeps its own failure flag, so a frame counts as coded only when both the
    // core and the buffer report no failure.
    if (e.EncodeFrame(frame, 0, 0) != 0 || e.CodedWords().Failed()) return -1;
    return 0;
  } catch (...) {
    return -1;
  }
}

const uint8_t* VideoEncoderOutput() { return Encoder().CodedWords().Data(); }

uint32_t VideoEncoderTakeBytes() { return Encoder().CodedWords().TakeBytes(); }

int VideoEncoderClose() {
  try {
    venc::VideoEncoderCore& e = Encoder();
    if (!e.IsOpen()) return -1;
    // The frames that the picture order still holds are coded before the sequence ends.
    int flushed = e.Flush();
    // Close runs even after a failed flush, so the encoder does not stay open; 0 still needs both
    // steps to succeed.
    int closed = e.Close(nullptr, nullptr);
    return flushed == 0 && closed == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// Ends a stream without the flush that VideoEncoderClose does, so pictures still held are not
// asked for. An encoder that is not open is no error here.
int VideoEncoderFree() {
  venc::VideoEncoderCore& e = Encoder();
  if (e.IsOpen()) e.Close(nullptr, nullptr);
  return 0;
}

void ConvertDibToEncoderFrame(const BITMAPINFOHEADER* header, const uint8_t* bits, uint8_t* frame) {
  Encoder().ConvertDibToEncoderFrame(header, bits, frame, 0);
}

const char* VideoEncoderErrorText() { return Encoder().ErrorText(); }

uint32_t VideoEncoderFrameBytes() { return static_cast<uint32_t>(Encoder().FrameBytes()); }

}  // namespace vcdf
