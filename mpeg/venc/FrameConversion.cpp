// Conversion of a bottom-up RGB bitmap into one planar Y/Cb/Cr 4:2:0 encoder frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

// Turns an RGB or palette bitmap into one encoder frame: W x H luma bytes, then the two subsampled
// chroma planes. SetupConversion allocates the full-size work planes and has to succeed first,
// because the conversion returns without writing while cy_ is empty. The conversion centres or
// crops the bitmap into those planes, optionally rebuilds odd luma lines, then reduces the chroma
// by a box average or by longer filters that pass through c422_. FreeConversion gives the memory
// back and so disables conversion again.
bool VideoEncoderCore::SetupConversion() {
  try {
    size_t n = static_cast<size_t>(width) * height;
    cy_.assign(n, 0);
    cu_.assign(n, 128);
    cv_.assign(n, 128);
    c422_.assign(static_cast<size_t>(chrom_width) * height, 0);
    line_.assign(static_cast<size_t>(width) + 16, 0);
  } catch (const std::bad_alloc&) {
    // Some planes may already be allocated when a later one fails; dropping them all leaves cy_
    // empty, which turns later conversions into no-ops.
    FreeConversion();
    return false;
  }
  return true;
}

void VideoEncoderCore::FreeConversion() {
  // Swapping with an empty temporary releases the capacity, which clear() would keep.
  std::vector<uint8_t>().swap(cy_);
  std::vector<uint8_t>().swap(cu_);
  std::vector<uint8_t>().swap(cv_);
  std::vector<uint8_t>().swap(c422_);
  std::vector<uint8_t>().swap(line_);
}

