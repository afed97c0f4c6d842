// Settings block, its checks against ISO/IEC 11172-2 and 13818-2, and the encoder's start-up.
#include <cstdio>
#include <cstring>
#include <new>

#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

// Turns a caller's parameters into an encoder that is ready to code. SetParameters fills the
// settings block and lets the hook change it; ApplyEncoderSettings then copies it into members,
// checks and normalises them, prepares the matrices, allocates the pictures and opens the output.
// That order matters, since buffer sizes come from the checked geometry. Each step returns 1, or 0
// with a message left by SetError. FreeEncoder releases what was built, also after a failure half
// way.
const uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Codes outside 1..8 give 0.0, so callers that divide or round must check the code first.
double FrameRateOfCode(int code) {
  // Entry 0 is a filler that lets the code index the table directly; code 4 gives 30000 / 1001,
  // about 29.97.
  static const double rates[9] = {0.0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0,
                                  60000.0 / 1001.0, 60.0};
  return code >= 1 && code <= 8 ? rates[code] : 0.0;
}

// Returns 0 in every case, so a check can write "return SetError" to stop or "ok = SetError" to go
// on. In the second form the last message wins. Text longer than the buffer is cut.
int VideoEncoderCore::SetError(const char* text) {
  std::memset(errorText_, 0, sizeof errorText_);
  std::snprintf(errorText_, sizeof errorText_, "%s", text);
  return 0;
}

// frM1 and aspM1 are codes less one; ReadEncoderSettings adds the one back. Fields of the block
// that have no parameter here keep the value they had.
int VideoEncoderCore::SetParameters(int t, int prof, int lev, int n, int m, int rc, double kbps, int vbv,
                                    int search, int w, int h, int vfmt, int frM1, int aspM1, int limit,
                                    int intraFlag, const uint8_t* intra, int nonIntraFlag,
                                    const uint8_t* nonIntra, int repeatSeq, int interlace, int tff) {
  EncoderSettings& b = block_;
  b.rateControlled = rc == 1 ? 1 : 0;
  b.type = t;
  b.profile = prof;
  b.level = lev;
  b.N = n;
  b.M = m;
  b.bitRateKbps = kbps;
  b.vbvBufferSize = vbv;
  b.searchMode = search;
  b.horizontalSize = w;
  b.verticalSize = h;
  b.displayHorizontalSize = w;
  b.displayVerticalSize = h;
  b.videoFormat = vfmt;
  b.colourPrimaries = vfmt == 1 ? 5 : 4;
  b.transferCharacteristics = vfmt == 1 ? 5 : 4;
  b.frameRateM1 = frM1;
  b.aspectRatioM1 = aspM1;
  // A negative limit leaves the block's earlier frame limit in place.
  if (limit >= 0) b.frameLimit = limit;
  b.repeatSequenceHeader = repeatSeq;
  // A matrix counts as given when its flag is exactly 1 and its pointer is not null. Its 64 bytes
  // are copied, so the caller's buffer is not needed after the call.
  userIntraFlag_ = intraFlag == 1 && intra;
  if (userIntraFlag_) std::memcpy(userIntra_, intra, 64);
  userNonIntraFlag_ = nonIntraFlag == 1 && nonIntra;
  if (userNonIntraFlag_) std::memcpy(userNonIntra_, nonIntra, 64);
  // Types 2 to 4 select MPEG-2 and all other values MPEG-1. The tables below follow from it:
  // interlaced MPEG-2 gets framePredFrameDct 0 and alternateScan 1, progressive MPEG-2 the
  // reverse.
  bool m2 = t >= 2 && t <= 4;
  b.mpeg1 = m2 ? 0 : 1;
  for (int k = 0; k < 3; ++k) {
    b.framePredFrameDct[k] = m2 && interlace == 1 ? 0 : 1;
    b.concealmentMotionVectors[k] = 0;
    b.qScaleType[k] = m2 ? 1 : 0;
    b.intraVlcFormat[k] = 0;
    b.alternateScan[k] = m2 && interlace == 1 ? 1 : 0;
  }
  if (profile_->identification)
    std::snprintf(b.identification, sizeof b.identification, "%s", profile_->identification);
  // Runs after all fields are set, so the hook has the last word on the block. interlace and tff
  // travel beside it and are applied later, on top of what the hook chose.
  if (settingsHook) settingsHook(b);
  return ApplyEncoderSettings(interlace, tff);
}

