// Every SIMD kernel against its plain member on random blocks (fixed seed) and on extremes, and
// a whole clip coded with both tables byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "VencTestUtil.h"
#include "mpeg/venc/EncoderKernels.h"
#include "mpeg/venc/EncoderSettings.h"
#include "tests/harness/TestEnv.h"

using venc::EncoderKernels;

namespace {

// Row stride of the test pictures. The conversion test also relies on 64 being enough for its
// longest row of 61 pixels.
constexpr int kLx = 64;
// The fill patterns repeat every 8 rounds, so each one comes up 50 times.
constexpr int kRounds = 400;

// Byte pictures: random, all 0, all 255, alternating 0/255.
void FillBytes(std::mt19937& rng, std::vector<uint8_t>& p, int round) {
  for (size_t k = 0; k < p.size(); ++k) {
    // Callers pass round with different offsets so that their buffers get different patterns: in
    // round 5 of the distance test a is random, b (8 % 8) all 0 and c (10 % 8) alternating.
    switch (round % 8) {
      case 0: p[k] = 0; break;
      case 1: p[k] = 255; break;
      case 2: p[k] = (k & 1) ? 255 : 0; break;
      default: p[k] = static_cast<uint8_t>(rng()); break;
    }
  }
}

// Coefficient blocks: random in a range that grows with the round, and the extremes.
void FillCoefs(std::mt19937& rng, int16_t* b, int round, int lo, int hi) {
  // The value range is set by lo and hi alone; round picks the pattern. Case 3 sets the first
  // coefficient only, and case 4 fills about one position in five.
  for (int k = 0; k < 64; ++k) {
    switch (round % 8) {
      case 0: b[k] = static_cast<int16_t>(lo); break;
      case 1: b[k] = static_cast<int16_t>(hi); break;
      case 2: b[k] = static_cast<int16_t>((k & 1) ? lo : hi); break;
      case 3: b[k] = k == 0 ? static_cast<int16_t>(hi) : 0; break;
      case 4: b[k] = (rng() % 5 == 0) ? static_cast<int16_t>(static_cast<int>(rng() % (hi - lo + 1)) + lo) : 0; break;
      // The remainder is cast to int before lo is added, because rng() is unsigned and lo is
      // negative. With -255 and 255 the modulus is 511, giving 0..510 and then -255..255.
      default: b[k] = static_cast<int16_t>(static_cast<int>(rng() % (hi - lo + 1)) + lo); break;
    }
  }
}

// One group of kernels to compare; name becomes the test's suffix. The run functions return void
// because the ASSERT macros leave their function with a plain return.
struct KernelCase {
  const char* name;
  void (*run)(const EncoderKernels& plain, const EncoderKernels& simd, std::mt19937& rng, int round);
};

void CheckDistances(const EncoderKernels& p, const EncoderKernels& s, std::mt19937& rng, int round) {
  std::vector<uint8_t> a(kLx * 20), b(kLx * 20), c(kLx * 20);
  FillBytes(rng, a, round);
  FillBytes(rng, b, round + 3);
  FillBytes(rng, c, round + 5);
  for (int h : {8, 16})
    for (int hx = 0; hx < 2; ++hx)
      for (int hy = 0; hy < 2; ++hy) {
        // A 16x16 SAD is at most 256 * 255 = 65280, so a limit of 65536 is never reached and the
        // full sum is compared. With the smaller limits both kernels must still return the same
        // value, even where the sum passes the limit.
        int limit = round % 3 == 0 ? 65536 : static_cast<int>(rng() % 20000);
        ASSERT_EQ(p.Sad(a.data(), b.data(), kLx, hx, hy, h, limit), s.Sad(a.data(), b.data(), kLx, hx, hy, h, limit));
        ASSERT_EQ(p.Sse(a.data(), b.data(), kLx, hx, hy, h), s.Sse(a.data(), b.data(), kLx, hx, hy, h));
        // The second vector's half-sample flags come from the round, so four successive rounds
        // combine with the loops to cover all 16 flag pairs.
        int hx2 = round & 1, hy2 = (round >> 1) & 1;
        ASSERT_EQ(p.SadBidirectional(a.data(), c.data(), b.data(), kLx, hx, hy, hx2, hy2, h),
                  s.SadBidirectional(a.data(), c.data(), b.data(), kLx, hx, hy, hx2, hy2, h));
        ASSERT_EQ(p.SseBidirectional(a.data(), c.data(), b.data(), kLx, hx, hy, hx2, hy2, h),
                  s.SseBidirectional(a.data(), c.data(), b.data(), kLx, hx, hy, hx2, hy2, h));
      }
  ASSERT_EQ(p.MacroblockVariance(a.data(), kLx), s.MacroblockVariance(a.data(), kLx));
  // Window distances, in a reference holding exactly the samples the window covers, so that a
  // read beyond them shows under the address sanitizer.
  for (int h : {8, 16}) {
    // At most 49 positions across, because the last block then ends at column 49 + 15 = 64,
    // exactly the stride.
    int w = 1 + static_cast<int>(rng() % 49), n = 1 + static_cast<int>(rng() % 6);
    // The last row touched is (n - 1) + (h - 1), and in it the last block ends after w + 15 bytes.
    // For w = 1, n = 1, h = 8 that is 7 * 64 + 16 = 464 bytes.
    std::vector<uint8_t> ref(static_cast<size_t>(n + h - 2) * kLx + w + 15);
    FillBytes(rng, ref, round + 7);
    std::vector<uint16_t> d1(static_cast<size_t>(w) * n), d2(d1.size());
    p.SadWindow(ref.data(), b.data(), kLx, h, w, n, d1.data());
    s.SadWindow(ref.data(), b.data(), kLx, h, w, n, d2.data());
    ASSERT_EQ(d1, d2) << w << "x" << n << " h " << h;
    int x = static_cast<int>(rng() % w), y = static_cast<int>(rng() % n);
    // Ties the window's layout, row by row with w entries each, to the plain SAD at one random
    // position; agreement between the two window kernels alone would not show a shared mistake.
    ASSERT_EQ(d1[static_cast<size_t>(y) * w + x], p.Sad(ref.data() + x + y * kLx, b.data(), kLx, 0, 0, h, 65536));
  }
}

void CheckPrediction(const EncoderKernels& p, const EncoderKernels& s, std::mt19937& rng, int round) {
  std::vector<uint8_t> src(kLx * 40), d1(kLx * 40), d2;
  FillBytes(rng, src, round);
  FillBytes(rng, d1, round + 1);
  // Both destinations must start out equal, since whole buffers are compared below; that way a
  // write outside the block shows as well.
  d2 = d1;
  for (int w : {16, 8})
    for (int h : {16, 8, 4}) {
      // Offsets run from -4 to 4, so both signs and both odd and even values occur.
      int dx = static_cast<int>(rng() % 9) - 4, dy = static_cast<int>(rng() % 9) - 4;
      int avg = static_cast<int>(rng() & 1);
      p.PredictBlock(src.data(), d1.data(), kLx, w, h, 16, 8, dx, dy, avg);
      s.PredictBlock(src.data(), d2.data(), kLx, w, h, 16, 8, dx, dy, avg);
      ASSERT_EQ(d1, d2) << w << "x" << h;
    }
  std::vector<uint8_t> pred(kLx * 8), cur(kLx * 8), o1(kLx * 8), o2(kLx * 8);
  FillBytes(rng, pred, round);
  FillBytes(rng, cur, round + 2);
  int16_t b1[64], b2[64];
  p.SubtractPrediction(pred.data(), cur.data(), kLx, b1);
  s.SubtractPrediction(pred.data(), cur.data(), kLx, b2);
  ASSERT_EQ(0, std::memcmp(b1, b2, sizeof b1));
  // Full 16-bit residuals test the clamping to bytes: 255 + 32767 = 33022 no longer fits 16 bits,
  // so a sum that wrapped would come out dark instead of 255.
  FillCoefs(rng, b1, round, -32768, 32767);
  p.AddPrediction(pred.data(), o1.data(), kLx, b1);
  s.AddPrediction(pred.data(), o2.data(), kLx, b1);
  ASSERT_EQ(o1, o2);
}

void CheckTransforms(const EncoderKernels& p, const EncoderKernels& s, std::mt19937& rng, int round) {
  int16_t a[64], b[64];
  FillCoefs(rng, a, round, -255, 255);
  // The transforms work in place, so each kernel needs its own copy of the input.
  std::memcpy(b, a, sizeof a);
  p.ForwardDct(a);
  s.ForwardDct(b);
  ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "forward";
  // The range switches every 8 rounds and the pattern every round, so each pattern is run both
  // with 12-bit values and with the full 16-bit range.
  FillCoefs(rng, a, round, round % 16 < 8 ? -2048 : -32768, round % 16 < 8 ? 2047 : 32767);
  std::memcpy(b, a, sizeof a);
  p.InverseDct(a);
  s.InverseDct(b);
  ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "inverse";
}

void CheckQuantisers(const EncoderKernels& p, const EncoderKernels& s, std::mt19937& rng, int round) {
  uint8_t W[64];
  uint16_t recip[64];
  for (int k = 0; k < 64; ++k) {
    // Random weights are 1..255; a zero would break the division below.
    W[k] = round % 4 == 0 ? venc::kDefaultIntraMatrix[k] : static_cast<uint8_t>(1 + rng() % 255);
    if (round % 8 == 1) W[k] = 1;
    // Rounded 16384 / W, which must follow every change to W: a weight of 16 gives 1024, and a
    // weight of 1 gives 16384, which still fits 16 bits.
    recip[k] = static_cast<uint16_t>(16384.0 / W[k] + 0.5);
  }
  int16_t src[64], a[64], b[64];
  FillCoefs(rng, src, round, round % 16 < 8 ? -2048 : -32768, round % 16 < 8 ? 2047 : 32767);
  for (int q : {2, 8, 31, 62, 112}) {
    for (int maxLevel : {255, 2047}) {
      int dc = round % 4;
      p.QuantiseIntra(src, a, dc, W, recip, q, maxLevel);
      s.QuantiseIntra(src, b, dc, W, recip, q, maxLevel);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "intra q" << q;
      ASSERT_EQ(p.QuantiseNonIntra(src, a, W, recip, q, maxLevel), s.QuantiseNonIntra(src, b, W, recip, q, maxLevel));
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "non-intra q" << q;
    }
    // The SIMD quantiser keeps its divisors from call to call: a matrix changed in one place at
    // the same address, with the same quantiser, must not be taken for the one before.
    W[63] = static_cast<uint8_t>(W[63] > 127 ? W[63] / 2 : 2 * W[63]);
    // The weight was halved or doubled, for example 200 to 100 or 83 to 166, so it always differs
    // from before and never becomes 0. The change stays in place for the next q.
    recip[63] = static_cast<uint16_t>(16384.0 / W[63] + 0.5);
    int16_t big[64];
    std::memcpy(big, src, sizeof big);
    // A large last coefficient lets the changed weight show in the result; in some patterns
    // src[63] is 0 and would quantise to 0 with either matrix.
    big[63] = 2000;
    p.QuantiseIntra(big, a, 0, W, recip, q, 2047);
    s.QuantiseIntra(big, b, 0, W, recip, q, 2047);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "intra q" << q << " after a matrix change";
    ASSERT_EQ(p.QuantiseNonIntra(big, a, W, recip, q, 2047), s.QuantiseNonIntra(big, b, W, recip, q, 2047));
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "non-intra q" << q << " after a matrix change";
    int16_t lv[64];
    FillCoefs(rng, lv, round, -2047, 2047);
    for (int mpeg1 = 0; mpeg1 < 2; ++mpeg1) {
      // MPEG-1 has no choice of intra DC precision, so dc stays 0 there, while the MPEG-2 runs go
      // through 0..3.
      int dc = mpeg1 ? 0 : round % 4;
      p.DequantiseIntra(lv, a, dc, W, q, mpeg1);
      s.DequantiseIntra(lv, b, dc, W, q, mpeg1);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "dequant intra q" << q;
      p.DequantiseNonIntra(lv, a, W, q, mpeg1);
      s.DequantiseNonIntra(lv, b, W, q, mpeg1);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "dequant non-intra q" << q;
      // In place, as the encoder calls them.
      std::memcpy(a, lv, sizeof a);
      std::memcpy(b, lv, sizeof b);
      // Source and destination are the same block here, so a kernel that overwrote a coefficient
      // before reading it would differ.
      p.DequantiseNonIntra(a, a, W, q, mpeg1);
      s.DequantiseNonIntra(b, b, W, q, mpeg1);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "in place";
    }
  }
}

void CheckConversion(const EncoderKernels& p, const EncoderKernels& s, std::mt19937& rng, int round) {
  for (int bpp : {16, 24, 32}) {
    // Lengths of 1 to 61 include rows shorter than a vector and rows that leave a remainder.
    int count = 1 + static_cast<int>(rng() % 61);
    // Rows of 24-bit pixels are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, stored as
    // 16. The buffer holds exactly this much, so a read past the row shows under the address
    // sanitizer.
    size_t rowBytes = bpp == 24 ? (static_cast<size_t>(count) * 3 + 3) & ~size_t{3} : static_cast<size_t>(count) * bpp / 8;
    std::vector<uint8_t> row(rowBytes);
    FillBytes(rng, row, round);
    uint8_t a[3][64], b[3][64];
    p.ConvertRgbRow(row.data(), rowBytes, bpp, count, a[0], a[1], a[2]);
    s.ConvertRgbRow(row.data(), rowBytes, bpp, count, b[0], b[1], b[2]);
    // Only the first count samples are compared, as the rest of the arrays is uninitialised.
    for (int c = 0; c < 3; ++c) ASSERT_EQ(0, std::memcmp(a[c], b[c], static_cast<size_t>(count))) << bpp;
  }
}

class KernelPairs : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelPairs, SimdEqualsPlain) {
  if (!venc::SimdAvailable()) GTEST_SKIP() << "no SIMD members on this processor";
  // Each case seeds its own generator, so a failure repeats whichever other cases are run.
  std::mt19937 rng(20261218);
  for (int round = 0; round < kRounds; ++round) {
    GetParam().run(venc::PlainKernels(), venc::SimdKernels(), rng, round);
    // A failed ASSERT leaves only the check function, so the loop has to stop itself or it would
    // report the same fault for many rounds.
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Venc, KernelPairs,
                         ::testing::Values(KernelCase{"distances", CheckDistances},
                                           KernelCase{"prediction", CheckPrediction},
                                           KernelCase{"transforms", CheckTransforms},
                                           KernelCase{"quantisers", CheckQuantisers},
                                           KernelCase{"conversion", CheckConversion}),
                         [](const auto& info) { return std::string(info.param.name); });

// Codes the same clip once with each kernel table, chosen through the environment variable. The
// variable must be changed before SelectKernels is called and keeps its value until that encode is
// done.
TEST(KernelTable, PlainOverrideAndWholeClipByteEqual) {
  if (!venc::SimdAvailable()) GTEST_SKIP() << "no SIMD members on this processor";
  std::string dir = cwtest::MakeTempDir("venc_k");
  venctest::EncodeSpec s;
  s.type = 4;
  s.kbps = 6000;
  s.vbv = 112;
  s.interlace = 1;
  s.frames = 13;
  ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
  bool simd = false;
  venc::SelectKernels(&simd);
  EXPECT_TRUE(simd);
  ASSERT_EQ(venctest::Encode(dir + "/simd.m2v", s).closeResult, 0);
  ::setenv("CUTWEAVE_PLAIN_KERNELS", "1", 1);
  venc::SelectKernels(&simd);
  EXPECT_FALSE(simd);
  ASSERT_EQ(venctest::Encode(dir + "/plain.m2v", s).closeResult, 0);
  ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
  std::vector<uint8_t> a = venctest::ReadFile(dir + "/simd.m2v"), b = venctest::ReadFile(dir + "/plain.m2v");
  // Guards the comparison below, which two empty files would also pass.
  ASSERT_GT(a.size(), 10000u);
  // Compared as a plain bool so that a mismatch does not print the vectors' contents.
  EXPECT_TRUE(a == b);
}

}  // namespace
