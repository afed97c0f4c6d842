/*
 * Codes one Layer II frame from a slot's PCM input into its bit writer. The frame's bit budget is
 * fixed first; the input is then filtered into subbands, scale factors are found and merged, and
 * bits go step by step to the band with the worst noise margin. Header, allocation, scale factors
 * and samples are written in that order, and zero bits fill what is left. The stages share the
 * arrays of the slot, each reading what earlier ones stored there, so their order matters.
 */
#include "vcdforge/mp2enc/Mp2FrameCoder.h"

#include <cfloat>
#include <cmath>

#include "vcdforge/mp2enc/Mp2AnalysisFilter.h"
#include "vcdforge/mp2enc/Mp2ErrorText.h"

namespace {

// Scale factors sent per selection information value.
constexpr int kScaleFactorsSent[4] = {3, 2, 1, 2};

// Truncates 44.1 to 44, which lets the table choice compare whole numbers.
int WholeKHz(const Mp2FrameHeader& h) {
  return static_cast<int>(kMp2SampleRateKHz[h.version & 1][h.samplingFrequency]);
}

const Mp2AllocEntry& Entry(const Mp2FrameParams& p, int sb, int k) { return (*p.table)[sb][k]; }

}  // namespace

int PickAllocTable(Mp2FrameParams& p) {
  const Mp2FrameHeader& h = *p.header;
  int table;
  if (h.version == 0) {
    table = 4;
  } else {
    // The choice goes by the rate per channel, so p.channels must already be set. Stereo at 224
    // kbps and 44.1 kHz gives 112 and table 1; 192 kbps at 48 kHz gives 96 and table 0.
    const int b = kMp2Bitrate[1][h.bitrateIndex] / p.channels;
    const int f = WholeKHz(h);
    if (f == 48) {
      table = b >= 56 ? 0 : (b <= 48 ? 2 : 3);
    } else if (b >= 56 && b <= 80) {
      table = 0;
    } else if (b >= 96) {
      table = 1;
    } else {
      // Mono at 32 kbps takes table 2 at 44.1 kHz but table 3 at 32 kHz.
      table = (f == 44 && b <= 48) ? 2 : 3;
    }
  }
  // Table pointer and limit change only together with the number, which keeps the three
  // consistent.
  if (table != p.tableNumber) {
    p.tableNumber = table;
    p.table = &Mp2AllocTables().table[table];
    p.sbLimit = Mp2AllocTables().limit[table];
  }
  return p.sbLimit;
}

void FrameParamsFromHeader(Mp2FrameParams& p) {
  p.actualMode = p.header->mode;
  p.channels = p.header->mode == 3 ? 1 : 2;
  if (p.header->layer == 2) p.sbLimit = PickAllocTable(p);
  // With the bound at the limit no subband is shared between channels; each channel gets its own
  // allocation and samples.
  p.jsBound = p.sbLimit;
}

int AvailableFrameBits(Mp2EncoderSlot& slot) {
  Mp2FrameHeader& h = slot.header;
  const double f = kMp2SampleRateKHz[h.version & 1][h.samplingFrequency];
  const double rate = kMp2Bitrate[h.version & 1][h.bitrateIndex];
  // Bytes per frame; kHz and kbps cancel their thousands. At 44.1 kHz and 224 kbps, 1152 / 44.1 *
  // 224 / 8 is about 731.43.
  const double a = slot.samplesPerFrame / f * rate / slot.bitsPerByte;
  const double whole = std::trunc(a);
  h.padding = 0;
  int bits = static_cast<int>(whole) * slot.bitsPerByte;
  if (a != whole && slot.paddingAllowed) {
    const double n = slot.frameCounter;
    // Pads a frame when the running total crosses an extra whole byte. With 731.43 bytes, frame 0
    // compares 1462 - 731 = 731 and stays unpadded; frame 1 compares 2194 - 1462 = 732 and gets
    // one byte. The average rate thus stays exact without stored state beyond the frame counter.
    if (std::trunc((n + 2.0) * a) - std::trunc((n + 1.0) * a) != whole) {
      h.padding = 1;
      bits += slot.bitsPerByte;
    }
  }
  return bits - slot.ancillaryBits;
}

