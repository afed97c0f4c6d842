// DCT type choice, forward and inverse transform of a picture, and dequantisation.
#include <cmath>
#include <cstring>

#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

// Turns the difference between picture and prediction into DCT coefficients, and later turns
// dequantised coefficients back into a reconstructed picture. The DCT type has to be chosen first,
// because BlockPosition reads it for both directions and must find the same lines each time.
// Coefficients stay in one array indexed by macroblock and block. Reconstruction dequantises and
// inverse transforms them in place, so the quantised levels are gone afterwards. It also relies on
// each macroblock's type, pattern and quantiser being final.
void VideoEncoderCore::BlockPosition(const MacroblockInfo* mbinfo, int k, int n, int* plane, long* offset,
                                     int* stride) const {
  int i = (k % mb_width) * 16;
  int j = (k / mb_width) * 16;
  bool field = pict_struct != FRAME_PICTURE;
  bool bottom = pict_struct == BOTTOM_FIELD;
  if (n < 4) {
    int col = i + 8 * (n & 1);
    // Selects the lower pair of luma blocks. In a frame picture that means starting 8 lines down
    // with frame DCT, but 1 line down with doubled stride with field DCT, where the lower pair
    // holds the bottom field.
    int b = (n >> 1) & 1;
    *plane = 0;
    // Both fields share one frame buffer, so a field picture steps over every other line and the
    // bottom field starts one line down.
    if (field) {
      *stride = 2 * width;
      *offset = (bottom ? width : 0) + static_cast<long>(j + 8 * b) * 2 * width + col;
    } else if (mbinfo[k].dct_type) {
      *stride = 2 * width;
      *offset = static_cast<long>(j + b) * width + col;
    } else {
      *stride = width;
      *offset = static_cast<long>(j + 8 * b) * width + col;
    }
  } else {
    *plane = (n & 1) ? 2 : 1;
    // Chroma is halved both ways and does not look at dct_type. Block 4 goes to plane 1 and block
    // 5 to plane 2.
    int cx = i >> 1, cy = j >> 1;
    if (field) {
      *stride = 2 * chrom_width;
      *offset = (bottom ? chrom_width : 0) + static_cast<long>(cy) * 2 * chrom_width + cx;
    } else {
      *stride = chrom_width;
      *offset = static_cast<long>(cy) * chrom_width + cx;
    }
  }
}

void VideoEncoderCore::ChooseDctTypeRow(const RowJob& J, int row, int m0, int m1) {
  uint8_t* const* pred = J.pred;
  uint8_t* const* cur = J.cur;
  MacroblockInfo* mbinfo = J.mbinfo;
  {
    const int j = row * 16;
    int k = row * mb_width + m0;
    for (int i = 16 * m0; i < 16 * m1; i += 16, ++k) {
      if (J.frame_pred_dct || pict_struct != FRAME_PICTURE) {
        mbinfo[k].dct_type = 0;
        continue;
      }
      double s0 = 0, s1 = 0, q0 = 0, q1 = 0, s01 = 0;
      for (int r = 0; r < 16; r += 2) {
        const uint8_t* pt = pred[0] + i + static_cast<long>(width) * (j + r);
        const uint8_t* ct = cur[0] + i + static_cast<long>(width) * (j + r);
        const uint8_t* pb = pt + width;
        const uint8_t* cb = ct + width;
        for (int c = 0; c < 16; ++c) {
          int e0 = ct[c] - pt[c], e1 = cb[c] - pb[c];
          s0 += e0;
          s1 += e1;
          q0 += e0 * e0;
          q1 += e1 * e1;
          s01 += e0 * e1;
        }
      }
      // Product of the two fields' residual variations, each over 128 samples with its mean taken
      // out.
      double dd = (q0 - s0 * s0 / 128.0) * (q1 - s1 * s1 / 128.0);
      if (dd > 0) {
        // Correlation between the fields' residuals. Above 0.5 neighbouring lines behave alike and
        // frame DCT is kept; at 0.5 or less the fields are transformed apart.
        double rr = (s01 - s0 * s1 / 128.0) / std::sqrt(dd);
        mbinfo[k].dct_type = rr > 0.5 ? 0 : 1;
      } else {
        // A field with a constant residual has no correlation to measure, and field DCT is taken.
        mbinfo[k].dct_type = 1;
      }
    }
  }
}

void VideoEncoderCore::TransformRow(const RowJob& J, int row, int m0, int m1) {
  uint8_t* const* pred = J.pred;
  uint8_t* const* cur = J.cur;
  for (int k = row * mb_width + m0; k < row * mb_width + m1; ++k) {
    for (int n = 0; n < block_count; ++n) {
      int plane, stride;
      long off;
      BlockPosition(J.mbinfo, k, n, &plane, &off, &stride);
      // Each block owns 64 consecutive values: with six blocks per macroblock, block 3 of
      // macroblock 2 starts at 15 * 64 = 960.
      int16_t* blk = &J.blocks[(static_cast<size_t>(k) * block_count + n) * 64];
      k_->SubtractPrediction(pred[plane] + off, cur[plane] + off, stride, blk);
      k_->ForwardDct(blk);
    }
  }
}

void VideoEncoderCore::ReconstructRow(const RowJob& J, int row) {
  uint8_t* const* pred = J.pred;
  uint8_t* const* cur = J.curref;
  const MacroblockInfo* mbinfo = J.mbinfo;
  {
    for (int k = row * mb_width; k < (row + 1) * mb_width; ++k) {
      const MacroblockInfo& mb = mbinfo[k];
      for (int n = 0; n < block_count; ++n) {
        int16_t* blk = &J.blocks[(static_cast<size_t>(k) * block_count + n) * 64];
        if (mb.macroblock_type & MB_INTRA) {
          k_->DequantiseIntra(blk, blk, dc_prec, intra_q, mb.quantiser_scale, mpeg1);
        } else if (mb.coded_block_pattern & (1 << (block_count - 1 - n))) {
          k_->DequantiseNonIntra(blk, blk, inter_q, mb.quantiser_scale, mpeg1);
        }
      }
    }
    for (int k = row * mb_width; k < (row + 1) * mb_width; ++k) {
      const MacroblockInfo& mb = mbinfo[k];
      for (int n = 0; n < block_count; ++n) {
        int plane, stride;
        long off;
        BlockPosition(J.mbinfo, k, n, &plane, &off, &stride);
        int16_t* blk = &J.blocks[(static_cast<size_t>(k) * block_count + n) * 64];
        // Has to agree with the test in the dequantising pass, or levels that were never scaled
        // would be inverse transformed.
        bool coded = (mb.macroblock_type & MB_INTRA) || (mb.coded_block_pattern & (1 << (block_count - 1 - n)));
        if (coded) {
          k_->InverseDct(blk);
          k_->AddPrediction(pred[plane] + off, cur[plane] + off, stride, blk);
        } else {
          // A block that is not coded adds nothing to its prediction, as in a decoder.
          for (int r = 0; r < 8; ++r) std::memcpy(cur[plane] + off + static_cast<long>(r) * stride,
                                                  pred[plane] + off + static_cast<long>(r) * stride, 8);
        }
      }
    }
  }
}

}  // namespace venc
