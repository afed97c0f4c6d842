// Motion estimation: macroblock modes and vectors for P and B pictures.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

// Chooses a prediction mode and vectors for the macroblocks of a row and stores them with an error
// figure in their MacroblockInfo records. EstimateMotionRow hands each macroblock to the frame or
// the field variant, which runs Search for the candidate blocks. Whole-sample searches compare
// with the org picture, and HalfRefine then measures around the winner in ref. Search results are
// absolute positions in half samples and become relative vectors when stored. Where several
// prediction types compete, absolute differences usually decide, and the winner's squared error is
// then weighed against the block's variance for intra coding.
int VideoEncoderCore::Search(const uint8_t* org, const uint8_t* ref, const uint8_t* blk, int lx, int i0, int j0,
                             int sx, int sy, int h, int xmax, int ymax, int* iminp, int* jminp) {
  switch (searchMode) {
    case 1:
      return SearchLogarithmic(org, ref, blk, lx, i0, j0, sx, sy, h, xmax, ymax, iminp, jminp);
    case 2:
      *iminp = 2 * i0;
      *jminp = 2 * j0;
      // No distance is measured here. 65536 lies above the largest 16x16 sum of absolute
      // differences, 256 * 255 = 65280, so the result reads as worse than any measured one.
      return 65536;
    default:
      return SearchFull(org, ref, blk, lx, i0, j0, sx, sy, h, xmax, ymax, iminp, jminp);
  }
}

// Tries the nine half-sample positions around whole-sample position (ib, jb) and returns the
// smallest distance. The comparison starts afresh at 65536 because the earlier distance was taken
// from a different picture. On a tie the first position in scan order stays.
int VideoEncoderCore::HalfRefine(const uint8_t* ref, const uint8_t* blk, int lx, int ib, int jb, int h, int xmax,
                                 int ymax, int* iminp, int* jminp) {
  int dmin = 65536;
  int bi = 2 * ib, bj = 2 * jb;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      int i = 2 * ib + dx, j = 2 * jb + dy;
      // The limits keep the interpolated block inside the picture: with xmax = 352 the largest odd
      // i is 671, which reads columns 335 to 351.
      if (i < 0 || i > 2 * (xmax - 16) || j < 0 || j > 2 * (ymax - h)) continue;
      // The upper bits give the whole-sample position and the lowest bit asks for interpolation: i
      // = 33 is column 16 plus a half.
      int dd = k_->Sad(ref + (i >> 1) + static_cast<long>(lx) * (j >> 1), blk, lx, i & 1, j & 1, h, dmin);
      if (dd < dmin) {
        dmin = dd;
        bi = i;
        bj = j;
      }
    }
  }
  *iminp = bi;
  *jminp = bj;
  return dmin;
}

namespace {

// Position of (di, dj) in the spiral walk of the full search: ring max(|di|, |dj|), then the step
// along the ring, which starts at its top-left corner and runs right, down, left and up.
inline int64_t SpiralRank(int di, int dj) {
  int l = std::max(std::abs(di), std::abs(dj));
  if (l == 0) return 0;
  // Ring l has 8 * l steps. For l = 1 the corner (-1, -1) gets 0, (1, -1) gets 2, (1, 1) gets 4,
  // (-1, 1) gets 6 and (-1, 0) ends the ring with 7.
  int k;
  if (dj == -l && di < l) k = di + l;
  else if (di == l && dj < l) k = 3 * l + dj;
  else if (dj == l && di > -l) k = 5 * l - di;
  else k = 7 * l - dj;
  // The ring number sits in the upper 32 bits, so an inner ring ranks before an outer one whatever
  // the step.
  return (static_cast<int64_t>(l) << 32) | static_cast<uint32_t>(k);
}

// The smallest of n distances (n >= 1).
inline int SmallestDistance(const uint16_t* d, size_t n) {
  size_t k = 0;
  int best = 65535;
#if defined(__SSE2__)
  // Unsigned 16-bit minimum through the signed one: values moved by 0x8000.
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  // 0x7FFF is the moved form of 65535, the largest distance, so the first real value can replace
  // it.
  __m128i m = _mm_set1_epi16(0x7FFF);
  for (; k + 8 <= n; k += 8)
    m = _mm_min_epi16(m, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k)), bias));
  // Three shifts by 8, 4 and 2 bytes fold the eight lanes together until lane 0 holds the minimum
  // of all.
  m = _mm_min_epi16(m, _mm_srli_si128(m, 8));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 4));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 2));
  // Flipping the top bit again undoes the bias: distance 5 travels as 0x8005 and comes back as 5.
  best = (_mm_cvtsi128_si32(m) & 0xFFFF) ^ 0x8000;
#endif
  // Handles the last n % 8 values, or the whole array when SSE2 is not available.
  for (; k < n; ++k) best = std::min<int>(best, d[k]);
  return best;
}

// Calls f(index) for every distance equal to v, in index order.
template <class F>
inline void ForEachEqual(const uint16_t* d, size_t n, int v, F f) {
  size_t k = 0;
#if defined(__SSE2__)
  // The comparison is on 16 bits, so v has to lie in 0..65535, as the result of SmallestDistance
  // does.
  const __m128i want = _mm_set1_epi16(static_cast<int16_t>(v));
  for (; k + 8 <= n; k += 8) {
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k)), want)));
    while (bits) {  // two mask bits per distance
      // The lowest set bit belongs to the first matching lane: a mask of 0x0C gives b = 2, which
      // is lane 1.
      const int b = std::countr_zero(bits);
      f(k + static_cast<size_t>(b / 2));
      // Both bits of the lane are cleared; leaving one would report the same index twice.
      bits &= ~(3u << b);
    }
  }
#endif
  for (; k < n; ++k)
    if (d[k] == v) f(k);
}

}  // namespace

