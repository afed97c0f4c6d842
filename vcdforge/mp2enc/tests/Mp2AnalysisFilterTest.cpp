// The analysis filter bank against the direct formula of the standard, its reconstruction
// through the standard's synthesis, DC and full-scale behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vcdforge/mp2enc/Mp2AnalysisFilter.h"
#include "vcdforge/mp2enc/Mp2Tables.h"

namespace {

const double kPi = 3.14159265358979323846;

// Runs the filter over whole parts of 384 samples: blocks of 32 subband samples.
std::vector<std::array<double, 32>> Analyse(const std::vector<int16_t>& in, int channel) {
  std::vector<std::array<double, 32>> blocks;
  double out[12][32];
  for (size_t p = 0; p + 384 <= in.size(); p += 384) {
    AnalysisFilter(in.data() + p, channel, out);
    for (auto& b : out) {
      blocks.emplace_back();
      for (int k = 0; k < 32; ++k) blocks.back()[k] = b[k];
    }
  }
  return blocks;
}

}  // namespace

TEST(Mp2AnalysisFilter, WindowHasTheStandardsValues) {
  EXPECT_EQ(0.0, kMp2AnalysisWindow[0]);
  EXPECT_DOUBLE_EQ(-0.000000477, kMp2AnalysisWindow[1]);
  EXPECT_DOUBLE_EQ(-0.035758972, kMp2AnalysisWindow[255]);
  EXPECT_DOUBLE_EQ(0.035780907, kMp2AnalysisWindow[256]);
  EXPECT_DOUBLE_EQ(0.000000477, kMp2AnalysisWindow[511]);
  // The largest window sum of |C| times the matrixing cosine bounds the subband samples.
  double largest = 0;
  // The sum is reached only when each input sample is at full scale with the sign of its own term,
  // so input within plus or minus 1 can't exceed it.
  for (int k = 0; k < 32; ++k) {
    double sum = 0;
    for (int i = 0; i < 512; ++i) sum += std::fabs(kMp2AnalysisWindow[i] * std::cos((2 * k + 1) * (i % 64 - 16) * kPi / 64));
    largest = std::max(largest, sum);
  }
  EXPECT_NEAR(1.6942, largest, 0.0001);
}

TEST(Mp2AnalysisFilter, MatchesTheDirectFormulaAcrossCalls) {
  AnalysisFilterReset();
  std::mt19937 rng(3);
  std::vector<int16_t> in(384 * 4);
  for (int16_t& v : in) v = static_cast<int16_t>(static_cast<int>(rng() & 0xFFFF) - 32768);
  const auto blocks = Analyse(in, 1);
  double worst = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    // Block b ends with sample 32b + 31. For b = 0 an offset of 31 reads in[0], and an offset of
    // 32 gives index -1, which counts as zero like the history after a reset.
    const long newest = static_cast<long>(32 * b + 31);
    for (int k = 0; k < 32; ++k) {
      double s = 0;
      // The 512 windowed samples are first folded into 64 sums, taken 64 apart, and the cosine
      // matrix then turns these into one subband value.
      for (int i = 0; i < 64; ++i) {
        double y = 0;
        for (int j = 0; j < 8; ++j) {
          const long idx = newest - (i + 64 * j);
          y += kMp2AnalysisWindow[i + 64 * j] * (idx >= 0 ? in[idx] / 32768.0 : 0.0);
        }
        s += std::cos((2 * k + 1) * (i - 16) * kPi / 64) * y;
      }
      worst = std::max(worst, std::fabs(s - blocks[b][k]));
    }
  }
  // Only the cosine table's rounding to nine decimals separates the two.
  EXPECT_LT(worst, 1e-8);
}