// Any failure returns 0. InitEncoder cleans up after itself, while the failures after it call
// FreeEncoder here because the pictures already exist by then.
int VideoEncoderCore::ApplyEncoderSettings(int interlace, int tff) {
  EncoderSettings copy = block_;
  if (!ReadEncoderSettings(copy, interlace, tff)) return 0;
  LoadQuantiserMatrices();
  if (!InitEncoder()) return 0;
  // At most one of the two typed pointers is set again below, and the test before AllocSnapshot
  // relies on that.
  byteWriter_ = nullptr;
  wordWriter_ = nullptr;
  // The memory sink is a member, so ownedSink_ stays empty and FreeEncoder does not close it.
  if (profile_->output == CodedOutput::Memory) {
    ownedSink_.reset();
    sink_ = &coded_;
  } else if (!GroupReencode()) {
    // The typed pointer is kept beside the owning one because sink_ gives just the common
    // interface. It must be cleared whenever ownedSink_ is reset.
    auto ww = std::make_unique<WordWriter>();
    wordWriter_ = ww.get();
    ownedSink_ = std::move(ww);
    sink_ = ownedSink_.get();
  } else {
    auto bw = std::make_unique<ByteWriter>();
    byteWriter_ = bw.get();
    ownedSink_ = std::move(bw);
    sink_ = ownedSink_.get();
  }
  if (!sink_->Open(output_.c_str())) {
    SetError("cannot create the output file");
    FreeEncoder();
    return 0;
  }
  // Coding a group again needs the writer put back to an earlier state, so room for that snapshot
  // is taken now and not in the middle of a group.
  if (byteWriter_ && !ByteWriter::AllocSnapshot(&saved_.writer)) {
    SetError("malloc failed\n");
    FreeEncoder();
    return 0;
  }
  return 1;
}

