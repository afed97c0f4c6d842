// Psychoacoustic model 2: partitions, the transform, the first run's undefined prediction and
// the signal-to-mask ratios of a few signals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "vcdforge/mp2enc/Mp2Model2.h"
#include "vcdforge/mp2enc/Mp2Tables.h"

namespace {

// Expected lower limit of the required SNR in dB for a partition at bval, rounded to the nearest
// whole number: 9.4 takes kLow[9] = 4.4, 9.5 gives z = 10 and so 4.5, and 23.5 gives 24 and so
// 3.5.
double MinVal(double bval) {
  static const double kLow[10] = {20, 20, 20, 20, 20, 17, 15, 10, 7, 4.4};
  const int z = static_cast<int>(std::trunc(bval + 0.5));
  return z < 10 ? kLow[z] : z <= 23 ? 4.5 : 3.5;
}

}  // namespace

TEST(Mp2Model2, PartitionCountsByRate) {
  // One state serves all the cases, so each Model2Init has to replace what the previous rate left.
  // The step from 63 to 59 partitions, and later from 61 to 57, would expose widths that were not
  // cleared.
  static Mp2Model2State st;
  const struct {
    double rate;
    int sf, partitions, firstWidth;
  } cases[] = {{44100, 0, 63, 1}, {48000, 1, 63, 1}, {32000, 2, 59, 2}, {22050, 0, 61, 0},
               {24000, 1, 61, 0}, {16000, 2, 57, 0}};
  for (const auto& c : cases) {
    Model2Init(st, c.rate, c.sf);
    EXPECT_EQ(c.partitions, st.partitions) << c.rate;
    // A firstWidth of 0 means that the case makes no claim about the first partition.
    if (c.firstWidth) {
      EXPECT_EQ(c.firstWidth, st.numlines[0]) << c.rate;
    }
    int lines = 0;
    for (int b = 0; b < st.partitions; ++b) lines += st.numlines[b];
    EXPECT_EQ(513, lines);
    for (int b = st.partitions; b < kMp2Partitions; ++b) EXPECT_EQ(0, st.numlines[b]);
    EXPECT_EQ(st.partitions - 1, st.partitionOfLine[512]);
  }
}

TEST(Mp2Model2, TransformIsTheUnnormalisedDft) {
  std::mt19937 rng(9);
  float in[1024], out[1024];
  for (float& v : in) v = static_cast<float>(static_cast<int>(rng() % 65536) - 32768);
  RealFft1024(in, out);
  const double pi = 3.14159265358979323846;
  double worst = 0, scale = 0;
  for (int k : {0, 1, 2, 100, 255, 256, 257, 400, 511, 512}) {
    std::complex<double> x = 0;
    for (int n = 0; n < 1024; ++n) x += static_cast<double>(in[n]) * std::polar(1.0, -2 * pi * k * n / 1024.0);
    std::complex<double> got;
    if (k == 0) got = {out[0], 0};
    else if (k == 512) got = {out[1], 0};
    else got = {out[2 * k], out[2 * k + 1]};
    // Sign convention of the imaginary part is free: compare magnitudes and real parts.
    worst = std::max(worst, std::fabs(std::abs(got) - std::abs(x)));
    worst = std::max(worst, std::fabs(got.real() - x.real()));
    scale = std::max(scale, std::abs(x));
  }
  // The limit is relative to the largest magnitude checked, because float rounding grows with the
  // size of the values.
  EXPECT_LT(worst, 1e-4 * scale);
}

