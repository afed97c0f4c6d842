// Plain members of the encoder kernels and the start-up choice of the table.
#include "mpeg/venc/EncoderKernels.h"

#include <cstdlib>
#include <cstring>

#include "platform/win/KernelChoice.h"

namespace venc {
namespace {

// Scalar arithmetic for motion search, prediction, quantisation, transforms and colour conversion,
// gathered into one function table. Interp supplies the half-sample value for both the distance
// kernels and PredictBlockPlain, so a candidate is measured with the same rounding as the
// prediction later built from it. A residual goes through SubPredPlain, FdctPlain and a quantiser;
// the matching dequantiser, IdctPlainImpl and AddPredPlain rebuild the picture from the levels.
// SelectKernels decides between this table and the SIMD one.
inline int Interp(const uint8_t* p, int lx, int hx, int hy) {
  if (!hx && !hy) return p[0];
  if (hx && !hy) return (p[0] + p[1] + 1) >> 1;
  if (!hx && hy) return (p[0] + p[lx] + 1) >> 1;
  return (p[0] + p[1] + p[lx] + p[lx + 1] + 2) >> 2;
}

// A half-sample flag makes this read one more column or row of ref than the block covers, so those
// samples must exist. Only whole-sample calls look at limit.
int SadPlain(const uint8_t* ref, const uint8_t* blk, int lx, int hx, int hy, int h, int limit) {
  int s = 0;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < 16; ++i) {
      int v = Interp(ref + i, lx, hx, hy) - blk[i];
      s += v < 0 ? -v : v;
    }
    // Whole-pel distances stop early, looked at every four rows: a candidate that has reached the
    // limit cannot win, whatever its exact sum.
    if (!hx && !hy && (j & 3) == 3 && s >= limit) return s;
    ref += lx;
    blk += lx;
  }
  return s;
}

// A block of 16 rows sums to at most 16 * 16 * 255 = 65280. That stays under the limit of 65536,
// so no sum is cut short, and it fits the 16-bit output. More than 16 rows could break both.
void SadWindowPlain(const uint8_t* ref, const uint8_t* blk, int lx, int h, int w, int n, uint16_t* out) {
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < w; ++x)
      out[y * w + x] = static_cast<uint16_t>(SadPlain(ref + x + static_cast<long>(lx) * y, blk, lx, 0, 0, h, 65536));
}

int SsePlain(const uint8_t* ref, const uint8_t* blk, int lx, int hx, int hy, int h) {
  int s = 0;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < 16; ++i) {
      int v = Interp(ref + i, lx, hx, hy) - blk[i];
      s += v * v;
    }
    ref += lx;
    blk += lx;
  }
  return s;
}

// Each reference is interpolated and rounded first, then the two are averaged with halves going
// up: 10 and 13 predict 12. This equals two PredictBlockPlain calls, the second with average set.
int SadBiPlain(const uint8_t* r1, const uint8_t* r2, const uint8_t* blk, int lx, int hx1, int hy1,
               int hx2, int hy2, int h) {
  int s = 0;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < 16; ++i) {
      int p = (Interp(r1 + i, lx, hx1, hy1) + Interp(r2 + i, lx, hx2, hy2) + 1) >> 1;
      int v = p - blk[i];
      s += v < 0 ? -v : v;
    }
    r1 += lx;
    r2 += lx;
    blk += lx;
  }
  return s;
}

int SseBiPlain(const uint8_t* r1, const uint8_t* r2, const uint8_t* blk, int lx, int hx1, int hy1,
               int hx2, int hy2, int h) {
  int s = 0;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < 16; ++i) {
      int p = (Interp(r1 + i, lx, hx1, hy1) + Interp(r2 + i, lx, hx2, hy2) + 1) >> 1;
      int v = p - blk[i];
      s += v * v;
    }
    r1 += lx;
    r2 += lx;
    blk += lx;
  }
  return s;
}

// Returns 256 times the variance, not the variance: 128 samples of 0 and 128 of 2 give 512 - 256 =
// 256. The sums must stay unsigned, as 65280 squared fits 32 bits only without a sign.
int VariancePlain(const uint8_t* p, int lx) {
  unsigned s = 0, s2 = 0;
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 16; ++i) {
      unsigned v = p[i];
      s += v;
      s2 += v * v;
    }
    p += lx;
  }
  return static_cast<int>(s2 - ((s * s) >> 8));
}