// Works in three stages: copy the block into members, check them, then force dependent fields into
// agreement. The checks see the values as requested, before MPEG-1 or progressive rules overwrite
// them.
int VideoEncoderCore::ReadEncoderSettings(const EncoderSettings& b, int interlace, int tff) {
  rateControlled = b.rateControlled;
  // strnlen bounds the read in case the text fills the whole array without a terminator.
  identification.assign(b.identification, strnlen(b.identification, sizeof b.identification));
  nframes = b.frameLimit;
  firstFrame = b.firstFrame;
  N = b.N;
  M = b.M;
  mpeg1 = b.mpeg1;
  fieldpic = b.fieldPictures;
  horizontal_size = b.horizontalSize;
  vertical_size = b.verticalSize;
  // The block stores these two codes counted from zero: 25 pictures per second is code 3 and is
  // stored as 2.
  aspectratio = b.aspectRatioM1 + 1;
  frame_rate_code = b.frameRateM1 + 1;
  // The block holds kilobits and the members bits per second, so 1150 becomes 1150000.
  bit_rate = b.bitRateKbps * 1000.0;
  vbv_buffer_size = b.vbvBufferSize;
  low_delay = b.lowDelay;
  constrparms = b.constrainedParameters;
  profile = b.profile;
  level = b.level;
  prog_seq = b.progressiveSequence;
  chroma_format = b.chromaFormat;
  video_format = b.videoFormat;
  color_primaries = b.colourPrimaries;
  transfer_characteristics = b.transferCharacteristics;
  matrix_coefficients = b.matrixCoefficients;
  display_horizontal_size = b.displayHorizontalSize;
  display_vertical_size = b.displayVerticalSize;
  dc_prec = b.intraDcPrecision;
  topfirst = b.topFieldFirst;
  for (int k = 0; k < 3; ++k) {
    frame_pred_dct_tab[k] = b.framePredFrameDct[k];
    conceal_tab[k] = b.concealmentMotionVectors[k];
    qscale_tab[k] = b.qScaleType[k];
    intravlc_tab[k] = b.intraVlcFormat[k];
    altscan_tab[k] = b.alternateScan[k];
  }
  repeatfirst = b.repeatFirstField;
  prog_frame = b.progressiveFrame;
  type = b.type;
  searchMode = b.searchMode;
  repeatSeqHeader = b.repeatSequenceHeader;

  // An interlaced request overrides the block: MPEG-2, frame pictures, neither sequence nor frame
  // progressive. Other values of interlace leave the block's choice alone.
  if (interlace == 1) {
    mpeg1 = 0;
    fieldpic = 0;
    prog_seq = 0;
    prog_frame = 0;
    topfirst = tff == 1 ? 1 : 0;
  }
  QuantiserFloor = 4;

  // Faults in N and M are noted in ok without stopping, so later checks still run and may replace
  // the message; the final return reports the failure.
  int ok = 1;
  if (N < 1) ok = SetError("N must be positive");
  if (M < 1) ok = SetError("M must be positive");
  // The motion data has rows for four picture distances only.
  if (M > 4) return SetError("M must not be greater than 4");
  // The guards keep a zero M out of the remainder. N = 15 with M = 3 passes, while N = 16 leaves 1
  // and fails.
  if (N >= 1 && M >= 1 && N % M != 0) ok = SetError("N must be an integer multiple of M");

  // Rows from M upwards stay zero, so nothing from earlier settings remains in them.
  std::memset(motion, 0, sizeof motion);
  for (int k = 0; k < M && k < 4; ++k) motion[k] = b.motion[k];

  // Brings any non-zero setting to exactly 1.
  auto flag = [](int& v) { v = v ? 1 : 0; };
  flag(rateControlled);
  flag(mpeg1);
  flag(fieldpic);
  flag(low_delay);
  flag(constrparms);
  flag(prog_seq);
  flag(topfirst);
  for (int k = 0; k < 3; ++k) {
    flag(frame_pred_dct_tab[k]);
    flag(conceal_tab[k]);
    flag(qscale_tab[k]);
    flag(intravlc_tab[k]);
    flag(altscan_tab[k]);
  }
  flag(repeatfirst);
  flag(prog_frame);

  // Must come before the frame rate is used: past this point frame_rate_code is in 1..8 and the
  // rate is not 0.
  if (!CheckEncoderRanges()) return 0;

  frame_rate = FrameRateOfCode(frame_rate_code);
  // The time code counts whole pictures per second, so 29.97 becomes 30. A start of one hour is
  // then 3600 x 30 = 108000 pictures.
  int r = static_cast<int>(frame_rate + 0.5);
  tc0 = ((b.timeCodeHours * 60 + b.timeCodeMinutes) * 60 + b.timeCodeSeconds) * r + b.timeCodePictures;

  if (!mpeg1) {
    if (!CheckProfileLevel()) return 0;
  } else if (constrparms) {
    // Counts macroblocks, partial ones rounded up. 352 x 288 gives 22 x 18 = 396, and at 25
    // pictures per second 9900, so both limits are just met.
    int mbs = ((horizontal_size + 15) / 16) * ((vertical_size + 15) / 16);
    bool keep = horizontal_size <= 768 && vertical_size <= 576 && mbs <= 396 && mbs * frame_rate <= 9900 &&
                frame_rate <= 30.0;
    for (int k = 0; k < M && k < 4; ++k) {
      if (motion[k].forwardHorFCode > 4 || motion[k].forwardVertFCode > 4) keep = false;
      // Row 0 has no backward vectors to check, hence the test of k; the other loops over motion
      // do the same.
      if (k && (motion[k].backwardHorFCode > 4 || motion[k].backwardVertFCode > 4)) keep = false;
    }
    // Missing the limits is not an error: the flag is dropped and coding goes on.
    if (!keep) constrparms = 0;
  }

  // Values that MPEG-1 cannot express are overwritten rather than refused, whatever the block
  // asked for.
  if (mpeg1) {
    prog_seq = 1;
    chroma_format = 1;
    dc_prec = 0;
    // MPEG-1 has no picture coding extension to carry these.
    for (int k = 0; k < 3; ++k) conceal_tab[k] = qscale_tab[k] = intravlc_tab[k] = altscan_tab[k] = 0;
  } else {
    constrparms = 0;
  }
  // The order matters: a progressive sequence forces progressive frames, and those in turn rule
  // out field pictures and force frame prediction. Testing prog_frame first would miss the frames
  // forced by prog_seq.
  if (prog_seq) prog_frame = 1;
  if (prog_frame) {
    fieldpic = 0;
    for (int k = 0; k < 3; ++k) frame_pred_dct_tab[k] = 1;
  } else {
    repeatfirst = 0;
  }
  if (prog_seq && !repeatfirst) topfirst = 0;
  // Field pictures carry frame_pred_frame_dct 0 (ISO/IEC 13818-2 6.3.10).
  if (fieldpic)
    for (int k = 0; k < 3; ++k) frame_pred_dct_tab[k] = 0;

  for (int k = 0; k < M && k < 4; ++k) {
    MotionData& md = motion[k];
    // Limits a search window to what its f_code can carry: f_code 1 allows 7 and f_code 3 allows
    // 31. A window that is too large is cut silently, not refused.
    auto cut = [](int32_t& win, int fc) {
      int lim = (4 << fc) - 1;
      if (win > lim) win = lim;
    };
    cut(md.sxf, md.forwardHorFCode);
    cut(md.syf, md.forwardVertFCode);
    if (k) {
      cut(md.sxb, md.backwardHorFCode);
      cut(md.syb, md.backwardVertFCode);
    }
  }
  return ok;
}

