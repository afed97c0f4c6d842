#pragma once
// The encoder's picture index: one VideoAccessUnit record per coded picture and a summary.
#include <cstdint>

#include "mpeg/MpegClock.h"
#include "mpeg/VideoAccessUnit.h"
#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

struct VideoIndexSummary {
  uint32_t streamLength;
  uint32_t sequenceHeaders, sequenceEnds, pictures, gops;
  uint32_t picturesOfType[4];
  uint32_t averageSizeOfType[4];
  uint32_t horizontalSize, verticalSize, aspectCode, frameRateCode, bitRateField;
  uint32_t averageBitRate, peakBitRate;  // units of 400 bit/s
  uint32_t vbvBufferSize, constrainedParameters;
  uint32_t reserved;
  uint32_t firstGopPosition;
  uint8_t sequenceHeaderCopy[260];
  MpegClock latestPts;
};
static_assert(sizeof(VideoIndexSummary) == 372);

struct VideoEncoderCore::IndexState {
  VideoIndexSummary summary{};
  VideoAccessUnit rec{};
  bool havePrev = false;
  int64_t prevStart = 0;    // bit position where the current record's unit starts
  int64_t nextStart = -1;   // bit position where the next unit starts (-1: not yet known)
  uint16_t nextFlags = 0;
  int64_t pictureBits = 0;  // bit position of the current picture header
  int gopIndex = 0;
  int decodingIndex = 0;
  int peakWindow = 0, sinceMark = 0;
  int64_t markBits = 0;
  double peak = 0;
  double typeBytes[4] = {};
  double earliestPts = 0, latestPts = 0;
  bool firstSequence = true;
};

}  // namespace venc
