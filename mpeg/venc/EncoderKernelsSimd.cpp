// SIMD members of the encoder kernels: SSE2 for the byte kernels, AVX2 (32-bit lanes) for the
// transforms and the quantisers. Each one computes exactly what its plain member computes.
#include <immintrin.h>

#include <cstring>

#include "mpeg/venc/EncoderKernels.h"

// Computes the encoder's block kernels with vector instructions and hands them out as one function
// table from SimdKernels. The distance and prediction kernels share InterpRow and Interp8 for
// half-sample positions. The transforms and quantisers widen a block's 16-bit values to eight
// 32-bit lanes per row, work there and pack back with saturation. Block widths and row tails that
// the vector code does not take go to PlainKernels. The one state kept between calls is the
// per-thread divisor cache behind the quantisers. Nothing here tests the processor, so the choice
// of this table has to be made by the caller.
#define CW_SSE2 __attribute__((target("sse2")))
#define CW_AVX2 __attribute__((target("avx2")))

namespace venc {
namespace {

CW_SSE2 inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Interpolated 16 samples of one reference row.
CW_SSE2 inline __m128i InterpRow(const uint8_t* p, int lx, int hx, int hy) {
  if (!hx && !hy) return Load16(p);
  // _mm_avg_epu8 rounds up, (a + b + 1) >> 1, so neighbours 1 and 2 give 2.
  if (hx && !hy) return _mm_avg_epu8(Load16(p), Load16(p + 1));
  if (!hx && hy) return _mm_avg_epu8(Load16(p), Load16(p + lx));
  // The diagonal case is summed in 16 bits because two nested byte averages would round twice: for
  // samples 0, 1, 0, 0 they give 1, while (1 + 2) >> 2 gives 0.
  __m128i z = _mm_setzero_si128();
  __m128i a = Load16(p), b = Load16(p + 1), c = Load16(p + lx), d = Load16(p + lx + 1);
  __m128i two = _mm_set1_epi16(2);
  __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)),
                             _mm_add_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(d, z)));
  __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)),
                             _mm_add_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(d, z)));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
  // The largest value here is (4 x 255 + 2) >> 2 = 255, so the pack loses nothing.
  return _mm_packus_epi16(lo, hi);
}

// _mm_sad_epu8 leaves one sum in each 64-bit half, for samples 0..7 and 8..15. The low 32 bits of
// each half hold it, since one row adds at most 8 x 255 = 2040 per half.
CW_SSE2 inline int SadSum(__m128i s) {
  return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// Differences lie in -255..255, so they need signed 16-bit lanes. madd squares them and adds
// neighbouring pairs, at most 2 x 65025 = 130050 per 32-bit lane and row half, and the result
// joins the running sum acc.
CW_SSE2 inline __m128i SqDiffAcc(__m128i acc, __m128i p, __m128i b) {
  __m128i z = _mm_setzero_si128();
  __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(p, z), _mm_unpacklo_epi8(b, z));
  __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(p, z), _mm_unpackhi_epi8(b, z));
  return _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
}

// Folds lanes a b c d to a + c and b + d, then adds those two, leaving the total in the lowest
// lane.
CW_SSE2 inline int HSum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

// Sum of absolute differences of a 16-wide block against a full- or half-sample reference. The
// result is complete for half-sample positions, but for full-sample ones it may be a partial sum
// that has already reached limit. A caller can therefore use a value at or above limit only as
// "not better", not as the real distance.
CW_SSE2 int SadSimd(const uint8_t* ref, const uint8_t* blk, int lx, int hx, int hy, int h, int limit) {
  int s = 0;
  bool full = !hx && !hy;
  int j = 0;
  // Four rows share one accumulator, so the horizontal sum and the limit test are paid for once
  // per four rows.
  for (; j + 4 <= h; j += 4) {
    __m128i acc = _mm_sad_epu8(InterpRow(ref, lx, hx, hy), Load16(blk));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(InterpRow(ref + lx, lx, hx, hy), Load16(blk + lx)));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(InterpRow(ref + 2 * lx, lx, hx, hy), Load16(blk + 2 * lx)));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(InterpRow(ref + 3 * lx, lx, hx, hy), Load16(blk + 3 * lx)));
    s += SadSum(acc);
    ref += 4 * lx;
    blk += 4 * lx;
    // With limit 1000 and 1200 after four rows, 1200 is returned and the other rows are not read.
    // Moving this test to another row interval would change the returned partial sums.
    if (full && s >= limit) return s;
  }
  // Takes the last h % 4 rows; heights 8 and 16 leave none. There is no limit test here because
  // little work would be saved.
  for (; j < h; ++j) {
    s += SadSum(_mm_sad_epu8(InterpRow(ref, lx, hx, hy), Load16(blk)));
    ref += lx;
    blk += lx;
  }
  return s;
}