// Goes through every check even after a fault, so errorText_ ends up with the last one found.
// Picture size, f_codes and several other limits are tighter for MPEG-1.
int VideoEncoderCore::CheckEncoderRanges() {
  int ok = 1;
  int hs = horizontal_size, vs = vertical_size;
  if (hs < 1 || hs > 16383) ok = SetError("horizontal_size must be between 1 and 16383");
  if (mpeg1 && hs > 4095) ok = SetError("horizontal_size must be less than 4096 (MPEG-1)");
  // The sequence header carries the low 12 bits of the size in a field that must not be zero, so
  // 4096 or 8192 cannot be coded.
  if ((hs & 4095) == 0) ok = SetError("horizontal_size must not be a multiple of 4096");
  if (chroma_format != 3 && (hs & 1)) ok = SetError("horizontal_size must be a even (4:2:0 / 4:2:2)");
  if (vs < 1 || vs > 16383) ok = SetError("vertical_size must be between 1 and 16383");
  if (mpeg1 && vs > 4095) ok = SetError("vertical size must be less than 4096 (MPEG-1)");
  if ((vs & 4095) == 0) ok = SetError("vertical_size must not be a multiple of 4096");
  if (chroma_format == 1 && (vs & 1)) ok = SetError("vertical_size must be a even (4:2:0)");
  if (fieldpic) {
    if (vs & 1) ok = SetError("vertical_size must be a even (field pictures)");
    // Each field has half the lines and 4:2:0 chroma halves them again, so 240 lines pass and 242
    // do not.
    if (chroma_format == 1 && (vs & 3)) ok = SetError("vertical_size must be a multiple of 4 (4:2:0 field pictures)");
  }
  if (mpeg1) {
    if (aspectratio < 1 || aspectratio > 14) ok = SetError("pel_aspect_ratio must be between 1 and 14 (MPEG-1)");
  } else if (aspectratio < 1 || aspectratio > 4) {
    ok = SetError("aspect_ratio_information must be 1, 2, 3 or 4");
  }
  if (frame_rate_code < 1 || frame_rate_code > 8) ok = SetError("frame_rate code must be between 1 and 8");
  // Without rate control the bit rate may be zero, so these two limits are skipped.
  if (rateControlled) {
    if (bit_rate <= 0.0) ok = SetError("bit_rate must be positive");
    if (bit_rate > 429496729200.0) ok = SetError("bit_rate must be less than 429 Gbit/s");
  }
  // The headers count bit rate in units of 400 bit/s, with 18 bits in MPEG-1: 262143 x 400 =
  // 104857200. The MPEG-2 limit above is 2^30 - 1 such units.
  if (mpeg1 && bit_rate > 104857200.0) ok = SetError("bit_rate must be less than 104 Mbit/s (MPEG-1)");
  if (vbv_buffer_size < 1 || vbv_buffer_size > 262143) ok = SetError("vbv_buffer_size must be in range 1..(2^18-1)");
  if (mpeg1 && vbv_buffer_size >= 1024) ok = SetError("vbv_buffer_size must be less than 1024 (MPEG-1)");
  if (chroma_format < 1 || chroma_format > 3) ok = SetError("chroma_format must be in range 1...3");
  if (video_format < 0 || video_format > 4) ok = SetError("video_format must be in range 0...4");
  // Accepts 1, 2 and 4 to 7; 0 and 3 are refused.
  auto colour = [](int v) { return (v >= 1 && v <= 2) || (v >= 4 && v <= 7); };
  if (!colour(color_primaries)) ok = SetError("color_primaries must be in range 1...2 or 4...7");
  if (!colour(transfer_characteristics)) ok = SetError("transfer_characteristics must be in range 1...2 or 4...7");
  if (!colour(matrix_coefficients)) ok = SetError("matrix_coefficients must be in range 1...2 or 4...7");
  if (display_horizontal_size < 0 || display_horizontal_size > 16383)
    ok = SetError("display_horizontal_size must be in range 0...16383");
  if (display_vertical_size < 0 || display_vertical_size > 16383)
    ok = SetError("display_vertical_size must be in range 0...16383");
  if (dc_prec < 0 || dc_prec > 3) ok = SetError("intra_dc_precision must be in range 0...3");
  for (int k = 0; k < M && k < 4; ++k) {
    const MotionData& md = motion[k];
    int fc[4] = {md.forwardHorFCode, md.forwardVertFCode, md.backwardHorFCode, md.backwardVertFCode};
    // The first row is checked for its two forward codes and the others for all four, so unused
    // backward values in row 0 cause no error.
    int n = k ? 4 : 2;
    for (int c = 0; c < n; ++c) {
      if (fc[c] < 1 || fc[c] > 9) ok = SetError("f_code must be between 1 and 9");
      if (mpeg1 && fc[c] > 7) ok = SetError("f_code must be le less than 8");
    }
    if (md.sxf <= 0 || md.syf <= 0 || (k && (md.sxb <= 0 || md.syb <= 0)))
      ok = SetError("search window must be positive");
  }
  return ok;
}

