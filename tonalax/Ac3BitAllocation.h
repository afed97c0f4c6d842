#pragma once
// Parametric bit allocation of AC-3: exponents in, bit-allocation pointers (bap) out.
#include <cstdint>

namespace ac3 {

struct BitAllocParams {
  int fscod;
  int sdcycod, fdcycod, sgaincod, dbpbcod, floorcod;
};

// Delta bit allocation of one channel: mode 0 reuse, 1 new, 2 none; segments of mask offsets.
struct DeltaBitAlloc {
  int mode;
  int nseg;
  uint8_t offst[8], len[8], ba[8];
};

// Fills bap[start, end) from exp[start, end). fgain: the fast gain value; snroffset: the SNR
// offset in mask units; the leak values start the excitation of a range that begins above bin 0
// (the coupling channel). False when the range is invalid or delta bands run past band 49.
bool ComputeBap(const BitAllocParams& p, const uint8_t* exp, int start, int end, int fgain,
                int snroffset, int fastleakInit, int slowleakInit, const DeltaBitAlloc& delta,
                uint8_t* bap);

}  // namespace ac3
