/*
 * Splits PCM into 32 frequency bands by windowing, folding and a cosine matrix. Each call shifts
 * one channel's history, forms twelve sets of 64 window sums, folds each to 32 values and passes
 * them to the matrix step. The history is process-wide, so a channel's blocks must arrive in time
 * order.
 */
#include "vcdforge/mp2enc/Mp2AnalysisFilter.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "vcdforge/mp2enc/Mp2Tables.h"

namespace {

// 384 new samples plus the 480 older ones that the 512-tap window of the oldest block reaches back
// to.
constexpr int kHistory = 864;

double g_history[2][kHistory];  // X[0] is the newest sample
double g_matrix[16][32];
std::once_flag g_matrixOnce;

double RoundTo9Decimals(double v) {
  double p = v * 1e9;
  p = p >= 0.0 ? p + 0.5 : p - 0.5;
  return std::trunc(p) * 1e-9;
}

void FillMatrix() {
  const double pi = 3.14159265358979323846;
  for (int r = 0; r < 16; ++r)
    for (int n = 0; n < 32; ++n) g_matrix[r][n] = RoundTo9Decimals(std::cos((2 * r + 1) * n * pi / 64.0));
}

}  // namespace

void BuildMatrixTable() { std::call_once(g_matrixOnce, FillMatrix); }

void AnalysisFilterReset() { std::memset(g_history, 0, sizeof g_history); }

void MatrixSubbands(const double v[32], double out[32]) {
  BuildMatrixTable();
  // Row 31 - r has the same cosines with the odd columns negated, so 16 rows serve 32 outputs.
  for (int r = 0; r < 16; ++r) {
    const double* t = g_matrix[r];
    double even = 0.0;
    double odd = 0.0;
    for (int n = 0; n < 32; n += 2) {
      even += t[n] * v[n];
      odd += t[n + 1] * v[n + 1];
    }
    out[r] = even + odd;
    out[31 - r] = even - odd;
  }
}

void AnalysisFilter(const int16_t* samples, int channel, double out[12][32]) {
  BuildMatrixTable();
  double* x = g_history[channel & 1];
  std::memmove(x + 384, x, (kHistory - 384) * sizeof(double));
  for (int n = 0; n < 384; ++n) x[383 - n] = samples[n] / 32768.0;

  // The window sums of the twelve blocks, formed together in one pass over the 64 positions.
  double y[12][64];
  for (int i = 0; i < 64; ++i) {
    for (int t = 0; t < 12; ++t) {
      // Block 0 starts at 352 and block 11 at 0, the newest sample.
      const double* xb = x + (352 - 32 * t) + i;
      double sum = 0.0;
      for (int j = 0; j < 8; ++j) sum += kMp2AnalysisWindow[i + 64 * j] * xb[64 * j];
      y[t][i] = sum;
    }
  }
  for (int t = 0; t < 12; ++t) {
    const double* yt = y[t];
    double v[32];
    v[0] = yt[16];
    // The cosines are even around position 16 and odd around 48, where they are zero, so y[48]
    // drops out.
    for (int m = 1; m <= 16; ++m) v[m] = yt[16 + m] + yt[16 - m];
    for (int m = 17; m < 32; ++m) v[m] = yt[m + 16] - yt[80 - m];
    MatrixSubbands(v, out[t]);
  }
}