namespace {
// Upper bounds of one level. A value equal to its bound is accepted, as the comparisons in
// CheckProfileLevel are strict; sampleRate is luminance samples per second.
struct LevelLimits {
  int level, horFCode, vertFCode, horSize, vertSize;
  double sampleRate, bitRateMbps;
  int vbv;
};
const LevelLimits kLevels[4] = {{4, 9, 5, 1920, 1152, 62668800.0, 80, 597},
                                {6, 9, 5, 1440, 1152, 47001600.0, 60, 448},
                                {8, 8, 5, 720, 576, 10368000.0, 15, 112},
                                {10, 7, 4, 352, 288, 3041280.0, 4, 29}};
}  // namespace

// Unlike CheckEncoderRanges this stops at the first fault, since later tests need a known profile
// and level.
int VideoEncoderCore::CheckProfileLevel() {
  if (profile < 0 || profile > 15) return SetError("profile must be between 0 and 15");
  if (level < 0 || level > 15) return SetError("level must be between 0 and 15");
  // Values 8 to 15 are accepted without any conformance test. The warning is printed until an
  // InitEncoder has succeeded, not for each later set-up.
  if (profile >= 8) {
    if (!initialisedOnce_) std::fprintf(stderr, "Warning: profile uses a reserved value, conformance checks skipped\n");
    return 1;
  }
  if (profile < 1 || profile > 5) return SetError("undefined Profile");
  if (profile == 2 || profile == 3) return SetError("This encoder currently generates no scalable bitstreams");
  if (level != 4 && level != 6 && level != 8 && level != 10) return SetError("undefined Level");
  // Profile 4 goes with all four levels, profile 5 with level 8 alone, and profile 1 with every
  // level but 10.
  bool defined = profile == 4 || (profile == 5 && level == 8) || (profile == 1 && level != 10);
  if (!defined) return SetError("undefined profile@level combination");
  if (profile == 5 && M != 1) return SetError("Simple Profile does not allow B pictures");
  if (profile != 1 && chroma_format != 1) return SetError("chroma format must be 4:2:0 in specified Profile");
  if (profile == 1 && chroma_format == 3) return SetError("chroma format must be 4:2:0 or 4:2:2 in High Profile");
  if (profile >= 4) {
    // Rate codes 1 and 2 refuse repeat_first_field outright, while codes 3 to 6 refuse it just for
    // progressive sequences.
    if (repeatfirst && ((frame_rate_code <= 2) || (frame_rate_code <= 6 && prog_seq)))
      return SetError("repeat_first_first must be zero");
  }
  if (profile != 1 && dc_prec == 3) return SetError("11 bit DC precision only allowed in High Profile");
  if (frame_rate_code > 5 && level >= 8) return SetError("Picture rate greater than permitted in specified Level");
  const LevelLimits* lim = nullptr;
  // The search finds a row because the level was limited above to the four values in kLevels. A
  // level added there needs a row too, or lim stays null.
  for (const auto& l : kLevels)
    if (l.level == level) lim = &l;
  for (int k = 0; k < M && k < 4; ++k) {
    const MotionData& md = motion[k];
    if (md.forwardHorFCode > lim->horFCode) return SetError("forward horizontal f_code greater than permitted in specified Level");
    if (md.forwardVertFCode > lim->vertFCode) return SetError("forward vertical f_code greater than permitted in specified Level");
    if (k) {
      if (md.backwardHorFCode > lim->horFCode) return SetError("backward horizontal f_code greater than permitted in specified Level");
      if (md.backwardVertFCode > lim->vertFCode) return SetError("backward vertical f_code greater than permitted in specified Level");
    }
  }
  if (horizontal_size > lim->horSize) return SetError("Horizontal size is greater than permitted in specified Level");
  if (vertical_size > lim->vertSize) return SetError("Vertical size is greater than permitted in specified Level");
  // Multiplied as double because the frame rate may be fractional. 720 x 576 at 25 is 10368000,
  // exactly the limit of level 8, and passes.
  if (static_cast<double>(horizontal_size) * vertical_size * FrameRateOfCode(frame_rate_code) > lim->sampleRate)
    return SetError("Sample rate is greater than permitted in specified Level");
  if (bit_rate > lim->bitRateMbps * 1000000.0) return SetError("Bit rate is greater than permitted in specified Level");
  if (vbv_buffer_size > lim->vbv) return SetError("vbv_buffer_size exceeds High Level limit");
  return 1;
}

