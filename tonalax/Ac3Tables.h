#pragma once
// Constant tables of the AC-3 bit stream (ATSC A/52): frame sizes, bit allocation and quantisers.
#include <array>
#include <cstdint>

namespace ac3 {

// Frame size in 16-bit words by [frmsizecod][fscod] (fscod 0: 48 kHz, 1: 44.1 kHz, 2: 32 kHz).
extern const uint16_t kFrameWords[38][3];
// Nominal bit rate in kbit/s by frmsizecod / 2.
extern const uint16_t kBitRate[19];
// Full-bandwidth channel count by acmod.
extern const uint8_t kChannels[8];

// Bit allocation.
extern const uint8_t kBandStart[51];     // first bin of each of the 50 bands, and 253
extern const std::array<uint8_t, 256> kBinToBand;  // band of each bin (0 past 252)
extern const uint8_t kLogAdd[256];
extern const uint16_t kHearing[50][3];   // hearing threshold by band and fscod
extern const uint8_t kBapTab[64];
extern const uint8_t kSlowDecay[4];
extern const uint8_t kFastDecay[4];
extern const uint16_t kSlowGain[4];
extern const uint16_t kDbPerBit[4];
extern const int16_t kFloor[8];
extern const uint16_t kFastGain[8];

// Bits of a mantissa by bap (0 for the grouped and the unused ones).
extern const uint8_t kMantBits[16];

}  // namespace ac3
