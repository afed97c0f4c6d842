// The picture coding loop: slices, macroblock modes, skipping and variable-length coding.
#include <bit>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mpeg/venc/VideoEncoderCore.h"
#include "mpeg/venc/VlcTables.h"

namespace venc {

// On the linear scale the quantiser is twice its code, so 16 is sent as 8.
int VideoEncoderCore::QuantiserCode(int scale) const {
  return q_scale_type ? NonLinearCode(scale) : scale >> 1;
}

// n must be at least 1. An escape stands for 33 macroblocks: 40 is sent as one escape and the code
// for 7, while 33 itself needs no escape.
void VideoEncoderCore::PutAddressIncrement(int n) {
  while (n > 33) {
    PutBits(0x08, 11);
    n -= 33;
  }
  PutBits(kAddressIncrement[n - 1].code, kAddressIncrement[n - 1].len);
}

// Codes a difference as magnitude code, sign and r_size extra bits. The wrap relies on the decoder
// adding modulo the same range. With fcode 2 the range is -32 to 31, so 40 becomes -24: code (24 +
// 1) >> 1 = 12, sign 1 and extra bit 1, which the decoder turns back into 11 * 2 + 1 + 1 = 24.
void VideoEncoderCore::PutMotionVector(int delta, int fcode) {
  int r_size = fcode - 1;
  int f = 1 << r_size;
  int vmin = -16 * f, vmax = 16 * f - 1, dv = 32 * f;
  if (delta > vmax) delta -= dv;
  else if (delta < vmin) delta += dv;
  int a = std::abs(delta);
  int code = (a + f - 1) >> r_size;
  // The difference is wrapped once at most; this bound keeps the table index within 16.
  if (code > 16) code = 16;
  PutBits(kMotionCode[code].code, kMotionCode[code].len);
  if (code) PutBits(delta < 0 ? 1 : 0, 1);
  if (r_size > 0 && code) PutBits(static_cast<uint32_t>((a + f - 1) & (f - 1)), r_size);
}

// The concealment vector of an intra macroblock, which lets a decoder that lost a slice predict
// the area from the previous reference picture. The encoder keeps no motion for intra
// macroblocks, so the vector is zero: the co-located area (in a field picture, of the field of
// the same parity). It is coded against the forward predictors and becomes them, as a forward
// frame (or field) vector does.
void VideoEncoderCore::PutConcealmentVector(int PMV[2][2][2]) {
  if (pict_struct != FRAME_PICTURE) PutBits(pict_struct == BOTTOM_FIELD ? 1u : 0u, 1);
  // The vector is zero, so the difference to send is the negated predictor.
  PutMotionVector(-PMV[0][0][0], forw_hor_f_code);
  PutMotionVector(-PMV[0][0][1], forw_vert_f_code);
  PMV[0][0][0] = PMV[1][0][0] = 0;
  PMV[0][0][1] = PMV[1][0][1] = 0;
}

// Sends the vectors of one direction, s = 0 forward and 1 backward, as differences from PMV, then
// updates PMV just as the decoder will; a mismatch would shift the vectors that follow. PMV is
// indexed by vector, direction and component. Modes that send one vector copy it to both rows of
// PMV, modes that send two keep the rows apart.
void VideoEncoderCore::PutMotionVectors(const MacroblockInfo& mb, int PMV[2][2][2], int s, int hf, int vf) {
  const auto& MV = mb.motion_vectors;
  const auto& SEL = mb.motion_vertical_field_select;
  // A dmvector part is sent as 0 for zero, 10 for a positive and 11 for a negative value.
  auto dp = [&](int v) { PutBits(v == 0 ? 0 : (v > 0 ? 2 : 3), v == 0 ? 1 : 2); };
  if (pict_struct == FRAME_PICTURE) {
    if (mb.motion_type == MC_FRAME) {
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    } else if (mb.motion_type == MC_FIELD) {
      PutBits(static_cast<uint32_t>(SEL[0][s]), 1);
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      // In a frame picture the field vectors and predictors hold vertical values in frame units,
      // and the difference is taken in field units. A vector of 6 against a predictor of 2 sends 3
      // - 1 = 2, and the predictor then becomes 6.
      PutMotionVector((MV[0][s][1] >> 1) - (PMV[0][s][1] >> 1), vf);
      PutBits(static_cast<uint32_t>(SEL[1][s]), 1);
      PutMotionVector(MV[1][s][0] - PMV[1][s][0], hf);
      PutMotionVector((MV[1][s][1] >> 1) - (PMV[1][s][1] >> 1), vf);
      PMV[0][s][0] = MV[0][s][0];
      PMV[0][s][1] = MV[0][s][1];
      PMV[1][s][0] = MV[1][s][0];
      PMV[1][s][1] = MV[1][s][1];
    } else {
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      dp(mb.dmvector[0]);
      // The single vector of this mode is also halved vertically before coding, but its full value
      // goes into both predictor rows.
      PutMotionVector((MV[0][s][1] >> 1) - (PMV[0][s][1] >> 1), vf);
      dp(mb.dmvector[1]);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    }
  } else {
    // In a field picture the vertical values are in field units already, so nothing is halved from
    // here on.
    if (mb.motion_type == MC_FIELD) {
      PutBits(static_cast<uint32_t>(SEL[0][s]), 1);
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    } else if (mb.motion_type == MC_16X8) {
      PutBits(static_cast<uint32_t>(SEL[0][s]), 1);
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
      PutBits(static_cast<uint32_t>(SEL[1][s]), 1);
      PutMotionVector(MV[1][s][0] - PMV[1][s][0], hf);
      PutMotionVector(MV[1][s][1] - PMV[1][s][1], vf);
      PMV[0][s][0] = MV[0][s][0];
      PMV[0][s][1] = MV[0][s][1];
      PMV[1][s][0] = MV[1][s][0];
      PMV[1][s][1] = MV[1][s][1];
    } else {
      PutMotionVector(MV[0][s][0] - PMV[0][s][0], hf);
      dp(mb.dmvector[0]);
      PutMotionVector(MV[0][s][1] - PMV[0][s][1], vf);
      dp(mb.dmvector[1]);
      PMV[0][s][0] = PMV[1][s][0] = MV[0][s][0];
      PMV[0][s][1] = PMV[1][s][1] = MV[0][s][1];
    }
  }
}

// run is the number of zeros before the level, and level must not be zero because the tables are
// indexed by its magnitude minus one. With intraTable set, a pair that the short table lacks is
// looked up in the other two. A length of 0 marks a pair without a code, which leads to the
// escape.
void VideoEncoderCore::PutAc(int run, int level, int intraTable) {
  int a = std::abs(level);
  const Vlc* v = nullptr;
  if (intraTable && run < 17 && a <= 15 && kDctTableOneShort[run][a - 1].len) v = &kDctTableOneShort[run][a - 1];
  else if (run < 2 && a <= 40) v = &kDctRunLow[run][a - 1];
  else if (run < 32 && a <= 5) v = &kDctRunAny[run][a - 1];
  if (v && v->len) {
    // The code and its sign bit (1 = negative) in one write.
    PutBits((static_cast<uint32_t>(v->code) << 1) | (level < 0 ? 1u : 0u), v->len + 1);
    return;
  }
  // Escape, run and level in one write: 6 + 6 + 12 bits (MPEG-2), 6 + 6 + 8 or 16 (MPEG-1).
  const uint32_t head = (0x01u << 6) | static_cast<uint32_t>(run);
  if (mpeg1) {
    const uint32_t low = static_cast<uint32_t>(level) & 0xFF;
    // A magnitude above 127 takes two bytes, the first giving the sign: 200 is sent as 00 C8 and
    // -200 as 80 38. The quantiser limit of 255 for MPEG-1 keeps levels within this form.
    if (level > 127) PutBits(head << 16 | low, 28);
    else if (level < -127) PutBits(head << 16 | 0x8000u | low, 28);
    else PutBits(head << 8 | low, 20);
  } else {
    // Run 3 with level 200 gives 0x43 followed by 0x0C8, the 24 bits 0x430C8.
    PutBits(head << 12 | (static_cast<uint32_t>(level) & 0xFFF), 24);
  }
}

// The nonzero coefficients of a block as bits in scan order (bit n = scan position n). Blocks hold
// few nonzero values after quantisation, so the coder visits only those instead of all 64.
static inline uint64_t ScanOrderMask(const int16_t* blk, const uint8_t* rasterToScan) {
  uint64_t raster = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 64; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + k + 8));
    // Zero coefficients compare as all ones and pack to bytes of 0xFF, so the move mask marks the
    // zeros. The inversion below turns it into a mask of the nonzero ones, and the 0xFFFF drops
    // the upper bits that the inversion set.
    const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    raster |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm_movemask_epi8(z)) & 0xFFFFu) << k;
  }