// Sixteen neighbouring positions at a time: each 128-bit lane of vmpsadbw gives eight 4-sample
// distances, lane 0 for positions x..x+7 and lane 1 for x+8..x+15; four of them, one per 4-sample
// group of the block row, add up to the row's distances. 16 x 16 x 255 fits the 16-bit lanes.
CW_AVX2 void SadWindowSimd(const uint8_t* ref, const uint8_t* blk, int lx, int h, int w, int n, uint16_t* out) {
  // Room for sixteen rows, so h must not exceed 16. Each block row is copied into both 128-bit
  // lanes because vmpsadbw works on each lane separately.
  __m256i rows[16];
  for (int r = 0; r < h; ++r) rows[r] = _mm256_broadcastsi128_si256(Load16(blk + static_cast<long>(lx) * r));
  for (int y = 0; y < n; ++y) {
    const uint8_t* line = ref + static_cast<long>(lx) * y;
    int x = 0;
    // A group reads up to x + 31; the window's samples end at w - 1 + 15.
    for (; x + 17 <= w; x += 16) {
      __m256i acc = _mm256_setzero_si256();
      const uint8_t* p = line + x;
      for (int r = 0; r < h; ++r, p += lx) {
        // Samples 8..23 serve twice, as the upper lane of a and the lower lane of b. Lane 0 of a
        // starts at p and lane 1 at p + 8; b holds the same two windows moved on by 8 samples.
        __m128i m = Load16(p + 8);
        __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p)), m, 1);
        __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(m), Load16(p + 16), 1);
        // Each three bits of the constant serve one lane: two choose the 4-sample group of the
        // block row, the third starts the reference 4 bytes later. 0x00 pairs group 0 with offset
        // 0, and 0x2D pairs group 1 with offset 4.
        __m256i s01 = _mm256_add_epi16(_mm256_mpsadbw_epu8(a, rows[r], 0x00), _mm256_mpsadbw_epu8(a, rows[r], 0x2D));
        // b already starts 8 samples on, so 0x12 pairs group 2 with offset 8 and 0x3F pairs group
        // 3 with offset 12, counted from p.
        __m256i s23 = _mm256_add_epi16(_mm256_mpsadbw_epu8(b, rows[r], 0x12), _mm256_mpsadbw_epu8(b, rows[r], 0x3F));
        acc = _mm256_add_epi16(acc, _mm256_add_epi16(s01, s23));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<long>(y) * w + x), acc);
    }
    // Positions left over go one by one. For w = 33 the groups cover 0..31 and this loop does 32;
    // for w = 32 the second group would read too far, so 16..31 are done here. The limit of 65536
    // lies above the largest distance, 65280, so SadSimd does not stop early.
    for (; x < w; ++x)
      out[static_cast<long>(y) * w + x] = static_cast<uint16_t>(SadSimd(line + x, blk, lx, 0, 0, h, 65536));
  }
}

// Sum of squared differences without an early exit. Sixteen rows reach at most 256 x 65025 =
// 16646400, well inside an int.
CW_SSE2 int SseSimd(const uint8_t* ref, const uint8_t* blk, int lx, int hx, int hy, int h) {
  __m128i acc = _mm_setzero_si128();
  for (int j = 0; j < h; ++j) {
    acc = SqDiffAcc(acc, InterpRow(ref, lx, hx, hy), Load16(blk));
    ref += lx;
    blk += lx;
  }
  return HSum32(acc);
}

// Each reference is interpolated and rounded by itself, then the two are averaged with rounding
// up. PredictBlockSimd rounds in the same way when average is set, so the distance measures the
// prediction that would really be built.
CW_SSE2 int SadBiSimd(const uint8_t* r1, const uint8_t* r2, const uint8_t* blk, int lx, int hx1, int hy1,
                      int hx2, int hy2, int h) {
  __m128i acc = _mm_setzero_si128();
  for (int j = 0; j < h; ++j) {
    __m128i p = _mm_avg_epu8(InterpRow(r1, lx, hx1, hy1), InterpRow(r2, lx, hx2, hy2));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(p, Load16(blk)));
    r1 += lx;
    r2 += lx;
    blk += lx;
  }
  return SadSum(acc);
}

// As SadBiSimd, but with squared differences. The averaging step must stay the same in both, or
// the two measures would judge different predictions.
CW_SSE2 int SseBiSimd(const uint8_t* r1, const uint8_t* r2, const uint8_t* blk, int lx, int hx1, int hy1,
                      int hx2, int hy2, int h) {
  __m128i acc = _mm_setzero_si128();
  for (int j = 0; j < h; ++j) {
    __m128i p = _mm_avg_epu8(InterpRow(r1, lx, hx1, hy1), InterpRow(r2, lx, hx2, hy2));
    acc = SqDiffAcc(acc, p, Load16(blk));
    r1 += lx;
    r2 += lx;
    blk += lx;
  }
  return HSum32(acc);
}

