/*
 * Turns YUY2 and 32-bit RGB pictures into 24-bit DIB rows. A YUY2 picture is first split into
 * planes with chroma at half height, then converted two rows at a time and written bottom-up. The
 * row conversion goes through one process-wide atomic function pointer, set at start-up to the
 * plain or the SSE2 kernel and set again by SelectYuvRows. Both kernels do the same wrapping
 * 16-bit arithmetic, so the choice changes the speed and not the bytes; a change to one must be
 * made in the other.
 */
#include "engine/ColorConvert.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define CW_COLOR_SSE2 1
#endif

#include "platform/win/KernelChoice.h"
#include "platform/win/WinTypes.h"

namespace colorconv {
namespace {

// Next multiple of 16: 352 stays 352, 353 becomes 368. The split and the plane conversion must use
// the same rounding, as it is the luma stride.
int Round16(int n) { return (n + 15) & ~15; }

// 16-bit wrapping arithmetic, as packed word instructions do it.
inline int16_t W(int x) { return static_cast<int16_t>(static_cast<uint16_t>(x & 0xFFFF)); }
// Clamps as the packed saturation in Store8 does.
inline uint8_t Sat(int16_t x) { return x < 0 ? 0 : x > 255 ? 255 : static_cast<uint8_t>(x); }

// Fixed point with six fraction bits, written as blue, green, red. Luma 16 gives 0 and luma 235
// gives 219 * 74 >> 6 = 253 when the chroma terms are zero.
inline void Pixel(uint8_t* d, int y, int16_t ub, int16_t ug, int16_t vg, int16_t vr) {
  int16_t yt = W((y - 16) * 74);
  d[0] = Sat(static_cast<int16_t>(W(yt + ub) >> 6));
  d[1] = Sat(static_cast<int16_t>(W(W(yt + ug) + vg) >> 6));
  d[2] = Sat(static_cast<int16_t>(W(yt + vr) >> 6));
}
}  // namespace

// Two pixels share four bytes, so an odd width takes a whole last pair: 5 pixels need 12 bytes.
size_t Yuy2RowBytes(int w) { return static_cast<size_t>((w + 1) & ~1) * 2; }

// Drops the fourth byte of each pixel and keeps the row order; unlike the YUV path it does not
// flip the picture.
void ConvertRgb32ToRgb24(const uint8_t* src, uint8_t* dst, int w, int h) {
  const size_t srcStride = static_cast<size_t>(w) * 4;
  const size_t dstStride = DibStride(w, 24);
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + srcStride * static_cast<size_t>(r);
    uint8_t* d = dst + dstStride * static_cast<size_t>(r);
    for (int x = 0; x < w; ++x) {
      d[3 * x] = s[4 * x];
      d[3 * x + 1] = s[4 * x + 1];
      d[3 * x + 2] = s[4 * x + 2];
    }
    // Clears the row's padding, so the output does not depend on what the buffer held before.
    std::memset(d + 3 * static_cast<size_t>(w), 0, dstStride - 3 * static_cast<size_t>(w));
  }
}

// Converts two luma rows that share one chroma row. Each pair reads two luma bytes and writes six
// bytes per row.
void YuvToRgb24RowsPlain(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                         const uint8_t* v, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    int16_t ub = W((u[i] - 128) * 129), ug = W((u[i] - 128) * -25);
    int16_t vg = W((v[i] - 128) * -52), vr = W((v[i] - 128) * 102);
    for (int k = 0; k < 2; ++k) {
      int x = 2 * i + k;
      Pixel(dstA + 3 * x, yA[x], ub, ug, vg, vr);
      Pixel(dstB + 3 * x, yB[x], ub, ug, vg, vr);
    }
  }
}

#ifdef CW_COLOR_SSE2
namespace {

// Eight words of luma (y - 16) * 74 from eight bytes.
__attribute__((target("sse2"))) inline __m128i LumaTerm(const uint8_t* y) {
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y));
  __m128i w = _mm_unpacklo_epi8(b, _mm_setzero_si128());
  // Keeps the low 16 bits of the product, as W does.
  return _mm_mullo_epi16(_mm_sub_epi16(w, _mm_set1_epi16(16)), _mm_set1_epi16(74));
}

