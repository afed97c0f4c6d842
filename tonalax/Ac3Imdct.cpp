/*
 * Turns blocks of 256 AC-3 frequency coefficients into 512 windowed samples by an inverse MDCT,
 * then overlap-adds two channels into interleaved 16-bit PCM. A transform multiplies coefficient
 * pairs by a twiddle, stores them in bit-reversed order, runs an in-place inverse FFT, twiddles
 * again and applies the window. Init builds the tables that the transforms read, and the scratch
 * arrays belong to the object, so one object must not run two transforms at once. The plain, SSE2
 * and AVX paths repeat the same arithmetic in the same order, so a change to one has to be made in
 * the others.
 */
#include "tonalax/Ac3Imdct.h"

#include "platform/win/KernelChoice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// This only says that the intrinsics can be compiled. Whether the SSE2 or AVX code runs is decided
// at run time from the CPU checks below.
#define TONALAX_SSE2 1
#endif

namespace ac3 {

namespace {
// Modified Bessel function of the first kind, order 0 (power series).
double BesselI0(double x) {
  // Each term is the one before times (x / 2k)^2, which avoids computing factorials. For x = 2 the
  // terms are 1, 1, 0.25 and so on. For x = 0 the first new term is 0 and the result is exactly 1.
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    // A term this small relative to the sum is below the rounding step of a double, so further
    // terms could not change the result.
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Mirrors the lowest bits of v: with 7 bits 1 becomes 64, and with 6 bits 6 (000110) becomes 24
// (011000).
unsigned Reverse(unsigned v, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}
}  // namespace

namespace {
// On other processors this is constantly false, which keeps the SSE2 member from being chosen
// there.
bool Sse2Available() {
#ifdef TONALAX_SSE2
  return win::CpuHasSse2();
#else
  return false;
#endif
}

bool AvxAvailable() {
#ifdef TONALAX_SSE2
  return win::CpuHasAvx();
#else
  return false;
#endif
}

// The forced-plain setting wins over what the CPU offers. It turns off AVX as well, because Init
// enables AVX only on top of the SSE2 member.
KernelMember Choose() {
  return !win::PlainKernelsForced() && Sse2Available() ? KernelMember::kSse2 : KernelMember::kPlain;
}

KernelMember g_member = Choose();  // chosen at start-up, not on the first block
}  // namespace

// A refresh affects only objects constructed afterwards through the default constructor; existing
// ones keep the member they copied into member_.
KernelMember ChosenMember(bool refresh) {
  if (refresh) g_member = Choose();
  return g_member;
}

Ac3Imdct::Ac3Imdct() : member_(ChosenMember()), zr_(), zi_(), z2r_(), z2i_() { Init(); }

// An explicit request bypasses the forced-plain setting but not the CPU check: asking for SSE2
// where it is absent yields the plain member instead of an illegal instruction.
Ac3Imdct::Ac3Imdct(KernelMember member)
    : member_(member == KernelMember::kSse2 && !Sse2Available() ? KernelMember::kPlain : member),
      zr_(), zi_(), z2r_(), z2i_() {
  Init();
}

// Needs member_ to be set already, which both constructors do in their initializer lists.
void Ac3Imdct::Init() {
  // AVX is not a member of its own, only a faster route that LongPair takes within the SSE2
  // member.
  avx_ = member_ == KernelMember::kSse2 && AvxAvailable();
  const double pi = 3.14159265358979323846;
  const double n = 512.0;
  for (int k = 0; k < 128; ++k) {
    // One table serves both the twiddle before and the one after the FFT. For k = 0 the angle is 2
    // pi / 4096, giving about -0.9999988 and -0.001534.
    cos1_[k] = float(-std::cos(2.0 * pi * (8 * k + 1) / (8.0 * n)));
    sin1_[k] = float(-std::sin(2.0 * pi * (8 * k + 1) / (8.0 * n)));
  }
  for (int k = 0; k < 64; ++k) {
    // The same formula for the half-length transforms, so the denominator is 2048 instead of 4096
    // and 64 entries are enough.
    cos2_[k] = float(-std::cos(2.0 * pi * (8 * k + 1) / (4.0 * n)));
    sin2_[k] = float(-std::sin(2.0 * pi * (8 * k + 1) / (4.0 * n)));
  }
  // The twiddles of all stages are packed end to end: size 8 starts at 0, 16 at 4, 32 at 12, 64 at
  // 28 and 128 at 60, 124 entries in total. The FFT loops must advance their offset in the same
  // way. A 64-point FFT uses just the first 60 entries.
  for (int size = 8, at = 0; size <= 128; at += size / 2, size <<= 1) {
    for (int k = 0; k < size / 2; ++k) {
      twr_[at + k] = float(std::cos(2.0 * pi * k / size));
      // The positive sine makes this the inverse direction; the hard-coded twiddle j in the first
      // stages has the same sign.
      twi_[at + k] = float(std::sin(2.0 * pi * k / size));
    }
  }
  // The bit counts match the FFT lengths: 7 bits for 128 points and 6 for 64. Entry 1 is therefore
  // 64 here and 32 in the next table.
  for (unsigned i = 0; i < 128; ++i) rev128_[i] = (unsigned char)Reverse(i, 7);
  for (unsigned i = 0; i < 64; ++i) rev64_[i] = (unsigned char)Reverse(i, 6);
  // Kaiser-Bessel-derived window, alpha 5, for the 512-sample block.
  const double alpha = 5.0;
  // 257 points, one more than the window half has, make the Kaiser curve symmetric about j = 128.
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
    // The root of the running sum gives window_[j]^2 + window_[255 - j]^2 = 1, because by symmetry
    // the two partial sums add up to the total. Overlapping blocks rely on this to keep a constant
    // level. Only the rising half is stored; the transforms read it backwards for the falling
    // half.
    window_[j] = float(std::sqrt(run / total));
  }
}

// In-place radix-2 transform that expects its input in bit-reversed order and leaves the output in
// natural order, without dividing by n. The two arrays must not overlap, as __restrict promises.
void Ac3Imdct::Ifft(float* __restrict re, float* __restrict im, int log2n) const {
  const int n = 1 << log2n;
  // Stages of size 2 and 4 at once (twiddles 1 and j).
  for (int s = 0; s < n; s += 4) {
    // Works through groups of four. Four points of value 1 give b0r = 2, b2r = 2 and zero
    // differences, so the group becomes 4, 0, 0, 0.
    const float b0r = re[s] + re[s + 1], b0i = im[s] + im[s + 1];
    const float b1r = re[s] - re[s + 1], b1i = im[s] - im[s + 1];
    const float b2r = re[s + 2] + re[s + 3], b2i = im[s + 2] + im[s + 3];
    const float b3r = re[s + 2] - re[s + 3], b3i = im[s + 2] - im[s + 3];
    re[s] = b0r + b2r;
    im[s] = b0i + b2i;
    re[s + 2] = b0r - b2r;
    im[s + 2] = b0i - b2i;
    // Multiplying b3 by j swaps its parts and negates the new real one: j(r + ji) = -i + jr. That
    // is why b3i goes into the real outputs and b3r into the imaginary ones.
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
        // The lower half is written first because both results need the old ar and ai; storing
        // those earlier would corrupt the difference.
        br[k] = ar[k] - tr;
        bi[k] = ai[k] - ti;
        ar[k] = ar[k] + tr;
        ai[k] = ai[k] + ti;
      }
    }
  }
}