// The load flags record whether a matrix came from the caller. Otherwise the intra matrix is the
// default table and the non-intra one is flat 16.
void VideoEncoderCore::LoadQuantiserMatrices() {
  load_iquant = userIntraFlag_ ? 1 : 0;
  load_niquant = userNonIntraFlag_ ? 1 : 0;
  for (int k = 0; k < 64; ++k) {
    intra_q[k] = userIntraFlag_ ? userIntra_[k] : kDefaultIntraMatrix[k];
    inter_q[k] = userNonIntraFlag_ ? userNonIntra_[k] : 16;
    // A zero entry would divide by zero in the reciprocals below and in the quantisers, so it
    // becomes 1.
    if (intra_q[k] == 0) intra_q[k] = 1;
    if (inter_q[k] == 0) inter_q[k] = 1;
    // Rounded reciprocals with 14 fraction bits: 16 gives 1024 and 19 gives 862. The largest,
    // 16384 for an entry of 1, still fits 16 bits.
    i_intra_q[k] = static_cast<uint16_t>(16384.0 / intra_q[k] + 0.5);
    i_inter_q[k] = static_cast<uint16_t>(16384.0 / inter_q[k] + 0.5);
  }
}

// One zeroed allocation holds all three planes back to back, luminance first, with 64 spare bytes
// at the end. The planes point into data and are not freed separately. width, height, the chroma
// sizes and frameBytes_ must be set before the call.
bool VideoEncoderCore::AllocPicture(Picture* p) {
  p->data.reset(new (std::nothrow) uint8_t[frameBytes_ + 64]);
  if (!p->data) return false;
  std::memset(p->data.get(), 0, frameBytes_ + 64);
  p->plane[0] = p->data.get();
  p->plane[1] = p->plane[0] + static_cast<size_t>(width) * height;
  p->plane[2] = p->plane[1] + static_cast<size_t>(chrom_width) * chrom_height;
  return true;
}