// Returns the sum of squares less the squared sum over 256, which is 256 times the variance of a
// 16 x 16 block. With every sample 10 the sum is 2560 and the squares add to 25600; 2560 x 2560 >>
// 8 is also 25600, so the result is 0.
CW_SSE2 int VarianceSimd(const uint8_t* p, int lx) {
  __m128i z = _mm_setzero_si128();
  __m128i s = z, s2 = z;
  for (int j = 0; j < 16; ++j) {
    __m128i v = Load16(p);
    // The distance to zero is the plain sum of the samples.
    s = _mm_add_epi64(s, _mm_sad_epu8(v, z));
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    s2 = _mm_add_epi32(s2, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    p += lx;
  }
  // Unsigned on purpose: the sum can reach 65280, whose square 4261478400 fits 32 unsigned bits
  // but would overflow an int.
  unsigned sum = static_cast<unsigned>(SadSum(s));
  unsigned sq = static_cast<unsigned>(HSum32(s2));
  return static_cast<int>(sq - ((sum * sum) >> 8));
}

// Eight-sample counterpart of InterpRow with the same rounding in all four cases. It loads 8 bytes
// at a time, so it reads no further than sample 8 of a row. Only the low 8 bytes of the result are
// meant for use.
CW_SSE2 inline __m128i Interp8(const uint8_t* p, int lx, int hx, int hy) {
  auto L = [](const uint8_t* q) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)); };
  if (!hx && !hy) return L(p);
  if (hx && !hy) return _mm_avg_epu8(L(p), L(p + 1));
  if (!hx && hy) return _mm_avg_epu8(L(p), L(p + lx));
  __m128i z = _mm_setzero_si128();
  __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(L(p), z), _mm_unpacklo_epi8(L(p + 1), z)),
                            _mm_add_epi16(_mm_unpacklo_epi8(L(p + lx), z), _mm_unpacklo_epi8(L(p + lx + 1), z)));
  v = _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(2)), 2);
  return _mm_packus_epi16(v, v);
}

// dx and dy are in half samples. The low bit selects interpolation and the arithmetic shift gives
// the whole part, also for negative vectors: dx = -3 gives xh = 1 and offset -2, so samples -2 and
// -1 are averaged for position -1.5.
CW_SSE2 void PredictBlockSimd(const uint8_t* src, uint8_t* dst, int lx, int w, int h, int x, int y, int dx,
                              int dy, int average) {
  // The vector loop stores 16 or 8 bytes per row, so other widths must leave here.
  if (w != 16 && w != 8) {
    PlainKernels().PredictBlock(src, dst, lx, w, h, x, y, dx, dy, average);
    return;
  }
  int xh = dx & 1, yh = dy & 1;
  const uint8_t* s = src + (x + (dx >> 1)) + static_cast<long>(lx) * (y + (dy >> 1));
  uint8_t* d = dst + x + static_cast<long>(lx) * y;
  for (int j = 0; j < h; ++j) {
    if (w == 16) {
      __m128i v = InterpRow(s, lx, xh, yh);
      // Averages with what dst already holds. For a two-way prediction the first direction has to
      // be written with average 0 before the second call sets it.
      if (average) v = _mm_avg_epu8(v, Load16(d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    } else {
      // The 8-wide case loads and stores just 8 bytes, which leaves the neighbouring block in dst
      // untouched.
      __m128i v = Interp8(s, lx, xh, yh);
      if (average) v = _mm_avg_epu8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    }
    s += lx;
    d += lx;
  }
}

// Adds an 8 x 8 residual to the prediction and clamps to 0..255. pred and out advance by lx, while
// blk is packed with 8 values per row.
CW_SSE2 void AddPredSimd(const uint8_t* pred, uint8_t* out, int lx, const int16_t* blk) {
  __m128i z = _mm_setzero_si128();
  for (int j = 0; j < 8; ++j) {
    __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)), z);
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
    // The saturating add keeps a large residual from wrapping to the other sign. The unsigned pack
    // then clamps: 250 + 20 becomes 255 and 10 - 30 becomes 0.
    __m128i v = _mm_adds_epi16(p, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
    pred += lx;
    out += lx;
    blk += 8;
  }
}

// Stores cur minus pred, in -255..255, as a packed 8 x 8 block. It is the counterpart of
// AddPredSimd, so the order of the operands must not be swapped.
CW_SSE2 void SubPredSimd(const uint8_t* pred, const uint8_t* cur, int lx, int16_t* blk) {
  __m128i z = _mm_setzero_si128();
  for (int j = 0; j < 8; ++j) {
    __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)), z);
    __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur)), z);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blk), _mm_sub_epi16(c, p));
    pred += lx;
    cur += lx;
    blk += 8;
  }
}