// Reads 256 coefficients and writes 512 samples. The first 256 samples are meant to be added to
// the previous block's tail, and the last 256 become the next tail.
void Ac3Imdct::Long(const float* coef, float* x) {
  if (member_ == KernelMember::kSse2)
    LongSse2(coef, x);
  else
    LongPlain(coef, x);
}

void Ac3Imdct::LongPair(const float* coef0, const float* coef1, float* x0, float* x1) {
  // Without AVX the two transforms run one after the other through the same scratch arrays. x0 is
  // then complete before coef1 is read, so x0 must not overlap coef1.
  if (avx_) {
    LongPairAvx(coef0, coef1, x0, x1);
  } else {
    Long(coef0, x0);
    Long(coef1, x1);
  }
}

void Ac3Imdct::LongPlain(const float* coef, float* x) {
  for (int k = 0; k < 128; ++k) {
    // Odd coefficients are taken from the top down and even ones from the bottom up, so each of
    // the 256 is used once: k = 0 pairs coef[255] with coef[0], and k = 1 pairs coef[253] with
    // coef[2].
    const float a = coef[255 - 2 * k], b = coef[2 * k];
    // The complex product (a + jb)(cos + j sin), stored straight into the slot the FFT expects; k
    // = 1 lands in slot 64.
    zr_[rev128_[k]] = a * cos1_[k] - b * sin1_[k];
    zi_[rev128_[k]] = b * cos1_[k] + a * sin1_[k];
  }
  Ifft(zr_, zi_, 7);
  // The results go to separate arrays because the windowing step reads them from both ends at
  // once.
  float yr[128], yi[128];
  for (int n = 0; n < 128; ++n) {
    yr[n] = zr_[n] * cos1_[n] - zi_[n] * sin1_[n];
    yi[n] = zi_[n] * cos1_[n] + zr_[n] * sin1_[n];
  }
  const float* w = window_;
  for (int n = 0; n < 64; ++n) {
    // Each of the four lines fills one quarter of 128 samples, taking even positions forwards and
    // odd ones backwards through yr and yi. For n = 0 the first quarter gets x[0] = -yi[64] * w[0]
    // and x[1] = yr[63] * w[1].
    x[2 * n] = -yi[64 + n] * w[2 * n];
    x[2 * n + 1] = yr[63 - n] * w[2 * n + 1];
    x[128 + 2 * n] = -yr[n] * w[128 + 2 * n];
    x[128 + 2 * n + 1] = yi[127 - n] * w[128 + 2 * n + 1];
    // From here the window runs backwards, from w[255] at x[256] down to w[0] at x[511].
    x[256 + 2 * n] = -yr[64 + n] * w[255 - 2 * n];
    x[256 + 2 * n + 1] = yi[63 - n] * w[254 - 2 * n];
    x[384 + 2 * n] = yi[n] * w[127 - 2 * n];
    x[384 + 2 * n + 1] = -yr[127 - n] * w[126 - 2 * n];
  }
}