// Exhaustive search: measures the whole window in org, takes the smallest distance, settles ties
// by closeness to the start in spiral order, and refines that position in ref to half samples.
int VideoEncoderCore::SearchFull(const uint8_t* org, const uint8_t* ref, const uint8_t* blk, int lx, int i0,
                                 int j0, int sx, int sy, int h, int xmax, int ymax, int* iminp, int* jminp) {
  // The window is cut so that the whole block stays inside the picture. The start position itself
  // must be inside, which keeps at least one candidate in the window, as SmallestDistance
  // requires.
  int ilow = std::max(0, i0 - sx), ihigh = std::min(xmax - 16, i0 + sx);
  int jlow = std::max(0, j0 - sy), jhigh = std::min(ymax - h, j0 + sy);
  // Every position of the window is measured at once; the spiral walk keeps the first strictly
  // smaller distance, so the winner is the smallest distance earliest in the walk.
  int w = ihigh - ilow + 1, n = jhigh - jlow + 1;
  // Each thread keeps its own buffer, so parallel searches do not collide and the memory is reused
  // from call to call. 16 bits are enough because a 16x16 distance cannot exceed 65280.
  thread_local std::vector<uint16_t> dist;
  dist.resize(static_cast<size_t>(w) * n);
  k_->SadWindow(org + ilow + static_cast<long>(lx) * jlow, blk, lx, h, w, n, dist.data());
  // The smallest distance first, then the earliest of its positions in the walk.
  const size_t count = static_cast<size_t>(w) * n;
  const int best = SmallestDistance(dist.data(), count);
  int imin = i0, jmin = j0;
  int64_t bestRank = INT64_MAX;
  ForEachEqual(dist.data(), count, best, [&](size_t at) {
    // Distances are stored row by row: with w = 33, index 40 is column 7 of row 1.
    const int x = static_cast<int>(at % static_cast<size_t>(w)), y = static_cast<int>(at / static_cast<size_t>(w));
    // The rank is taken from the start (i0, j0) and not from the window's centre, so a window cut
    // at the picture edge still favours short vectors.
    const int64_t rank = SpiralRank(ilow + x - i0, jlow + y - j0);
    if (rank < bestRank) {
      bestRank = rank;
      imin = ilow + x;
      jmin = jlow + y;
    }
  });
  return HalfRefine(ref, blk, lx, imin, jmin, h, xmax, ymax, iminp, jminp);
}

// Coarse-to-fine search: looks at the eight neighbours at distance s, moves to the best, reduces s
// and repeats down to a step of 2, then refines. It measures far fewer positions than SearchFull
// but can settle on a local minimum.
int VideoEncoderCore::SearchLogarithmic(const uint8_t* org, const uint8_t* ref, const uint8_t* blk, int lx,
                                        int i0, int j0, int sx, int sy, int h, int xmax, int ymax, int* iminp,
                                        int* jminp) {
  int ilow = std::max(0, i0 - sx), ihigh = std::min(xmax - 16, i0 + sx);
  int jlow = std::max(0, j0 - sy), jhigh = std::min(ymax - h, j0 + sy);
  int d0 = k_->Sad(org + i0 + static_cast<long>(lx) * j0, blk, lx, 0, 0, h, 65536);
  // A start position that already matches this well is accepted at once, without half-sample
  // refinement; the distance returned was then measured in org instead of ref.
  if (d0 <= 500) {
    *iminp = 2 * i0;
    *jminp = 2 * j0;
    return d0;
  }
  int best = d0, ib = i0, jb = j0;
  int s = sx;
  // The step is kept even: sx = 15 runs with steps 14, 6 and 2. With sx below 2 the loop is
  // skipped and the start goes straight to the refinement.
  if (s & 1) --s;
  while (s >= 2) {
    // The centre is frozen for the round, since ib and jb can move while the neighbours are still
    // being visited.
    int ic = ib, jc = jb;
    for (int j = jc - s; j <= jc + s; j += s) {
      // Neighbours outside the window are skipped one by one, so a centre near the edge still
      // tests the others. The vertical range sy takes effect through this test, as the step comes
      // from sx.
      if (j < jlow || j > jhigh) continue;
      for (int i = ic - s; i <= ic + s; i += s) {
        if (i < ilow || i > ihigh) continue;
        int dd = k_->Sad(org + i + static_cast<long>(lx) * j, blk, lx, 0, 0, h, best);
        if (dd < best) {
          best = dd;
          ib = i;
          jb = j;
        }
      }
    }
    if (s == 2) break;
    s = (s + 1) / 2;
    if (s & 1) --s;
  }
  return HalfRefine(ref, blk, lx, ib, jb, h, xmax, ymax, iminp, jminp);
}

// Runs one 16x16 frame search and four 16x8 field searches, one for each pairing of macroblock
// field and reference field. It returns the best frame match, the better reference field for each
// macroblock field, and the summed field distance, which covers the same 256 samples as the frame
// distance and can be compared with it. All four field results are also kept in imins and jmins
// for the dual prime search.
void VideoEncoderCore::SearchFrameAndFields(const uint8_t* org, const uint8_t* ref, const uint8_t* mb, int i,
                                            int j, int sx, int sy, int* iminp, int* jminp, int* imintp,
                                            int* jmintp, int* iminbp, int* jminbp, int* dframep, int* dfieldp,
                                            int* tselp, int* bselp, int imins[2][2], int jmins[2][2]) {
  *dframep = Search(org, ref, mb, width, i, j, sx, sy, 16, width, height, iminp, jminp);
  // Doubling the line step visits every second line, so a single field is read as a picture of
  // half the height.
  int lx = 2 * width;
  int it, jt, ib, jb;
  // Top field of the macroblock from the top and from the bottom reference field.
  int dt = Search(org, ref, mb, lx, i, j >> 1, sx, sy >> 1, 8, width, height >> 1, &it, &jt);
  // Starting one line further down selects the bottom field. The row and the vertical range are
  // halved because they now count field lines.
  int db = Search(org + width, ref + width, mb, lx, i, j >> 1, sx, sy >> 1, 8, width, height >> 1, &ib, &jb);
  imins[0][0] = it;
  jmins[0][0] = jt;
  imins[1][0] = ib;
  jmins[1][0] = jb;
  int dtop;
  // On a tie the top field of the macroblock takes the top reference field; the matching test for
  // the bottom field below prefers the bottom one. Equal distances thus keep the same parity.
  if (dt <= db) {
    dtop = dt;
    *imintp = it;
    *jmintp = jt;
    *tselp = 0;
  } else {
    dtop = db;
    *imintp = ib;
    *jmintp = jb;
    *tselp = 1;
  }
  // Bottom field of the macroblock.
  dt = Search(org, ref, mb + width, lx, i, j >> 1, sx, sy >> 1, 8, width, height >> 1, &it, &jt);
  db = Search(org + width, ref + width, mb + width, lx, i, j >> 1, sx, sy >> 1, 8, width, height >> 1, &ib, &jb);
  imins[0][1] = it;
  jmins[0][1] = jt;
  imins[1][1] = ib;
  jmins[1][1] = jb;
  int dbot;
  if (db <= dt) {
    dbot = db;
    *iminbp = ib;
    *jminbp = jb;
    *bselp = 1;
  } else {
    dbot = dt;
    *iminbp = it;
    *jminbp = jt;
    *bselp = 0;
  }
  *dfieldp = dtop + dbot;
}

