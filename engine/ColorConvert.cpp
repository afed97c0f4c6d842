#include "engine/ColorConvert.h"

#include <cstring>
#include <vector>

#include "platform/win/WinTypes.h"

namespace colorconv {
namespace {

int Round16(int n) { return (n + 15) & ~15; }

// 16-bit wrapping arithmetic, as packed word instructions do it.
inline int16_t W(int x) { return static_cast<int16_t>(static_cast<uint16_t>(x & 0xFFFF)); }
inline uint8_t Sat(int16_t x) { return x < 0 ? 0 : x > 255 ? 255 : static_cast<uint8_t>(x); }

inline void Pixel(uint8_t* d, int y, int16_t ub, int16_t ug, int16_t vg, int16_t vr) {
  int16_t yt = W((y - 16) * 74);
  d[0] = Sat(static_cast<int16_t>(W(yt + ub) >> 6));
  d[1] = Sat(static_cast<int16_t>(W(W(yt + ug) + vg) >> 6));
  d[2] = Sat(static_cast<int16_t>(W(yt + vr) >> 6));
}
}  // namespace

size_t Yuy2RowBytes(int w) { return static_cast<size_t>((w + 1) & ~1) * 2; }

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
    std::memset(d + 3 * static_cast<size_t>(w), 0, dstStride - 3 * static_cast<size_t>(w));
  }
}

void YuvToRgb24Rows(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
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

void SplitYuy2ToPlanes(uint8_t* y, uint8_t* u, uint8_t* v, const uint8_t* src, int w, int h) {
  const size_t yStride = static_cast<size_t>(Round16(w)), cStride = yStride / 2;
  const size_t srcStride = Yuy2RowBytes(w);
  const int pairs = (w + 1) / 2;
  for (int k = 0; 2 * k < h; ++k) {
    const uint8_t* up = src + srcStride * static_cast<size_t>(2 * k);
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

void ConvertPlanesToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int w, int h) {
  const size_t yStride = static_cast<size_t>(Round16(w)), cStride = yStride / 2;
  const size_t dstStride = DibStride(w, 24);
  const int W16 = Round16(w);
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
  const size_t planeY = static_cast<size_t>(w + 16) * static_cast<size_t>(h + 16);
  // Rows of W16 bytes over H16 + 1 rows fit in (w + 16) x (h + 16).
  std::vector<uint8_t> y(planeY, 255), u(planeY / 4 + 16, 255), v(planeY / 4 + 16, 255);
  SplitYuy2ToPlanes(y.data(), u.data(), v.data(), src, w, h);
  ConvertPlanesToRgb24(y.data(), u.data(), v.data(), dst, w, h);
}

}  // namespace colorconv