void Ac3Imdct::Short(const float* coef, float* x) {
  // Two interleaved 128-coefficient transforms: X1[k] = coef[2k], X2[k] = coef[2k + 1].
  for (int k = 0; k < 64; ++k) {
    // The pairing of the long transform applied to each interleaved half: for k = 0 the first
    // transform takes coef[254] and coef[0], the second coef[255] and coef[1].
    const float a1 = coef[2 * (127 - 2 * k)], b1 = coef[2 * (2 * k)];
    const float a2 = coef[2 * (127 - 2 * k) + 1], b2 = coef[2 * (2 * k) + 1];
    const int r = rev64_[k];
    zr_[r] = a1 * cos2_[k] - b1 * sin2_[k];
    zi_[r] = b1 * cos2_[k] + a1 * sin2_[k];
    z2r_[r] = a2 * cos2_[k] - b2 * sin2_[k];
    z2i_[r] = b2 * cos2_[k] + a2 * sin2_[k];
  }
  // Only the FFTs have a vector version here; the twiddles and the windowing below are shared by
  // both members.
  if (member_ == KernelMember::kSse2) {
    IfftSse2(zr_, zi_, 6);
    IfftSse2(z2r_, z2i_, 6);
  } else {
    Ifft(zr_, zi_, 6);
    Ifft(z2r_, z2i_, 6);
  }
  float y1r[64], y1i[64], y2r[64], y2i[64];
  for (int n = 0; n < 64; ++n) {
    y1r[n] = zr_[n] * cos2_[n] - zi_[n] * sin2_[n];
    y1i[n] = zi_[n] * cos2_[n] + zr_[n] * sin2_[n];
    y2r[n] = z2r_[n] * cos2_[n] - z2i_[n] * sin2_[n];
    y2i[n] = z2i_[n] * cos2_[n] + z2r_[n] * sin2_[n];
  }
  const float* w = window_;
  for (int n = 0; n < 64; ++n) {
    // The first transform fills x[0..255] and the second x[256..511], so the layout and the window
    // match the long case and long and short blocks can follow each other in the overlap.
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

void OverlapToPcm(const float* x0, const float* x1, float* d0, float* d1, int16_t* pcm,
                  KernelMember member) {
  // The delay arrays d0 and d1 hold 256 samples per channel and carry the second half of each
  // block to the next call, so each channel needs its own, kept between blocks. The samples are
  // expected to be in 16-bit scale already, since nothing is multiplied here.
  int i = 0;
#ifdef TONALAX_SSE2
  if (member == KernelMember::kSse2) {
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    for (; i < 256; i += 8) {
      // v = clamp(x + d) (max then min: what std::clamp gives for numbers), then truncation.
      __m128 l0 = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_loadu_ps(x0 + i), _mm_loadu_ps(d0 + i)), lo), hi);
      __m128 l1 = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_loadu_ps(x0 + i + 4), _mm_loadu_ps(d0 + i + 4)), lo), hi);
      __m128 r0 = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_loadu_ps(x1 + i), _mm_loadu_ps(d1 + i)), lo), hi);
      __m128 r1 = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_loadu_ps(x1 + i + 4), _mm_loadu_ps(d1 + i + 4)), lo), hi);
      // The old delay was loaded for the sums above, so it can now be replaced by the second half
      // of this block.
      _mm_storeu_ps(d0 + i, _mm_loadu_ps(x0 + 256 + i));
      _mm_storeu_ps(d0 + i + 4, _mm_loadu_ps(x0 + 260 + i));
      _mm_storeu_ps(d1 + i, _mm_loadu_ps(x1 + 256 + i));
      _mm_storeu_ps(d1 + i + 4, _mm_loadu_ps(x1 + 260 + i));
      // Conversion with truncation matches the cast in the scalar loop: -1.7 becomes -1. After the
      // clamp the values already fit 16 bits, so the pack's saturation does not alter them.
      const __m128i l = _mm_packs_epi32(_mm_cvttps_epi32(l0), _mm_cvttps_epi32(l1));
      const __m128i r = _mm_packs_epi32(_mm_cvttps_epi32(r0), _mm_cvttps_epi32(r1));
      // Interleaving the low and then the high four samples gives left, right, left, right: 16
      // values for each eight positions.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i), _mm_unpacklo_epi16(l, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i + 8), _mm_unpackhi_epi16(l, r));
    }
  }
