// Frame coding: header bytes, frame budgets and padding, allocation-table choice, scale factors
// and their selection, the greedy allocation, and a bit-exact walk of every frame.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <random>

#include "Mp2FrameParser.h"
#include "Mp2TestSignals.h"
#include "vcdforge/mp2enc/Mp2ErrorText.h"
#include "vcdforge/mp2enc/Mp2FrameCoder.h"

using namespace mp2test;

TEST(Mp2FrameCoding, HeaderBytesOfTheMainCases) {
  struct Case {
    int rate, channels, kbps;
    uint8_t b[4];
    uint8_t padded2;  // third byte of a padded frame (0 when the case never pads)
  } cases[] = {
      {44100, 2, 224, {0xFF, 0xFD, 0xB0, 0x00}, 0xB2},
      {44100, 1, 128, {0xFF, 0xFD, 0x82, 0xC0}, 0x82},  // frames 0 and 1 both padded
      {48000, 2, 224, {0xFF, 0xFD, 0xB4, 0x00}, 0},
      {48000, 2, 384, {0xFF, 0xFD, 0xE4, 0x00}, 0},
      {32000, 1, 64, {0xFF, 0xFD, 0x48, 0xC0}, 0},
      {24000, 2, 160, {0xFF, 0xF5, 0xE4, 0x00}, 0},
      {16000, 1, 8, {0xFF, 0xF5, 0x18, 0xC0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" + std::to_string(c.kbps));
    const std::vector<int16_t> pcm = MakeSignal(Signal::kNoise, c.rate, c.channels, 3);
    std::vector<uint32_t> sizes;
    const std::vector<uint8_t> s = EncodeStream(pcm, c.rate, c.channels, c.kbps, &sizes);
    ASSERT_EQ(3u, sizes.size());
    EXPECT_EQ(0, std::memcmp(s.data(), c.b, 4));
    if (c.padded2) {
      const uint8_t* second = s.data() + sizes[0];
      EXPECT_EQ(c.padded2, second[2]);
    }
  }
}

TEST(Mp2FrameCoding, FrameSizesAndThePaddingPattern) {
  struct Case {
    int rate, channels, kbps;
    std::vector<uint32_t> sizes;  // repeating pattern
  } cases[] = {
      {44100, 2, 224, {731, 732, 731, 732, 731, 732, 731}},
      {48000, 2, 224, {672}},
      {48000, 1, 56, {168}},
      {32000, 2, 224, {1008}},
      {32000, 2, 384, {1728}},
      {24000, 2, 160, {960}},
      {16000, 1, 8, {72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" + std::to_string(c.kbps));
    const int frames = 2 * static_cast<int>(c.sizes.size()) + 1;
    std::vector<uint32_t> sizes;
    EncodeStream(MakeSignal(Signal::kSilence, c.rate, c.channels, frames), c.rate, c.channels, c.kbps, &sizes);
    ASSERT_EQ(static_cast<size_t>(frames), sizes.size());
    for (int i = 0; i < frames; ++i) EXPECT_EQ(c.sizes[i % c.sizes.size()], sizes[i]) << "frame " << i;
  }
}

TEST(Mp2FrameCoding, PaddingKeepsTheMeanRateAt44100Hz) {
  // Over 147 frames of 44.1 kHz the stream has exactly the bytes the bit rate gives.
  for (int kbps : {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}) {
    std::vector<uint32_t> sizes;
    EncodeStream(MakeSignal(Signal::kSilence, 44100, 1, 147), 44100, 1, kbps, &sizes);
    uint64_t total = 0;
    for (uint32_t s : sizes) total += s;
    EXPECT_EQ(147ull * 1152 * kbps * 1000 / 44100 / 8, total) << kbps;
  }
}

TEST(Mp2FrameCoding, AllocationTableChoice) {
  BuildAllocTables();
  struct Case {
    int version, sf, kbps, channels, table, limit;
  } cases[] = {
      {1, 0, 224, 2, 1, 30}, {1, 0, 192, 1, 1, 30}, {1, 0, 128, 2, 0, 27}, {1, 0, 64, 1, 0, 27},
      {1, 0, 96, 2, 2, 8},   {1, 0, 48, 1, 2, 8},   {1, 0, 32, 2, 2, 8},   {1, 1, 224, 2, 0, 27},
      {1, 1, 384, 2, 0, 27}, {1, 1, 112, 2, 0, 27}, {1, 1, 96, 2, 2, 8},   {1, 1, 48, 1, 2, 8},
      {1, 2, 224, 2, 1, 30}, {1, 2, 160, 2, 0, 27}, {1, 2, 96, 2, 3, 12},  {1, 2, 32, 1, 3, 12},
      {0, 0, 160, 2, 4, 30}, {0, 1, 8, 1, 4, 30},   {0, 2, 64, 2, 4, 30},
  };
  for (const Case& c : cases) {
    Mp2FrameHeader h = {};
    h.version = c.version;
    h.layer = 2;
    h.samplingFrequency = c.sf;
    h.mode = c.channels == 2 ? 0 : 3;
    h.bitrateIndex = BitrateIndex(2, c.kbps, c.version);
    Mp2FrameParams p = {};
    p.header = &h;
    p.tableNumber = -1;
    FrameParamsFromHeader(p);
    EXPECT_EQ(c.table, p.tableNumber) << c.version << "/" << c.sf << "/" << c.kbps << "/" << c.channels;
    EXPECT_EQ(c.limit, p.sbLimit);
    EXPECT_EQ(c.limit, p.jsBound);
    static const int kRate[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    EXPECT_EQ(c.table, DecoderTable(c.version, kRate[c.version][c.sf], c.kbps, c.channels));
  }
}

TEST(Mp2FrameCoding, ScaleFactorIsTheSmallestThatCoversThePart) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> exponent(-22.0, 0.99);
  static double sb[2][3][12][32];
  uint32_t sf[2][3][32];
  for (int trial = 0; trial < 20; ++trial) {
    for (auto& ch : sb)
      for (auto& part : ch)
        for (auto& row : part)
          for (double& v : row) v = (rng() & 1 ? 1 : -1) * std::pow(2.0, exponent(rng));
    std::memset(sb[1][2], 0, sizeof sb[1][2]);  // a silent part
    ScaleFactorCalc(sb, sf, 2, 27);
    for (int ch = 0; ch < 2; ++ch)
      for (int part = 0; part < 3; ++part)
        for (int s = 0; s < 32; ++s) {
          if (s >= 27) {
            EXPECT_EQ(63u, sf[ch][part][s]);
            continue;
          }
          double m = 0;
          for (int i = 0; i < 12; ++i) m = std::max(m, std::fabs(sb[ch][part][i][s]));
          int expected = 0;
          for (int i = 0; i <= 62; ++i)
            if (kMp2ScaleFactor[i] >= m) expected = i;
          ASSERT_EQ(static_cast<uint32_t>(expected), sf[ch][part][s]) << m;
        }
  }
  EXPECT_EQ(62u, sf[1][2][0]);
}

TEST(Mp2FrameCoding, ScaleFactorSelectionPatterns) {
  struct Case {
    uint32_t s[3];
    uint32_t scfsi;
    uint32_t used[3];
  } cases[] = {
      {{10, 20, 30}, 0, {10, 20, 30}},  // both differences <= -3: 123
      {{10, 20, 21}, 3, {10, 20, 20}},  // <= -3, between: 122
      {{10, 20, 20}, 3, {10, 20, 20}},  // <= -3, equal: 122
      {{10, 20, 18}, 3, {10, 18, 18}},  // <= -3, small rise: 133
      {{10, 20, 5}, 0, {10, 20, 5}},    // <= -3, >= 3: 123
      {{10, 11, 20}, 1, {10, 10, 20}},  // small, <= -3: 113
      {{10, 11, 12}, 2, {10, 10, 10}},  // 111
      {{10, 12, 11}, 2, {10, 10, 10}},  // small fall then rise: 444, the smaller of s0 and s2
      {{12, 13, 11}, 2, {11, 11, 11}},  // 444 with s2 the smaller
      {{10, 11, 1}, 1, {10, 10, 1}},    // small, >= 3: 113
      {{10, 10, 10}, 2, {10, 10, 10}},  // 111
      {{10, 10, 8}, 2, {8, 8, 8}},      // equal, small: 333
      {{10, 10, 2}, 1, {10, 10, 2}},    // equal, >= 3: 113
      {{12, 10, 30}, 2, {10, 10, 10}},  // small fall, <= -3: 222
      {{12, 10, 11}, 2, {10, 10, 10}},  // 222
      {{12, 10, 9}, 2, {9, 9, 9}},      // 333
      {{12, 10, 3}, 0, {12, 10, 3}},    // 123
      {{30, 10, 40}, 0, {30, 10, 40}},  // >= 3, <= -3: 123
      {{30, 10, 11}, 3, {30, 10, 10}},  // 122
      {{30, 10, 9}, 3, {30, 9, 9}},     // 133
      {{30, 10, 0}, 0, {30, 10, 0}},    // 123
  };
  Mp2FrameParams p = {};
  p.channels = 1;
  for (const Case& c : cases) {
    uint32_t sf[2][3][32] = {};
    uint32_t scfsi[2][32] = {};
    for (int part = 0; part < 3; ++part) sf[0][part][4] = c.s[part];
    ScaleFactorSelect(sf, scfsi, p, 8);
    SCOPED_TRACE(std::to_string(c.s[0]) + "," + std::to_string(c.s[1]) + "," + std::to_string(c.s[2]));
    EXPECT_EQ(c.scfsi, scfsi[0][4]);
    for (int part = 0; part < 3; ++part) EXPECT_EQ(c.used[part], sf[0][part][4]);
  }
}

TEST(Mp2FrameCoding, GreedyAllocationOrderAndBudget) {
  BuildAllocTables();
  Mp2FrameHeader h = {};
  h.version = 1;
  h.layer = 2;
  h.samplingFrequency = 1;  // 48 kHz
  h.bitrateIndex = BitrateIndex(2, 224, 1);
  Mp2FrameParams p = {};
  p.header = &h;
  p.tableNumber = -1;
  FrameParamsFromHeader(p);  // table 0, 27 subbands, allocation fields 4 x 11 + 3 x 12 + 2 x 4
  ASSERT_EQ(27, p.sbLimit);
  const int fields = 2 * (4 * 11 + 3 * 12 + 2 * 4);

  double smr[2][32] = {};
  uint32_t scfsi[2][32] = {};
  uint32_t alloc[2][32];
  const int base = 32 + fields;
  const int oneStep = 12 * 5 * 1 + 2 + 6 * 3;  // 3 steps, grouped, three scale factors
  // Equal ratios: channel 0 is raised first; a cost equal to what is left is taken.
  smr[0][5] = smr[1][5] = 30.0;
  int r = base + oneStep;
  AllocateBits(smr, scfsi, alloc, &r, p);
  EXPECT_EQ(0, r);
  EXPECT_EQ(1u, alloc[0][5]);
  EXPECT_EQ(0u, alloc[1][5]);
  // One bit short: nothing is allocated and the bits are left for the fill.
  r = base + oneStep - 1;
  AllocateBits(smr, scfsi, alloc, &r, p);
  EXPECT_EQ(oneStep - 1, r);
  EXPECT_EQ(0u, alloc[0][5]);
  EXPECT_EQ(0u, alloc[1][5]);
  // Within a channel the lower subband goes first.
  smr[1][5] = 0.0;
  smr[0][3] = 30.0;
  r = base + oneStep;
  AllocateBits(smr, scfsi, alloc, &r, p);
  EXPECT_EQ(1u, alloc[0][3]);
  EXPECT_EQ(0u, alloc[0][5]);
  // The subband with the worst ratio that cannot pay is finished; a cheaper one (one scale
  // factor sent) still takes its step.
  smr[0][3] = 0.0;
  smr[1][5] = 29.0;
  scfsi[1][5] = 2;
  r = base + 12 * 5 + 2 + 6;
  AllocateBits(smr, scfsi, alloc, &r, p);
  EXPECT_EQ(0u, alloc[0][5]);
  EXPECT_EQ(1u, alloc[1][5]);
  EXPECT_EQ(0, r);

  // A full budget is spent until no subband can take its next step.
  r = 672 * 8;
  AllocateBits(smr, scfsi, alloc, &r, p);
  EXPECT_GE(r, 0);
  EXPECT_LT(r, 12 * 16 * 3);
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 27; sb < 32; ++sb) EXPECT_EQ(0u, alloc[ch][sb]);
}

TEST(Mp2FrameCoding, EveryFrameWalksToItsExactLength) {
  // Header, allocation, selection information, scale factors, samples and zero fill add up to
  // the frame length for every frame of a set of streams.
  struct Case {
    int rate, channels, kbps;
    Signal signal;
  } cases[] = {
      {44100, 2, 224, Signal::kSweep}, {44100, 2, 224, Signal::kSilence}, {48000, 2, 384, Signal::kNoise},
      {48000, 1, 32, Signal::kSquare}, {32000, 2, 64, Signal::kSine},     {32000, 1, 192, Signal::kSweep},
      {24000, 2, 8, Signal::kNoise},   {16000, 1, 160, Signal::kSquare},  {44100, 1, 384, Signal::kNoise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" + std::to_string(c.kbps) + " " +
                 SignalName(c.signal));
    std::vector<uint32_t> sizes;
    const std::vector<uint8_t> s =
        EncodeStream(MakeSignal(c.signal, c.rate, c.channels, 12), c.rate, c.channels, c.kbps, &sizes);
    std::string error;
    const std::vector<ParsedFrame> frames = ParseStream(s, &error);
    ASSERT_EQ("", error);
    ASSERT_EQ(12u, frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const ParsedFrame& f = frames[i];
      EXPECT_EQ(static_cast<int>(sizes[i]), f.lengthBytes);
      EXPECT_EQ(8 * f.lengthBytes, f.TotalBits());
      EXPECT_EQ(c.channels, f.channels);
      EXPECT_EQ(c.kbps, f.kbps);
      EXPECT_EQ(c.rate, f.rateHz);
      // The greedy allocator stops only when no subband can pay its next step.
      EXPECT_LT(f.fillBits, f.cheapestNextStep);
      for (int ch = 0; ch < f.channels; ++ch)
        for (int sb = f.sblimit; sb < 32; ++sb) EXPECT_EQ(0, f.allocation[ch][sb]);
    }
  }
}

TEST(Mp2FrameCoding, SilentFramesUseScaleFactor62AndStillSpendTheBudget) {
  const std::vector<uint8_t> s = EncodeStream(MakeSignal(Signal::kSilence, 44100, 2, 3), 44100, 2, 224);
  std::string error;
  const std::vector<ParsedFrame> frames = ParseStream(s, &error);
  ASSERT_EQ("", error);
  for (const ParsedFrame& f : frames) {
    EXPECT_EQ(30, f.sblimit);
    int allocated = 0;
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < 30; ++sb)
        if (f.allocation[ch][sb]) {
          ++allocated;
          for (int part = 0; part < 3; ++part) EXPECT_EQ(62, f.scaleFactor[ch][part][sb]);
        }
    EXPECT_GT(allocated, 30);
    EXPECT_LT(f.fillBits, f.cheapestNextStep);
  }
}

TEST(Mp2FrameCoding, BitWriterFillsBytesFromTheTopAndReportsOverlongRequests) {
  uint8_t buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  Mp2BitWriter w = {buf, sizeof buf, 0, 0, 8};
  PutBits(w, 0x5, 3);
  PutBit(w, 1);
  PutBits(w, 0xABCDE, 20);
  EXPECT_EQ(24u, w.bitCount);
  EXPECT_EQ(0xBA, buf[0]);
  EXPECT_EQ(0xBC, buf[1]);
  EXPECT_EQ(0xDE, buf[2]);
  testing::internal::CaptureStdout();
  PutBits(w, 0, 33);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_STREQ("Cannot read or write more than 32 bits at a time.\n", Mp2ErrorText());
  EXPECT_EQ(24u, w.bitCount);
  // Bits beyond the buffer are counted but never written.
  PutBits(w, 0xFFFFFFFF, 32);
  PutBits(w, 0xFFFFFFFF, 32);
  EXPECT_EQ(88u, w.bitCount);
  EXPECT_EQ(0xFF, buf[7]);
}

TEST(Mp2FrameCoding, QuantisationLevelsStayWithinTheirClass) {
  // Samples of zero, of plus and minus the scale factor, and just inside it, for every class of
  // table 0's subband 3 (3 to 65,535 steps).
  BuildAllocTables();
  Mp2FrameHeader h = {};
  h.version = 1;
  h.layer = 2;
  h.samplingFrequency = 1;
  h.mode = 3;
  h.bitrateIndex = BitrateIndex(2, 128, 1);
  Mp2FrameParams p = {};
  p.header = &h;
  p.tableNumber = -1;
  FrameParamsFromHeader(p);
  ASSERT_EQ(0, p.tableNumber);
  static double sb[2][3][12][32];
  static uint32_t q[2][3][12][32];
  uint32_t sf[2][3][32] = {};
  uint32_t alloc[2][32] = {};
  const double values[12] = {0.0, 1.0, -1.0, 0.999999, -0.999999, 0.5, -0.5, 1e-9, -1e-9, 0.25, 0.75, -0.75};
  for (int part = 0; part < 3; ++part) {
    sf[0][part][3] = 3;  // scale factor 1.0
    for (int s = 0; s < 12; ++s) sb[0][part][s][3] = values[s];
  }
  for (uint32_t k = 1; k < 16; ++k) {
    alloc[0][3] = k;
    const Mp2AllocEntry& e = Mp2AllocTables().table[0][3][k];
    QuantiseSubbands(sf, sb, alloc, q, p);
    for (int s = 0; s < 12; ++s) EXPECT_LT(q[0][0][s][3], static_cast<uint32_t>(e.steps)) << e.steps << " " << values[s];
    // Zero is the middle level; the two signs are symmetric about it.
    EXPECT_EQ(static_cast<uint32_t>(e.steps / 2), q[0][0][0][3]);
    EXPECT_EQ(static_cast<uint32_t>(e.steps - 1), q[0][0][1][3]);
    EXPECT_EQ(0u, q[0][0][2][3]);
    EXPECT_EQ(q[0][0][5][3] + q[0][0][6][3], static_cast<uint32_t>(e.steps - 1));
  }
}