TEST(Mp2Model2, FirstRunTakesMinvalEverywhereAndSilenceIsFarBelowTheThreshold) {
  static Mp2Model2State st;
  Model2Init(st, 44100, 0);
  std::mt19937 rng(1);
  int16_t pcm[1152];
  for (int16_t& v : pcm) v = static_cast<int16_t>(static_cast<int>(rng() % 20001) - 10000);
  double smr[32];
  Model2Analyse(st, pcm, 0, smr);
  for (int b = 0; b < st.partitions; ++b) EXPECT_EQ(MinVal(st.bval[b]), st.requiredSnr[b]) << "partition " << b;
  // From the second run on the prediction is defined and tonality moves the required SNR.
  Model2Analyse(st, pcm, 0, smr);
  int moved = 0;
  // Adds one for each partition that now lies strictly above its minimum. The input is the same as
  // in the first run, so the change comes from the state kept between the runs.
  for (int b = 0; b < st.partitions; ++b) moved += st.requiredSnr[b] > MinVal(st.bval[b]);
  EXPECT_GT(moved, 10);

  // A state of its own keeps the noise above out of the silent runs. The second run overwrites
  // smr, so the limit is tested with the prediction defined.
  static Mp2Model2State quiet;
  Model2Init(quiet, 48000, 1);
  const int16_t zeros[1152] = {};
  Model2Analyse(quiet, zeros, 1, smr);
  Model2Analyse(quiet, zeros, 1, smr);
  for (int sb = 0; sb < 32; ++sb) EXPECT_LT(smr[sb], -60.0) << sb;
}

TEST(Mp2Model2, ASineRaisesTheRatioOfItsOwnSubband) {
  static Mp2Model2State st;
  Model2Init(st, 48000, 1);
  int16_t pcm[1152];
  double smr[32];
  // The index i + 1152 * frame continues the phase across calls, so the model sees one unbroken
  // tone. The checks use the ratios of the third frame, when the prediction has a history.
  for (int frame = 0; frame < 3; ++frame) {
    for (int i = 0; i < 1152; ++i)
      pcm[i] = static_cast<int16_t>(16000 * std::sin(2 * 3.14159265358979 * 5625.0 * (i + 1152 * frame) / 48000.0));
    Model2Analyse(st, pcm, 0, smr);
  }
  // 5,625 Hz lies in the middle of subband 7 (750 Hz per subband at 48 kHz).
  for (int sb = 0; sb < 32; ++sb) {
    if (sb != 7) {
      EXPECT_GT(smr[7], smr[sb] + 10) << sb;
    }
  }
  EXPECT_GT(smr[7], 20.0);
}

TEST(Mp2Model2, ThresholdInQuietFollowsItsReferenceRows) {
  // The table values are powers, hence the factor 10; the tolerance of 2.0 is in dB, not in table
  // units.
  auto db = [](double v) { return 10 * std::log10(v); };
  const float* t44 = Mp2AbsThreshold(0);
  const struct {
    int line;
    double value;
  } rows[] = {{0, 4.88357e8}, {1, 5.89845e6}, {2, 1.13172e6}, {100, 11239.3}, {400, 1.2495e11}};
  for (const auto& r : rows) EXPECT_NEAR(db(r.value), db(t44[r.line]), 2.0) << "line " << r.line;
  const struct {
    int sf, lowestNear, ceilingFrom;
    double line0;
  } tables[] = {{0, 76, 464, 4.88357e8}, {1, 68, 428, 2.47592e8}, {2, 104, 480, 1.01563e10}};
  for (const auto& c : tables) {
    const float* t = Mp2AbsThreshold(c.sf);
    EXPECT_NEAR(db(c.line0), db(t[0]), 2.0);
    int lowest = 0;
    for (int j = 0; j < kMp2Lines; ++j)
      if (t[j] < t[lowest]) lowest = j;
    EXPECT_NEAR(c.lowestNear, lowest, 4);
    EXPECT_NEAR(4850.0, t[lowest], 50.0);
    for (int j = 0; j < kMp2Lines; ++j) {
      EXPECT_LE(t[j], kMp2AbsThresholdCeiling);
      if (j >= c.ceilingFrom) {
        EXPECT_EQ(kMp2AbsThresholdCeiling, t[j]) << j;
      }
    }
    // Together with the loop above this pins the start of the plateau exactly: at ceilingFrom the
    // ceiling is reached, and one line earlier it is not yet.
    EXPECT_LT(t[c.ceilingFrom - 1], kMp2AbsThresholdCeiling);
  }
}