namespace {


inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Unsupported input is refused silently: the function returns before the first write, so the frame
// keeps its old contents.
void VideoEncoderCore::ConvertDibToEncoderFrame(const BITMAPINFOHEADER* bh, const uint8_t* bits, uint8_t* frame,
                                                int deinterlace) {
  if (!bh || !bits || !frame || cy_.empty()) return;
  // Only well-formed uncompressed bottom-up bitmaps are read.
  if (bh->biSize < sizeof(BITMAPINFOHEADER) || bh->biCompression != BI_RGB) return;
  int bpp = bh->biBitCount;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return;
  // A height of zero or less is refused, which excludes top-down bitmaps. The upper bounds keep
  // stride times height at or below 2^30.
  if (bh->biWidth <= 0 || bh->biHeight <= 0 || bh->biWidth > 16384 || bh->biHeight > 16384) return;
  int w = bh->biWidth, h = bh->biHeight;
  // 8-bit and 24-bit rows are rounded up to a multiple of 4 bytes: a 24-bit row of 5 pixels holds
  // 15 bytes and takes 16.
  size_t stride = bpp == 8 ? (static_cast<size_t>(w) + 3) & ~size_t{3}
                  : bpp == 16 ? static_cast<size_t>(w) * 2
                  : bpp == 24 ? (static_cast<size_t>(w) * 3 + 3) & ~size_t{3}
                              : static_cast<size_t>(w) * 4;
  // Zero is a legal image size for uncompressed bitmaps, so the check applies to a stated size,
  // which must cover all rows.
  if (bh->biSizeImage != 0 && bh->biSizeImage < stride * static_cast<size_t>(h)) return;
  const uint8_t* palette = nullptr;
  if (bpp == 8) {
    uint32_t colours = bh->biClrUsed ? bh->biClrUsed : 256;
    if (colours > 256) return;
    // The palette starts after the header's own stated size, so longer header variants are stepped
    // over too.
    palette = reinterpret_cast<const uint8_t*>(bh) + bh->biSize;
  }
  int W = width, H = height;
  // A narrower bitmap is centred: 320 pixels in a width of 352 give left = 16. A wider one starts
  // at 0 and loses its right-hand columns.
  int left = w < W ? (W - w) / 2 : 0;
  // Vertical centring uses vertical_size, not the frame height H, so any extra rows of H stay
  // below the centred area.
  int top = h < vertical_size ? (vertical_size - h) / 2 : 0;
  uint32_t paletteSize = bpp == 8 ? (bh->biClrUsed ? bh->biClrUsed : 256) : 0;
  // Every stage below works row by row and each row writes only its own output, so the rows
  // are shared among the encoder's threads: the frame is the same at any thread count.
  pool_.Run(H, [&](int r) {
    uint8_t* yo = &cy_[static_cast<size_t>(r) * W];
    uint8_t* uo = &cu_[static_cast<size_t>(r) * W];
    uint8_t* vo = &cv_[static_cast<size_t>(r) * W];
    int pr = r - top;
    // Rows above or below the bitmap become black: luma 0 with neutral chroma 128.
    if (pr < 0 || pr >= h) {
      std::memset(yo, 0, W);
      std::memset(uo, 128, W);
      std::memset(vo, 128, W);
      return;
    }
    // Bottom-up storage puts picture row 0 last in memory, hence the h - 1 - pr.
    const uint8_t* row = bits + stride * static_cast<size_t>(h - 1 - pr);
    int count = std::min(w, W - left);
    std::memset(yo, 0, static_cast<size_t>(left));
    std::memset(uo, 128, static_cast<size_t>(left));
    std::memset(vo, 128, static_cast<size_t>(left));
    std::memset(yo + left + count, 0, static_cast<size_t>(W - left - count));
    std::memset(uo + left + count, 128, static_cast<size_t>(W - left - count));
    std::memset(vo + left + count, 128, static_cast<size_t>(W - left - count));
    if (bpp != 8) {
      k_->ConvertRgbRow(row, stride, bpp, count, yo + left, uo + left, vo + left);
      return;
    }
    for (int pc = 0; pc < count; ++pc) {
      uint32_t ix = row[pc];
      // An index beyond the palette falls back to entry 0, which keeps the read inside the colour
      // table.
      if (ix >= paletteSize) ix = 0;
      const uint8_t* q = palette + 4 * ix;
      // Palette entries are stored as blue, green, red, so q[2] is the red value.
      RgbToYcc(q[2], q[1], q[0], yo + left + pc, uo + left + pc, vo + left + pc);
    }
  });

  if (deinterlace) {
    // Odd lines between two even lines are rebuilt; every sample read lies inside the picture.
    for (int r = 1; r + 1 < H; r += 2) {
      const uint8_t* above = &cy_[static_cast<size_t>(r - 1) * W];
      const uint8_t* cur = &cy_[static_cast<size_t>(r) * W];
      const uint8_t* below = &cy_[static_cast<size_t>(r + 1) * W];
      // The new line is built aside because the shifted matches read cur up to 8 samples left and
      // 15 right of x, which in-place writing would disturb.
      uint8_t* out = line_.data();
      for (int x = 0; x + 8 <= W; x += 8) {
        int best = 1 << 30, bd = 0;
        for (int dd = -8; dd <= 15; ++dd) {
          if (x + dd < 0 || x + dd + 8 > W) continue;
          int cost = 0;
          for (int k = 0; k < 8; ++k) {
            cost += std::abs(cur[x + dd + k] - above[x + k]);
            cost += std::abs(cur[x + dd + k] - below[x + k]);
          }
          if (cost < best) {
            best = cost;
            bd = dd;
          }
        }
        // The cost adds 16 absolute differences, so a value under 193 means an average of at most
        // 12. Such a match is averaged with the line above; otherwise the odd line is replaced by
        // the mean of its two neighbours.
        for (int k = 0; k < 8; ++k)
          out[x + k] = static_cast<uint8_t>(best < 193 ? (above[x + k] + cur[x + bd + k] + 1) >> 1
                                                       : (above[x + k] + below[x + k]) >> 1);
      }
      // Whole groups of 8 are copied back; up to 7 columns at the right edge keep their original
      // samples.
      std::memcpy(&cy_[static_cast<size_t>(r) * W], out, static_cast<size_t>(W / 8) * 8);
    }
  }

  int CW = chrom_width, CH = chrom_height;
  if (profile_->chroma == ChromaSubsampling::BoxAverage) {
    // Each chroma sample is the rounded average of its 2 x 2 block.
    pool_.Run(2 * CH, [&](int task) {
      // The first CH tasks fill Cb and the rest Cr: with CH = 120, task 130 is row 10 of plane 1.
      const int plane = task / CH, y = task % CH;
      const uint8_t* src = plane ? cv_.data() : cu_.data();
      uint8_t* dst = frame + static_cast<size_t>(W) * H + static_cast<size_t>(plane) * CW * CH;
      const uint8_t* a = src + static_cast<size_t>(2 * y) * W;
      const uint8_t* b = a + W;
      for (int x = 0; x < CW; ++x)
        dst[static_cast<size_t>(y) * CW + x] =
            static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    });
    std::memcpy(frame, cy_.data(), static_cast<size_t>(W) * H);
    return;
  }
  // Chroma: horizontal, then vertical per field.
  for (int plane = 0; plane < 2; ++plane) {
    // Both planes pass through the same c422_, so one plane's vertical pass has to finish before
    // the next plane's horizontal pass starts.
    const uint8_t* src = plane ? cv_.data() : cu_.data();
    uint8_t* dst = frame + static_cast<size_t>(W) * H + static_cast<size_t>(plane) * CW * CH;
    pool_.Run(H, [&](int r) {
      const uint8_t* s = src + static_cast<size_t>(r) * W;
      uint8_t* o = &c422_[static_cast<size_t>(r) * CW];
      auto S = [&](int j) { return static_cast<int>(s[Clamp(j, 0, W - 1)]); };
      for (int k = 0; k < CW; ++k) {
        int j = 2 * k, v;
        // The mpeg1 filter is symmetric about the midpoint between samples j and j + 1, the other
        // one about sample j itself. The mpeg1 weights add up to 512, which the shift by 9 divides
        // out.
        if (mpeg1) {
          v = 228 * (S(j) + S(j + 1)) + 70 * (S(j - 1) + S(j + 2)) - 37 * (S(j - 2) + S(j + 3)) -
              21 * (S(j - 3) + S(j + 4)) + 11 * (S(j - 4) + S(j + 5)) + 5 * (S(j - 5) + S(j + 6));
        } else {
          v = 256 * S(j) + 159 * (S(j - 1) + S(j + 1)) - 52 * (S(j - 3) + S(j + 3)) + 22 * (S(j - 5) + S(j + 5));
        }
        // Negative weights can push the result outside 0..255, down to -58 with the mpeg1 filter,
        // so clip_ is indexed with negative values as well.
        o[k] = clip_[Clamp((v + 256) >> 9, -384, 639)];
      }
    });
    // Four source rows give two output rows (one of each field); a task takes four rows, for
    // every column in turn, so that it reads the rows in memory order.
    pool_.Run((H + 3) / 4, [&](int task) {
      const int i = 4 * task;
      for (int c = 0; c < CW; ++c) {
        auto P = [&](int row, int lo, int hi) {
          return static_cast<int>(c422_[static_cast<size_t>(Clamp(row, lo, hi)) * CW + c]);
        };
        // Rows are clamped to the first and last line of the same field, so with an even H the
        // edges never mix in lines of the other field.
        int e0 = 0, e1 = H - 2;
        int ve = 242 * P(i, e0, e1) + 113 * P(i - 2, e0, e1) + 192 * P(i + 2, e0, e1) - 18 * P(i - 4, e0, e1) +
                 35 * P(i + 4, e0, e1) - 30 * P(i - 6, e0, e1) - 38 * P(i + 6, e0, e1) + 5 * P(i - 8, e0, e1) -
                 10 * P(i + 8, e0, e1) + 8 * P(i - 10, e0, e1) + 11 * P(i + 10, e0, e1) + 2 * P(i + 12, e0, e1);
        // The bottom-field weights mirror the top-field ones: row i + 3 takes the 242 that row i
        // has above. Both sets add up to 512.
        int o0 = 1, o1 = H - 1;
        int vo = 192 * P(i + 1, o0, o1) + 242 * P(i + 3, o0, o1) + 35 * P(i - 1, o0, o1) + 113 * P(i + 5, o0, o1) -
                 38 * P(i - 3, o0, o1) - 18 * P(i + 7, o0, o1) - 10 * P(i - 5, o0, o1) - 30 * P(i + 9, o0, o1) +
                 11 * P(i - 7, o0, o1) + 5 * P(i + 11, o0, o1) + 2 * P(i - 9, o0, o1) + 8 * P(i + 13, o0, o1);
        // Source rows 8 to 11 (i = 8) produce chroma row 4 from the even lines and row 5 from the
        // odd ones.
        dst[static_cast<size_t>(i / 2) * CW + c] = clip_[Clamp((ve + 256) >> 9, -384, 639)];
        dst[static_cast<size_t>(i / 2 + 1) * CW + c] = clip_[Clamp((vo + 256) >> 9, -384, 639)];
      }
    });
  }
  std::memcpy(frame, cy_.data(), static_cast<size_t>(W) * H);
}

}  // namespace venc