// The vector is in half samples. The shift rounds down and the low bit adds the half, so dx = -3
// means -2 whole samples plus one half, that is -1.5. With average set, dst must already hold the
// first prediction.
void PredictBlockPlain(const uint8_t* src, uint8_t* dst, int lx, int w, int h, int x, int y, int dx,
                       int dy, int average) {
  int xh = dx & 1, yh = dy & 1;
  const uint8_t* s = src + (x + (dx >> 1)) + static_cast<long>(lx) * (y + (dy >> 1));
  uint8_t* d = dst + x + static_cast<long>(lx) * y;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      int v = Interp(s + i, lx, xh, yh);
      d[i] = static_cast<uint8_t>(average ? (d[i] + v + 1) >> 1 : v);
    }
    s += lx;
    d += lx;
  }
}

void QuantIntraPlain(const int16_t* src, int16_t* dst, int dcPrec, const uint8_t* W, const uint16_t*,
                     int q, int maxLevel) {
  int t = 8 >> dcPrec;
  int x0 = src[0];
  // Rounds to nearest with halves away from zero, equally for both signs: with t = 8, 12 gives 2
  // and -12 gives -2. The DC level is not limited by maxLevel.
  dst[0] = static_cast<int16_t>(x0 >= 0 ? (x0 + t / 2) / t : -((t / 2 - x0) / t));
  // About three quarters of q, so after the division by 2 * q a fraction rounds up from roughly
  // 0.625. With q = 8 and W = 16, a coefficient of 101 becomes 202, then (202 + 6) / 16 = 13.
  int add = (3 * q + 2) >> 2;
  for (int k = 1; k < 64; ++k) {
    int x = src[k];
    int a = x < 0 ? -x : x;
    int y = (32 * a + W[k] / 2) / W[k];
    y = (y + add) / (2 * q);
    if (y > maxLevel) y = maxLevel;
    dst[k] = static_cast<int16_t>(x < 0 ? -y : y);
  }
}

// Truncates without a rounding offset, which widens the zone that becomes zero: with q = 8 and W =
// 16, magnitudes up to 7 vanish and 8 to 15 give level 1. Returns 1 if a level is nonzero, else 0.
int QuantNonIntraPlain(const int16_t* src, int16_t* dst, const uint8_t* W, const uint16_t*, int q,
                       int maxLevel) {
  int nz = 0;
  for (int k = 0; k < 64; ++k) {
    int x = src[k];
    int a = x < 0 ? -x : x;
    int y = ((32 * a + W[k] / 2) / W[k]) / (2 * q);
    if (y > maxLevel) y = maxLevel;
    dst[k] = static_cast<int16_t>(x < 0 ? -y : y);
    nz |= y;
  }
  return nz != 0;
}

inline int Clamp2048(int v) { return v < -2048 ? -2048 : (v > 2047 ? 2047 : v); }

// Applies the mismatch control of each standard, which keeps the inverse transforms of encoder and
// decoder from drifting apart. With first = 1 the caller must have stored dst[0] already, because
// it counts in the MPEG-2 parity sum.
void FinishDequant(int16_t* dst, const int* v, int first, int mpeg1) {
  if (mpeg1) {
    for (int k = first; k < 64; ++k) {
      int x = v[k];
      // MPEG-1 moves even values one step towards zero, 6 to 5 and -6 to -5, before clamping; zero
      // stays zero.
      if (x != 0 && (x & 1) == 0) x += x > 0 ? -1 : 1;
      dst[k] = static_cast<int16_t>(Clamp2048(x));
    }
  } else {
    int sum = first ? dst[0] : 0;
    for (int k = first; k < 64; ++k) {
      int x = Clamp2048(v[k]);
      dst[k] = static_cast<int16_t>(x);
      sum += x;
    }
    // An even sum is made odd by flipping the lowest bit of the last coefficient. This cannot
    // leave the clamped range: 2047 becomes 2046 and -2048 becomes -2047.
    if ((sum & 1) == 0) dst[63] = static_cast<int16_t>(dst[63] ^ 1);
  }
}

void DequantIntraPlain(const int16_t* src, int16_t* dst, int dcPrec, const uint8_t* W, int q, int mpeg1) {
  int v[64];
  for (int k = 1; k < 64; ++k) v[k] = (src[k] * W[k] * q) / 16;
  // Undoes the DC divisor of 8, 4, 2 or 1, so dcPrec must be 0 to 3. It has to precede
  // FinishDequant, and v[0] stays unset because that call starts at 1.
  dst[0] = static_cast<int16_t>(src[0] * (1 << (3 - dcPrec)));
  FinishDequant(dst, v, 1, mpeg1);
}