#else
  for (int k = 0; k < 64; ++k) raster |= static_cast<uint64_t>(blk[k] != 0) << k;
#endif
  uint64_t scan = 0;
  while (raster) {
    scan |= uint64_t{1} << rasterToScan[std::countr_zero(raster)];
    // Clears the lowest set bit, so the loop runs once per nonzero coefficient.
    raster &= raster - 1;
  }
  return scan;
}

// Raster position to scan position, for the zig-zag and the alternate scan.
struct InverseScans {
  // These tables turn the scan tables around: scan position 2 of the zig-zag is raster position 8,
  // so zigzag[8] is 2.
  uint8_t zigzag[64], alternate[64];
  InverseScans() {
    for (int n = 0; n < 64; ++n) {
      zigzag[kZigZag[n]] = static_cast<uint8_t>(n);
      alternate[kAlternateScan[n]] = static_cast<uint8_t>(n);
    }
  }
};
static const InverseScans kInverseScans;

// Sends the DC value as a difference from the last one of the same component, then the other
// coefficients as run and level. The size code tells how many difference bits follow.
void VideoEncoderCore::PutIntraBlock(const int16_t* blk, int cc) {
  int diff = blk[0] - dc_dct_pred[cc];
  dc_dct_pred[cc] = blk[0];
  int a = std::abs(diff), size = 0;
  while (a >> size) ++size;
  const Vlc& v = cc == 0 ? kDcLumaSize[size] : kDcChromaSize[size];
  if (size) {
    // A negative difference is sent as its value plus 2^size - 1, so its top bit is 0: with size
    // 3, 5 is sent as 101 and -5 as 010.
    const uint32_t bits = static_cast<uint32_t>(diff < 0 ? diff + (1 << size) - 1 : diff) & ((1u << size) - 1u);
    PutBits((static_cast<uint32_t>(v.code) << size) | bits, v.len + size);
  } else {
    PutBits(v.code, v.len);
  }
  const uint8_t* scan = altscan ? kAlternateScan : kZigZag;
  // Bit 0 is the DC value, which has been sent above, so it is taken out of the mask.
  uint64_t mask = ScanOrderMask(blk, altscan ? kInverseScans.alternate : kInverseScans.zigzag) & ~uint64_t{1};
  int last = 0;
  while (mask) {
    const int n = std::countr_zero(mask);
    mask &= mask - 1;
    // The run is the gap between scan positions: after position 2, a value at 5 has run 2.
    PutAc(n - last - 1, blk[scan[n]], intravlc);
    last = n;
  }
  // The end-of-block code depends on the table in use: 0110 for the intra table, 10 otherwise.
  if (intravlc) PutBits(6, 4);
  else PutBits(2, 2);
}