// ---- AVX2: 32-bit lanes, one lane per row or column of a block.

CW_AVX2 inline void Transpose8(__m256i* r) {
  // The 32-bit and 64-bit unpacks work within each 128-bit lane. After both stages u0 holds column
  // 0 of rows 0..3 in its low lane and column 4 in its high lane, and u4 holds the same for rows
  // 4..7.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the two low lanes, giving columns 0..3, and 0x31 joins the two high lanes, giving
  // columns 4..7.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Widens with sign, one block row per vector, so that the fixed-point products have 32 bits to
// work in.
CW_AVX2 inline void LoadBlock(const int16_t* b, __m256i* r) {
  for (int k = 0; k < 8; ++k)
    r[k] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * k)));
}

CW_AVX2 inline void StoreBlock(int16_t* b, const __m256i* r) {
  for (int k = 0; k < 8; ++k) {
    // packs works per lane and leaves the eight values in quarters 0 and 2. The permute brings
    // those two together in the low half. Values outside the 16-bit range saturate rather than
    // wrap.
    __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(r[k], r[k]), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8 * k), _mm256_castsi256_si128(p));
  }
}

// mullo keeps the low 32 bits of the product, so callers must keep factor times constant inside an
// int. The three short names are undefined again further down.
#define MUL(a, c) _mm256_mullo_epi32((a), _mm256_set1_epi32(c))
#define ADD _mm256_add_epi32
#define SUB _mm256_sub_epi32

// One-dimensional forward transform of eight lanes at once, x[0..7] being the eight inputs of each
// lane. Eight inputs of 100 give X[0] = (800 x 46341 + 65536) >> 17 = 283 and zeros elsewhere.
CW_AVX2 inline void FdctPassAvx(const __m256i* x, __m256i* X) {
  __m256i s07 = ADD(x[0], x[7]), s16 = ADD(x[1], x[6]), s25 = ADD(x[2], x[5]), s34 = ADD(x[3], x[4]);
  __m256i d07 = SUB(x[0], x[7]), d16 = SUB(x[1], x[6]), d25 = SUB(x[2], x[5]), d34 = SUB(x[3], x[4]);
  // Half of 2^17 and half of 2^14, added before the matching right shifts so that they round to
  // nearest.
  __m256i r17 = _mm256_set1_epi32(65536), r14 = _mm256_set1_epi32(8192);
  X[0] = _mm256_srai_epi32(ADD(MUL(ADD(ADD(s07, s34), ADD(s16, s25)), 46341), r17), 17);
  X[4] = _mm256_srai_epi32(ADD(MUL(SUB(ADD(s07, s34), ADD(s16, s25)), 46341), r17), 17);
  __m256i e = SUB(s07, s34), f = SUB(s16, s25);
  X[2] = _mm256_srai_epi32(ADD(ADD(MUL(e, 60547), MUL(f, 25080)), r17), 17);
  X[6] = _mm256_srai_epi32(ADD(SUB(MUL(e, 25080), MUL(f, 60547)), r17), 17);
  // The odd half carries two extra fraction bits. a and b get them from the shift by 2, p and m
  // from shifting by 14 where the even half shifts by 17. All four must share one scale before
  // they are added.
  __m256i a = _mm256_slli_epi32(d07, 2), b = _mm256_slli_epi32(d34, 2);
  __m256i p = _mm256_srai_epi32(ADD(MUL(ADD(d16, d25), 46341), r14), 14);
  __m256i m = _mm256_srai_epi32(ADD(MUL(SUB(d16, d25), 46341), r14), 14);
  __m256i ap = ADD(a, p), bm = ADD(b, m), bmm = SUB(b, m), apm = SUB(a, p);
  X[1] = _mm256_srai_epi32(ADD(ADD(MUL(ap, 16069), MUL(bm, 3196)), r17), 17);
  X[7] = _mm256_srai_epi32(ADD(SUB(MUL(ap, 3196), MUL(bm, 16069)), r17), 17);
  X[5] = _mm256_srai_epi32(ADD(ADD(MUL(bmm, 13623), MUL(apm, 9102)), r17), 17);
  X[3] = _mm256_srai_epi32(ADD(SUB(MUL(apm, 13623), MUL(bmm, 9102)), r17), 17);
}

// The first transpose puts columns into the vectors, so the first pass transforms the rows; after
// the second transpose the second pass does the columns. Since each pass rounds, changing their
// order could change results. A flat block of 100 gives 283 per row, then 800 as its first
// coefficient.
CW_AVX2 void FdctSimd(int16_t* block) {
  __m256i r[8], X[8];
  LoadBlock(block, r);
  Transpose8(r);
  FdctPassAvx(r, X);
  Transpose8(X);
  FdctPassAvx(X, r);
  StoreBlock(block, r);
}