void DequantNonIntraPlain(const int16_t* src, int16_t* dst, const uint8_t* W, int q, int mpeg1) {
  int v[64];
  for (int k = 0; k < 64; ++k) {
    int x = src[k];
    // The extra half step puts the result in the middle of the range that the quantiser truncated:
    // level 1 with q = 8 and W = 16 gives 3 * 128 / 32 = 12, for inputs 8 to 15.
    v[k] = x == 0 ? 0 : ((2 * x + (x > 0 ? 1 : -1)) * W[k] * q) / 32;
  }
  FinishDequant(dst, v, 0, mpeg1);
}

// Both pictures use stride lx, while blk is a packed 8 by 8 array. Sums are clipped because the
// residual can push them outside a byte.
void AddPredPlain(const uint8_t* pred, uint8_t* out, int lx, const int16_t* blk) {
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      int v = pred[i] + blk[i];
      out[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    pred += lx;
    out += lx;
    blk += 8;
  }
}

void SubPredPlain(const uint8_t* pred, const uint8_t* cur, int lx, int16_t* blk) {
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) blk[i] = static_cast<int16_t>(cur[i] - pred[i]);
    pred += lx;
    cur += lx;
    blk += 8;
  }
}

void RgbRowPlain(const uint8_t* row, size_t, int bpp, int count, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  for (int pc = 0; pc < count; ++pc) {
    int R, G, B;
    // 16-bit pixels are low byte first with five bits per colour and the top bit ignored; 0x7FFF
    // gives 248 for each colour.
    if (bpp == 16) {
      int v = row[2 * pc] | (row[2 * pc + 1] << 8);
      B = (v & 31) << 3;
      G = ((v >> 5) & 31) << 3;
      R = ((v >> 10) & 31) << 3;
    } else {
      const uint8_t* q = row + (bpp == 24 ? 3 : 4) * pc;
      B = q[0];
      G = q[1];
      R = q[2];
    }
    RgbToYcc(R, G, B, y + pc, cb + pc, cr + pc);
  }
}

// Forward DCT: one pass on the 8 rows of `in`, written transposed into `out`.
void FdctPass(const int32_t* in, int32_t* out) {
  for (int r = 0; r < 8; ++r) {
    const int32_t* x = in + 8 * r;
    int32_t s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
    int32_t d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
    out[0 * 8 + r] = ((s07 + s34 + s16 + s25) * 46341 + 65536) >> 17;
    out[4 * 8 + r] = ((s07 + s34 - s16 - s25) * 46341 + 65536) >> 17;
    out[2 * 8 + r] = ((s07 - s34) * 60547 + (s16 - s25) * 25080 + 65536) >> 17;
    out[6 * 8 + r] = ((s07 - s34) * 25080 - (s16 - s25) * 60547 + 65536) >> 17;
    // The odd half carries two extra bits: a and b are scaled by 4, and p and m by 4 times the
    // root of one half. The smaller multipliers below take the factor out again.
    int32_t a = 4 * d07, b = 4 * d34;
    int32_t p = ((d16 + d25) * 46341 + 8192) >> 14;
    int32_t m = ((d16 - d25) * 46341 + 8192) >> 14;
    out[1 * 8 + r] = ((a + p) * 16069 + (b + m) * 3196 + 65536) >> 17;
    out[7 * 8 + r] = ((a + p) * 3196 - (b + m) * 16069 + 65536) >> 17;
    out[5 * 8 + r] = ((b - m) * 13623 + (a - p) * 9102 + 65536) >> 17;
    out[3 * 8 + r] = ((a - p) * 13623 - (b - m) * 9102 + 65536) >> 17;
  }
}

// The second pass transposes back, so coefficients end in normal row order. A flat block of 100
// gives 283 after one pass and a DC of 800 after two, eight times the mean.
void FdctPlain(int16_t* block) {
  int32_t a[64], b[64];
  for (int k = 0; k < 64; ++k) a[k] = block[k];
  FdctPass(a, b);
  FdctPass(b, a);
  for (int k = 0; k < 64; ++k) block[k] = static_cast<int16_t>(a[k]);
}

}  // namespace

