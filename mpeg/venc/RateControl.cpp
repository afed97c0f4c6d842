// Rate control (Test Model 5, either held inside the VBV buffer with stuffing or the reference
// scheme) and the VBV delay.
#include <cmath>

#include "mpeg/venc/VideoEncoderCore.h"
#include "mpeg/venc/VlcTables.h"

namespace venc {

// Gives each picture a bit target and each macroblock a quantiser, steered by the bits already
// written. The sequence set-up seeds complexities and virtual buffer fullness, and the group
// set-up adds budget to R and counts the pictures to come. The picture set-up then derives T and d
// and notes the bit position in S, from which the macroblock step measures spending. The picture
// update turns the result into the complexity, fullness and budget the next picture starts from.
// ComputeVbvDelay leaves the limits T_low and T_max that the bounded scheme reads for its targets
// and its stuffing.
bool VideoEncoderCore::ReferenceRateControl() const {
  return profile_->rateControl == RateControlScheme::Reference;
}

void VideoEncoderCore::RateControlInitSequence() {
  // Starting complexities, used until a picture of each type has been measured. At 1,150,000 bit/s
  // they are 1,600,000, 600,000 and 420,000.
  Xi = std::floor(bit_rate * 160.0 / 115.0 + 0.5);
  Xp = std::floor(bit_rate * 60.0 / 115.0 + 0.5);
  Xb = std::floor(bit_rate * 42.0 / 115.0 + 0.5);
  if (ReferenceRateControl()) {
    // Two average pictures' worth of bits: the fullness at which the linear scale reaches 62. At
    // 4,000,000 bit/s and 25 pictures a second it is 320,000, and d0i becomes 103,226, which gives
    // a first quantiser scale of 20.
    rc_r = std::floor(2.0 * bit_rate / frame_rate + 0.5);
    d0i = d0p = std::floor(rc_r * 10.0 / 31.0 + 0.5);
    d0b = std::floor(rc_r * 14.0 / 31.0 + 0.5);
  } else {
    rc_r = 2.0 * bit_rate / frame_rate + 0.5;
    if (type == 1) rc_r *= 7.0;
    d0i = static_cast<double>(static_cast<int64_t>(std::floor(rc_r * 10.0 / 31.0 + 0.5)) / 2);
    d0p = Kp * d0i;
    d0b = Kb * d0i;
  }
  avg_act = 400.0;
  R = 0;
  T_max = 999999999.0;
  T_low = 0;
  T_min = std::floor(bit_rate / (8.0 * frame_rate) + 0.5);
  // Time to fill the whole buffer in 90 kHz ticks, since 1474560000 is 90000 times 16384 bits per
  // buffer unit.
  full_delay = 1474560000.0 / bit_rate * vbv_buffer_size;
  ip_picture_delay = 0;
  // Zero also marks the first picture for ComputeVbvDelay.
  decode_clock = 0;
}

void VideoEncoderCore::RateControlInitGop(int np, int nb) {
  Ni = 1;
  if (fieldpic) {
    Np = 2 * np + 1;
    Nb = 2 * nb;
  } else {
    Np = np;
    Nb = nb;
  }
  const double share = std::floor((np + nb + 1) * bit_rate / frame_rate + 0.5);
  switch (profile_->groupBudget) {
    case GroupBudgetStart::KeepDeficit:
      // An overdraft is carried into the new group but a surplus is dropped: with a share of
      // 2,400,000, R of -100,000 gives 2,300,000 and R of 100,000 gives 2,400,000.
      R = (R > 0 ? 0.0 : R) + share;
      break;
    case GroupBudgetStart::Carry:
      R += share;
      break;
    default:
      R = (np + nb + 1) * bit_rate / frame_rate + 0.5;
      break;
  }
  if (d0p < 0) d0p = 0;
  if (d0b < 0) d0b = 0;
}

// The reference targets: the group's remaining budget shared by the complexities of the pictures
// still to come, never less than an eighth of one picture's share of the rate.
void VideoEncoderCore::ReferencePictureTarget() {
  constexpr double kB = 1.4;  // a B picture's quantiser relative to the others'
  double den;
  switch (pict_type) {
    case I_TYPE:
      den = 1.0 + Np * Xp / Xi + Nb * Xb / (kB * Xi);
      d = d0i;
      break;
    case P_TYPE:
      den = Np + Nb * Xb / (kB * Xp);
      d = d0p;
      break;
    default:
      den = Nb + kB * Np * Xp / Xb;
      d = d0b;
      break;
  }
  T = den > 0 ? std::floor(R / den + 0.5) : T_min;
  // Written as a negation so that a target that is not a number also becomes T_min.
  if (!(T >= T_min)) T = T_min;
  SearchDivisor = 1;
}

void VideoEncoderCore::RateControlInitPicture() {
  if (ReferenceRateControl())
    ReferencePictureTarget();
  else
    BoundedPictureTarget();
  S = static_cast<int64_t>(BitCount());
  quantiser_sum = 0;
  activity_sum = 0;
}

// Targets bounded by the VBV buffer: no larger than the buffer can take, no smaller than it must
// drain.
void VideoEncoderCore::BoundedPictureTarget() {
  switch (pict_type) {
    case I_TYPE:
      T = R / (Nb * Xb * Ki / (Kb * Xi) + Np * Xp * Ki / (Kp * Xi) + Ni);
      d = d0i;
      break;
    case P_TYPE:
      T = R / (Nb * Xb * Kp / (Kb * Xp) + Ni * Xi * Kp / (Ki * Xp) + Np);
      d = d0p;
      break;
    default:
      T = R / (Np * Xp * Kb / (Kp * Xb) + Ni * Xi * Kb / (Ki * Xb) + Nb);
      d = d0b;
      break;
  }
  if (T > T_max) T = T_max;
  // Applied after the upper limit, so the lower one wins if the two cross.
  if (T < T_low) T = T_low;
  // R is tested first, so the division only sees a positive budget.
  if (R <= 0 || (T / R > 0.9 && T < T_min)) {
    T = T_min;
    SearchDivisor = 1;
  } else {
    SearchDivisor = 2;
  }
}

static double BlockVariance8x8(const uint8_t* p, int lx) {
  int s = 0;
  int64_t s2 = 0;
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      int v = p[i];
      s += v;
      s2 += v * v;
    }
    p += lx;
  }
  double m = s / 64.0;
  return s2 / 64.0 - m * m;
}

