/*
 * Works out how many bits each mantissa gets, from the exponents alone. Exponents become a power
 * spectrum, which is summed into bands, spread into an excitation curve and raised to the hearing
 * threshold to give a mask. Delta segments then shift the mask, and the distance of each bin above
 * it selects the table entry. All of it is integer arithmetic, because the result must match the
 * encoder's exactly.
 */
#include "tonalax/Ac3BitAllocation.h"

#include <algorithm>

#include "tonalax/Ac3Tables.h"

namespace ac3 {

namespace {

// Adds two powers given as logarithms: the larger one plus a correction that depends on half their
// distance. 3000 and 2900 use entry 50.
inline int LogAdd(int a, int b) {
  const int c = a - b;
  const int address = std::min((c < 0 ? -c : c) >> 1, 255);
  return (c >= 0 ? a : b) + kLogAdd[address];
}

inline int LowComp(int a, int b0, int b1, int bin) {
  if (bin < 7) {
    if (b0 + 256 == b1) a = 384;
    else if (b0 > b1) a = std::max(0, a - 64);
  } else if (bin < 20) {
    if (b0 + 256 == b1) a = 320;
    else if (b0 > b1) a = std::max(0, a - 64);
  } else {
    a = std::max(0, a - 128);
  }
  return a;
}
}  // namespace

bool ComputeBap(const BitAllocParams& p, const uint8_t* exp, int start, int end, int fgain,
                int snroffset, int fastleakInit, int slowleakInit, const DeltaBitAlloc& delta,
                uint8_t* bap) {
  // An empty range succeeds and writes nothing.
  if (start < 0 || end > 253 || end <= start) return end == start;
  const int sdecay = kSlowDecay[p.sdcycod], fdecay = kFastDecay[p.fdcycod];
  const int sgain = kSlowGain[p.sgaincod], dbknee = kDbPerBit[p.dbpbcod];
  const int floor = kFloor[p.floorcod];
  int psd[256];
  int bndpsd[50] = {}, excite[50] = {}, mask[50] = {};
  // Exponent 0 gives 3072 and exponent 24 gives 0, so one exponent step is 128 units.
  for (int bin = start; bin < end; ++bin) psd[bin] = 3072 - (int(exp[bin]) << 7);
  // Integrate the power spectral density into bands.
  {
    int j = start, k = kBinToBand[start], lastbin;
    do {
      // The last band may be cut short by end.
      lastbin = std::min(int(kBandStart[k + 1]), end);
      bndpsd[k] = psd[j++];
      for (; j < lastbin; ++j) bndpsd[k] = LogAdd(bndpsd[k], psd[j]);
      ++k;
    } while (end > lastbin);
  }
  const int bndstrt = kBinToBand[start];
  const int bndend = kBinToBand[end - 1] + 1;
  int fastleak = 0, slowleak = 0, begin;
  if (bndstrt == 0) {
    int lowcomp = LowComp(0, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fgain - lowcomp;
    lowcomp = LowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fgain - lowcomp;
    begin = 7;
    for (int bin = 2; bin < 7; ++bin) {
      // A range of seven bands has no band 7 to compare with, so its last band skips the
      // comparison.
      const bool use = bndend != 7 || bin != 6;
      if (use) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak = bndpsd[bin] - fgain;
      slowleak = bndpsd[bin] - sgain;
      excite[bin] = fastleak - lowcomp;
      if (use && bndpsd[bin] <= bndpsd[bin + 1]) {
        begin = bin + 1;
        break;
      }
    }
    for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
      if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
      slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
      excite[bin] = std::max(fastleak - lowcomp, slowleak);
    }
    begin = 22;
  } else {
    begin = bndstrt;
    fastleak = fastleakInit;
    slowleak = slowleakInit;
  }
  for (int bin = begin; bin < bndend; ++bin) {
    // Each leak decays from band to band until a louder band lifts it again.
    fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
    slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
    excite[bin] = std::max(fastleak, slowleak);
  }
  for (int bin = bndstrt; bin < bndend; ++bin) {
    if (bndpsd[bin] < dbknee) excite[bin] += (dbknee - bndpsd[bin]) >> 2;
    mask[bin] = std::max(excite[bin], int(kHearing[bin][p.fscod]));
  }
  if (delta.mode == 0 || delta.mode == 1) {
    int band = 0;
    for (int seg = 0; seg <= delta.nseg && seg < 8; ++seg) {
      band += delta.offst[seg];
      // There is no zero step: ba 3 lowers the mask by 128 and ba 4 raises it by 128.
      const int d = delta.ba[seg] >= 4 ? (delta.ba[seg] - 3) << 7 : (delta.ba[seg] - 4) << 7;
      for (int k = 0; k < delta.len[seg]; ++k) {
        if (band >= 50) return false;
        if (band >= bndstrt && band < bndend) mask[band] += d;
        ++band;
      }
    }
  }
  {
    int i = start, j = bndstrt, lastbin;
    do {
      lastbin = std::min(int(kBandStart[j + 1]), end);
      int m = mask[j] - snroffset - floor;
      if (m < 0) m = 0;
      // Drops the low five bits, the same step of 32 by which the address is formed below.
      m = (m & 0x1fe0) + floor;
      for (; i < lastbin; ++i) {
        const int address = std::clamp((psd[i] - m) >> 5, 0, 63);
        bap[i] = kBapTab[address];
      }
      ++j;
    } while (end > lastbin);
  }
  return true;
}

}  // namespace ac3