// Derives the vectors into the opposite-parity fields from the same-parity vector mvp plus the
// small correction dmvector. In a frame picture dmv[0] serves the top field and dmv[1] the bottom
// field; a field picture fills dmv[0] and leaves dmv[1] untouched.
void VideoEncoderCore::DualPrimeVectors(const int* dmvector, const int* mvp, int (*dmv)[2]) const {
  int mvx = mvp[0], mvy = mvp[1];
  // Halves are rounded away from zero: 3 becomes 2 and -3 becomes -2.
  auto half = [](int v) { return (v + (v > 0)) >> 1; };
  auto threeHalf = [](int v) { return (3 * v + (v > 0)) >> 1; };
  if (pict_struct == FRAME_PICTURE) {
    // With the top field first, the opposite-parity field lies one field period back for the top
    // field and three for the bottom field, while mvp spans two; hence the factors 1/2 and 3/2.
    // The other field order swaps them.
    if (topfirst) {
      dmv[0][0] = half(mvx) + dmvector[0];
      // The vertical 1 makes up for the line offset between the parities. For mvp = (4, 6), top
      // field first and no correction, dmv[0] is (2, 2) and dmv[1] is (6, 10).
      dmv[0][1] = half(mvy) + dmvector[1] - 1;
      dmv[1][0] = threeHalf(mvx) + dmvector[0];
      dmv[1][1] = threeHalf(mvy) + dmvector[1] + 1;
    } else {
      dmv[0][0] = threeHalf(mvx) + dmvector[0];
      dmv[0][1] = threeHalf(mvy) + dmvector[1] - 1;
      dmv[1][0] = half(mvx) + dmvector[0];
      dmv[1][1] = half(mvy) + dmvector[1] + 1;
    }
  } else {
    dmv[0][0] = half(mvx) + dmvector[0];
    dmv[0][1] = half(mvy) + dmvector[1] + (pict_struct == TOP_FIELD ? -1 : 1);
  }
}

// Tests three base vectors with nine corrections each. Both fields are predicted as the average of
// a same-parity and an opposite-parity block, and the smallest squared error wins. dmcp[0] returns
// the absolute difference of the winner for comparison with the other modes, dmcp[1] and dmcp[2]
// its correction, and vmcp its squared error.
void VideoEncoderCore::DualPrimeFrameSearch(const uint8_t* ref, const uint8_t* mb, int i, int j,
                                            int imins[2][2], int jmins[2][2], int* imindmvp, int* jmindmvp,
                                            int* dmcp, int* vmcp) {
  int lx = 2 * width;
  int best = 1 << 30, bestSad = 65536;
  int bx = 0, by = 0, bdx = 0, bdy = 0;
  bool found = false;
  // Candidates for the same-parity vector, relative, in field units: the vectors of both fields
  // from their own parity (imins[reference field][field of the macroblock]), and the vector of
  // the field that comes second in time from the opposite-parity reference field, which lies
  // three field periods back instead of two: moved by the one field line between the parities,
  // then scaled by 2/3, rounding to the nearest.
  auto twoThirds = [](int v) { return v >= 0 ? (2 * v + 1) / 3 : -((-2 * v + 1) / 3); };
  // The index of the field that comes second in time; 1 - late is then the opposite-parity
  // reference field.
  int late = topfirst ? 1 : 0;
  int cand[3][2] = {{imins[0][0] - 2 * i, jmins[0][0] - 2 * (j >> 1)},
                    {imins[1][1] - 2 * i, jmins[1][1] - 2 * (j >> 1)},
                    {twoThirds(imins[1 - late][late] - 2 * i),
                     twoThirds(jmins[1 - late][late] - 2 * (j >> 1) + (late ? -1 : 1))}};
  for (const auto& c : cand) {
    int mvxs = c[0];
    int mvys = c[1];
    for (int ddy = -1; ddy <= 1; ++ddy) {
      for (int ddx = -1; ddx <= 1; ++ddx) {
        int dmvec[2] = {ddx, ddy}, mvp[2] = {mvxs, mvys}, dmv[2][2] = {};
        // The derived vectors depend on both the base vector and the correction, so they are
        // recomputed for each of the nine corrections.
        DualPrimeVectors(dmvec, mvp, dmv);
        int xs = 2 * i + mvxs, ys = 2 * (j >> 1) + mvys;
        int x0 = 2 * i + dmv[0][0], y0 = 2 * (j >> 1) + dmv[0][1];
        int x1 = 2 * i + dmv[1][0], y1 = 2 * (j >> 1) + dmv[1][1];
        // The largest allowed positions in half samples for a block 16 samples wide and 8 field
        // lines high.
        int xm = 2 * (width - 16), ym = 2 * ((height >> 1) - 8);
        auto in = [&](int x, int y) { return x >= 0 && x <= xm && y >= 0 && y <= ym; };
        // All three positions have to lie inside the reference field; a single one outside drops
        // the whole candidate, because the block reads would leave the picture.
        if (!in(xs, ys) || !in(x0, y0) || !in(x1, y1)) continue;
        // Top rows: same parity from the top field, opposite from the bottom field.
        const uint8_t* st = ref + (xs >> 1) + static_cast<long>(lx) * (ys >> 1);
        const uint8_t* sb = ref + width + (xs >> 1) + static_cast<long>(lx) * (ys >> 1);
        const uint8_t* ot = ref + width + (x0 >> 1) + static_cast<long>(lx) * (y0 >> 1);
        const uint8_t* ob = ref + (x1 >> 1) + static_cast<long>(lx) * (y1 >> 1);
        int e = k_->SseBidirectional(st, ot, mb, lx, xs & 1, ys & 1, x0 & 1, y0 & 1, 8) +
                k_->SseBidirectional(sb, ob, mb + width, lx, xs & 1, ys & 1, x1 & 1, y1 & 1, 8);
        // Strictly smaller, so equal candidates keep the first one found. The absolute difference
        // is computed for a new best alone.
        if (e < best) {
          best = e;
          bestSad = k_->SadBidirectional(st, ot, mb, lx, xs & 1, ys & 1, x0 & 1, y0 & 1, 8) +
                    k_->SadBidirectional(sb, ob, mb + width, lx, xs & 1, ys & 1, x1 & 1, y1 & 1, 8);
          bx = mvxs;
          by = mvys;
          bdx = ddx;
          bdy = ddy;
          found = true;
        }
      }
    }
  }
  *imindmvp = bx;
  *jmindmvp = by;
  // Without a usable candidate the huge value loses against any frame or field distance in the
  // caller, so dual prime is not chosen.
  dmcp[0] = found ? bestSad : 1 << 30;
  dmcp[1] = bdx;
  dmcp[2] = bdy;
  *vmcp = best;
}