void VideoEncoderCore::SpatialActivityRow(const RowJob& J, int row, int m0, int m1) {
  const uint8_t* plane = J.cur[0];
  // Each macroblock's activity is its own.
  {
    const int j = row * 16;
    int k = row * (width / 16) + m0;
    for (int i = 16 * m0; i < 16 * m1; i += 16) {
      int stride = fieldpic ? 2 * width : width;
      const uint8_t* p = plane + i + static_cast<long>(j) * stride;
      if (pict_struct == BOTTOM_FIELD) p += width;
      double m = BlockVariance8x8(p, stride);
      double v;
      if ((v = BlockVariance8x8(p + 8, stride)) < m) m = v;
      if ((v = BlockVariance8x8(p + 8 * stride, stride)) < m) m = v;
      if ((v = BlockVariance8x8(p + 8 * stride + 8, stride)) < m) m = v;
      // Frames of an interlaced sequence also try the four blocks made of one field's lines, and
      // the smallest of eight variances counts. One quiet block is thus enough to mark the
      // macroblock as sensitive.
      if (!fieldpic && !prog_seq) {
        if ((v = BlockVariance8x8(p, 2 * width)) < m) m = v;
        if ((v = BlockVariance8x8(p + 8, 2 * width)) < m) m = v;
        if ((v = BlockVariance8x8(p + width, 2 * width)) < m) m = v;
        if ((v = BlockVariance8x8(p + width + 8, 2 * width)) < m) m = v;
      }
      // The added one keeps activity above zero even for a flat block, and with it the divisor in
      // the macroblock quantiser.
      J.mbinfo[k++].activity = 1.0 + m;
    }
  }
}

int VideoEncoderCore::RateControlStartMacroblock() {
  if (q_scale_type) {
    int m = static_cast<int>(std::floor(62.0 / rc_r * d + 0.5));
    if (m < 1) m = 1;
    if (m > 112) m = 112;
    return kNonLinearScale[NonLinearCode(m)];
  }
  const int lo = profile_->smallestLinearScale;
  int m = 2 * static_cast<int>(std::floor(d / rc_r * 31.0 + 0.5));
  if (m < lo) m = lo;
  if (m > 62) m = 62;
  last_quantiser = m;
  return m;
}

int VideoEncoderCore::RateControlMacroblockQuantiser(int k) {
  // Fullness is the starting d plus the bits spent so far, less the even share of T due before
  // macroblock k. Halfway through a target of 400,000, having spent 220,000 raises it by 20,000.
  double dj = static_cast<double>(static_cast<int64_t>(BitCount()) - S) + d -
              k * T / (mb_width * mb_rows);
  double Qj = dj * 31.0 / rc_r;
  double act = cj_->mbinfo[k].activity;
  activity_sum += act;
  // Runs from about 0.5 for flat areas to 2 for busy ones, and is 1 at the average. Activity 800
  // against an average of 400 gives 2000 / 1600 = 1.25.
  double Nact = (2.0 * act + avg_act) / (act + 2.0 * avg_act);
  double v = Qj * Nact;
  if (q_scale_type) {
    double mm = std::floor(2.0 * v + 0.5);
    int m = mm < 1 ? 1 : (mm > 112 ? 112 : static_cast<int>(mm));
    return kNonLinearScale[NonLinearCode(m)];
  }
  const int lo = profile_->smallestLinearScale;
  double mm = std::floor(v + 0.5);
  if (mm < 1) return lo;
  if (mm > 31) return 62;
  int m = 2 * static_cast<int>(mm);
  if (m < lo) return lo;
  if (m < 8) return m;
  // A change of at most 4 is ignored so the quantiser does not flicker: with 24 in use, a result
  // of 20 stays at 24. Scales below 8 have returned already and follow exactly.
  if (m - last_quantiser >= -4 && m - last_quantiser <= 4) return last_quantiser;
  return m;
}

