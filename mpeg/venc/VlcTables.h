#pragma once
// Variable-length code tables of ISO/IEC 13818-2 Annex B (shared with ISO/IEC 11172-2).
#include <cstdint>

namespace venc {

struct Vlc {
  uint16_t code;
  uint8_t len;
};

extern const Vlc kAddressIncrement[33];     // index n - 1
extern const Vlc kMbTypeI[32];              // indexed by macroblock_type flags
extern const Vlc kMbTypeP[32];
extern const Vlc kMbTypeB[32];
extern const Vlc kCodedBlockPattern[64];
extern const Vlc kMotionCode[17];           // magnitude, sign bit follows for nonzero
extern const Vlc kDcLumaSize[12];
extern const Vlc kDcChromaSize[12];
// DCT coefficient table zero (B.14): runs 0..1 with levels 1..40, runs 0..31 with levels 1..5;
// a zero length needs the escape. The code excludes the sign bit.
extern const Vlc kDctRunLow[2][40];
extern const Vlc kDctRunAny[32][5];
// DCT coefficient table one (B.15), used for intra blocks when intra_vlc_format is 1: the codes
// of runs 0..16 with levels 1..15 that differ from table zero; a zero length keeps table zero's
// code. Its end of block is 0110.
extern const Vlc kDctTableOneShort[17][15];
extern const uint8_t kZigZag[64];
extern const uint8_t kAlternateScan[64];
extern const uint8_t kNonLinearScale[32];
// Code of a non-linear quantiser scale 0..112.
int NonLinearCode(int scale);

}  // namespace venc