// One inverse pass over eight lanes, without rounding: the results still carry 13 fraction bits
// and the caller shifts them away. Inputs 0, 2, 4, 6 form t10..t13 and inputs 1, 3, 5, 7 form
// o0..o3; their sums and differences are the outputs from both ends inwards.
CW_AVX2 inline void IdctButterflyAvx(const __m256i* d, __m256i* o) {
  __m256i z1 = MUL(ADD(d[2], d[6]), 4433);
  __m256i tmp2 = SUB(z1, MUL(d[6], 15137));
  __m256i tmp3 = ADD(z1, MUL(d[2], 6270));
  // The shift by 13 brings the unmultiplied terms to the scale of the products they are added to.
  __m256i tmp0 = _mm256_slli_epi32(ADD(d[0], d[4]), 13);
  __m256i tmp1 = _mm256_slli_epi32(SUB(d[0], d[4]), 13);
  __m256i t10 = ADD(tmp0, tmp3), t13 = SUB(tmp0, tmp3), t11 = ADD(tmp1, tmp2), t12 = SUB(tmp1, tmp2);
  __m256i o0 = d[7], o1 = d[5], o2 = d[3], o3 = d[1];
  __m256i y1 = ADD(o0, o3), y2 = ADD(o1, o2), y3 = ADD(o0, o2), y4 = ADD(o1, o3);
  __m256i z5 = MUL(ADD(y3, y4), 9633);
  o0 = MUL(o0, 2446);
  o1 = MUL(o1, 16819);
  o2 = MUL(o2, 25172);
  o3 = MUL(o3, 12299);
  y1 = MUL(y1, -7373);
  y2 = MUL(y2, -20995);
  y3 = ADD(MUL(y3, -16069), z5);
  y4 = ADD(MUL(y4, -3196), z5);
  o0 = ADD(o0, ADD(y1, y3));
  o1 = ADD(o1, ADD(y2, y4));
  o2 = ADD(o2, ADD(y2, y3));
  o3 = ADD(o3, ADD(y1, y4));
  o[0] = ADD(t10, o3);
  o[7] = SUB(t10, o3);
  o[1] = ADD(t11, o2);
  o[6] = SUB(t11, o2);
  o[2] = ADD(t12, o1);
  o[5] = SUB(t12, o1);
  o[3] = ADD(t13, o0);
  o[4] = SUB(t13, o0);
}

CW_AVX2 void IdctSimd(int16_t* block) {
  __m256i r[8], o[8];
  LoadBlock(block, r);
  Transpose8(r);
  IdctButterflyAvx(r, o);
  // Rounding halves for the two shifts. The first pass drops 11 of its 13 fraction bits and keeps
  // 2. The second drops 13 + 2 and 3 more for the transform's division by 8. A lone first
  // coefficient of 800 becomes 3200 along its row, then 100 everywhere.
  __m256i r11 = _mm256_set1_epi32(1024), r18 = _mm256_set1_epi32(131072);
  for (int k = 0; k < 8; ++k) o[k] = _mm256_srai_epi32(ADD(o[k], r11), 11);
  Transpose8(o);
  IdctButterflyAvx(o, r);
  for (int k = 0; k < 8; ++k) r[k] = _mm256_srai_epi32(ADD(r[k], r18), 18);
  StoreBlock(block, r);
}

// Exact quotient of non-negative a (below 2^22) by positive d (below 2^16), from a float
// estimate corrected by one step either way.
CW_AVX2 inline __m256i DivExact(__m256i a, __m256i d, __m256 rcp) {
  // Values below 2^22 convert to float exactly, so the error comes just from the reciprocal and
  // the product. It can move the truncated quotient by one.
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(a), rcp));
  __m256i r = SUB(a, _mm256_mullo_epi32(q, d));
  __m256i neg = _mm256_cmpgt_epi32(_mm256_setzero_si256(), r);
  // The compare mask is -1 where the remainder is negative, so adding it lowers the quotient by
  // one; the remainder gets d back.
  q = ADD(q, neg);
  r = ADD(r, _mm256_and_si256(neg, d));
  // Catches an estimate that is one too low. If the float product for 21 / 7 falls just under 3, q
  // is 2 and the remainder 7 is not below d, so subtracting the mask of -1 gives 3.
  __m256i big = _mm256_cmpgt_epi32(r, SUB(d, _mm256_set1_epi32(1)));
  return SUB(q, big);
}