void ScaleFactorCalc(const double subband[2][3][12][32], uint32_t scaleFactor[2][3][32], int channels,
                     int limit) {
  for (int ch = 0; ch < channels; ++ch) {
    for (int part = 0; part < 3; ++part) {
      for (int sb = 0; sb < 32; ++sb) {
        if (sb >= limit) {
          scaleFactor[ch][part][sb] = 63;
          continue;
        }
        double m = 0.0;
        for (int s = 0; s < 12; ++s) {
          const double v = std::fabs(subband[ch][part][s][sb]);
          if (v > m) m = v;
        }
        // Binary search in a table that falls as the index rises, for the smallest factor that
        // still covers the peak. For a peak between entries 4 and 3 the probes are 31, 15, 7, 3, 5
        // and 4; entry 4 is too small, so the step back below gives 3. Silence ends at 62.
        int low = 0, high = 63, mid = 0;
        for (int step = 0; step < 6; ++step) {
          mid = (low + high) / 2;
          if (m < kMp2ScaleFactor[mid])
            low = mid;
          else
            high = mid;
        }
        if (m > kMp2ScaleFactor[mid]) --mid;
        scaleFactor[ch][part][sb] = static_cast<uint32_t>(mid);
      }
    }
  }
}

void ScaleFactorSelect(uint32_t scaleFactor[2][3][32], uint32_t scfsi[2][32], const Mp2FrameParams& p,
                       int limit) {
  // Transmission patterns by the classes of the two differences: 0 = "123", 1 = "122",
  // 2 = "133", 3 = "113", 4 = "111", 5 = "222", 6 = "333", 7 = "444".
  static const int kPattern[5][5] = {
      {0, 1, 1, 2, 0}, {3, 4, 4, 7, 3}, {4, 4, 4, 6, 3}, {5, 5, 5, 6, 0}, {0, 1, 1, 2, 0},
  };
  // Indices 10, 12, 12 give differences -2 and 0, classes 1 and 2, hence pattern 4: index 10 is
  // sent once for all three parts. Every pattern replaces an index only by an equal or lower one,
  // meaning an equal or larger factor, so merged samples still fit their scale.
  auto cls = [](int d) { return d <= -3 ? 0 : d < 0 ? 1 : d == 0 ? 2 : d < 3 ? 3 : 4; };
  for (int ch = 0; ch < p.channels; ++ch) {
    for (int sb = 0; sb < limit; ++sb) {
      uint32_t* s[3] = {&scaleFactor[ch][0][sb], &scaleFactor[ch][1][sb], &scaleFactor[ch][2][sb]};
      const uint32_t s0 = *s[0], s1 = *s[1], s2 = *s[2];
      const int d1 = static_cast<int>(s0) - static_cast<int>(s1);
      const int d2 = static_cast<int>(s1) - static_cast<int>(s2);
      uint32_t used[3];
      uint32_t info;
      switch (kPattern[cls(d1)][cls(d2)]) {
        case 0: info = 0; used[0] = s0; used[1] = s1; used[2] = s2; break;
        case 1: info = 3; used[0] = s0; used[1] = s1; used[2] = s1; break;
        case 2: info = 3; used[0] = s0; used[1] = s2; used[2] = s2; break;
        case 3: info = 1; used[0] = s0; used[1] = s0; used[2] = s2; break;
        case 4: info = 2; used[0] = used[1] = used[2] = s0; break;
        case 5: info = 2; used[0] = used[1] = used[2] = s1; break;
        case 6: info = 2; used[0] = used[1] = used[2] = s2; break;
        default: info = 2; used[0] = used[1] = used[2] = s0 < s2 ? s0 : s2; break;
      }
      scfsi[ch][sb] = info;
      // Stored back because the quantiser must divide by the factors the decoder will receive, not
      // by the ones first measured.
      for (int part = 0; part < 3; ++part) *s[part] = used[part];
    }
  }
}