#else
  (void)member;
#endif
  // After the SSE2 loop i is already 256 and this loop does nothing; for the plain member it does
  // the whole block.
  for (; i < 256; ++i) {
    // Clamping before the cast matters, as converting an out-of-range float to int16_t is
    // undefined. A sum of 40000 becomes 32767.
    const float l = std::clamp(x0[i] + d0[i], -32768.0f, 32767.0f);
    const float r = std::clamp(x1[i] + d1[i], -32768.0f, 32767.0f);
    d0[i] = x0[256 + i];
    d1[i] = x1[256 + i];
    pcm[2 * i] = int16_t(l);  // truncation toward zero
    pcm[2 * i + 1] = int16_t(r);
  }
}

#ifdef TONALAX_SSE2
namespace {
// Four lanes in reverse order.
inline __m128 Reverse4(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
}  // namespace

// Requires at least 16 points, because the first loop takes 16 per step; the callers pass 64 or
// 128.
void Ac3Imdct::IfftSse2(float* __restrict re, float* __restrict im, int log2n) const {
  const int n = 1 << log2n;
  // Stages of size 2 and 4 at once, four groups of four points per step: the groups are
  // transposed into lanes so that each lane does the plain code's operations on one group.
  for (int s = 0; s < n; s += 16) {
    __m128 r0 = _mm_loadu_ps(re + s), r1 = _mm_loadu_ps(re + s + 4);
    __m128 r2 = _mm_loadu_ps(re + s + 8), r3 = _mm_loadu_ps(re + s + 12);
    __m128 i0 = _mm_loadu_ps(im + s), i1 = _mm_loadu_ps(im + s + 4);
    __m128 i2 = _mm_loadu_ps(im + s + 8), i3 = _mm_loadu_ps(im + s + 12);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r0 = element 0 of each group, ...
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    const __m128 b0r = _mm_add_ps(r0, r1), b0i = _mm_add_ps(i0, i1);
    const __m128 b1r = _mm_sub_ps(r0, r1), b1i = _mm_sub_ps(i0, i1);
    const __m128 b2r = _mm_add_ps(r2, r3), b2i = _mm_add_ps(i2, i3);
    const __m128 b3r = _mm_sub_ps(r2, r3), b3i = _mm_sub_ps(i2, i3);
    __m128 o0r = _mm_add_ps(b0r, b2r), o0i = _mm_add_ps(b0i, b2i);
    __m128 o2r = _mm_sub_ps(b0r, b2r), o2i = _mm_sub_ps(b0i, b2i);
    __m128 o1r = _mm_sub_ps(b1r, b3i), o1i = _mm_add_ps(b1i, b3r);
    __m128 o3r = _mm_add_ps(b1r, b3i), o3i = _mm_sub_ps(b1i, b3r);
    // Transposing back returns the four results of each group to neighbouring positions, as the
    // later stages expect.
    _MM_TRANSPOSE4_PS(o0r, o1r, o2r, o3r);
    _MM_TRANSPOSE4_PS(o0i, o1i, o2i, o3i);
    _mm_storeu_ps(re + s, o0r);
    _mm_storeu_ps(re + s + 4, o1r);
    _mm_storeu_ps(re + s + 8, o2r);
    _mm_storeu_ps(re + s + 12, o3r);
    _mm_storeu_ps(im + s, o0i);
    _mm_storeu_ps(im + s + 4, o1i);
    _mm_storeu_ps(im + s + 8, o2i);
    _mm_storeu_ps(im + s + 12, o3i);
  }
  for (int size = 8, at = 0; size <= n; at += size / 2, size <<= 1) {
    const int half = size >> 1;
    const float* wr = twr_ + at;
    const float* wi = twi_ + at;
    for (int start = 0; start < n; start += size) {
      float* ar = re + start;
      float* ai = im + start;
      float* br = re + start + half;
      float* bi = im + start + half;
      // The smallest half is 4 and the others are multiples of it, so no scalar remainder is
      // needed.
      for (int k = 0; k < half; k += 4) {
        const __m128 vbr = _mm_loadu_ps(br + k), vbi = _mm_loadu_ps(bi + k);
        const __m128 vwr = _mm_loadu_ps(wr + k), vwi = _mm_loadu_ps(wi + k);
        const __m128 var = _mm_loadu_ps(ar + k), vai = _mm_loadu_ps(ai + k);
        const __m128 tr = _mm_sub_ps(_mm_mul_ps(vbr, vwr), _mm_mul_ps(vbi, vwi));
        const __m128 ti = _mm_add_ps(_mm_mul_ps(vbr, vwi), _mm_mul_ps(vbi, vwr));
        _mm_storeu_ps(br + k, _mm_sub_ps(var, tr));
        _mm_storeu_ps(bi + k, _mm_sub_ps(vai, ti));
        _mm_storeu_ps(ar + k, _mm_add_ps(var, tr));
        _mm_storeu_ps(ai + k, _mm_add_ps(vai, ti));
      }
    }
  }
}

void Ac3Imdct::PreTwiddleSse2(const float* coef, float* zr, float* zi, int lane) const {
  // Four k per step: b = coef[2k] (even elements), a = coef[255 - 2k] (odd elements from the top
  // down); the results go to their bit-reversed places (in the pair's layout when lane >= 0).
  for (int k = 0; k < 128; k += 4) {
    // For k = 0 this loads coef[0..7] and the shuffle keeps elements 0, 2, 4 and 6, the b values
    // of four consecutive k.
    const __m128 lo = _mm_loadu_ps(coef + 2 * k), hi = _mm_loadu_ps(coef + 2 * k + 4);
    const __m128 b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 tlo = _mm_loadu_ps(coef + 248 - 2 * k), thi = _mm_loadu_ps(coef + 252 - 2 * k);
    // odd elements 249, 251 | 253, 255 (relative), wanted 255, 253, 251, 249
    const __m128 a = Reverse4(_mm_shuffle_ps(tlo, thi, _MM_SHUFFLE(3, 1, 3, 1)));
    // These aligned loads need cos1_ and sin1_ to stay on 16-byte boundaries in the class.
    const __m128 c = _mm_load_ps(cos1_ + k), s = _mm_load_ps(sin1_ + k);
    alignas(16) float r[4], i[4];
    _mm_store_ps(r, _mm_sub_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, s)));
    _mm_store_ps(i, _mm_add_ps(_mm_mul_ps(b, c), _mm_mul_ps(a, s)));
    for (int j = 0; j < 4; ++j) {
      const int e = rev128_[k + j];
      // In the pair's layout each block of eight floats holds four points of transform 0 and then
      // the same four of transform 1. Slot 5 of lane 1 goes to 1 * 8 + 4 + 1 = 13.
      const int at = lane < 0 ? e : (e >> 2) * 8 + lane * 4 + (e & 3);
      zr[at] = r[j];
      zi[at] = i[j];
    }
  }
}