CW_AVX2 inline __m256i LoadW(const uint8_t* w) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}
CW_AVX2 inline __m256i LoadC(const int16_t* c) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
}
// Single-row form of StoreBlock, with the same lane repair after the pack.
CW_AVX2 inline void StoreC(int16_t* c, __m256i v) {
  __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm256_castsi256_si128(p));
}

// floor(floor(n / W + c) / (2q)) = floor((n + c W) / (2 q W)) for whole n, c >= 0: the two
// divisions of the quantiser are one, by D = 2 q W, whose quotient a float reciprocal gives to
// within one and DivExact puts right.
//
// The divisors, their reciprocals and the rounding terms depend only on the matrix and the
// quantiser, which stay the same for the blocks of a macroblock and often from one macroblock to
// the next: they are kept per thread, one set for intra and one for non-intra blocks, and made
// again when the matrix or the quantiser differs.
struct QuantDivisors {
  // A copy of the matrix, not a pointer, so a caller may refill its buffer and the change is still
  // noticed. The alignment is required by the aligned loads in SameMatrix.
  alignas(32) uint8_t W[64] = {};
  // No real quantiser is -1, so the first lookup fills the entry before the vectors below, which
  // start uninitialised, are read.
  int q = -1;
  __m256i d[8], bias[8];
  __m256 rd[8];
};

// b must be 32-byte aligned, as QuantDivisors::W is; a may lie anywhere. The mask is -1 when all
// 64 bytes agree.
CW_AVX2 inline bool SameMatrix(const uint8_t* a, const uint8_t* b) {
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
  const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + 32));
  const __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(a0, b0), _mm256_cmpeq_epi8(a1, b1));
  return _mm256_movemask_epi8(eq) == -1;
}

// The returned reference points into the calling thread's slot and stays valid until a later call
// on that thread refills it for another matrix or quantiser. q and each matrix entry must be at
// least 1, or the divisor is zero; LoadQuantiserMatrices replaces zero entries by 1.
CW_AVX2 const QuantDivisors& DivisorsFor(const uint8_t* W, int q, int intra) {
  thread_local QuantDivisors kept[2];
  QuantDivisors& t = kept[intra ? 1 : 0];
  if (t.q == q && SameMatrix(W, t.W)) return t;
  const __m256i q2 = _mm256_set1_epi32(2 * q);
  // The rounding term c of the second division, about three quarters of q for intra blocks: q = 8
  // gives 26 >> 2 = 6. Non-intra blocks add nothing and so round towards zero.
  const __m256i add = _mm256_set1_epi32(intra ? (3 * q + 2) >> 2 : 0);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int k = 0; k < 64; k += 8) {
    __m256i w = LoadW(W + k);
    __m256i d = _mm256_mullo_epi32(w, q2);
    t.d[k / 8] = d;
    t.rd[k / 8] = _mm256_div_ps(one, _mm256_cvtepi32_ps(d));
    // W / 2 rounds the first division to nearest, and c W carries the second rounding term into
    // the joint numerator. With W = 16, q = 8 and intra, the bias is 8 + 6 x 16 = 104 and the
    // divisor 256.
    __m256i bias = _mm256_srli_epi32(w, 1);
    if (intra) bias = ADD(bias, _mm256_mullo_epi32(add, w));
    t.bias[k / 8] = bias;
  }
  std::memcpy(t.W, W, 64);
  t.q = q;
  return t;
}

// Quantises all 64 coefficients, the first one included. For a non-intra block the result is 1 if
// some level is non-zero and 0 otherwise.
CW_AVX2 int QuantCore(const int16_t* src, int16_t* dst, const uint8_t* W, int q, int maxLevel, int intra) {
  const QuantDivisors& t = DivisorsFor(W, q, intra);
  const __m256i mx = _mm256_set1_epi32(maxLevel);
  __m256i nz = _mm256_setzero_si256();
  for (int k = 0; k < 64; k += 8) {
    __m256i x = LoadC(src + k);
    // Works on magnitudes, so both signs round alike. 32 |x| is at most 2^20, which with the bias
    // stays in DivExact's range. For x = 100, W = 16, q = 8 and intra, 3200 + 104 = 3304, and 3304
    // / 256 gives level 12.
    __m256i n = ADD(_mm256_slli_epi32(_mm256_abs_epi32(x), 5), t.bias[k / 8]);
    __m256i y = DivExact(n, t.d[k / 8], t.rd[k / 8]);
    y = _mm256_min_epi32(y, mx);
    // The sign returns after the clip, so the range is symmetric, -maxLevel..maxLevel.
    y = _mm256_sign_epi32(y, x);
    nz = _mm256_or_si256(nz, y);
    StoreC(dst + k, y);
  }
  if (intra) return src[0];
  return !_mm256_testz_si256(nz, nz);
}