void AllocateBits(const double smr[2][32], const uint32_t scfsi[2][32], uint32_t allocation[2][32],
                  int* remainingBits, const Mp2FrameParams& p) {
  const int limit = p.sbLimit;
  const int channels = p.channels;
  // The fixed costs come off first: the 32 header bits, then one allocation field per band and
  // channel, whose width is in entry 0.
  int r = *remainingBits - 32;
  for (int sb = 0; sb < limit; ++sb) r -= Entry(p, sb, 0).bits * channels;

  double mnr[2][32];
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      allocation[ch][sb] = 0;
      // Before any bits are given the signal-to-noise ratio counts as 0 dB, so the loudest band
      // relative to its mask comes first.
      mnr[ch][sb] = 0.0 - smr[ch][sb];
    }

  for (;;) {
    int bestCh = -1, bestSb = -1;
    double best = DBL_MAX;
    for (int ch = 0; ch < channels; ++ch)
      for (int sb = 0; sb < limit; ++sb)
        if (mnr[ch][sb] != DBL_MAX && mnr[ch][sb] < best) {
          best = mnr[ch][sb];
          bestCh = ch;
          bestSb = sb;
        }
    if (bestCh < 0) break;

    const uint32_t k = allocation[bestCh][bestSb];
    const Mp2AllocEntry& next = Entry(p, bestSb, static_cast<int>(k) + 1);
    // A band has 36 samples per frame, that is 12 triplets, sent as one grouped codeword or as
    // three single ones. A grouped 5-bit entry costs 60 bits; moving on to a grouped 7-bit entry
    // costs only the difference, 84 - 60 = 24.
    int cost = 12 * next.bits * next.group;
    if (k > 0) {
      const Mp2AllocEntry& cur = Entry(p, bestSb, static_cast<int>(k));
      cost -= 12 * cur.bits * cur.group;
    } else {
      // The first step also pays for the selection information and the factors it calls for: value
      // 2 sends one factor, so 2 + 6 = 8 bits.
      cost += 2 + 6 * kScaleFactorsSent[scfsi[bestCh][bestSb]];
    }
    if (cost <= r) {
      allocation[bestCh][bestSb] = k + 1;
      r -= cost;
      // The field width bounds the index: 4 bits end at 15, and DBL_MAX then closes the band.
      const int last = (1 << Entry(p, bestSb, 0).bits) - 1;
      if (static_cast<int>(k) + 1 >= last)
        mnr[bestCh][bestSb] = DBL_MAX;
      else
        mnr[bestCh][bestSb] = kMp2QuantClass[next.quantClass].snr - smr[bestCh][bestSb];
    } else {
      // A band whose next step does not fit is closed for good, while others with cheaper steps go
      // on. Each round raises or closes one band, so the loop ends.
      mnr[bestCh][bestSb] = DBL_MAX;
    }
  }
  *remainingBits = r;
}

void QuantiseSubbands(const uint32_t scaleFactor[2][3][32], const double subband[2][3][12][32],
                      const uint32_t allocation[2][32], uint32_t quantised[2][3][12][32],
                      const Mp2FrameParams& p) {
  for (int ch = 0; ch < 2; ++ch)
    for (int part = 0; part < 3; ++part)
      for (int s = 0; s < 12; ++s)
        for (int sb = 0; sb < 32; ++sb) {
          uint32_t q = 0;
          if (ch < p.channels && sb < p.sbLimit && allocation[ch][sb] != 0) {
            const Mp2AllocEntry& e = Entry(p, sb, static_cast<int>(allocation[ch][sb]));
            const Mp2QuantClass& c = kMp2QuantClass[e.quantClass];
            const double d = subband[ch][part][s][sb] / kMp2ScaleFactor[scaleFactor[ch][part][sb]];
            if (std::fabs(d) > 1.0) Mp2FormatErrorText("Not scaled properly %d %d %d %d\n", ch, part, s, sb);
            // Makes an n-bit code whose top bit is set for y >= 0, so codes rise from the most
            // negative level to the most positive. With 3 steps, a = 0.75 and b = -0.25, n is 2: d
            // = 0 gives y = -0.25, then 0.75, and code 1, the middle level; d = -1 gives code 0.
            double y = c.a * d + c.b;
            const bool positive = y >= 0.0;
            if (!positive) y += 1.0;
            int n = 0;
            while ((1 << n) < c.steps) ++n;
            q = static_cast<uint32_t>(y * static_cast<double>(1 << (n - 1)));
            if (positive) q |= 1u << (n - 1);
            // A sample equal to its scale factor would give the code 2^n - 1, which is not a
            // level of the class (a forbidden code, or a grouped codeword out of range).
            if (q >= static_cast<uint32_t>(c.steps)) q = static_cast<uint32_t>(c.steps) - 1;
          }
          quantised[ch][part][s][sb] = q;
        }
}