// Four chroma bytes, less 128, each doubled for the two pixels it serves.
__attribute__((target("sse2"))) inline __m128i ChromaPairs(const uint8_t* c) {
  int32_t four;
  // Reads exactly four bytes at any alignment, so the end of the chroma row is not overrun.
  std::memcpy(&four, c, 4);
  __m128i w = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), _mm_setzero_si128());
  w = _mm_sub_epi16(w, _mm_set1_epi16(128));
  return _mm_unpacklo_epi16(w, w);
}

// Eight pixels of blue, green, red words (>> 6 done, not yet saturated) to 24 bytes.
__attribute__((target("sse2"))) inline void Store8(uint8_t* d, __m128i b, __m128i g, __m128i r) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(b, zero), _mm_packus_epi16(g, zero));
  __m128i r0 = _mm_unpacklo_epi8(_mm_packus_epi16(r, zero), zero);
  alignas(16) uint8_t px[32];  // eight pixels of blue, green, red, 0
  _mm_store_si128(reinterpret_cast<__m128i*>(px), _mm_unpacklo_epi16(bg, r0));
  _mm_store_si128(reinterpret_cast<__m128i*>(px + 16), _mm_unpackhi_epi16(bg, r0));
  // Three bytes at a time, because storing whole 16-byte vectors would write past the 24 bytes.
  for (int i = 0; i < 8; ++i) std::memcpy(d + 3 * i, px + 4 * i, 3);
}

// The additions and the arithmetic shift follow Pixel step by step, so both give equal words
// before clamping.
__attribute__((target("sse2"))) inline void Row8(uint8_t* d, const uint8_t* y, __m128i ub, __m128i ug, __m128i vg,
                                                 __m128i vr) {
  __m128i yt = LumaTerm(y);
  __m128i b = _mm_srai_epi16(_mm_add_epi16(yt, ub), 6);
  __m128i g = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(yt, ug), vg), 6);
  __m128i r = _mm_srai_epi16(_mm_add_epi16(yt, vr), 6);
  Store8(d, b, g, r);
}

}  // namespace

// Each step takes four pairs, that is eight pixels per row; the plain kernel does the rest. With 7
// pairs, one step does four and three are left over.
__attribute__((target("sse2"))) void YuvToRgb24RowsSse2(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA,
                                                        const uint8_t* yB, const uint8_t* u, const uint8_t* v,
                                                        int pairs) {
  int i = 0;
  for (; i + 4 <= pairs; i += 4) {
    __m128i uc = ChromaPairs(u + i), vc = ChromaPairs(v + i);
    __m128i ub = _mm_mullo_epi16(uc, _mm_set1_epi16(129)), ug = _mm_mullo_epi16(uc, _mm_set1_epi16(-25));
    __m128i vg = _mm_mullo_epi16(vc, _mm_set1_epi16(-52)), vr = _mm_mullo_epi16(vc, _mm_set1_epi16(102));
    Row8(dstA + 6 * i, yA + 2 * i, ub, ug, vg, vr);
    Row8(dstB + 6 * i, yB + 2 * i, ub, ug, vg, vr);
  }
  if (i < pairs) YuvToRgb24RowsPlain(dstA + 6 * i, dstB + 6 * i, yA + 2 * i, yB + 2 * i, u + i, v + i, pairs - i);
}
#else
// Keeps the name available on other processors, where Choose never picks it.
void YuvToRgb24RowsSse2(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                        const uint8_t* v, int pairs) {
  YuvToRgb24RowsPlain(dstA, dstB, yA, yB, u, v, pairs);
}
#endif

namespace {
bool Sse2Available() {
#ifdef CW_COLOR_SSE2
  return win::CpuHasSse2();
#else
  return false;
#endif
}

// A forced plain kernel wins over what the processor offers. The simd pointer may be null.
YuvRowsFn Choose(bool* simd) {
  bool use = !win::PlainKernelsForced() && Sse2Available();
  if (simd) *simd = use;
  return use ? &YuvToRgb24RowsSse2 : &YuvToRgb24RowsPlain;
}

// A local static is built on first use, so a caller in another file's static initialiser also
// finds a valid pointer.
std::atomic<YuvRowsFn>& ActiveRows() {
  static std::atomic<YuvRowsFn> active{Choose(nullptr)};
  return active;
}
// Chosen at start-up, not on the first frame.
[[maybe_unused]] const YuvRowsFn g_chosenAtStart = ActiveRows().load();
}  // namespace

// Chooses afresh and makes the result the kernel for later calls in the whole process.
YuvRowsFn SelectYuvRows(bool* simd) {
  YuvRowsFn f = Choose(simd);
  ActiveRows().store(f);
  return f;
}

