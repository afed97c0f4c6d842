// Motion-compensated prediction (ISO/IEC 13818-2 7.6).
#include <cstring>

#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

// Forms the motion-compensated prediction for macroblock columns m0 up to, but not including, m1
// of one row. PredictMacroblock picks reference, field parity and vectors from the picture
// structure and motion type, then PredictComponents applies each choice to luma and both chroma
// planes through the k_ block routine. Forward prediction is written first and backward prediction
// is averaged into it, so that order must stay. Intra macroblocks get a flat block instead.
void VideoEncoderCore::PredictRow(const RowJob& J, int row, int m0, int m1) {
  int k = row * mb_width + m0;
  for (int i = 16 * m0; i < 16 * m1; i += 16)
    PredictMacroblock(J, J.oldref, J.newref, J.pred, i, row * 16, J.secondfield, J.mbinfo[k++]);
}

void VideoEncoderCore::ClearMacroblock(uint8_t* const* cur, int x, int y) {
  int lx = width2;
  // The bottom field begins one frame line down, hence the extra width.
  uint8_t* p = cur[0] + x + static_cast<long>(lx) * y + (pict_struct == BOTTOM_FIELD ? width : 0);
  for (int j = 0; j < 16; ++j) std::memset(p + static_cast<long>(lx) * j, 128, 16);
  int clx = chrom_width2;
  for (int c = 1; c < 3; ++c) {
    uint8_t* q = cur[c] + (x >> 1) + static_cast<long>(clx) * (y >> 1) + (pict_struct == BOTTOM_FIELD ? chrom_width : 0);
    for (int j = 0; j < 8; ++j) std::memset(q + static_cast<long>(clx) * j, 128, 8);
  }
}

void VideoEncoderCore::PredictComponents(uint8_t* const* src, int srcField, uint8_t* const* dst, int dstField,
                                         int lx, int w, int h, int x, int y, int dx, int dy, int average) {
  // For field access lx is twice the frame line step, so half of it selects the bottom field: with
  // width 720, lx is 1440 and the offset 720.
  k_->PredictBlock(src[0] + (srcField ? lx >> 1 : 0), dst[0] + (dstField ? lx >> 1 : 0), lx, w, h, x, y, dx, dy,
                   average);
  // Chroma vectors use division, which truncates toward zero: -3 becomes -1, where a shift would
  // give -2.
  int clx = lx >> 1, cw = w >> 1, ch = h >> 1, cx = x >> 1, cy = y >> 1, cdx = dx / 2, cdy = dy / 2;
  for (int c = 1; c < 3; ++c)
    k_->PredictBlock(src[c] + (srcField ? clx >> 1 : 0), dst[c] + (dstField ? clx >> 1 : 0), clx, cw, ch, cx, cy,
                     cdx, cdy, average);
}