void PutBits(Mp2BitWriter& w, uint32_t value, int n) {
  if (n > 32) {
    Mp2FormatErrorText("Cannot read or write more than %d bits at a time.\n", 32);
    return;
  }
  w.bitCount += static_cast<uint64_t>(n);
  for (int i = n - 1; i >= 0; --i) {
    // Bits past the capacity are counted but not stored, so bitCount alone does not show that they
    // fit.
    if (w.byteIndex < w.capacity) {
      // The buffer still holds the previous frame; each byte is cleared at its first bit because
      // the bits are then ORed in.
      if (w.bitsLeft == 8) w.buffer[w.byteIndex] = 0;
      w.buffer[w.byteIndex] |= static_cast<uint8_t>(((value >> i) & 1u) << (w.bitsLeft - 1));
    }
    if (--w.bitsLeft == 0) {
      ++w.byteIndex;
      w.bitsLeft = 8;
    }
  }
}

void PutBit(Mp2BitWriter& w, uint32_t bit) { PutBits(w, bit & 1u, 1); }

// The fields add up to the 32 bits that AllocateBits sets aside. Layer 2 is coded as 4 - 2 = 2,
// and errorProtection 0 sends a 1, which announces that no checksum follows.
void WriteHeader(const Mp2FrameHeader& h, Mp2BitWriter& w) {
  PutBits(w, 0xFFF, 12);
  PutBits(w, static_cast<uint32_t>(h.version), 1);
  PutBits(w, static_cast<uint32_t>(4 - h.layer), 2);
  PutBits(w, static_cast<uint32_t>(1 - h.errorProtection), 1);
  PutBits(w, static_cast<uint32_t>(h.bitrateIndex), 4);
  PutBits(w, static_cast<uint32_t>(h.samplingFrequency), 2);
  PutBits(w, static_cast<uint32_t>(h.padding), 1);
  PutBits(w, static_cast<uint32_t>(h.privateBit), 1);
  PutBits(w, static_cast<uint32_t>(h.mode), 2);
  PutBits(w, static_cast<uint32_t>(h.modeExtension), 2);
  PutBits(w, static_cast<uint32_t>(h.copyright), 1);
  PutBits(w, static_cast<uint32_t>(h.original), 1);
  PutBits(w, static_cast<uint32_t>(h.emphasis), 2);
}

void WriteAllocation(const uint32_t allocation[2][32], const Mp2FrameParams& p, Mp2BitWriter& w) {
  for (int sb = 0; sb < p.sbLimit; ++sb)
    for (int ch = 0; ch < p.channels; ++ch) PutBits(w, allocation[ch][sb], Entry(p, sb, 0).bits);
}