// The block must hold a nonzero value, which the caller's pattern bit ensures, since an end of
// block cannot come first. Counting starts at -1 because the first coefficient is coded like the
// rest.
void VideoEncoderCore::PutNonIntraBlock(const int16_t* blk) {
  const uint8_t* scan = altscan ? kAlternateScan : kZigZag;
  uint64_t mask = ScanOrderMask(blk, altscan ? kInverseScans.alternate : kInverseScans.zigzag);
  int last = -1;
  bool first = true;
  while (mask) {
    const int n = std::countr_zero(mask);
    mask &= mask - 1;
    const int run = n - last - 1;
    const int lev = blk[scan[n]];
    // A leading 1 or -1 without zeros before it has a short form, 10 or 11. The former equals the
    // end-of-block code, which is unambiguous because a coded block cannot start with its end.
    if (first && run == 0 && (lev == 1 || lev == -1)) PutBits(lev < 0 ? 3 : 2, 2);
    else PutAc(run, lev, 0);
    first = false;
    last = n;
  }
  PutBits(2, 2);
}

// Codes one picture row by row, a slice for each row. A macroblock is quantised in place, then
// either skipped or written with its type, vectors and blocks. The predictors and prevQ follow
// what the decoder holds at the same point, so a change to what is sent must change their updates
// too.
void VideoEncoderCore::CodePicture() {
  int fixedQ = 0;
  if (rateControlled) RateControlInitPicture();
  else fixedQ = q_scale_type ? kNonLinearScale[QuantiserFloor] : 2 * QuantiserFloor;
  // The next picture's search windows are known now (the rate control has set the divisor).
  PrepareNextPicture();

  PutPictureHeader();
  if (!mpeg1) PutPictureCodingExtension();

  if (type == 3 && pict_type == I_TYPE && profile_->scanInformation == SvcdScanInformation::Write) {
    // A start code must begin on a byte boundary, so the alignment comes before it.
    sink_->AlignBits();
    IndexScanInfo();
    PutBits(0x1B2, 32);
    PutBits(0x10, 8);
    PutBits(0x0E, 8);
    for (int n = 0; n < 4; ++n) PutBits(0x808080, 24);
  }

  // prevQ is the scale the decoder has in force. It changes only when a new scale is written with
  // a macroblock.
  int prevQ = rateControlled ? RateControlStartMacroblock() : fixedQ;
  int PMV[2][2][2] = {};
  int mbAinc = 1;
  int k = 0;
  // These are the largest levels that the escape codes in PutAc can carry.
  int maxLevel = mpeg1 ? 255 : 2047;
  for (int j = 0; j < mb_rows; ++j) {
    for (int i = 0; i < mb_width; ++i, ++k) {
      MacroblockInfo& mb = cj_->mbinfo[k];
      if (i == 0) {
        // The row's coefficients must be complete before they are quantised. With 2 parts, row 3
        // waits for parts 6 and 7 of the batch.
        for (int part = 0; part < cj_->parts; ++part) pool_.Await(rowBatch_, j * cj_->parts + part);
        sink_->AlignBits();
        // Slice start codes end at 0x1AF, enough for 175 rows or 2800 lines. Taller pictures split
        // the row number: row 200 sends 200 & 127 = 72 in the start code and 1 in the three bits
        // after it.
        if (!mpeg1 && vertical_size > 2800) {
          PutBits(0x101 + (j & 127), 32);
          PutBits(static_cast<uint32_t>(j >> 7), 3);
        } else {
          PutBits(0x101 + j, 32);
        }
        PutBits(static_cast<uint32_t>(QuantiserCode(prevQ)), 5);
        PutBits(0, 1);
        // A slice must decode without the one before it, so the DC and vector predictors start
        // from zero.
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
        for (auto& a : PMV)
          for (auto& b : a) b[0] = b[1] = 0;
        mbAinc = 1;
      }
      int q = rateControlled ? RateControlMacroblockQuantiser(k) : fixedQ;
      mb.quantiser_scale = q;
      int16_t* blk = &cj_->blocks[static_cast<size_t>(k) * block_count * 64];
      int cbp = 0;
      if (mb.macroblock_type & MB_INTRA) {
        for (int n = 0; n < block_count; ++n)
          k_->QuantiseIntra(blk + 64 * n, blk + 64 * n, dc_prec, intra_q, i_intra_q, q, maxLevel);
        // Intra macroblocks have no pattern of their own, so the blocks all count as coded: 6
        // blocks give 63.
        cbp = (1 << block_count) - 1;
      } else {
        // The first block ends up in the highest bit, which the writing loop below relies on. Of 6
        // blocks with values in the first and last alone, the pattern is 100001, or 33.
        for (int n = 0; n < block_count; ++n)
          cbp = (cbp << 1) | k_->QuantiseNonIntra(blk + 64 * n, blk + 64 * n, inter_q, i_inter_q, q, maxLevel);
        if (cbp) mb.macroblock_type |= MB_PATTERN;
        else mb.macroblock_type &= ~MB_PATTERN;
      }
      mb.coded_block_pattern = cbp;
      if (rateControlled) RateControlNoteQuantiser(q);
      mb.macroblock_type &= ~MB_QUANT;
      // A scale is sent only along with coefficients. An empty macroblock leaves prevQ alone, so a
      // changed scale waits for the next coded one.
      if (cbp && q != prevQ) mb.macroblock_type |= MB_QUANT;

      bool skip = false;
      // The first and last macroblocks of a slice may not be skipped, and a skipped one has no
      // coefficients.
      if (i != 0 && i != mb_width - 1 && cbp == 0) {
        if (pict_type == P_TYPE) {
          // A skipped macroblock in a P picture means zero motion, and the decoder resets its
          // predictors there, so the encoder does the same.
          if (!(mb.macroblock_type & MB_FORWARD)) {
            skip = true;
            dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
            for (auto& a : PMV)
              for (auto& b : a) b[0] = b[1] = 0;
          }
        } else if (pict_type == B_TYPE) {
          const MacroblockInfo& prev = cj_->mbinfo[k - 1];
          int dirs = mb.macroblock_type & (MB_FORWARD | MB_BACKWARD);
          // A skipped macroblock in a B picture repeats the directions and vectors of the one
          // before it, so these must agree and the previous one must not be intra.
          bool same = dirs && dirs == (prev.macroblock_type & (MB_FORWARD | MB_BACKWARD)) &&
                      !(prev.macroblock_type & MB_INTRA);
          if (pict_struct == FRAME_PICTURE) {
            if (mb.motion_type == MC_FRAME && same) {
              bool ok = true;
              for (int s = 0; s < 2; ++s) {
                if (!(dirs & (s ? MB_BACKWARD : MB_FORWARD))) continue;
                if (mb.motion_vectors[0][s][0] != PMV[0][s][0] || mb.motion_vectors[0][s][1] != PMV[0][s][1])
                  ok = false;
              }
              skip = ok;
            }
          } else if (mb.motion_type == MC_FIELD && same) {
            bool ok = true;
            // In a field picture the decoder predicts a skipped macroblock from the field of the
            // same parity, so another field selection rules skipping out.
            int sel = pict_struct == BOTTOM_FIELD ? 1 : 0;
            for (int s = 0; s < 2; ++s) {
              if (!(dirs & (s ? MB_BACKWARD : MB_FORWARD))) continue;
              if (mb.motion_vectors[0][s][0] != PMV[0][s][0] || mb.motion_vectors[0][s][1] != PMV[0][s][1] ||
                  mb.motion_vertical_field_select[0][s] != sel)
                ok = false;
            }
            skip = ok;
          }
        }
      }
      if (skip) {
        mb.skipped = 1;
        // Skipped macroblocks show up as a larger address increment at the next one written: three
        // skips give an increment of 4.
        ++mbAinc;
        continue;
      }
      mb.skipped = 0;
      // There is no P macroblock type with neither coefficients nor motion, so one that may not be
      // skipped is sent as forward predicted.
      if (pict_type == P_TYPE && cbp == 0 && !(mb.macroblock_type & MB_FORWARD)) mb.macroblock_type |= MB_FORWARD;
      PutAddressIncrement(mbAinc);
      mbAinc = 1;
      int t = mb.macroblock_type & 31;
      const Vlc& v = pict_type == I_TYPE ? kMbTypeI[t] : (pict_type == P_TYPE ? kMbTypeP[t] : kMbTypeB[t]);
      PutBits(v.code, v.len);
      if ((mb.macroblock_type & (MB_FORWARD | MB_BACKWARD)) && !frame_pred_dct)
        PutBits(static_cast<uint32_t>(mb.motion_type), 2);
      // The DCT type is sent just for coded macroblocks of frame pictures; with frame_pred_dct
      // set, both it and the motion type are left to the decoder to imply.
      if (pict_struct == FRAME_PICTURE && cbp && !frame_pred_dct) PutBits(static_cast<uint32_t>(mb.dct_type), 1);
      if (mb.macroblock_type & MB_QUANT) {
        PutBits(static_cast<uint32_t>(QuantiserCode(q)), 5);
        prevQ = q;
      }
      const bool concealment = conceal && (mb.macroblock_type & MB_INTRA);
      if (mb.macroblock_type & MB_FORWARD) PutMotionVectors(mb, PMV, 0, forw_hor_f_code, forw_vert_f_code);
      else if (concealment) PutConcealmentVector(PMV);
      if (mb.macroblock_type & MB_BACKWARD) PutMotionVectors(mb, PMV, 1, back_hor_f_code, back_vert_f_code);
      if (concealment) PutBits(1, 1);  // marker bit
      if (mb.macroblock_type & MB_PATTERN) PutBits(kCodedBlockPattern[cbp & 63].code, kCodedBlockPattern[cbp & 63].len);
      for (int n = 0; n < block_count; ++n) {
        if (!(cbp & (1 << (block_count - 1 - n)))) continue;
        // Blocks 0 to 3 are luma; from 4 on, even blocks use DC predictor 1 and odd ones predictor
        // 2.
        if (mb.macroblock_type & MB_INTRA) PutIntraBlock(blk + 64 * n, n < 4 ? 0 : (n & 1) ? 2 : 1);
        else PutNonIntraBlock(blk + 64 * n);
      }
      // The decoder resets its DC predictors after a macroblock that is not intra, so the next
      // intra one starts from zero here too.
      if (!(mb.macroblock_type & MB_INTRA)) dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
      // The predictors start again after an intra macroblock without a concealment vector.
      if (((mb.macroblock_type & MB_INTRA) && !concealment) ||
          (pict_type == P_TYPE && !(mb.macroblock_type & (MB_INTRA | MB_FORWARD))))
        for (auto& a : PMV)
          for (auto& b : a) b[0] = b[1] = 0;
    }
    // The row's blocks are final: the workers may reconstruct it.
    if (reconBatch_ >= 0) pool_.Raise(reconBatch_, j + 1);
  }
  if (rateControlled) RateControlUpdatePicture();
}

}  // namespace venc