void VideoEncoderCore::PredictMacroblock(const RowJob& J, uint8_t* const* fwd, uint8_t* const* bwd, uint8_t* const* cur, int x,
                                         int y, int secondField, const MacroblockInfo& mb) {
  if (mb.macroblock_type & MB_INTRA) {
    ClearMacroblock(cur, x, y);
    return;
  }
  const auto& MV = mb.motion_vectors;
  const auto& SEL = mb.motion_vertical_field_select;
  bool average = false;
  // A P macroblock without MB_FORWARD is still predicted, from MV[0][0] as a single block whatever
  // its motion_type says, so that vector must be valid.
  if ((mb.macroblock_type & MB_FORWARD) || J.pict_type == P_TYPE) {
    if (pict_struct == FRAME_PICTURE) {
      if (mb.motion_type == MC_FRAME || !(mb.macroblock_type & MB_FORWARD)) {
        PredictComponents(fwd, 0, cur, 0, width, 16, 16, x, y, MV[0][0][0], MV[0][0][1], 0);
      } else if (mb.motion_type == MC_FIELD) {
        // Frame line positions and vertical vectors are halved to field units: y 32 becomes 16 and
        // a vector of 6 becomes 3.
        PredictComponents(fwd, SEL[0][0], cur, 0, width << 1, 16, 8, x, y >> 1, MV[0][0][0], MV[0][0][1] >> 1, 0);
        PredictComponents(fwd, SEL[1][0], cur, 1, width << 1, 16, 8, x, y >> 1, MV[1][0][0], MV[1][0][1] >> 1, 0);
      } else {
        int mvp[2] = {MV[0][0][0], MV[0][0][1] >> 1}, dmv[2][2];
        DualPrimeVectors(mb.dmvector, mvp, dmv);
        // Same-parity predictions overwrite the target and must come first; the opposite-parity
        // ones then average into them with the derived vectors.
        PredictComponents(fwd, 0, cur, 0, width << 1, 16, 8, x, y >> 1, mvp[0], mvp[1], 0);
        PredictComponents(fwd, 1, cur, 1, width << 1, 16, 8, x, y >> 1, mvp[0], mvp[1], 0);
        PredictComponents(fwd, 1, cur, 0, width << 1, 16, 8, x, y >> 1, dmv[0][0], dmv[0][1], 1);
        PredictComponents(fwd, 0, cur, 1, width << 1, 16, 8, x, y >> 1, dmv[1][0], dmv[1][1], 1);
      }
    } else {
      int currentField = pict_struct == BOTTOM_FIELD ? 1 : 0;
      auto refFor = [&](int sel) {
        // In the second field of a P frame, the opposite-parity reference is the first field of
        // that same frame, reached through bwd. For a bottom second field, select 0 reads bwd and
        // select 1 reads fwd.
        return (J.pict_type == P_TYPE && secondField && sel != currentField) ? bwd : fwd;
      };
      if (mb.motion_type == MC_FIELD || !(mb.macroblock_type & MB_FORWARD)) {
        PredictComponents(refFor(SEL[0][0]), SEL[0][0], cur, currentField, width << 1, 16, 16, x, y, MV[0][0][0],
                          MV[0][0][1], 0);
      } else if (mb.motion_type == MC_16X8) {
        PredictComponents(refFor(SEL[0][0]), SEL[0][0], cur, currentField, width << 1, 16, 8, x, y, MV[0][0][0],
                          MV[0][0][1], 0);
        // The lower eight lines carry their own vector and field select.
        PredictComponents(refFor(SEL[1][0]), SEL[1][0], cur, currentField, width << 1, 16, 8, x, y + 8,
                          MV[1][0][0], MV[1][0][1], 0);
      } else {
        int mvp[2] = {MV[0][0][0], MV[0][0][1]}, dmv[2][2];
        DualPrimeVectors(mb.dmvector, mvp, dmv);
        PredictComponents(fwd, currentField, cur, currentField, width << 1, 16, 16, x, y, mvp[0], mvp[1], 0);
        int opp = !currentField;
        PredictComponents(secondField ? bwd : fwd, opp, cur, currentField, width << 1, 16, 16, x, y, dmv[0][0],
                          dmv[0][1], 1);
      }
    }
    average = true;
  }
  if (mb.macroblock_type & MB_BACKWARD) {
    // Averages only if a forward prediction was written above; a backward-only macroblock must
    // overwrite what cur held before.
    int avg = average ? 1 : 0;
    if (pict_struct == FRAME_PICTURE) {
      if (mb.motion_type == MC_FRAME) {
        PredictComponents(bwd, 0, cur, 0, width, 16, 16, x, y, MV[0][1][0], MV[0][1][1], avg);
      } else {
        PredictComponents(bwd, SEL[0][1], cur, 0, width << 1, 16, 8, x, y >> 1, MV[0][1][0], MV[0][1][1] >> 1, avg);
        PredictComponents(bwd, SEL[1][1], cur, 1, width << 1, 16, 8, x, y >> 1, MV[1][1][0], MV[1][1][1] >> 1, avg);
      }
    } else {
      // Unlike the forward case, the backward reference is bwd for either parity, so the field
      // select only picks the lines.
      int currentField = pict_struct == BOTTOM_FIELD ? 1 : 0;
      if (mb.motion_type == MC_FIELD) {
        PredictComponents(bwd, SEL[0][1], cur, currentField, width << 1, 16, 16, x, y, MV[0][1][0], MV[0][1][1], avg);
      } else {
        PredictComponents(bwd, SEL[0][1], cur, currentField, width << 1, 16, 8, x, y, MV[0][1][0], MV[0][1][1], avg);
        PredictComponents(bwd, SEL[1][1], cur, currentField, width << 1, 16, 8, x, y + 8, MV[1][1][0], MV[1][1][1],
                          avg);
      }
    }
  }
}

}  // namespace venc