// Coefficient 0 follows its own rule: it is divided by 8 >> dcPrec, rounding halves away from
// zero. With dcPrec 0, 804 gives 808 / 8 = 101 and -804 gives -101. It is read before QuantCore
// writes, so src and dst may be the same block.
CW_AVX2 void QuantIntraSimd(const int16_t* src, int16_t* dst, int dcPrec, const uint8_t* W, const uint16_t*,
                            int q, int maxLevel) {
  int x0 = src[0];
  int t = 8 >> dcPrec;
  int16_t dc = static_cast<int16_t>(x0 >= 0 ? (x0 + t / 2) / t : -((t / 2 - x0) / t));
  QuantCore(src, dst, W, q, maxLevel, 1);
  // Must follow QuantCore, which has put a matrix-quantised value in this place.
  dst[0] = dc;
}

CW_AVX2 int QuantNonIntraSimd(const int16_t* src, int16_t* dst, const uint8_t* W, const uint16_t*, int q,
                              int maxLevel) {
  return QuantCore(src, dst, W, q, maxLevel, 0);
}

// Rebuilds coefficients from levels the way a decoder does, then applies the parity rule of the
// chosen standard: per coefficient for MPEG-1, over the whole block for MPEG-2.
CW_AVX2 void DequantCore(const int16_t* src, int16_t* dst, const uint8_t* W, int q, int mpeg1, int intra,
                         int dc) {
  __m256i qv = _mm256_set1_epi32(q);
  __m256i lo = _mm256_set1_epi32(-2048), hi = _mm256_set1_epi32(2047);
  __m256i one = _mm256_set1_epi32(1);
  __m256i sum = _mm256_setzero_si256();
  __m256i out[8];
  for (int k = 0; k < 64; k += 8) {
    __m256i x = LoadC(src + k);
    __m256i w = LoadW(W + k);
    __m256i v;
    if (intra) {
      v = _mm256_mullo_epi32(_mm256_mullo_epi32(x, w), qv);
      // Adding 15 to negative values makes the arithmetic shift truncate towards zero: -20 gives
      // -5 >> 4 = -1, where -20 >> 4 alone would give -2.
      v = _mm256_srai_epi32(ADD(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(15))), 4);
    } else {
      // Twice the level plus its sign; sign_epi32 yields 0 for level 0, so empty coefficients stay
      // empty. Level 12 with W = 16 and q = 8 gives 25 x 128 >> 5 = 100.
      __m256i t = ADD(_mm256_slli_epi32(x, 1), _mm256_sign_epi32(one, x));
      v = _mm256_mullo_epi32(_mm256_mullo_epi32(t, w), qv);
      v = _mm256_srai_epi32(ADD(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(31))), 5);
    }
    // An even non-zero value moves one step towards zero, 96 to 95 and -96 to -95, while zero is
    // left alone.
    if (mpeg1) {
      __m256i even = _mm256_cmpeq_epi32(_mm256_and_si256(v, one), _mm256_setzero_si256());
      __m256i nzv = _mm256_xor_si256(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(-1));
      __m256i fix = _mm256_and_si256(_mm256_and_si256(even, nzv), _mm256_sign_epi32(one, v));
      v = SUB(v, fix);
    }
    // The clamp comes before the sum because the MPEG-2 parity rule counts the saturated values.
    v = _mm256_max_epi32(_mm256_min_epi32(v, hi), lo);
    out[k / 8] = v;
    sum = ADD(sum, v);
  }
  if (intra) {
    // Coefficient 0 of an intra block is the DC term, set apart from the matrix rule.
    int v0 = _mm256_extract_epi32(out[0], 0);
    out[0] = _mm256_insert_epi32(out[0], 0, 0);
    // Takes the matrix-rule value of coefficient 0 out of the sum; the real DC joins it below
    // through dst[0].
    sum = SUB(sum, _mm256_insert_epi32(_mm256_setzero_si256(), v0, 0));
  }
  for (int k = 0; k < 8; ++k) StoreC(dst + 8 * k, out[k]);
  if (intra) dst[0] = static_cast<int16_t>(dc);
  if (!mpeg1) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    int total = _mm_cvtsi128_si32(s) + (intra ? dst[0] : 0);
    // Makes the block's sum odd by flipping the lowest bit of the last coefficient: an even sum of
    // 100 with dst[63] = 0 becomes 101 with dst[63] = 1.
    if ((total & 1) == 0) dst[63] = static_cast<int16_t>(dst[63] ^ 1);
  }
}

CW_AVX2 void DequantIntraSimd(const int16_t* src, int16_t* dst, int dcPrec, const uint8_t* W, int q, int mpeg1) {
  // Undoes the DC division of QuantIntraSimd: with dcPrec 0, level 100 gives 800. It is a product
  // because left-shifting a negative value is undefined in older C++.
  int dc = src[0] * (1 << (3 - dcPrec));
  DequantCore(src, dst, W, q, mpeg1, 1, dc);
}

