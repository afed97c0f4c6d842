#pragma once
// The state of one Layer II encoder: frame header, frame parameters, bit writer and the
// per-frame arrays.
#include <cstddef>
#include <cstdint>

#include "vcdforge/mp2enc/Mp2Model2.h"
#include "vcdforge/mp2enc/Mp2Tables.h"

struct Mp2FrameHeader {
  int32_t version;  // 1 = ISO/IEC 11172-3, 0 = lower sampling frequencies (ISO/IEC 13818-3)
  int32_t layer;
  int32_t errorProtection;
  int32_t bitrateIndex;
  int32_t samplingFrequency;  // index 0 to 2
  int32_t padding;
  int32_t privateBit;
  int32_t mode;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int32_t modeExtension;
  int32_t copyright;
  int32_t original;
  int32_t emphasis;
};

struct Mp2FrameParams {
  Mp2FrameHeader* header;
  int32_t actualMode;
  const Mp2AllocTable* table;  // none until the first choice
  int32_t tableNumber;         // -1 until the first choice
  int32_t channels;
  int32_t jsBound;
  int32_t sbLimit;
};

// Writes bits into a byte buffer, each byte from its most significant bit down.
struct Mp2BitWriter {
  uint8_t* buffer;
  size_t capacity;
  uint64_t bitCount;
  size_t byteIndex;
  int32_t bitsLeft;  // free bits in the current byte, 8 down to 1
};

struct Mp2EncoderSlot {
  int32_t paddingAllowed;
  int32_t ancillaryBits;
  uint32_t frameCounter;
  int32_t bitrateIndex;
  int32_t bitsPerByte;
  int32_t samplesPerFrame;
  int32_t psyModel;
  int32_t modelPeriod;
  Mp2BitWriter writer;
  Mp2FrameHeader header;
  Mp2FrameParams params;
  double subband[2][3][12][32];
  uint32_t quantised[2][3][12][32];
  uint32_t allocation[2][32];
  uint32_t scfsi[2][32];
  uint32_t scaleFactor[2][3][32];
  double smr[2][32];
  Mp2Model2State model;
  int32_t remainingBits;
  int16_t input[2][1152];
};
