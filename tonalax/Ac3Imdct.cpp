#include "tonalax/Ac3Imdct.h"

#include <cmath>

namespace ac3 {

namespace {
// Modified Bessel function of the first kind, order 0 (power series).
double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

unsigned Reverse(unsigned v, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}
}  // namespace

Ac3Imdct::Ac3Imdct() : zr_(), zi_(), z2r_(), z2i_() {
  const double pi = 3.14159265358979323846;
  const double n = 512.0;
  for (int k = 0; k < 128; ++k) {
    cos1_[k] = float(-std::cos(2.0 * pi * (8 * k + 1) / (8.0 * n)));
    sin1_[k] = float(-std::sin(2.0 * pi * (8 * k + 1) / (8.0 * n)));
  }
  for (int k = 0; k < 64; ++k) {
    cos2_[k] = float(-std::cos(2.0 * pi * (8 * k + 1) / (4.0 * n)));
    sin2_[k] = float(-std::sin(2.0 * pi * (8 * k + 1) / (4.0 * n)));
  }
  for (int size = 8, at = 0; size <= 128; at += size / 2, size <<= 1) {
    for (int k = 0; k < size / 2; ++k) {
      twr_[at + k] = float(std::cos(2.0 * pi * k / size));
      twi_[at + k] = float(std::sin(2.0 * pi * k / size));
    }
  }
  for (unsigned i = 0; i < 128; ++i) rev128_[i] = (unsigned char)Reverse(i, 7);
  for (unsigned i = 0; i < 64; ++i) rev64_[i] = (unsigned char)Reverse(i, 6);
  // Kaiser-Bessel-derived window, alpha 5, for the 512-sample block.
  const double alpha = 5.0;
  double kaiser[257];
  double total = 0.0;
  for (int j = 0; j <= 256; ++j) {
    const double r = (j - 128.0) / 128.0;
    kaiser[j] = BesselI0(pi * alpha * std::sqrt(std::fmax(0.0, 1.0 - r * r)));
    total += kaiser[j];
  }
  double run = 0.0;
  for (int j = 0; j < 256; ++j) {
    run += kaiser[j];
    window_[j] = float(std::sqrt(run / total));
  }
}

void Ac3Imdct::Ifft(float* __restrict re, float* __restrict im, int log2n) const {
  const int n = 1 << log2n;
  // Stages of size 2 and 4 at once (twiddles 1 and j).
  for (int s = 0; s < n; s += 4) {
    const float b0r = re[s] + re[s + 1], b0i = im[s] + im[s + 1];
    const float b1r = re[s] - re[s + 1], b1i = im[s] - im[s + 1];
    const float b2r = re[s + 2] + re[s + 3], b2i = im[s + 2] + im[s + 3];
    const float b3r = re[s + 2] - re[s + 3], b3i = im[s + 2] - im[s + 3];
    re[s] = b0r + b2r;
    im[s] = b0i + b2i;
    re[s + 2] = b0r - b2r;
    im[s + 2] = b0i - b2i;
    re[s + 1] = b1r - b3i;
    im[s + 1] = b1i + b3r;
    re[s + 3] = b1r + b3i;
    im[s + 3] = b1i - b3r;
  }
  for (int size = 8, at = 0; size <= n; at += size / 2, size <<= 1) {
    const int half = size >> 1;
    const float* __restrict wr = twr_ + at;
    const float* __restrict wi = twi_ + at;
    for (int start = 0; start < n; start += size) {
      float* __restrict ar = re + start;
      float* __restrict ai = im + start;
      float* __restrict br = re + start + half;
      float* __restrict bi = im + start + half;
      for (int k = 0; k < half; ++k) {
        const float tr = br[k] * wr[k] - bi[k] * wi[k];
        const float ti = br[k] * wi[k] + bi[k] * wr[k];
        br[k] = ar[k] - tr;
        bi[k] = ai[k] - ti;
        ar[k] = ar[k] + tr;
        ai[k] = ai[k] + ti;
      }
    }
  }
}

void Ac3Imdct::Long(const float* coef, float* x) {
  for (int k = 0; k < 128; ++k) {
    const float a = coef[255 - 2 * k], b = coef[2 * k];
    zr_[rev128_[k]] = a * cos1_[k] - b * sin1_[k];
    zi_[rev128_[k]] = b * cos1_[k] + a * sin1_[k];
  }
  Ifft(zr_, zi_, 7);
  float yr[128], yi[128];
  for (int n = 0; n < 128; ++n) {
    yr[n] = zr_[n] * cos1_[n] - zi_[n] * sin1_[n];
    yi[n] = zi_[n] * cos1_[n] + zr_[n] * sin1_[n];
  }
  const float* w = window_;
  for (int n = 0; n < 64; ++n) {
    x[2 * n] = -yi[64 + n] * w[2 * n];
    x[2 * n + 1] = yr[63 - n] * w[2 * n + 1];
    x[128 + 2 * n] = -yr[n] * w[128 + 2 * n];
    x[128 + 2 * n + 1] = yi[127 - n] * w[128 + 2 * n + 1];
    x[256 + 2 * n] = -yr[64 + n] * w[255 - 2 * n];
    x[256 + 2 * n + 1] = yi[63 - n] * w[254 - 2 * n];
    x[384 + 2 * n] = yi[n] * w[127 - 2 * n];
    x[384 + 2 * n + 1] = -yr[127 - n] * w[126 - 2 * n];
  }
}

void Ac3Imdct::Short(const float* coef, float* x) {
  // Two interleaved 128-coefficient transforms: X1[k] = coef[2k], X2[k] = coef[2k + 1].
  for (int k = 0; k < 64; ++k) {
    const float a1 = coef[2 * (127 - 2 * k)], b1 = coef[2 * (2 * k)];
    const float a2 = coef[2 * (127 - 2 * k) + 1], b2 = coef[2 * (2 * k) + 1];
    const int r = rev64_[k];
    zr_[r] = a1 * cos2_[k] - b1 * sin2_[k];
    zi_[r] = b1 * cos2_[k] + a1 * sin2_[k];
    z2r_[r] = a2 * cos2_[k] - b2 * sin2_[k];
    z2i_[r] = b2 * cos2_[k] + a2 * sin2_[k];
  }
  Ifft(zr_, zi_, 6);
  Ifft(z2r_, z2i_, 6);
  float y1r[64], y1i[64], y2r[64], y2i[64];
  for (int n = 0; n < 64; ++n) {
    y1r[n] = zr_[n] * cos2_[n] - zi_[n] * sin2_[n];
    y1i[n] = zi_[n] * cos2_[n] + zr_[n] * sin2_[n];
    y2r[n] = z2r_[n] * cos2_[n] - z2i_[n] * sin2_[n];
    y2i[n] = z2i_[n] * cos2_[n] + z2r_[n] * sin2_[n];
  }
  const float* w = window_;
  for (int n = 0; n < 64; ++n) {
    x[2 * n] = -y1i[n] * w[2 * n];
    x[2 * n + 1] = y1r[63 - n] * w[2 * n + 1];
    x[128 + 2 * n] = -y1r[n] * w[128 + 2 * n];
    x[128 + 2 * n + 1] = y1i[63 - n] * w[128 + 2 * n + 1];
    x[256 + 2 * n] = -y2r[n] * w[255 - 2 * n];
    x[256 + 2 * n + 1] = y2i[63 - n] * w[254 - 2 * n];
    x[384 + 2 * n] = y2i[n] * w[127 - 2 * n];
    x[384 + 2 * n + 1] = -y2r[63 - n] * w[126 - 2 * n];
  }
}

}  // namespace ac3