void VideoEncoderCore::RateControlNoteQuantiser(int q) {
  last_quantiser = q;
  quantiser_sum += q;
}

void VideoEncoderCore::RateControlUpdatePicture() {
  double bits = static_cast<double>(static_cast<int64_t>(BitCount()) - S);
  if (!ReferenceRateControl() && bits < T_low) {
    int64_t n = static_cast<int64_t>(T_low - bits);
    if (n > 0) {
      // Rounds up to whole 32-bit words, so 33 missing bits take two. The stuffing has to precede
      // the next measurement of S, which charges it to the budget.
      int64_t words = (n - 1) / 32 + 1;
      for (int64_t w = 0; w < words; ++w) PutBits(0, 32);
    }
    sink_->AlignBits();
  }
  // From here S is the picture's size, no longer its starting position.
  S = static_cast<int64_t>(BitCount()) - S;
  R -= static_cast<double>(S);
  // Size times half the mean quantiser scale: 200,000 bits at a mean of 20 make a complexity of
  // 2,000,000.
  double X = std::floor(static_cast<double>(S) * (quantiser_sum * 0.5 / (mb_width * mb_rows)) + 0.5);
  d = d + static_cast<double>(S) - T;
  if (d < 0) d = 0;
  avg_act = activity_sum / (mb_width * mb_rows);
  switch (pict_type) {
    case I_TYPE:
      Xi = X;
      d0i = d;
      --Ni;
      break;
    case P_TYPE:
      Xp = X;
      d0p = d;
      --Np;
      break;
    default:
      Xb = X;
      d0b = d;
      --Nb;
      break;
  }
}

void VideoEncoderCore::ComputeVbvDelay() {
  // Display time of a picture in 90 kHz ticks. At 25 frames a second a progressive one lasts 3600,
  // 7200 or 10800, and an interlaced frame 3600, or 5400 with a repeated field.
  auto rule = [&]() -> double {
    if (prog_seq) {
      if (!repeatfirst) return 90000.0 / frame_rate;
      return !topfirst ? 180000.0 / frame_rate : 270000.0 / frame_rate;
    }
    if (fieldpic) return 90000.0 / (2.0 * frame_rate);
    return !repeatfirst ? 180000.0 / (2.0 * frame_rate) : 270000.0 / (2.0 * frame_rate);
  };
  int64_t picture_delay;
  if (pict_type == B_TYPE) {
    picture_delay = static_cast<int64_t>(rule());
  } else if (fieldpic) {
    bool first = !secondfield;
    int64_t half = static_cast<int64_t>(90000.0 / (2.0 * frame_rate));
    picture_delay = first ? half : ip_picture_delay - half;
    if (!first) ip_picture_delay = static_cast<int64_t>(rule());
  } else {
    picture_delay = ip_picture_delay;
    ip_picture_delay = static_cast<int64_t>(rule());
  }
  if (decode_clock == 0 && bit_rate > 0) {
    // The first picture is decoded once the buffer is seven eighths full, which replaces the delay
    // worked out above.
    int64_t fill = (static_cast<int64_t>(vbv_buffer_size) * 7 * 16384) / 8;
    picture_delay = static_cast<int64_t>(static_cast<double>(fill) * (90000.0 / bit_rate));
    if (fieldpic) ip_picture_delay = static_cast<int64_t>(std::floor(90000.0 / frame_rate + 0.5));
  }
  decode_clock += picture_delay;
  if (!(bit_rate > 0)) {
    // A budget-mode stream without a nominal rate has no buffer model.
    vbv_delay = 0xFFFF;
    T_low = 0;
    T_max = 999999999.0;
    return;
  }
  // Decoding time less the time needed to send everything written so far.
  double v = static_cast<double>(decode_clock) - static_cast<double>(BitCount()) * 90000.0 / bit_rate;
  int64_t vd = static_cast<int64_t>(v);
  vbv_delay = static_cast<int>(vd < 0 ? 0 : (vd > 65535 ? 65535 : vd));
  // The reference scheme keeps no buffer model for a stream of one fixed quantiser.
  if (!rateControlled && ReferenceRateControl()) vbv_delay = 0xFFFF;
  // Fewer bits than this would leave the buffer overfull two frame periods on. Rounded up to whole
  // bytes.
  double low = 8.0 * std::floor((((vbv_delay - full_delay) / 90000.0 + 2.0 / frame_rate) * bit_rate + 7.0) / 8.0);
  T_low = low < 0 ? 0 : low;
  // The bits that can arrive before decoding time, rounded down to bytes, with 100 kept in hand.
  T_max = 8.0 * std::floor((static_cast<double>(decode_clock) * bit_rate / 90000.0 - static_cast<double>(BitCount())) / 8.0) - 100.0;
}

}  // namespace venc
