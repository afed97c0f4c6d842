/*
 * Reads Layer II frames back bit by bit and gives up on a frame at its first illegal field.
 * ParseStream walks the stream by the length each header yields and hands ParseFrame the bytes
 * that remain. ParseFrame picks a table through DecoderTable and reads the sections in bitstream
 * order, because the allocation decides which later fields exist and how wide the samples are.
 * Errors travel as text in ParsedFrame::error; in an accepted frame the section counters add up to
 * lengthBytes * 8.
 */
#include "Mp2FrameParser.h"

namespace mp2test {
namespace {

// Subbands first to last, both included, that share one list. An allocation of 0 means no samples,
// and a > 0 selects steps[a - 1]. The lists below hold 2^nbal - 1 entries, for example 7 for 3
// bits.
struct Band {
  int first, last, nbal;
  std::vector<int> steps;  // quantisation steps of allocation 1, 2, ...
};

std::vector<int> Pow2Minus1(int from, int to) {
  std::vector<int> v;
  for (int n = from; n <= to; ++n) v.push_back((1 << n) - 1);
  return v;
}

std::vector<int> Cat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Band>& Table(int t) {
  // The bands of a table follow each other from subband 0 without a gap; ParseFrame relies on this
  // when it fills its lookup and derives sblimit. The tables are static, so pointers to their
  // bands stay valid.
  static const std::vector<Band> kTables[5] = {
      {{0, 2, 4, Cat({3}, Pow2Minus1(3, 16))},
       {3, 10, 4, Cat(Cat({3, 5, 7, 9}, Pow2Minus1(4, 13)), {65535})},
       {11, 22, 3, {3, 5, 7, 9, 15, 31, 65535}},
       {23, 26, 2, {3, 5, 65535}}},
      {{0, 2, 4, Cat({3}, Pow2Minus1(3, 16))},
       {3, 10, 4, Cat(Cat({3, 5, 7, 9}, Pow2Minus1(4, 13)), {65535})},
       {11, 22, 3, {3, 5, 7, 9, 15, 31, 65535}},
       {23, 29, 2, {3, 5, 65535}}},
      {{0, 1, 4, Cat({3, 5, 9}, Pow2Minus1(4, 15))}, {2, 7, 3, {3, 5, 9, 15, 31, 63, 127}}},
      {{0, 1, 4, Cat({3, 5, 9}, Pow2Minus1(4, 15))}, {2, 11, 3, {3, 5, 9, 15, 31, 63, 127}}},
      {{0, 3, 4, Cat({3, 5, 7, 9}, Pow2Minus1(4, 14))},
       {4, 10, 3, {3, 5, 9, 15, 31, 63, 127}},
       {11, 29, 2, {3, 5, 9}}},
  };
  return kTables[t];
}

class BitReader {
 public:
  BitReader(const uint8_t* d, size_t bytes) : d_(d), bits_(bytes * 8) {}
  bool Has(int n) const { return pos_ + static_cast<size_t>(n) <= bits_; }
  // Most significant bit first. There is no bound check here: the caller asks Has first or knows
  // that the bits exist.
  uint32_t Get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
    return v;
  }
  size_t Pos() const { return pos_; }