// Dual prime search for a field picture. The base vector is fixed to the same-parity result of
// SearchFieldPicture, and the nine corrections are tried around it on a 16x16 block. i and j count
// samples and lines of the field.
void VideoEncoderCore::DualPrimeFieldSearch(const uint8_t* same, const uint8_t* opp, const uint8_t* mb, int i,
                                            int j, int imins, int jmins, int* imindmvp, int* jmindmvp, int* dmcp,
                                            int* vmcp) {
  int lx = 2 * width;
  int best = 1 << 30, bestSad = 1 << 30, bdx = 0, bdy = 0;
  // Absolute half-sample positions become a relative vector, the form that DualPrimeVectors
  // scales.
  int mvxs = imins - 2 * i, mvys = jmins - 2 * j;
  for (int ddy = -1; ddy <= 1; ++ddy) {
    for (int ddx = -1; ddx <= 1; ++ddx) {
      int dmvec[2] = {ddx, ddy}, mvp[2] = {mvxs, mvys}, dmv[2][2] = {};
      DualPrimeVectors(dmvec, mvp, dmv);
      int xs = 2 * i + mvxs, ys = 2 * j + mvys, xo = 2 * i + dmv[0][0], yo = 2 * j + dmv[0][1];
      int xm = 2 * (width - 16), ym = 2 * ((height >> 1) - 16);
      // Both the same-parity and the opposite-parity block, each 16 field lines high, must lie
      // inside their field.
      if (xs < 0 || xs > xm || ys < 0 || ys > ym || xo < 0 || xo > xm || yo < 0 || yo > ym) continue;
      const uint8_t* s = same + (xs >> 1) + static_cast<long>(lx) * (ys >> 1);
      const uint8_t* o = opp + (xo >> 1) + static_cast<long>(lx) * (yo >> 1);
      int e = k_->SseBidirectional(s, o, mb, lx, xs & 1, ys & 1, xo & 1, yo & 1, 16);
      if (e < best) {
        best = e;
        bestSad = k_->SadBidirectional(s, o, mb, lx, xs & 1, ys & 1, xo & 1, yo & 1, 16);
        bdx = ddx;
        bdy = ddy;
      }
    }
  }
  *imindmvp = mvxs;
  *jmindmvp = mvys;
  // Remains 1 << 30 when no correction gave a usable position, so the caller's comparison rejects
  // dual prime.
  dmcp[0] = bestSad;
  dmcp[1] = bdx;
  dmcp[2] = bdy;
  *vmcp = best;
}

// Estimates macroblocks m0 up to but not including m1 of one macroblock row, which lets a row be
// split into separate ranges.
void VideoEncoderCore::EstimateMotionRow(const RowJob& J, int row, int m0, int m1) {
  // Each macroblock writes only its own record.
  const int j = row * 16;
  // Records are stored in raster order: with mb_width = 22, row 2 starts at record 44.
  int k = row * mb_width + m0;
  for (int i = 16 * m0; i < 16 * m1; i += 16) {
    MacroblockInfo& mb = J.mbinfo[k++];
    // The same j = 16 * row counts frame lines for a frame picture and field lines for a field
    // picture; the field variant makes up for this with a doubled line step.
    if (pict_struct == FRAME_PICTURE)
      EstimateFrameMacroblock(J, J.oldorg, J.neworg, J.oldref, J.newref, J.cur[0], i, j, J.sxf, J.syf, J.sxb,
                              J.syb, &mb);
    else
      EstimateFieldMacroblock(J, J.oldorg, J.neworg, J.oldref, J.newref, J.cur[0], J.curref[0], i, j, J.sxf,
                              J.syf, J.sxb, J.syb, &mb, J.secondfield, J.ipflag);
  }
}

// Without a search every vector is zero and only the direction is chosen: a P macroblock is
// predicted from the co-located block when its squared difference stays below 2,304 (a mean
// squared error of 9 per sample), else intra; a B macroblock takes the best of forward, backward
// and interpolated and keeps it when that is below 2,304 or not above the block's own variance.
void VideoEncoderCore::ChooseZeroVectorMode(const RowJob& J, const uint8_t* fwd, const uint8_t* bwd, const uint8_t* mb, int i, int j,
                                            int var, MacroblockInfo& r) {
  // One offset serves both references and the block, because a zero vector points at the same
  // place in each picture.
  const long at = i + static_cast<long>(width) * j;
  constexpr int kLimit = 2304;
  if (J.pict_type == P_TYPE) {
    int d = k_->Sse(fwd + at, mb, width, 0, 0, 16);
    // Type 0 carries neither a direction nor an intra flag. The vectors remain zero from the reset
    // that the caller did before this call.
    r.macroblock_type = d < kLimit ? 0 : MB_INTRA;
    r.variance = d < kLimit ? d : var;
    return;
  }
  int df = k_->Sse(fwd + at, mb, width, 0, 0, 16);
  int db = k_->Sse(bwd + at, mb, width, 0, 0, 16);
  int di = k_->SseBidirectional(fwd + at, bwd + at, mb, width, 0, 0, 0, 0, 16);
  int flags, d;
  // Ties go to forward first, then to backward, so interpolation has to be strictly better than
  // both single directions.
  if (df <= db && df <= di) {
    flags = MB_FORWARD;
    d = df;
  } else if (db <= di) {
    flags = MB_BACKWARD;
    d = db;
  } else {
    flags = MB_FORWARD | MB_BACKWARD;
    d = di;
  }
  if (d < kLimit || d <= var) {
    r.macroblock_type = flags;
    r.variance = d;
  } else {
    r.macroblock_type = MB_INTRA;
    r.variance = var;
  }
}