void Ac3Imdct::LongSse2(const float* coef, float* x) {
  // Lane -1 selects the ordinary layout, with point e at index e.
  PreTwiddleSse2(coef, zr_, zi_, -1);
  IfftSse2(zr_, zi_, 7);
  alignas(16) float yr[128], yi[128];
  for (int n = 0; n < 128; n += 4) {
    const __m128 r = _mm_load_ps(zr_ + n), i = _mm_load_ps(zi_ + n);
    const __m128 c = _mm_load_ps(cos1_ + n), s = _mm_load_ps(sin1_ + n);
    _mm_store_ps(yr + n, _mm_sub_ps(_mm_mul_ps(r, c), _mm_mul_ps(i, s)));
    _mm_store_ps(yi + n, _mm_add_ps(_mm_mul_ps(i, c), _mm_mul_ps(r, s)));
  }
  // Windowing: each output is one product, as in the plain code (a negation is exact).
  const float* w = window_;
  // Only the sign bit is set in -0.0f, so XOR with it negates each lane.
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (int n = 0; n < 64; n += 4) {
    const __m128 e0 = _mm_xor_ps(_mm_load_ps(yi + 64 + n), sign);   // -yi[64 + n]
    const __m128 o0 = Reverse4(_mm_load_ps(yr + 60 - n));           // yr[63 - n]
    const __m128 e1 = _mm_xor_ps(_mm_load_ps(yr + n), sign);        // -yr[n]
    const __m128 o1 = Reverse4(_mm_load_ps(yi + 124 - n));          // yi[127 - n]
    const __m128 e2 = _mm_xor_ps(_mm_load_ps(yr + 64 + n), sign);   // -yr[64 + n]
    const __m128 o2 = Reverse4(_mm_load_ps(yi + 60 - n));           // yi[63 - n]
    const __m128 e3 = _mm_load_ps(yi + n);                          // yi[n]
    const __m128 o3 = _mm_xor_ps(Reverse4(_mm_load_ps(yr + 124 - n)), sign);  // -yr[127 - n]
    // Windows: w[2n + j] rising for the first two quarters, w[255 - 2n - j] and w[127 - 2n - j]
    // falling for the last two.
    const __m128 w0a = _mm_load_ps(w + 2 * n), w0b = _mm_load_ps(w + 2 * n + 4);
    const __m128 w1a = _mm_load_ps(w + 128 + 2 * n), w1b = _mm_load_ps(w + 132 + 2 * n);
    // A load from w + 252 - 2n, reversed, yields w[255 - 2n] first, which is the falling order of
    // the plain code.
    const __m128 w2a = Reverse4(_mm_load_ps(w + 252 - 2 * n)), w2b = Reverse4(_mm_load_ps(w + 248 - 2 * n));
    const __m128 w3a = Reverse4(_mm_load_ps(w + 124 - 2 * n)), w3b = Reverse4(_mm_load_ps(w + 120 - 2 * n));
    // Unpacking alternates the two sources: for n = 0 the result is -yi[64], yr[63], -yi[65],
    // yr[62], just as two steps of the plain loop write it.
    _mm_storeu_ps(x + 2 * n, _mm_mul_ps(_mm_unpacklo_ps(e0, o0), w0a));
    _mm_storeu_ps(x + 2 * n + 4, _mm_mul_ps(_mm_unpackhi_ps(e0, o0), w0b));
    _mm_storeu_ps(x + 128 + 2 * n, _mm_mul_ps(_mm_unpacklo_ps(e1, o1), w1a));
    _mm_storeu_ps(x + 132 + 2 * n, _mm_mul_ps(_mm_unpackhi_ps(e1, o1), w1b));
    _mm_storeu_ps(x + 256 + 2 * n, _mm_mul_ps(_mm_unpacklo_ps(e2, o2), w2a));
    _mm_storeu_ps(x + 260 + 2 * n, _mm_mul_ps(_mm_unpackhi_ps(e2, o2), w2b));
    _mm_storeu_ps(x + 384 + 2 * n, _mm_mul_ps(_mm_unpacklo_ps(e3, o3), w3a));
    _mm_storeu_ps(x + 388 + 2 * n, _mm_mul_ps(_mm_unpackhi_ps(e3, o3), w3b));
  }
}