TEST(Mp2AnalysisFilter, TheStandardsSynthesisReconstructsTheInput) {
  AnalysisFilterReset();
  std::mt19937 rng(11);
  std::vector<int16_t> in(384 * 12);
  // The peak is at most 12000 + 4000, so the sum fits 16 bits and no clipping adds to the measured
  // error.
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<int16_t>(12000 * std::sin(2 * kPi * 440.0 * i / 48000.0) + static_cast<int>(rng() % 8001) - 4000);
  const auto blocks = Analyse(in, 0);
  std::vector<double> v(1024, 0.0), rec;
  for (const auto& s : blocks) {
    // Runs downwards so that each value is moved before its place is overwritten; the newest 64
    // values then go to the front.
    for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
    for (int i = 0; i < 64; ++i) {
      double sum = 0;
      for (int k = 0; k < 32; ++k) sum += std::cos((16 + i) * (2 * k + 1) * kPi / 64) * s[k];
      v[i] = sum;
    }
    double u[512];
    // From each 128 values of v, the first 32 and the last 32 are taken: i = 1 reads v[128..159]
    // and v[224..255].
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 32; ++j) {
        u[i * 64 + j] = v[i * 128 + j];
        u[i * 64 + 32 + j] = v[i * 128 + 96 + j];
      }
    for (int j = 0; j < 32; ++j) {
      double sum = 0;
      // The synthesis window is the analysis window times 32.
      for (int i = 0; i < 16; ++i) sum += u[j + 32 * i] * 32.0 * kMp2AnalysisWindow[j + 32 * i];
      rec.push_back(sum * 32768.0);
    }
  }
  // Analysis and synthesis together delay the signal by 512 - 31 samples, so in[600] returns as
  // rec[1081].
  const int delay = 481;
  double sig = 0, err = 0;
  for (size_t i = 600; i + delay < rec.size(); ++i) {
    sig += static_cast<double>(in[i]) * in[i];
    err += (in[i] - rec[i + delay]) * (in[i] - rec[i + delay]);
  }
  // 80 dB means the error energy is below 1e-8 of the signal energy.
  EXPECT_GT(10 * std::log10(sig / err), 80.0);
}

TEST(Mp2AnalysisFilter, DcEndsUpInSubbandZeroAndFullScaleStaysBelowTwo) {
  AnalysisFilterReset();
  const std::vector<int16_t> dc(384 * 3, 16384);
  const auto blocks = Analyse(dc, 0);
  for (size_t b = 16; b < blocks.size(); ++b) {  // once the 512-sample window is filled
    // 16384 / 32768 is 0.5, so a constant input passes into subband 0 with unit gain.
    EXPECT_NEAR(0.5, blocks[b][0], 0.0001);
    for (int k = 1; k < 32; ++k) EXPECT_LT(std::fabs(blocks[b][k]), 1e-4) << "subband " << k;
  }

  AnalysisFilterReset();
  std::vector<int16_t> square(384 * 40);
  // A half period of 37 samples doesn't divide into blocks of 32, so the edges fall at changing
  // positions in them. Random signs replace the second half.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 37) % 2 ? 32767 : -32768;
  std::mt19937 rng(5);
  for (size_t i = 384 * 20; i < square.size(); ++i) square[i] = rng() & 1 ? 32767 : -32768;
  double largest = 0;
  for (const auto& b : Analyse(square, 0))
    for (double s : b) largest = std::max(largest, std::fabs(s));
  // Subband samples can exceed the input's full scale of 1.0, yet stay below the window bound
  // computed in the first test and so below the largest scale factor, 2.0.
  EXPECT_GT(largest, 1.0);
  EXPECT_LT(largest, 1.6942);
}

TEST(Mp2AnalysisFilter, ChannelsKeepSeparateHistories) {
  AnalysisFilterReset();
  std::vector<int16_t> a(384, 1000), b(384, -3000);
  double ref[12][32], out[12][32];
  AnalysisFilter(a.data(), 0, ref);
  // Overwrites the first result on purpose: ref then depends on the history that the first call
  // left.
  AnalysisFilter(a.data(), 0, ref);
  AnalysisFilterReset();
  AnalysisFilter(a.data(), 0, out);
  AnalysisFilter(b.data(), 1, out);
  AnalysisFilter(a.data(), 0, out);
  // Exact equality holds because the arithmetic is the same; a shared history would mix the -3000
  // samples of channel 1 into this result.
  for (int t = 0; t < 12; ++t)
    for (int k = 0; k < 32; ++k) EXPECT_EQ(ref[t][k], out[t][k]);
}