void VideoEncoderCore::EstimateFrameMacroblock(const RowJob& J, uint8_t* const* oldorg, uint8_t* const* neworg,
                                               uint8_t* const* oldref, uint8_t* const* newref, uint8_t* cur,
                                               int i, int j, int sxf_, int syf_, int sxb_, int syb_,
                                               MacroblockInfo* m) {
  const uint8_t* mb = cur + i + static_cast<long>(width) * j;
  int var = k_->MacroblockVariance(mb, width);
  MacroblockInfo& r = *m;
  // The record is reset first, so the early returns below leave no vectors or field selects from
  // an earlier picture in it.
  r = MacroblockInfo{};
  r.motion_type = MC_FRAME;
  if (J.pict_type == I_TYPE) {
    r.macroblock_type = MB_INTRA;
    r.variance = var;
    return;
  }
  // This profile replaces all searching, so the search ranges and the org pictures are not used on
  // this path.
  if (profile_->motion == MotionChoice::ZeroVector) {
    ChooseZeroVectorMode(J, oldref[0], newref[0], mb, i, j, var, r);
    return;
  }
  int lx2 = 2 * width;
  // Turns a half-sample position into the address of its whole-sample part; the caller passes the
  // lowest bits separately as interpolation flags.
  auto at = [&](const uint8_t* p, int x, int y, int lx) { return p + (x >> 1) + static_cast<long>(lx) * (y >> 1); };
  auto sseFrame = [&](const uint8_t* ref, int x, int y) { return k_->Sse(at(ref, x, y, width), mb, width, x & 1, y & 1, 16); };
  // sel picks the reference field and bottom the field of the macroblock; each covers 8 lines at
  // the doubled line step.
  auto sseField = [&](const uint8_t* ref, int sel, int x, int y, int bottom) {
    return k_->Sse(at(ref + (sel ? width : 0), x, y, lx2), mb + (bottom ? width : 0), lx2, x & 1, y & 1, 8);
  };
  if (J.pict_type == P_TYPE) {
    int imin, jmin, vmc;
    int mtype = MC_FRAME;
    int imint = 0, jmint = 0, iminb = 0, jminb = 0, tsel = 0, bsel = 0, dmvx = 0, dmvy = 0, dmc[3] = {0, 0, 0};
    // With frame_pred_dct set, field and dual prime prediction are not considered, so a single
    // frame search is enough.
    if (J.frame_pred_dct) {
      Search(oldorg[0], oldref[0], mb, width, i, j, sxf_, syf_, 16, width, height, &imin, &jmin);
      vmc = sseFrame(oldref[0], imin, jmin);
    } else {
      int dframe, dfield, imins[2][2], jmins[2][2];
      SearchFrameAndFields(oldorg[0], oldref[0], mb, i, j, sxf_, syf_, &imin, &jmin, &imint, &jmint, &iminb,
                           &jminb, &dframe, &dfield, &tsel, &bsel, imins, jmins);
      int vdmc = 0;
      // Dual prime is tried when M is 1, that is, without B pictures between the references. The M
      // == 1 in the next test is needed as well: dmc starts at zero and would otherwise win.
      if (M == 1) DualPrimeFrameSearch(oldref[0], mb, i, j, imins, jmins, &dmvx, &dmvy, dmc, &vdmc);
      // Dual prime has to beat both other modes strictly, and field prediction has to beat frame
      // prediction strictly, so a tie ends at the mode with a single vector.
      if (M == 1 && dmc[0] < dframe && dmc[0] < dfield) {
        mtype = MC_DMV;
        vmc = vdmc;
      } else if (dfield < dframe) {
        mtype = MC_FIELD;
        vmc = sseField(oldref[0], tsel, imint, jmint, 0) + sseField(oldref[0], bsel, iminb, jminb, 1);
      } else {
        vmc = sseFrame(oldref[0], imin, jmin);
      }
    }
    // Intra wins when the prediction error exceeds half the variance and is not small in itself.
    // With var = 6000, an error of 2900 stays predicted and 3500 turns intra; an error below 2304
    // is never turned intra.
    if (2 * vmc > var && vmc >= 2304) {
      r.macroblock_type = MB_INTRA;
      r.variance = var;
      return;
    }
    int z0 = k_->Sse(oldref[0] + i + static_cast<long>(width) * j, mb, width, 0, 0, 16);
    // A vector is worth its bits when the zero vector is more than a quarter worse and its error
    // reaches 2304. With vmc = 2000, z0 = 2500 still takes the zero vector and 2600 takes the
    // searched one.
    if (4 * z0 > 5 * vmc && z0 >= 2304) {
      r.macroblock_type = MB_FORWARD;
      r.motion_type = mtype;
      r.variance = vmc;
      if (mtype == MC_FRAME) {
        r.motion_vectors[0][0][0] = imin - 2 * i;
        r.motion_vectors[0][0][1] = jmin - 2 * j;
      } else if (mtype == MC_FIELD) {
        r.motion_vectors[0][0][0] = imint - 2 * i;
        // Vertical field vectors are stored doubled, in frame units. For j = 32 the field row is
        // 16, so jmint = 35 means 3 half samples in the field and is stored as 70 - 64 = 6.
        r.motion_vectors[0][0][1] = 2 * jmint - 2 * j;
        r.motion_vertical_field_select[0][0] = tsel;
        r.motion_vectors[1][0][0] = iminb - 2 * i;
        r.motion_vectors[1][0][1] = 2 * jminb - 2 * j;
        r.motion_vertical_field_select[1][0] = bsel;
      } else {
        r.motion_vectors[0][0][0] = dmvx;
        // dmvy is already relative and in field units, so it needs the doubling but no
        // subtraction.
        r.motion_vectors[0][0][1] = 2 * dmvy;
        r.dmvector[0] = dmc[1];
        r.dmvector[1] = dmc[2];
      }
    } else {
      // The zero vector is taken: the searched vectors are dropped, and those in the record remain
      // zero from the reset.
      r.macroblock_type = 0;
      r.motion_type = MC_FRAME;
      r.variance = z0;
    }
    return;
  }
  // B picture.
  int iminf, jminf, iminr, jminr;
  if (J.frame_pred_dct) {
    Search(oldorg[0], oldref[0], mb, width, i, j, sxf_, syf_, 16, width, height, &iminf, &jminf);
    Search(neworg[0], newref[0], mb, width, i, j, sxb_, syb_, 16, width, height, &iminr, &jminr);
    int vmcf = sseFrame(oldref[0], iminf, jminf);
    int vmcr = sseFrame(newref[0], iminr, jminr);
    int vmci = k_->SseBidirectional(at(oldref[0], iminf, jminf, width), at(newref[0], iminr, jminr, width), mb,
                                    width, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
    int vmc, flags;
    // Here the squared errors decide directly. Forward wins its ties, and interpolation must be
    // strictly better than backward.
    if (vmcr >= vmcf && vmci >= vmcf) {
      flags = MB_FORWARD;
      vmc = vmcf;
    } else if (vmci < vmcr) {
      flags = MB_FORWARD | MB_BACKWARD;
      vmc = vmci;
    } else {
      flags = MB_BACKWARD;
      vmc = vmcr;
    }
    if (2 * vmc > var && vmc >= 2304) {
      r.macroblock_type = MB_INTRA;
      r.variance = var;
      return;
    }
    r.macroblock_type = flags;
    r.variance = vmc;
    // Both vectors are stored whichever direction won; macroblock_type tells which of them apply.
    r.motion_vectors[0][0][0] = iminf - 2 * i;
    r.motion_vectors[0][0][1] = jminf - 2 * j;
    r.motion_vectors[0][1][0] = iminr - 2 * i;
    r.motion_vectors[0][1][1] = jminr - 2 * j;
    return;
  }
  int imintf, jmintf, iminbf, jminbf, tself, bself, dmcf, dmcfieldf, imins[2][2], jmins[2][2];
  SearchFrameAndFields(oldorg[0], oldref[0], mb, i, j, sxf_, syf_, &iminf, &jminf, &imintf, &jmintf, &iminbf,
                       &jminbf, &dmcf, &dmcfieldf, &tself, &bself, imins, jmins);
  int imintr, jmintr, iminbr, jminbr, tselr, bselr, dmcr, dmcfieldr;
  // This call overwrites the imins and jmins of the forward search, which is harmless because B
  // pictures do not use dual prime.
  SearchFrameAndFields(neworg[0], newref[0], mb, i, j, sxb_, syb_, &iminr, &jminr, &imintr, &jmintr, &iminbr,
                       &jminbr, &dmcr, &dmcfieldr, &tselr, &bselr, imins, jmins);
  const uint8_t* pf = at(oldref[0], iminf, jminf, width);
  const uint8_t* pr = at(newref[0], iminr, jminr, width);
  // The interpolated candidate averages the two blocks found separately; no joint search over both
  // vectors is made.
  int dmci = k_->SadBidirectional(pf, pr, mb, width, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
  const uint8_t* tf = at(oldref[0] + (tself ? width : 0), imintf, jmintf, lx2);
  const uint8_t* tr = at(newref[0] + (tselr ? width : 0), imintr, jmintr, lx2);
  const uint8_t* bf = at(oldref[0] + (bself ? width : 0), iminbf, jminbf, lx2);
  const uint8_t* br = at(newref[0] + (bselr ? width : 0), iminbr, jminbr, lx2);
  // Each macroblock field averages its own best forward and backward field blocks, and the sum
  // over both fields is comparable with the frame distances.
  int dmcfieldi = k_->SadBidirectional(tf, tr, mb, lx2, imintf & 1, jmintf & 1, imintr & 1, jmintr & 1, 8) +
                  k_->SadBidirectional(bf, br, mb + width, lx2, iminbf & 1, jminbf & 1, iminbr & 1, jminbr & 1, 8);
  int flags, mtype, vmc;
  // The chain finds the smallest of six distances. Each test uses strict comparisons against the
  // candidates still left, so a tie falls through to a later one: equal dmcr and dmcfieldr end at
  // backward field prediction.
  if (dmci < dmcfieldi && dmci < dmcf && dmci < dmcfieldf && dmci < dmcr && dmci < dmcfieldr) {
    flags = MB_FORWARD | MB_BACKWARD;
    mtype = MC_FRAME;
    // The squared error is worked out for the chosen mode alone, as the intra test below needs it
    // on the same scale as var.
    vmc = k_->SseBidirectional(pf, pr, mb, width, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
  } else if (dmcfieldi < dmcf && dmcfieldi < dmcfieldf && dmcfieldi < dmcr && dmcfieldi < dmcfieldr) {
    flags = MB_FORWARD | MB_BACKWARD;
    mtype = MC_FIELD;
    vmc = k_->SseBidirectional(tf, tr, mb, lx2, imintf & 1, jmintf & 1, imintr & 1, jmintr & 1, 8) +
          k_->SseBidirectional(bf, br, mb + width, lx2, iminbf & 1, jminbf & 1, iminbr & 1, jminbr & 1, 8);
  } else if (dmcf < dmcfieldf && dmcf < dmcr && dmcf < dmcfieldr) {
    flags = MB_FORWARD;
    mtype = MC_FRAME;
    vmc = sseFrame(oldref[0], iminf, jminf);
  } else if (dmcfieldf < dmcr && dmcfieldf < dmcfieldr) {
    flags = MB_FORWARD;
    mtype = MC_FIELD;
    vmc = sseField(oldref[0], tself, imintf, jmintf, 0) + sseField(oldref[0], bself, iminbf, jminbf, 1);
  } else if (dmcr < dmcfieldr) {
    flags = MB_BACKWARD;
    mtype = MC_FRAME;
    vmc = sseFrame(newref[0], iminr, jminr);
  } else {
    flags = MB_BACKWARD;
    mtype = MC_FIELD;
    vmc = sseField(newref[0], tselr, imintr, jmintr, 0) + sseField(newref[0], bselr, iminbr, jminbr, 1);
  }
  // The same intra rule as for P pictures: more than half the variance and at least 2304.
  if (2 * vmc > var && vmc >= 2304) {
    r.macroblock_type = MB_INTRA;
    r.variance = var;
    return;
  }
  r.macroblock_type = flags;
  r.motion_type = mtype;
  r.variance = vmc;
  if (mtype == MC_FRAME) {
    r.motion_vectors[0][0][0] = iminf - 2 * i;
    r.motion_vectors[0][0][1] = jminf - 2 * j;
    r.motion_vectors[0][1][0] = iminr - 2 * i;
    r.motion_vectors[0][1][1] = jminr - 2 * j;
  } else {
    // The first index is the macroblock field, the second the direction (0 forward, 1 backward)
    // and the third the component. Vertical values are doubled into frame units as for P pictures.
    r.motion_vectors[0][0][0] = imintf - 2 * i;
    r.motion_vectors[0][0][1] = 2 * jmintf - 2 * j;
    r.motion_vectors[1][0][0] = iminbf - 2 * i;
    r.motion_vectors[1][0][1] = 2 * jminbf - 2 * j;
    r.motion_vertical_field_select[0][0] = tself;
    r.motion_vertical_field_select[1][0] = bself;
    r.motion_vectors[0][1][0] = imintr - 2 * i;
    r.motion_vectors[0][1][1] = 2 * jmintr - 2 * j;
    r.motion_vectors[1][1][0] = iminbr - 2 * i;
    r.motion_vectors[1][1][1] = 2 * jminbr - 2 * j;
    r.motion_vertical_field_select[0][1] = tselr;
    r.motion_vertical_field_select[1][1] = bselr;
  }
}

// Searches both reference fields for a 16x16 block and for its upper and lower 16x8 halves, and
// reports the better field for each with sel 0 for top and 1 for bottom. The two halves are summed
// in d8p, so that this figure can be compared with dfieldp. The same-parity result is returned
// separately as the base for dual prime.
void VideoEncoderCore::SearchFieldPicture(const uint8_t* toporg, const uint8_t* topref, const uint8_t* botorg,
                                          const uint8_t* botref, const uint8_t* mb, int i, int j, int sx, int sy,
                                          int ipFlag, int* iminp, int* jminp, int* imin8up, int* jmin8up,
                                          int* imin8lp, int* jmin8lp, int* dfieldp, int* d8p, int* selp,
                                          int* sel8up, int* sel8lp, int* iminsp, int* jminsp, int* dsp) {
  int lx = 2 * width, hh = height >> 1;
  bool bottom = pict_struct == BOTTOM_FIELD;
  // In the second field of an I frame only the first field (opposite parity) is a reference.
  bool searchTop = !(ipFlag && !bottom);
  bool searchBot = !(ipFlag && bottom);
  int it = 0, jt = 0, ib = 0, jb = 0;
  int dt = searchTop ? Search(toporg, topref, mb, lx, i, j, sx, sy, 16, width, hh, &it, &jt) : 65536;
  int db = searchBot ? Search(botorg, botref, mb, lx, i, j, sx, sy, 16, width, hh, &ib, &jb) : 65536;
  // A field that was not searched takes over the position found in the other one, so the outputs
  // hold a real position. Its distance remains 65536, above any measured 16x16 distance.
  if (!searchTop) { it = ib; jt = jb; }
  if (!searchBot) { ib = it; jb = jt; }
  // Strictly smaller is required for the bottom field, so a tie selects the top field.
  if (db < dt) {
    *dfieldp = db; *iminp = ib; *jminp = jb; *selp = 1;
  } else {
    *dfieldp = dt; *iminp = it; *jminp = jt; *selp = 0;
  }
  // The same-parity vector is reported even when the opposite field matched better, because dual
  // prime builds on the same parity.
  if (bottom) { *iminsp = ib; *jminsp = jb; *dsp = db; }
  else { *iminsp = it; *jminsp = jt; *dsp = dt; }
  // Upper and lower 16x8 halves.
  int d8 = 0;
  for (int half = 0; half < 2; ++half) {
    const uint8_t* b = mb + (half ? 8 * lx : 0);
    // The lower half starts its search 8 field lines further down, so its resulting position is
    // measured from there as well.
    int jj = j + 8 * half;
    int it8 = 0, jt8 = 0, ib8 = 0, jb8 = 0;
    int dt8 = searchTop ? Search(toporg, topref, b, lx, i, jj, sx, sy, 8, width, hh, &it8, &jt8) : 65536;
    int db8 = searchBot ? Search(botorg, botref, b, lx, i, jj, sx, sy, 8, width, hh, &ib8, &jb8) : 65536;
    if (!searchTop) { it8 = ib8; jt8 = jb8; }
    if (!searchBot) { ib8 = it8; jb8 = jt8; }
    int *ip = half ? imin8lp : imin8up, *jp = half ? jmin8lp : jmin8up, *sp = half ? sel8lp : sel8up;
    if (db8 < dt8) { d8 += db8; *ip = ib8; *jp = jb8; *sp = 1; }
    else { d8 += dt8; *ip = it8; *jp = jt8; *sp = 0; }
  }
  *d8p = d8;
}

// The field picture counterpart of EstimateFrameMacroblock: 16x16 field, 16x8 and, for P pictures
// with M equal to 1, dual prime prediction compete, followed by the intra test. i and j are
// positions within the field, and vertical vectors are stored in field units without doubling.
void VideoEncoderCore::EstimateFieldMacroblock(const RowJob& J, uint8_t* const* oldorg, uint8_t* const* neworg,
                                               uint8_t* const* oldref, uint8_t* const* newref, uint8_t* cur,
                                               uint8_t* curref, int i, int j, int sxf_, int syf_, int sxb_,
                                               int syb_, MacroblockInfo* m, int secondField, int ipFlag) {
  int lx = 2 * width;
  bool bottom = pict_struct == BOTTOM_FIELD;
  // The bottom field starts one frame line down, and each field line is two frame lines apart.
  const uint8_t* mb = cur + (bottom ? width : 0) + i + static_cast<long>(lx) * j;
  int var = k_->MacroblockVariance(mb, lx);
  MacroblockInfo& r = *m;
  r = MacroblockInfo{};
  r.motion_type = MC_FIELD;
  if (J.pict_type == I_TYPE) {
    r.macroblock_type = MB_INTRA;
    r.variance = var;
    return;
  }
  auto at = [&](const uint8_t* p, int x, int y) { return p + (x >> 1) + static_cast<long>(lx) * (y >> 1); };
  if (J.pict_type == P_TYPE) {
    const uint8_t* toporg = oldorg[0];
    const uint8_t* topref = oldref[0];
    const uint8_t* botorg = oldorg[0] + width;
    const uint8_t* botref = oldref[0] + width;
    if (secondField) {
      // The first field of this frame stands for the opposite-parity reference field.
      if (bottom) { toporg = cur; topref = curref; }
      else { botorg = cur + width; botref = curref + width; }
    }
    int imin, jmin, imin8u, jmin8u, imin8l, jmin8l, dfield, d8, sel, sel8u, sel8l, imins, jmins, ds;
    SearchFieldPicture(toporg, topref, botorg, botref, mb, i, j, sxf_, syf_, ipFlag, &imin, &jmin, &imin8u,
                       &jmin8u, &imin8l, &jmin8l, &dfield, &d8, &sel, &sel8u, &sel8l, &imins, &jmins, &ds);
    // dmc[0] starts at a huge value, so dual prime cannot win by accident when its search is not
    // run.
    int dmvx = 0, dmvy = 0, dmc[3] = {1 << 30, 0, 0}, vdmc = 0;
    const uint8_t* sameRef = bottom ? botref : topref;
    const uint8_t* oppRef = bottom ? topref : botref;
    if (M == 1 && !ipFlag) DualPrimeFieldSearch(sameRef, oppRef, mb, i, j, imins, jmins, &dmvx, &dmvy, dmc, &vdmc);
    int mtype, vmc;
    auto sel2ref = [&](int s) { return s ? botref : topref; };
    if (M == 1 && !ipFlag && dmc[0] < dfield && dmc[0] < d8) {
      mtype = MC_DMV;
      vmc = vdmc;
    } else if (d8 < dfield) {
      mtype = MC_16X8;
      vmc = k_->Sse(at(sel2ref(sel8u), imin8u, jmin8u), mb, lx, imin8u & 1, jmin8u & 1, 8) +
            k_->Sse(at(sel2ref(sel8l), imin8l, jmin8l), mb + 8 * lx, lx, imin8l & 1, jmin8l & 1, 8);
    } else {
      mtype = MC_FIELD;
      vmc = k_->Sse(at(sel2ref(sel), imin, jmin), mb, lx, imin & 1, jmin & 1, 16);
    }
    // Here intra wins as soon as the error exceeds the full variance and reaches 2304, while frame
    // pictures already switch above half the variance.
    if (vmc > var && vmc >= 2304) {
      r.macroblock_type = MB_INTRA;
      r.variance = var;
      return;
    }
    // The zero-vector shortcut predicts from the same-parity field of the older reference. With
    // ipFlag set that field is not a reference, so the shortcut is skipped and the vector is kept.
    if (!ipFlag) {
      const uint8_t* same = oldref[0] + (bottom ? width : 0);
      int z0 = k_->Sse(same + i + static_cast<long>(lx) * j, mb, lx, 0, 0, 16);
      // The frame picture test turned round: the zero vector is taken when it is at most a quarter
      // worse than the searched one, or when its error is below 2304.
      if (4 * z0 <= 5 * vmc || z0 < 2304) {
        r.macroblock_type = 0;
        r.motion_type = MC_FIELD;
        // The select names the field's own parity, which is where z0 was measured.
        r.motion_vertical_field_select[0][0] = bottom ? 1 : 0;
        r.variance = z0;
        return;
      }
    }
    r.macroblock_type = MB_FORWARD;
    r.motion_type = mtype;
    r.variance = vmc;
    if (mtype == MC_FIELD) {
      r.motion_vectors[0][0][0] = imin - 2 * i;
      r.motion_vectors[0][0][1] = jmin - 2 * j;
      r.motion_vertical_field_select[0][0] = sel;
    } else if (mtype == MC_16X8) {
      r.motion_vectors[0][0][0] = imin8u - 2 * i;
      r.motion_vectors[0][0][1] = jmin8u - 2 * j;
      r.motion_vertical_field_select[0][0] = sel8u;
      r.motion_vectors[1][0][0] = imin8l - 2 * i;
      // The extra 16 half samples remove the 8 lines by which the lower half starts further down:
      // for j = 32, a position of 83 gives 83 - 64 - 16 = 3.
      r.motion_vectors[1][0][1] = jmin8l - 2 * j - 16;
      r.motion_vertical_field_select[1][0] = sel8l;
    } else {
      r.motion_vectors[0][0][0] = dmvx;
      // Stored without doubling, unlike in frame pictures, since a field picture's vectors already
      // count field lines.
      r.motion_vectors[0][0][1] = dmvy;
      r.dmvector[0] = dmc[1];
      r.dmvector[1] = dmc[2];
    }
    return;
  }
  // B field picture.
  int iminf, jminf, imin8uf, jmin8uf, imin8lf, jmin8lf, dfieldf, d8f, self, sel8uf, sel8lf, is, js, ds;
  // For B pictures both fields of the older reference are searched, with ipFlag fixed at 0; the
  // second call does the same in the newer one.
  SearchFieldPicture(oldorg[0], oldref[0], oldorg[0] + width, oldref[0] + width, mb, i, j, sxf_, syf_, 0, &iminf,
                     &jminf, &imin8uf, &jmin8uf, &imin8lf, &jmin8lf, &dfieldf, &d8f, &self, &sel8uf, &sel8lf, &is,
                     &js, &ds);
  int iminr, jminr, imin8ur, jmin8ur, imin8lr, jmin8lr, dfieldr, d8r, selr, sel8ur, sel8lr;
  SearchFieldPicture(neworg[0], newref[0], neworg[0] + width, newref[0] + width, mb, i, j, sxb_, syb_, 0, &iminr,
                     &jminr, &imin8ur, &jmin8ur, &imin8lr, &jmin8lr, &dfieldr, &d8r, &selr, &sel8ur, &sel8lr, &is,
                     &js, &ds);
  // A select of 1 moves the start down by one frame line, to the bottom field of the older or
  // newer reference.
  auto fref = [&](int s) { return oldref[0] + (s ? width : 0); };
  auto rref = [&](int s) { return newref[0] + (s ? width : 0); };
  const uint8_t *pf = at(fref(self), iminf, jminf), *pr = at(rref(selr), iminr, jminr);
  const uint8_t *uf = at(fref(sel8uf), imin8uf, jmin8uf), *ur = at(rref(sel8ur), imin8ur, jmin8ur);
  const uint8_t *lf = at(fref(sel8lf), imin8lf, jmin8lf), *lr = at(rref(sel8lr), imin8lr, jmin8lr);
  int dfieldi = k_->SadBidirectional(pf, pr, mb, lx, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
  // Each half averages its own best forward and backward blocks, which may come from fields of
  // different parity.
  int d8i = k_->SadBidirectional(uf, ur, mb, lx, imin8uf & 1, jmin8uf & 1, imin8ur & 1, jmin8ur & 1, 8) +
            k_->SadBidirectional(lf, lr, mb + 8 * lx, lx, imin8lf & 1, jmin8lf & 1, imin8lr & 1, jmin8lr & 1, 8);
  int flags, mtype, vmc;
  auto sse8 = [&](const uint8_t* u, int iu, int ju, const uint8_t* l, int il, int jl) {
    return k_->Sse(u, mb, lx, iu & 1, ju & 1, 8) + k_->Sse(l, mb + 8 * lx, lx, il & 1, jl & 1, 8);
  };
  // Again the smallest of six distances with strict tests, tried as interpolated, forward and
  // backward, each with 16x16 before 16x8. Ties fall through to the later candidate.
  if (dfieldi < d8i && dfieldi < dfieldf && dfieldi < d8f && dfieldi < dfieldr && dfieldi < d8r) {
    flags = MB_FORWARD | MB_BACKWARD;
    mtype = MC_FIELD;
    vmc = k_->SseBidirectional(pf, pr, mb, lx, iminf & 1, jminf & 1, iminr & 1, jminr & 1, 16);
  } else if (d8i < dfieldf && d8i < d8f && d8i < dfieldr && d8i < d8r) {
    flags = MB_FORWARD | MB_BACKWARD;
    mtype = MC_16X8;
    vmc = k_->SseBidirectional(uf, ur, mb, lx, imin8uf & 1, jmin8uf & 1, imin8ur & 1, jmin8ur & 1, 8) +
          k_->SseBidirectional(lf, lr, mb + 8 * lx, lx, imin8lf & 1, jmin8lf & 1, imin8lr & 1, jmin8lr & 1, 8);
  } else if (dfieldf < d8f && dfieldf < dfieldr && dfieldf < d8r) {
    flags = MB_FORWARD;
    mtype = MC_FIELD;
    vmc = k_->Sse(pf, mb, lx, iminf & 1, jminf & 1, 16);
  } else if (d8f < dfieldr && d8f < d8r) {
    flags = MB_FORWARD;
    mtype = MC_16X8;
    vmc = sse8(uf, imin8uf, jmin8uf, lf, imin8lf, jmin8lf);
  } else if (dfieldr < d8r) {
    flags = MB_BACKWARD;
    mtype = MC_FIELD;
    vmc = k_->Sse(pr, mb, lx, iminr & 1, jminr & 1, 16);
  } else {
    flags = MB_BACKWARD;
    mtype = MC_16X8;
    vmc = sse8(ur, imin8ur, jmin8ur, lr, imin8lr, jmin8lr);
  }
  // The same test against the full variance as for P field pictures.
  if (vmc > var && vmc >= 2304) {
    r.macroblock_type = MB_INTRA;
    r.variance = var;
    return;
  }
  r.macroblock_type = flags;
  r.motion_type = mtype;
  r.variance = vmc;
  // In either layout both directions are stored, and macroblock_type tells which of them is used.
  if (mtype == MC_FIELD) {
    r.motion_vectors[0][0][0] = iminf - 2 * i;
    r.motion_vectors[0][0][1] = jminf - 2 * j;
    r.motion_vertical_field_select[0][0] = self;
    r.motion_vectors[0][1][0] = iminr - 2 * i;
    r.motion_vectors[0][1][1] = jminr - 2 * j;
    r.motion_vertical_field_select[0][1] = selr;
  } else {
    r.motion_vectors[0][0][0] = imin8uf - 2 * i;
    r.motion_vectors[0][0][1] = jmin8uf - 2 * j;
    r.motion_vertical_field_select[0][0] = sel8uf;
    r.motion_vectors[1][0][0] = imin8lf - 2 * i;
    // The lower half is relative to line j + 8, hence the further 16 half samples, here and for
    // the backward vector below.
    r.motion_vectors[1][0][1] = jmin8lf - 2 * j - 16;
    r.motion_vertical_field_select[1][0] = sel8lf;
    r.motion_vectors[0][1][0] = imin8ur - 2 * i;
    r.motion_vectors[0][1][1] = jmin8ur - 2 * j;
    r.motion_vertical_field_select[0][1] = sel8ur;
    r.motion_vectors[1][1][0] = imin8lr - 2 * i;
    r.motion_vectors[1][1][1] = jmin8lr - 2 * j - 16;
    r.motion_vertical_field_select[1][1] = sel8lr;
  }
}

}  // namespace venc