CW_AVX2 void DequantNonIntraSimd(const int16_t* src, int16_t* dst, const uint8_t* W, int q, int mpeg1) {
  DequantCore(src, dst, W, q, mpeg1, 0, 0);
}

// Eight pixels at a time; each pixel is read as one 32-bit word, so the last pixels of a row,
// whose word would reach past the row, take the plain path.
CW_AVX2 void RgbRowSimd(const uint8_t* row, size_t rowBytes, int bpp, int count, uint8_t* y, uint8_t* cb,
                        uint8_t* cr) {
  int step = bpp / 8;
  int pc = 0;
  __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i m255 = _mm256_set1_epi32(255), m31 = _mm256_set1_epi32(31);
  alignas(32) int32_t ys[8], us[8], vs[8];
  // The eighth pixel's word ends at byte step x (pc + 7) + 4. A 24-bit row of 16 pixels has 48
  // bytes: the first group needs 25 and runs here, the second would need 49 and goes to the plain
  // path.
  for (; pc + 8 <= count && static_cast<size_t>(step * (pc + 7) + 4) <= rowBytes; pc += 8) {
    __m256i idx = _mm256_mullo_epi32(_mm256_add_epi32(lane, _mm256_set1_epi32(pc)), _mm256_set1_epi32(step));
    // Scale 1 makes the indices byte offsets, so 2-, 3- and 4-byte pixels share one gather. Bytes
    // of the next pixel that come along are masked off below.
    __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), idx, 1);
    __m256i B, G, R;
    // 16-bit pixels hold five bits per colour with blue lowest. Shifting left by 3 makes the
    // largest component 248, not 255.
    if (bpp == 16) {
      B = _mm256_slli_epi32(_mm256_and_si256(v, m31), 3);
      G = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(v, 5), m31), 3);
      R = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(v, 10), m31), 3);
    } else {
      B = _mm256_and_si256(v, m255);
      G = _mm256_and_si256(_mm256_srli_epi32(v, 8), m255);
      R = _mm256_and_si256(_mm256_srli_epi32(v, 16), m255);
    }
    // Weighted sums with 16 fraction bits; the offset is added before the shift.
    __m256i Y = ADD(ADD(ADD(MUL(R, kYccYR), MUL(G, kYccYG)), MUL(B, kYccYB)), _mm256_set1_epi32(kYccYOffset));
    Y = _mm256_srai_epi32(Y, 16);
    __m256i U = ADD(ADD(ADD(MUL(R, kYccCbR), MUL(G, kYccCbG)), MUL(B, kYccCbB)), _mm256_set1_epi32(kYccCOffset));
    U = _mm256_srai_epi32(U, 16);
    __m256i V = ADD(ADD(ADD(MUL(R, kYccCrR), MUL(G, kYccCrG)), MUL(B, kYccCrB)), _mm256_set1_epi32(kYccCOffset));
    V = _mm256_srai_epi32(V, 16);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ys), Y);
    _mm256_store_si256(reinterpret_cast<__m256i*>(us), U);
    _mm256_store_si256(reinterpret_cast<__m256i*>(vs), V);
    for (int k = 0; k < 8; ++k) {
      // The cast keeps the low eight bits and does not clamp, so the weights and offsets must keep
      // results within 0..255.
      y[pc + k] = static_cast<uint8_t>(ys[k]);
      cb[pc + k] = static_cast<uint8_t>(us[k]);
      cr[pc + k] = static_cast<uint8_t>(vs[k]);
    }
  }
  if (pc < count)
    PlainKernels().ConvertRgbRow(row + static_cast<size_t>(step) * pc, rowBytes - static_cast<size_t>(step) * pc, bpp,
                                 count - pc, y + pc, cb + pc, cr + pc);
}

#undef MUL
#undef ADD
#undef SUB

}  // namespace

// The initialiser goes by position and must follow the member order of EncoderKernels. Neighbours
// such as SadBiSimd and SseBiSimd have the same signature, so swapping them would compile and give
// wrong results. The table is built once, on the first call.
const EncoderKernels& SimdKernels() {
  static const EncoderKernels k = {FdctSimd,          IdctSimd,         SadSimd,
                                   SseSimd,           SadBiSimd,        SseBiSimd,
                                   VarianceSimd,      PredictBlockSimd, QuantIntraSimd,
                                   QuantNonIntraSimd, DequantIntraSimd, DequantNonIntraSimd,
                                   AddPredSimd,       SubPredSimd,      RgbRowSimd,
                                   SadWindowSimd};
  return k;
}

}  // namespace venc