namespace {
// Both 128-bit halves reversed in place.
__attribute__((target("avx"))) inline __m256 Reverse4x2(__m256 v) {
  // The 256-bit shuffle works within each 128-bit half, so values of the two transforms never mix.
  // The target attribute limits AVX code to the marked functions, leaving the rest usable on CPUs
  // without it.
  return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}
// Both transforms use the same twiddles and window, so four table values are copied into both
// halves.
__attribute__((target("avx"))) inline __m256 Twice(const float* p) {
  return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
}
__attribute__((target("avx"))) inline void StoreHalves(float* lo, float* hi, __m256 v) {
  _mm_storeu_ps(lo, _mm256_castps256_ps128(v));
  _mm_storeu_ps(hi, _mm256_extractf128_ps(v, 1));
}
// In-lane transpose of four rows of 4 + 4.
#define TONALAX_TRANSPOSE4X2(a, b, c, d)                  \
  do {                                                     \
    const __m256 t0 = _mm256_unpacklo_ps(a, b);            \
    const __m256 t1 = _mm256_unpacklo_ps(c, d);            \
    const __m256 t2 = _mm256_unpackhi_ps(a, b);            \
    const __m256 t3 = _mm256_unpackhi_ps(c, d);            \
    a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)); \
    b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)); \
    c = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)); \
    d = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2)); \
  } while (0)
}  // namespace