void YuvToRgb24Rows(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                    const uint8_t* v, int pairs) {
  // Relaxed order is enough: no other data is published with the pointer, and either kernel gives
  // the same bytes.
  ActiveRows().load(std::memory_order_relaxed)(dstA, dstB, yA, yB, u, v, pairs);
}

// The bytes come as luma, u, luma, v. Chroma is taken from the even rows alone; that of the odd
// rows is dropped, not averaged.
void SplitYuy2ToPlanes(uint8_t* y, uint8_t* u, uint8_t* v, const uint8_t* src, int w, int h) {
  const size_t yStride = static_cast<size_t>(Round16(w)), cStride = yStride / 2;
  const size_t srcStride = Yuy2RowBytes(w);
  const int pairs = (w + 1) / 2;
  for (int k = 0; 2 * k < h; ++k) {
    const uint8_t* up = src + srcStride * static_cast<size_t>(2 * k);
    // With an odd height the last row has no partner, and the luma row below it is left as the
    // caller filled it.
    const uint8_t* lo = 2 * k + 1 < h ? up + srcStride : nullptr;
    uint8_t* y0 = y + yStride * static_cast<size_t>(2 * k);
    uint8_t* y1 = y0 + yStride;
    for (int p = 0; p < pairs; ++p) {
      y0[2 * p] = up[4 * p];
      y0[2 * p + 1] = up[4 * p + 2];
      u[cStride * static_cast<size_t>(k) + static_cast<size_t>(p)] = up[4 * p + 1];
      v[cStride * static_cast<size_t>(k) + static_cast<size_t>(p)] = up[4 * p + 3];
      if (lo) {
        y1[2 * p] = lo[4 * p];
        y1[2 * p + 1] = lo[4 * p + 2];
      }
    }
  }
}

// Always reads luma rows in twos, so with an odd height the plane needs one row more than the
// picture: for h = 5 the last pass reads rows 4 and 5 and writes row 4 alone.
void ConvertPlanesToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int w, int h) {
  const size_t yStride = static_cast<size_t>(Round16(w)), cStride = yStride / 2;
  const size_t dstStride = DibStride(w, 24);
  const int W16 = Round16(w);
  // Rows are converted at the rounded width and then cut to w pixels, since the kernel's output
  // may be wider than a destination row.
  std::vector<uint8_t> rowA(static_cast<size_t>(W16) * 3), rowB(static_cast<size_t>(W16) * 3);
  for (int k = 0; 2 * k < h; ++k) {
    YuvToRgb24Rows(rowA.data(), rowB.data(), y + yStride * static_cast<size_t>(2 * k),
                   y + yStride * static_cast<size_t>(2 * k + 1), u + cStride * static_cast<size_t>(k),
                   v + cStride * static_cast<size_t>(k), W16 / 2);
    // Planar row r goes to destination row h - 1 - r: the first picture row is the last DIB row.
    uint8_t* dA = dst + dstStride * static_cast<size_t>(h - 1 - 2 * k);
    std::memcpy(dA, rowA.data(), 3 * static_cast<size_t>(w));
    std::memset(dA + 3 * static_cast<size_t>(w), 0, dstStride - 3 * static_cast<size_t>(w));
    if (2 * k + 1 < h) {
      uint8_t* dB = dst + dstStride * static_cast<size_t>(h - 2 - 2 * k);
      std::memcpy(dB, rowB.data(), 3 * static_cast<size_t>(w));
      std::memset(dB + 3 * static_cast<size_t>(w), 0, dstStride - 3 * static_cast<size_t>(w));
    }
  }
}

void ConvertYuy2ToRgb24(const uint8_t* src, uint8_t* dst, int w, int h) {
  // Chroma fits in a quarter of this: for 5 x 5 it is 441 bytes, and each chroma plane uses 8 * 3
  // = 24.
  const size_t planeY = static_cast<size_t>(w + 16) * static_cast<size_t>(h + 16);
  // Rows of W16 bytes over H16 + 1 rows fit in (w + 16) x (h + 16).
  std::vector<uint8_t> y(planeY, 255), u(planeY / 4 + 16, 255), v(planeY / 4 + 16, 255);
  // The fill above gives the columns and the row beyond the picture defined values; they are
  // converted but not copied to the output.
  SplitYuy2ToPlanes(y.data(), u.data(), v.data(), src, w, h);
  ConvertPlanesToRgb24(y.data(), u.data(), v.data(), dst, w, h);
}

}  // namespace colorconv