void WriteScaleFactors(const uint32_t allocation[2][32], const uint32_t scfsi[2][32],
                       const uint32_t scaleFactor[2][3][32], const Mp2FrameParams& p, Mp2BitWriter& w) {
  // Selection values of all bands come before the first factor, because a decoder needs them to
  // know how many factors follow. Bands without bits send neither.
  for (int sb = 0; sb < p.sbLimit; ++sb)
    for (int ch = 0; ch < p.channels; ++ch)
      if (allocation[ch][sb]) PutBits(w, scfsi[ch][sb], 2);
  for (int sb = 0; sb < p.sbLimit; ++sb)
    for (int ch = 0; ch < p.channels; ++ch) {
      if (!allocation[ch][sb]) continue;
      const uint32_t* s[3] = {&scaleFactor[ch][0][sb], &scaleFactor[ch][1][sb], &scaleFactor[ch][2][sb]};
      switch (scfsi[ch][sb]) {
        case 0: PutBits(w, *s[0], 6); PutBits(w, *s[1], 6); PutBits(w, *s[2], 6); break;
        case 1:
        // Value 1 means parts 0 and 1 share a factor, value 3 that parts 1 and 2 do; either way,
        // parts 0 and 2 carry both distinct factors.
        case 3: PutBits(w, *s[0], 6); PutBits(w, *s[2], 6); break;
        default: PutBits(w, *s[0], 6); break;
      }
    }
}

void WriteSamples(const uint32_t quantised[2][3][12][32], const uint32_t allocation[2][32],
                  const Mp2FrameParams& p, Mp2BitWriter& w) {
  for (int part = 0; part < 3; ++part)
    for (int g = 0; g < 12; g += 3)
      for (int sb = 0; sb < p.sbLimit; ++sb)
        for (int ch = 0; ch < p.channels; ++ch) {
          const uint32_t k = allocation[ch][sb];
          if (!k) continue;
          const Mp2AllocEntry& e = Entry(p, sb, static_cast<int>(k));
          uint32_t q[3];
          for (int i = 0; i < 3; ++i) q[i] = quantised[ch][part][g + i][sb];
          if (e.group == 1) {
            const uint32_t steps = static_cast<uint32_t>(e.steps);
            // Three levels become one number in base steps, the first sample lowest: with 3 steps,
            // levels 2, 1, 0 give 2 + 3 * 1 = 5. The largest is 26, which fits 5 bits only because
            // the quantiser keeps each level below steps.
            PutBits(w, q[0] + steps * (q[1] + steps * q[2]), e.bits);
          } else {
            for (int i = 0; i < 3; ++i) PutBits(w, q[i], e.bits);
          }
        }
}

void Mp2CodeFrame(Mp2EncoderSlot& slot) {
  Mp2FrameParams& p = slot.params;
  const int channels = p.channels;
  // Must precede WriteHeader, since it sets the padding flag that the header carries.
  int bits = AvailableFrameBits(slot);

  // The filter keeps history per channel, so the three parts must be passed in time order.
  for (int part = 0; part < 3; ++part)
    for (int ch = 0; ch < channels; ++ch) AnalysisFilter(slot.input[ch] + 384 * part, ch, slot.subband[ch][part]);

  ScaleFactorCalc(slot.subband, slot.scaleFactor, channels, p.sbLimit);

  // The masking model runs on frame 0 and then once per modelPeriod frames; the frames between
  // reuse the ratios kept in the slot.
  if (slot.frameCounter % static_cast<uint32_t>(slot.modelPeriod) == 0)
    for (int ch = 0; ch < channels; ++ch) Model2Analyse(slot.model, slot.input[ch], ch, slot.smr[ch]);

  ScaleFactorSelect(slot.scaleFactor, slot.scfsi, p, p.sbLimit);
  AllocateBits(slot.smr, slot.scfsi, slot.allocation, &bits, p);
  slot.remainingBits = bits;

  WriteHeader(slot.header, slot.writer);
  WriteAllocation(slot.allocation, p, slot.writer);
  WriteScaleFactors(slot.allocation, slot.scfsi, slot.scaleFactor, p, slot.writer);
  QuantiseSubbands(slot.scaleFactor, slot.subband, slot.allocation, slot.quantised, p);
  WriteSamples(slot.quantised, slot.allocation, p, slot.writer);
  // Brings the frame to the exact length its header implies, so the next one starts where a
  // decoder expects it.
  for (int i = 0; i < slot.remainingBits; ++i) PutBit(slot.writer, 0);
}