// Inverse DCT (Loeffler-Ligtenberg-Moschytz, 13-bit constants). All sums are taken modulo 2^32
// so that the plain and the SIMD member agree for every input, including the extreme ones.
namespace idct {
constexpr uint32_t C0298 = 2446, C0390 = 3196, C0541 = 4433, C0765 = 6270, C0899 = 7373,
                   C1175 = 9633, C1501 = 12299, C1847 = 15137, C1961 = 16069, C2053 = 16819,
                   C2562 = 20995, C3072 = 25172;
// One 1-D inverse transform of 8 values taken at stride `step`; results before descaling.
inline void Butterfly(const uint32_t* d, uint32_t* o) {
  uint32_t z1 = (d[2] + d[6]) * C0541;
  uint32_t tmp2 = z1 - d[6] * C1847;
  uint32_t tmp3 = z1 + d[2] * C0765;
  uint32_t tmp0 = (d[0] + d[4]) << 13;
  uint32_t tmp1 = (d[0] - d[4]) << 13;
  uint32_t t10 = tmp0 + tmp3, t13 = tmp0 - tmp3, t11 = tmp1 + tmp2, t12 = tmp1 - tmp2;
  uint32_t o0 = d[7], o1 = d[5], o2 = d[3], o3 = d[1];
  uint32_t y1 = o0 + o3, y2 = o1 + o2, y3 = o0 + o2, y4 = o1 + o3;
  uint32_t z5 = (y3 + y4) * C1175;
  o0 *= C0298;
  o1 *= C2053;
  o2 *= C3072;
  o3 *= C1501;
  // Subtracting from 0u forms the negative constant modulo 2^32, so the additions below really
  // subtract.
  y1 *= 0u - C0899;
  y2 *= 0u - C2562;
  y3 *= 0u - C1961;
  y4 *= 0u - C0390;
  y3 += z5;
  y4 += z5;
  o0 += y1 + y3;
  o1 += y2 + y4;
  o2 += y2 + y3;
  o3 += y1 + y4;
  o[0] = t10 + o3;
  o[7] = t10 - o3;
  o[1] = t11 + o2;
  o[6] = t11 - o2;
  o[2] = t12 + o1;
  o[5] = t12 - o1;
  o[3] = t13 + o0;
  o[4] = t13 - o0;
}
// Adds half a unit for rounding while still unsigned, where wrapping is defined, then shifts as
// signed to keep the sign.
inline int32_t Descale(uint32_t v, int n) {
  return static_cast<int32_t>(v + (1u << (n - 1))) >> n;
}
}  // namespace idct

void IdctPlainImpl(int16_t* block) {
  using namespace idct;
  uint32_t rows[64];
  for (int r = 0; r < 8; ++r) {
    const int16_t* x = block + 8 * r;
    uint32_t d[8], o[8];
    bool acZero = true;
    for (int k = 0; k < 8; ++k) {
      d[k] = static_cast<uint32_t>(static_cast<int32_t>(x[k]));
      if (k && x[k]) acZero = false;
    }
    // A shortcut with the exact result of the full path: (x * 8192 + 1024) >> 11 is 4 * x.
    if (acZero) {
      for (int k = 0; k < 8; ++k) rows[8 * r + k] = static_cast<uint32_t>(static_cast<int32_t>(x[0]) * 4);
      continue;
    }
    Butterfly(d, o);
    for (int k = 0; k < 8; ++k) rows[8 * r + k] = static_cast<uint32_t>(Descale(o[k], 11));
  }
  for (int c = 0; c < 8; ++c) {
    uint32_t d[8], o[8];
    for (int k = 0; k < 8; ++k) d[k] = rows[8 * k + c];
    Butterfly(d, o);
    for (int k = 0; k < 8; ++k) {
      // Removes the 13 constant bits, the 2 precision bits kept by the row pass and the factor 8
      // of the two-dimensional transform. A lone DC of 800 becomes 3200 in its row, then 100 in
      // each sample.
      int32_t v = Descale(o[k], 18);
      block[8 * k + c] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
  }
}

// The initialisers are matched by position, so they must follow the member order of
// EncoderKernels. Some slots share a signature, and swapping those would still compile.
const EncoderKernels& PlainKernels() {
  static const EncoderKernels k = {FdctPlain,          IdctPlainImpl,     SadPlain,
                                   SsePlain,           SadBiPlain,        SseBiPlain,
                                   VariancePlain,      PredictBlockPlain, QuantIntraPlain,
                                   QuantNonIntraPlain, DequantIntraPlain, DequantNonIntraPlain,
                                   AddPredPlain,       SubPredPlain,      RgbRowPlain,
                                   SadWindowPlain};
  return k;
}

// Both features are required together because one table mixes them. The probe runs once and its
// answer is kept.
bool SimdAvailable() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("avx2");
  }();
  return ok;
}

// The forced setting is tested first, so the processor is not probed when it applies. A null simd
// simply skips the report.
const EncoderKernels& SelectKernels(bool* simd) {
  bool use = !win::PlainKernelsForced() && SimdAvailable();
  if (simd) *simd = use;
  return use ? SimdKernels() : PlainKernels();
}

}  // namespace venc