// The two transforms side by side, one in each 128-bit half: every half does the SSE2 member's
// operations, so the bits are those of two Long calls.
__attribute__((target("avx"))) void Ac3Imdct::LongPairAvx(const float* coef0, const float* coef1,
                                                           float* x0, float* x1) {
  // Both lanes must be filled before the FFT starts; the two calls write to different halves of
  // each eight-float block and do not overwrite each other.
  PreTwiddleSse2(coef0, pr_, pi_, 0);
  PreTwiddleSse2(coef1, pr_, pi_, 1);
  float* const re = pr_;
  float* const im = pi_;
  // Stages of size 2 and 4: four groups of four points of each transform per step.
  for (int s = 0; s < 128; s += 16) {
    // A group starting at point s begins at float 2s, since every four points take eight floats.
    // The aligned loads need pr_ and pi_ on 32-byte boundaries.
    const int at = s * 2;
    __m256 r0 = _mm256_load_ps(re + at), r1 = _mm256_load_ps(re + at + 8);
    __m256 r2 = _mm256_load_ps(re + at + 16), r3 = _mm256_load_ps(re + at + 24);
    __m256 i0 = _mm256_load_ps(im + at), i1 = _mm256_load_ps(im + at + 8);
    __m256 i2 = _mm256_load_ps(im + at + 16), i3 = _mm256_load_ps(im + at + 24);
    TONALAX_TRANSPOSE4X2(r0, r1, r2, r3);
    TONALAX_TRANSPOSE4X2(i0, i1, i2, i3);
    const __m256 b0r = _mm256_add_ps(r0, r1), b0i = _mm256_add_ps(i0, i1);
    const __m256 b1r = _mm256_sub_ps(r0, r1), b1i = _mm256_sub_ps(i0, i1);
    const __m256 b2r = _mm256_add_ps(r2, r3), b2i = _mm256_add_ps(i2, i3);
    const __m256 b3r = _mm256_sub_ps(r2, r3), b3i = _mm256_sub_ps(i2, i3);
    __m256 o0r = _mm256_add_ps(b0r, b2r), o0i = _mm256_add_ps(b0i, b2i);
    __m256 o2r = _mm256_sub_ps(b0r, b2r), o2i = _mm256_sub_ps(b0i, b2i);
    __m256 o1r = _mm256_sub_ps(b1r, b3i), o1i = _mm256_add_ps(b1i, b3r);
    __m256 o3r = _mm256_add_ps(b1r, b3i), o3i = _mm256_sub_ps(b1i, b3r);
    TONALAX_TRANSPOSE4X2(o0r, o1r, o2r, o3r);
    TONALAX_TRANSPOSE4X2(o0i, o1i, o2i, o3i);
    _mm256_store_ps(re + at, o0r);
    _mm256_store_ps(re + at + 8, o1r);
    _mm256_store_ps(re + at + 16, o2r);
    _mm256_store_ps(re + at + 24, o3r);
    _mm256_store_ps(im + at, o0i);
    _mm256_store_ps(im + at + 8, o1i);
    _mm256_store_ps(im + at + 16, o2i);
    _mm256_store_ps(im + at + 24, o3i);
  }
  for (int size = 8, tw = 0; size <= 128; tw += size / 2, size <<= 1) {
    const int half = size >> 1;
    for (int start = 0; start < 128; start += size) {
      for (int k = 0; k < half; k += 4) {
        // The same doubling for the butterflies: with size 16, start 16 and k = 4, points 20 and
        // 28 are at offsets 40 and 56.
        const int a = (start + k) * 2, b = (start + half + k) * 2;
        const __m256 vbr = _mm256_load_ps(re + b), vbi = _mm256_load_ps(im + b);
        const __m256 vwr = Twice(twr_ + tw + k), vwi = Twice(twi_ + tw + k);
        const __m256 var = _mm256_load_ps(re + a), vai = _mm256_load_ps(im + a);
        const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(vbr, vwr), _mm256_mul_ps(vbi, vwi));
        const __m256 ti = _mm256_add_ps(_mm256_mul_ps(vbr, vwi), _mm256_mul_ps(vbi, vwr));
        _mm256_store_ps(re + b, _mm256_sub_ps(var, tr));
        _mm256_store_ps(im + b, _mm256_sub_ps(vai, ti));
        _mm256_store_ps(re + a, _mm256_add_ps(var, tr));
        _mm256_store_ps(im + a, _mm256_add_ps(vai, ti));
      }
    }
  }
  alignas(32) float yr[256], yi[256];  // the pair's layout
  for (int n = 0; n < 128; n += 4) {
    const __m256 r = _mm256_load_ps(re + 2 * n), i = _mm256_load_ps(im + 2 * n);
    const __m256 c = Twice(cos1_ + n), s = Twice(sin1_ + n);
    _mm256_store_ps(yr + 2 * n, _mm256_sub_ps(_mm256_mul_ps(r, c), _mm256_mul_ps(i, s)));
    _mm256_store_ps(yi + 2 * n, _mm256_add_ps(_mm256_mul_ps(i, c), _mm256_mul_ps(r, s)));
  }
  const float* w = window_;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int n = 0; n < 64; n += 4) {
    // Indices are those of LongSse2 times two, so each load brings the same four points of both
    // transforms.
    const __m256 e0 = _mm256_xor_ps(_mm256_load_ps(yi + 2 * (64 + n)), sign);
    const __m256 o0 = Reverse4x2(_mm256_load_ps(yr + 2 * (60 - n)));
    const __m256 e1 = _mm256_xor_ps(_mm256_load_ps(yr + 2 * n), sign);
    const __m256 o1 = Reverse4x2(_mm256_load_ps(yi + 2 * (124 - n)));
    const __m256 e2 = _mm256_xor_ps(_mm256_load_ps(yr + 2 * (64 + n)), sign);
    const __m256 o2 = Reverse4x2(_mm256_load_ps(yi + 2 * (60 - n)));
    const __m256 e3 = _mm256_load_ps(yi + 2 * n);
    const __m256 o3 = _mm256_xor_ps(Reverse4x2(_mm256_load_ps(yr + 2 * (124 - n))), sign);
    const __m256 w0a = Twice(w + 2 * n), w0b = Twice(w + 2 * n + 4);
    const __m256 w1a = Twice(w + 128 + 2 * n), w1b = Twice(w + 132 + 2 * n);
    const __m256 w2a = Reverse4x2(Twice(w + 252 - 2 * n)), w2b = Reverse4x2(Twice(w + 248 - 2 * n));
    const __m256 w3a = Reverse4x2(Twice(w + 124 - 2 * n)), w3b = Reverse4x2(Twice(w + 120 - 2 * n));
    // The low half belongs to the first transform and goes to x0, the high half to x1. The stores
    // are unaligned, so the output buffers need no special alignment.
    StoreHalves(x0 + 2 * n, x1 + 2 * n, _mm256_mul_ps(_mm256_unpacklo_ps(e0, o0), w0a));
    StoreHalves(x0 + 2 * n + 4, x1 + 2 * n + 4, _mm256_mul_ps(_mm256_unpackhi_ps(e0, o0), w0b));
    StoreHalves(x0 + 128 + 2 * n, x1 + 128 + 2 * n, _mm256_mul_ps(_mm256_unpacklo_ps(e1, o1), w1a));
    StoreHalves(x0 + 132 + 2 * n, x1 + 132 + 2 * n, _mm256_mul_ps(_mm256_unpackhi_ps(e1, o1), w1b));
    StoreHalves(x0 + 256 + 2 * n, x1 + 256 + 2 * n, _mm256_mul_ps(_mm256_unpacklo_ps(e2, o2), w2a));
    StoreHalves(x0 + 260 + 2 * n, x1 + 260 + 2 * n, _mm256_mul_ps(_mm256_unpackhi_ps(e2, o2), w2b));
    StoreHalves(x0 + 384 + 2 * n, x1 + 384 + 2 * n, _mm256_mul_ps(_mm256_unpacklo_ps(e3, o3), w3a));
    StoreHalves(x0 + 388 + 2 * n, x1 + 388 + 2 * n, _mm256_mul_ps(_mm256_unpackhi_ps(e3, o3), w3b));
  }
}
#undef TONALAX_TRANSPOSE4X2
#else
// Without the intrinsics these definitions forward to the plain code, so the shared callers still
// link. They are not selected there, because both CPU checks return false.
void Ac3Imdct::IfftSse2(float* re, float* im, int log2n) const { Ifft(re, im, log2n); }
void Ac3Imdct::LongSse2(const float* coef, float* x) { LongPlain(coef, x); }
void Ac3Imdct::LongPairAvx(const float* coef0, const float* coef1, float* x0, float* x1) {
  LongPlain(coef0, x0);
  LongPlain(coef1, x1);
}
#endif

}  // namespace ac3