// Derives the geometry first, then allocates from it. On failure everything is released before the
// message is set and 0 returned.
int VideoEncoderCore::InitEncoder() {
  k_ = &SelectKernels(&simd_);
  // Geometry.
  mb_width = (horizontal_size + 15) / 16;
  // Sequences that are not progressive get an even number of macroblock rows, so that each field
  // has whole ones. 360 lines give 23 rows when progressive and 2 x 12 = 24 otherwise.
  mb_height = prog_seq ? (vertical_size + 15) / 16 : 2 * ((vertical_size + 31) / 32);
  width = 16 * mb_width;
  height = 16 * mb_height;
  chrom_width = chroma_format == 3 ? width : width >> 1;
  chrom_height = chroma_format != 1 ? height : height >> 1;
  if (chroma_format != 1) return SetError("only the 4:2:0 chroma format is supported");
  // A field picture has half the rows, and its lines lie two frame lines apart; the doubled widths
  // serve as that step.
  mb_rows = fieldpic ? mb_height >> 1 : mb_height;
  width2 = fieldpic ? 2 * width : width;
  height2 = fieldpic ? height >> 1 : height;
  chrom_width2 = fieldpic ? 2 * chrom_width : chrom_width;
  block_count = 6;
  // Clipping table shifted by 384, so that values from -384 to 639 can index it: -5 reads entry
  // 379 and gives 0, while 300 reads entry 684 and gives 255.
  for (int k = -384; k < 640; ++k) clp_[k + 384] = static_cast<uint8_t>(k < 0 ? 0 : (k > 255 ? 255 : k));
  // For 352 x 288 this is 101376 + 2 x 25344 = 152064 bytes.
  frameBytes_ = static_cast<size_t>(width) * height + 2 * static_cast<size_t>(chrom_width) * chrom_height;
  // The chain stops at the first failed allocation; the pictures already made are released by
  // FreeEncoder below.
  bool ok = AllocPicture(&oldorg_) && AllocPicture(&neworg_) && AllocPicture(&spareorg_) &&
            AllocPicture(&oldref_) && AllocPicture(&newref_) && AllocPicture(&spareref_);
  for (int s = 0; s < 2; ++s)
    ok = ok && AllocPicture(&auxref_[s]) && AllocPicture(&predframe_[s]);
  // Only coding a group twice needs these copies, so other set-ups save the memory of four
  // pictures.
  if (ok && GroupReencode()) {
    ok = AllocPicture(&saved_.oldorg) && AllocPicture(&saved_.neworg) && AllocPicture(&saved_.oldref) &&
         AllocPicture(&saved_.newref);
  }
  if (ok) {
    // The vectors report lack of memory by throwing, unlike AllocPicture; catching it here brings
    // both into the same ok path.
    try {
      for (int s = 0; s < 2; ++s) {
        mbinfo_[s].assign(static_cast<size_t>(mb_width) * mb_height, MacroblockInfo{});
        // Six blocks of 64 coefficients, 384 values for each macroblock.
        blocks_[s].assign(static_cast<size_t>(mb_width) * mb_height * block_count * 64, 0);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    FreeEncoder();
    return SetError("malloc failed\n");
  }
  SearchDivisor = 1;
  initialisedOnce_ = true;
  return 1;
}

// Can follow a set-up that stopped half way, since empty pictures and an absent sink are allowed
// for. The sink is closed while it still exists, then the pointers that refer to it are cleared.
void VideoEncoderCore::FreeEncoder() {
  DropPrepared();  // no row may still be running on the buffers
  // The in-memory output stays readable after a close: its last bytes are taken after it.
  if (ownedSink_) ownedSink_->Close();
  wordWriter_ = nullptr;
  byteWriter_ = nullptr;
  ownedSink_.reset();
  sink_ = nullptr;
  byteWriter_ = nullptr;
  for (Picture* p : {&oldorg_, &neworg_, &spareorg_, &oldref_, &newref_, &spareref_, &auxref_[0], &auxref_[1],
                     &predframe_[0], &predframe_[1], &saved_.oldorg, &saved_.neworg, &saved_.oldref, &saved_.newref})
    *p = Picture{};
  saved_.writer.buffer.reset();
  for (int s = 0; s < 2; ++s) {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<MacroblockInfo>().swap(mbinfo_[s]);
    std::vector<int16_t>().swap(blocks_[s]);
  }
}

}  // namespace venc
