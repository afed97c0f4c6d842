#pragma once
// Writes AC-3 frames from scratch for the paths ffmpeg's encoder never takes (1+1 mode, delta bit
// allocation, several exponent strategies), with seeded random exponents and mantissa codes.
#include <cstdint>
#include <vector>

namespace ac3test {

struct FrameSpec {
  int acmod = 2;        // no coupling; LFE off
  bool delta = false;   // delta bit allocation: new in block 0, changed in block 3, reused between
  uint32_t seed = 1;
  // Every optional field: compression, language, production information, time codes, extra
  // bit-stream information, dynamic range words and skipped bytes (all of which leave the
  // decoded audio alone).
  bool extras = false;
};

// One 1536-byte frame (48 kHz, 384 kbit/s) with correct CRC words; empty when it cannot fit.
std::vector<uint8_t> WriteFrame(const FrameSpec& spec);

}  // namespace ac3test