 private:
  const uint8_t* d_;
  size_t bits_;
  size_t pos_ = 0;
};

const int kRates[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                           {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
const int kFreq[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

// Bits of one codeword. For 3, 5 or 9 steps a codeword carries three samples: 27 combinations fit
// 5 bits, 125 fit 7 and 729 fit 10. Otherwise it carries one sample, and 7 steps end the loop at n
// = 3.
int CodeBits(int steps) {
  if (steps == 3) return 5;
  if (steps == 5) return 7;
  if (steps == 9) return 10;
  int n = 0;
  while ((1 << n) < steps + 1) ++n;
  return n;
}

bool Grouped(int steps) { return steps == 3 || steps == 5 || steps == 9; }

}  // namespace

int DecoderTable(int version, int rateHz, int kbps, int channels) {
  if (version == 0) return 4;
  // 224 kbit/s stereo is 112 per channel, which gives table 1 at 44.1 kHz but table 0 at 48 kHz.
  // No rate in kRates falls between 80 and 96 per channel, so what reaches the last line is below
  // 56.
  const int perChannel = kbps / channels;
  if (rateHz == 48000) return perChannel >= 56 ? 0 : 2;
  if (perChannel >= 56 && perChannel <= 80) return 0;
  if (perChannel >= 96) return 1;
  return rateHz == 32000 ? 3 : 2;
}

ParsedFrame ParseFrame(const uint8_t* data, size_t size) {
  ParsedFrame f;
  if (size < 4) {
    f.error = "short header";
    return f;
  }
  BitReader h(data, 4);
  if (h.Get(12) != 0xFFF) {
    f.error = "no sync word";
    return f;
  }
  f.version = static_cast<int>(h.Get(1));
  f.layer = 4 - static_cast<int>(h.Get(2));
  f.protection = static_cast<int>(h.Get(1));
  f.bitrateIndex = static_cast<int>(h.Get(4));
  f.sfIndex = static_cast<int>(h.Get(2));
  f.padding = static_cast<int>(h.Get(1));
  h.Get(1);
  f.mode = static_cast<int>(h.Get(2));
  const int modeExt = static_cast<int>(h.Get(2));
  h.Get(2);
  const int emphasis = static_cast<int>(h.Get(2));
  // Must come before the lookups below: sfIndex 3 and bitrateIndex 15 lie outside kFreq and
  // kRates. Protection 1 means that no CRC word follows, so the allocation starts right after the
  // 32 header bits.
  if (f.layer != 2 || f.protection != 1 || f.bitrateIndex == 0 || f.bitrateIndex == 15 || f.sfIndex == 3 ||
      emphasis == 2 || modeExt != 0 || f.mode == 1 || f.mode == 2) {
    f.error = "unexpected header field";
    return f;
  }
  f.channels = f.mode == 3 ? 1 : 2;
  f.kbps = kRates[f.version][f.bitrateIndex];
  f.rateHz = kFreq[f.version][f.sfIndex];
  // The division truncates: 224 kbit/s at 44.1 kHz gives 32256000 / 44100 = 731 bytes, or 732 with
  // padding.
  f.lengthBytes = 144000 * f.kbps / f.rateHz + f.padding;
  if (static_cast<size_t>(f.lengthBytes) > size) {
    f.error = "frame runs past the end of the stream";
    return f;
  }
  const std::vector<Band>& table = Table(DecoderTable(f.version, f.rateHz, f.kbps, f.channels));
  f.sblimit = table.back().last + 1;
  std::vector<const Band*> band(f.sblimit);
  for (const Band& b : table)
    for (int sb = b.first; sb <= b.last; ++sb) band[sb] = &b;

  // Bounded by the frame's own length, so a frame that needs too many bits fails instead of
  // reading into the next one.
  BitReader r(data, static_cast<size_t>(f.lengthBytes));
  r.Get(32);
  f.headerBits = 32;
  auto need = [&](int n) {
    if (!r.Has(n)) f.error = "frame too short for its contents";
    return f.error.empty();
  };
  for (int sb = 0; sb < f.sblimit; ++sb)
    for (int ch = 0; ch < f.channels; ++ch) {
      if (!need(band[sb]->nbal)) return f;
      f.allocation[ch][sb] = static_cast<int>(r.Get(band[sb]->nbal));
      f.allocBits += band[sb]->nbal;
      if (f.allocation[ch][sb] > static_cast<int>(band[sb]->steps.size())) {
        f.error = "allocation beyond the subband's list";
        return f;
      }
    }
  for (int sb = 0; sb < f.sblimit; ++sb)
    for (int ch = 0; ch < f.channels; ++ch) {
      const std::vector<int>& steps = band[sb]->steps;
      const int a = f.allocation[ch][sb];
      if (a == static_cast<int>(steps.size())) continue;
      // A frame has 12 groups of three samples per subband. Going from 0 to 3 steps costs 12 * 5 =
      // 60 bits plus 2 for scfsi and 18 for three scale factors, 80 in all; from 3 to 5 steps it
      // costs 84 - 60 = 24.
      auto cost = [&](int k) { return k == 0 ? 0 : 12 * CodeBits(steps[k - 1]) * (Grouped(steps[k - 1]) ? 1 : 3); };
      const int next = cost(a + 1) - cost(a) + (a == 0 ? 2 + 18 : 0);
      if (next < f.cheapestNextStep) f.cheapestNextStep = next;
    }
  int scfsi[2][32] = {};
  for (int sb = 0; sb < f.sblimit; ++sb)
    for (int ch = 0; ch < f.channels; ++ch)
      if (f.allocation[ch][sb]) {
        if (!need(2)) return f;
        scfsi[ch][sb] = static_cast<int>(r.Get(2));
        f.scfsiBits += 2;
      }
  for (int sb = 0; sb < f.sblimit; ++sb)
    for (int ch = 0; ch < f.channels; ++ch) {
      if (!f.allocation[ch][sb]) continue;
      // Number of scale factors sent for each scfsi value. The switch below spreads them over the
      // three parts, so scfsi 3 sends two and uses the second for parts 1 and 2.
      static const int kSent[4] = {3, 2, 1, 2};
      int v[3];
      for (int i = 0; i < kSent[scfsi[ch][sb]]; ++i) {
        if (!need(6)) return f;
        v[i] = static_cast<int>(r.Get(6));
        f.scaleFactorBits += 6;
        if (v[i] == 63) {
          f.error = "scale factor index 63";
          return f;
        }
      }
      int s[3];
      switch (scfsi[ch][sb]) {
        case 0: s[0] = v[0]; s[1] = v[1]; s[2] = v[2]; break;
        case 1: s[0] = s[1] = v[0]; s[2] = v[1]; break;
        case 2: s[0] = s[1] = s[2] = v[0]; break;
        default: s[0] = v[0]; s[1] = s[2] = v[1]; break;
      }
      for (int p = 0; p < 3; ++p) f.scaleFactor[ch][p][sb] = s[p];
    }
  for (int part = 0; part < 3; ++part)
    for (int g = 0; g < 4; ++g)
      for (int sb = 0; sb < f.sblimit; ++sb)
        for (int ch = 0; ch < f.channels; ++ch) {
          const int a = f.allocation[ch][sb];
          if (!a) continue;
          const int steps = band[sb]->steps[a - 1];
          const int bits = CodeBits(steps);
          if (Grouped(steps)) {
            if (!need(bits)) return f;
            // Three samples of 3 steps use the values 0 to 26, so 27 to 31 are illegal in the 5
            // bits.
            if (r.Get(bits) >= static_cast<uint32_t>(steps * steps * steps)) {
              f.error = "grouped codeword out of range";
              return f;
            }
            f.sampleBits += bits;
          } else {
            for (int i = 0; i < 3; ++i) {
              if (!need(bits)) return f;
              if (r.Get(bits) >= static_cast<uint32_t>(steps)) {
                f.error = "sample code out of range";
                return f;
              }
              f.sampleBits += bits;
            }
          }
        }
  // What is left of the frame must be zero bits; each one is counted so that the sections cover
  // the whole frame.
  while (r.Has(1)) {
    if (r.Get(1)) {
      f.error = "fill bit not zero";
      return f;
    }
    ++f.fillBits;
  }
  return f;
}

std::vector<ParsedFrame> ParseStream(const std::vector<uint8_t>& stream, std::string* error) {
  std::vector<ParsedFrame> frames;
  size_t pos = 0;
  while (pos < stream.size()) {
    ParsedFrame f = ParseFrame(stream.data() + pos, stream.size() - pos);
    // A bad frame ends the walk, since its length can't be relied on to find the next one. The
    // frames before it are still returned, and the message counts from 0.
    if (!f.error.empty()) {
      if (error) *error = "frame " + std::to_string(frames.size()) + ": " + f.error;
      return frames;
    }
    pos += static_cast<size_t>(f.lengthBytes);
    frames.push_back(f);
  }
  if (error) error->clear();
  return frames;
}

}  // namespace mp2test
