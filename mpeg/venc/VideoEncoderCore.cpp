// The encoder object: open, the input ring, picture order, picture coding and the group
// re-encode of the budget mode.
#include "mpeg/venc/VideoEncoderCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "mpeg/venc/PictureIndex.h"

namespace venc {

VideoEncoderCore::VideoEncoderCore() { pool_.SetThreads(profile_->threads); }
VideoEncoderCore::~VideoEncoderCore() {
  if (open_) Close(nullptr, nullptr);
  FreeEncoder();
}

int VideoEncoderCore::Open(const char* output, int t, int prof, int lev, int n, int m, int rc, double kbps, int vbv,
                           int search, int w, int h, int vfmt, int frM1, int aspM1, int limit, int intraFlag,
                           const uint8_t* intra, int nonIntraFlag, const uint8_t* nonIntra, int repeatSeq,
                           int interlace, int tff, const char* indexPath) {
  if (open_) return -1;
  framesPushed_ = 0;
  codingIndex_ = 0;
  gop0_ = 0;
  gopFirstCoding_ = 0;
  firstGopWritten_ = false;
  gopReencodes_ = 0;
  maxFloor_ = 0;
  writeFailed_ = false;
  indexFailed_ = false;
  output_ = output ? output : "";
  if (!SetParameters(t, prof, lev, n, m, rc, kbps, vbv, search, w, h, vfmt, frM1, aspM1, limit, intraFlag, intra,
                     nonIntraFlag, nonIntra, repeatSeq, interlace, tff))
    return -1;
  auto fail = [&](const char* text) {
    SetError(text);
    FreeConversion();
    ring_.clear();
    if (index_ != INVALID_HANDLE_VALUE) CloseHandle(index_);
    index_ = INVALID_HANDLE_VALUE;
    idx_.reset();
    FreeEncoder();
    return -1;
  };
  if (!SetupConversion()) return fail("malloc failed\n");
  // The ring holds the frames pushed ahead of coding and, in the budget mode, the whole group
  // that a re-encode may have to code again.
  ringSize_ = rateControlled ? 15 : std::max(15, N + 3);
  ring_.clear();
  for (int k = 0; k < ringSize_; ++k) {
    // With the slack of the encoder's own pictures: B pictures are read from here.
    std::unique_ptr<uint8_t[]> f(new (std::nothrow) uint8_t[frameBytes_ + 64]);
    if (!f) return fail("malloc failed\n");
    std::memset(f.get(), 0, frameBytes_ + 64);
    ring_.push_back(std::move(f));
  }
  if (indexPath && *indexPath) {
    index_ = CreateFileA(indexPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (index_ == INVALID_HANDLE_VALUE) return fail("cannot create the index file");
    if (rateControlled) idx_ = std::make_unique<IndexState>();
  }
  open_ = true;
  StartSequence();
  // The group re-encode needs a byte writer to rewind; an in-memory output has none.
  if (!rateControlled && byteWriter_) {
    TakeSnapshot();
    gopBudget_ = static_cast<int64_t>(N * bit_rate / frame_rate);
    configuredFloor_ = QuantiserFloor;
  }
  lastChecked_ = -1;
  return 0;
}

VideoEncoderCore::PicturePlan VideoEncoderCore::PlanOfCurrent() const {
  PicturePlan p{};
  p.pict_type = pict_type;
  p.display_index = display_index;
  p.gop0 = gop0_;
  const int f[4] = {forw_hor_f_code, forw_vert_f_code, back_hor_f_code, back_vert_f_code};
  const int w[4] = {sxf, syf, sxb, syb};
  std::copy(f, f + 4, p.fcodes);
  std::copy(w, w + 4, p.windows);
  p.frame_pred_dct = frame_pred_dct;
  return p;
}

void VideoEncoderCore::StartSequence() {
  codingIndex_ = 0;
  if (rateControlled) RateControlInitSequence();
  decode_clock = 0;
  ip_picture_delay = 0;
  if (!rateControlled) {
    full_delay = bit_rate > 0 ? 1474560000.0 / bit_rate * vbv_buffer_size : 0;
    T_low = 0;
    T_max = 999999999.0;
  }
  PutSequenceHeader();
  if (!mpeg1) {
    PutSequenceExtension();
    PutSequenceDisplayExtension();
  }
  if (identification.size() > 1) PutUserData(identification.c_str());
}

VideoEncoderCore::PicturePlan VideoEncoderCore::PlanPicture(int i, int tail) const {
  PicturePlan p{};
  p.gop0 = gop0_;
  if (!tail && nframes - i > N / 2) p.gop0 = std::max(0, N * ((i + M - 1) / N) - M + 1);
  const int tabFor[4] = {0, 0, 1, 2};
  if (i > 0 && (i - 1) % M != 0) {
    p.pict_type = B_TYPE;
    p.display_index = i - 1;
    const MotionData& md = motion[(i - 2) % M + 1];
    const int f[4] = {md.forwardHorFCode, md.forwardVertFCode, md.backwardHorFCode, md.backwardVertFCode};
    const int w[4] = {md.sxf, md.syf, md.sxb, md.syb};
    std::copy(f, f + 4, p.fcodes);
    std::copy(w, w + 4, p.windows);
  } else {
    p.display_index = i == 0 ? 0 : std::min(i + M - 1, nframes - 1);
    // A tail picture never opens a group, except that a stream always starts with one.
    if ((!tail || !firstGopWritten_) && i == p.gop0) {
      p.pict_type = I_TYPE;
      std::fill(p.fcodes, p.fcodes + 4, 15);
      // An I picture's concealment vectors are coded with the forward f_codes of the P pictures.
      if (conceal_tab[0]) {
        p.fcodes[0] = motion[0].forwardHorFCode;
        p.fcodes[1] = motion[0].forwardVertFCode;
      }
    } else {
      p.pict_type = P_TYPE;
      const MotionData& md = motion[0];
      const int f[4] = {md.forwardHorFCode, md.forwardVertFCode, 15, 15};
      const int w[4] = {md.sxf, md.syf, 0, 0};
      std::copy(f, f + 4, p.fcodes);
      std::copy(w, w + 4, p.windows);
    }
  }
  const int div = rateControlled ? SearchDivisor : 1;
  for (int& w : p.windows) w /= div;
  p.frame_pred_dct = frame_pred_dct_tab[tabFor[p.pict_type]];
  return p;
}

void VideoEncoderCore::NextPicture(int tail) {
  int i = codingIndex_;
  const PicturePlan p = PlanPicture(i, tail);
  gop0_ = p.gop0;
  pict_type = p.pict_type;
  display_index = p.display_index;
  forw_hor_f_code = p.fcodes[0];
  forw_vert_f_code = p.fcodes[1];
  back_hor_f_code = p.fcodes[2];
  back_vert_f_code = p.fcodes[3];
  sxf = p.windows[0];
  syf = p.windows[1];
  sxb = p.windows[2];
  syb = p.windows[3];
  if (pict_type != B_TYPE) {
    // The future reference becomes the past one; the new anchor takes the spare buffers.
    std::swap(oldorg_, neworg_);
    std::swap(neworg_, spareorg_);
    std::swap(oldref_, newref_);
    std::swap(newref_, spareref_);
  }
  if (pict_type == I_TYPE) {
    bool first = !firstGopWritten_;
    int n = first ? N - (M - 1) : N;
    n = std::min(n, nframes - gop0_);
    // When too few frames follow for a group of their own, this group takes them: its budget
    // counts every picture it will hold.
    int rest = nframes - gop0_ - n;
    if (rest > 0 && rest <= N / 2) n += rest;
    int np = first ? (n + 2 * (M - 1)) / M - 1 : (n + M - 1) / M - 1;
    if (np < 0) np = 0;
    int nb = n - np - 1;
    if (nb < 0) nb = 0;
    if (rateControlled) RateControlInitGop(np, nb);
    if (!first && (type == 4 || repeatSeqHeader == 1)) {
      PutSequenceHeader();
      if (!mpeg1) {
        PutSequenceExtension();
        PutSequenceDisplayExtension();
      }
    }
    PutGopHeader(gop0_, first ? 1 : 0);
    firstGopWritten_ = true;
    gopFirstCoding_ = i;
  }
  temp_ref = display_index - gop0_;
  const int tabFor[4] = {0, 0, 1, 2};
  int t = tabFor[pict_type];
  frame_pred_dct = frame_pred_dct_tab[t];
  conceal = conceal_tab[t];
  q_scale_type = qscale_tab[t];
  intravlc = intravlc_tab[t];
  altscan = altscan_tab[t];
}

void VideoEncoderCore::FillJob(RowJob& J, int slot, const PicturePlan& p, const uint8_t* frame, bool anchorAhead) {
  J.pict_type = p.pict_type;
  J.frame_pred_dct = p.frame_pred_dct;
  J.sxf = p.windows[0];
  J.syf = p.windows[1];
  J.sxb = p.windows[2];
  J.syb = p.windows[3];
  J.display_index = p.display_index;
  J.secondfield = 0;
  J.ipflag = 0;
  J.activity = rateControlled != 0;
  J.parts = RowParts();
  const bool anchor = p.pict_type != B_TYPE;
  // An anchor started ahead reads and fills the buffers that NextPicture hands it later.
  Picture& po = anchor && anchorAhead ? neworg_ : oldorg_;
  Picture& pr = anchor && anchorAhead ? newref_ : oldref_;
  Picture& fo = anchor && anchorAhead ? spareorg_ : neworg_;
  Picture& fr = anchor && anchorAhead ? spareref_ : newref_;
  Picture& rec = anchor ? fr : auxref_[slot];
  // An anchor's input stays a reference for the pictures after it, so it is copied; a B
  // picture's input is read where it lies in the input ring, which keeps it for many frames
  // more than the picture takes (the rows only read it).
  if (anchor && frame) std::memcpy(fo.data.get(), frame, frameBytes_);
  const size_t ySize = static_cast<size_t>(width) * height, cSize = static_cast<size_t>(chrom_width) * chrom_height;
  uint8_t* in = const_cast<uint8_t*>(frame);  // a ring buffer of ours
  for (int c = 0; c < 3; ++c) {
    J.oldorg[c] = po.plane[c];
    J.oldref[c] = pr.plane[c];
    J.neworg[c] = fo.plane[c];
    J.newref[c] = fr.plane[c];
    if (anchor) J.cur[c] = fo.plane[c];
    else if (in) J.cur[c] = in + (c == 0 ? 0 : ySize + (c - 1) * cSize);
    J.curref[c] = rec.plane[c];
    J.pred[c] = predframe_[slot].plane[c];
  }
  J.mbinfo = mbinfo_[slot].data();
  J.blocks = blocks_[slot].data();
}

void VideoEncoderCore::RowWork(const RowJob& J, int task) {
  const int row = task / J.parts, part = task % J.parts;
  const int m0 = part * mb_width / J.parts, m1 = (part + 1) * mb_width / J.parts;
  EstimateMotionRow(J, row, m0, m1);
  PredictRow(J, row, m0, m1);
  ChooseDctTypeRow(J, row, m0, m1);
  TransformRow(J, row, m0, m1);
  if (J.activity) SpatialActivityRow(J, row, m0, m1);
}

int VideoEncoderCore::RowParts() const {
  // Alone, the coding thread runs every part itself: whole rows.
  if (pool_.Threads() <= 1) return 1;
  return std::clamp(mb_width / 11, 1, 4);
}

void VideoEncoderCore::DropPrepared() {
  if (preparedBatch_ >= 0) pool_.Finish(preparedBatch_);
  preparedBatch_ = -1;
  preparedIndex_ = -1;
}

void VideoEncoderCore::PrepareNextPicture() {
  // Frame pictures of a stream that is never coded again, with workers to run them.
  if (preparedBatch_ >= 0 || fieldpic || GroupReencode() || pool_.Threads() <= 1) return;
  const int next = codingIndex_ + 1;
  if (next >= nframes) return;
  // The next call is taken to be a tail call when this one is; if it is not, the plan differs
  // and the work is dropped.
  const PicturePlan p = PlanPicture(next, currentTail_);
  const int64_t frameNumber = int64_t(p.display_index) + firstFrame;
  // In the ring, and not in the slot that the next push fills while these rows may still run.
  if (frameNumber > framesPushed_ || frameNumber <= framesPushed_ + 1 - ringSize_) return;
  const int slot = slot_ ^ 1;
  RowJob& J = jobs_[slot];
  FillJob(J, slot, p, ring_[static_cast<size_t>(frameNumber % ringSize_)].get(), true);
  // A picture that predicts from this anchor reads its reconstruction: a row starts once the
  // reconstructed rows its search window and half-sample positions reach are done.
  int after = -1, reach = 0;
  if (pict_type != B_TYPE && p.pict_type != I_TYPE && reconBatch_ >= 0) {
    after = reconBatch_;
    const int sy = std::max(J.syf, J.syb);
    // Vectors reach sy samples below the block's 16 rows; half-sample positions one more, the
    // bottom field of a field vector one more, and the kernels read a little past the end of a
    // row (into the next line): 16 * row + sy + 18 at most, and a row more to spare. A P
    // picture's dual prime vectors reach up to one and a half times sy, and more.
    reach = p.pict_type == B_TYPE ? (sy + 18) / 16 + 1 : (2 * sy + 34) / 16 + 1;
  }
  RowJob* job = &J;
  const int tasks = mb_rows * J.parts;
  preparedBatch_ =
      pool_.Submit(tasks, [this, job](int task) { RowWork(*job, task); }, tasks, after, reach, J.parts);
  preparedIndex_ = next;
  preparedSlot_ = slot;
  preparedPlan_ = p;
}

void VideoEncoderCore::EncodePicture(const uint8_t* frame) {
  bool ref = pict_type != B_TYPE;
  const PicturePlan current = PlanOfCurrent();
  int batch = -1;
  if (preparedBatch_ >= 0) {
    if (preparedIndex_ == codingIndex_ && !fieldpic && preparedPlan_ == current) {
      slot_ = preparedSlot_;
      batch = preparedBatch_;
      preparedBatch_ = -1;
      preparedIndex_ = -1;
    } else {
      DropPrepared();
    }
  }
  if (batch < 0) slot_ ^= 1;
  RowJob& J = jobs_[slot_];
  cj_ = &J;
  int fields = fieldpic ? 2 : 1;
  int savedType = pict_type;
  int sf[4] = {sxf, syf, sxb, syb};
  int fc[4] = {forw_hor_f_code, forw_vert_f_code, back_hor_f_code, back_vert_f_code};
  for (int f = 0; f < fields; ++f) {
    int ipflag = 0;
    if (fieldpic) {
      pict_struct = (f == 0) == (topfirst != 0) ? TOP_FIELD : BOTTOM_FIELD;
      secondfield = f;
      if (f == 1 && savedType == I_TYPE) {
        ipflag = 1;
        pict_type = P_TYPE;
        forw_hor_f_code = motion[0].forwardHorFCode;
        forw_vert_f_code = motion[0].forwardVertFCode;
        back_hor_f_code = back_vert_f_code = 15;
        sxf = motion[0].sxf;
        syf = motion[0].syf;
        int t = 1;
        frame_pred_dct = frame_pred_dct_tab[t];
        conceal = conceal_tab[t];
        q_scale_type = qscale_tab[t];
        intravlc = intravlc_tab[t];
        altscan = altscan_tab[t];
      }
    } else if (pict_struct != FRAME_PICTURE || secondfield != 0) {
      // Written only when it changes: the rows of a picture started ahead read the picture
      // structure, which in a stream of frame pictures stays the same.
      pict_struct = FRAME_PICTURE;
      secondfield = 0;
    }
    if (batch < 0) {
      // Each field of a frame is a picture of its own, with the parameters set above.
      FillJob(J, slot_, PlanOfCurrent(), f == 0 ? frame : nullptr, false);
      J.secondfield = secondfield;
      J.ipflag = ipflag;
      batch = pool_.Submit(mb_rows * J.parts, [this, &J](int task) { RowWork(J, task); }, mb_rows * J.parts);
    }
    // The rows are estimated, predicted and transformed on the row workers while this thread
    // codes them in order as each becomes ready; a coded row is reconstructed on the workers
    // at once.
    const bool reconstruct = ref || profile_->bReconstruction == BPictureReconstruction::Reconstruct;
    reconBatch_ = reconstruct ? pool_.Submit(mb_rows, [this, &J](int row) { ReconstructRow(J, row); }, 0) : -1;
    rowBatch_ = batch;
    CodePicture();
    pool_.Finish(batch);
    batch = -1;
    if (onPictureCoded) onPictureCoded(J.mbinfo, mb_width * mb_rows, pict_type, pict_struct);
    if (reconBatch_ >= 0) {
      pool_.Raise(reconBatch_, mb_rows);
      pool_.Finish(reconBatch_);
    }
    reconBatch_ = -1;
  }
  if (fieldpic && savedType == I_TYPE) {
    pict_type = I_TYPE;
    sxf = sf[0];
    syf = sf[1];
    sxb = sf[2];
    syb = sf[3];
    forw_hor_f_code = fc[0];
    forw_vert_f_code = fc[1];
    back_hor_f_code = fc[2];
    back_vert_f_code = fc[3];
  }
  if (onReconstructed && (ref || profile_->bReconstruction == BPictureReconstruction::Reconstruct))
    onReconstructed(J.curref, width, height, display_index, savedType);
}

void VideoEncoderCore::TakeSnapshot() {
  byteWriter_->TakeSnapshot(&saved_.writer);
  std::memcpy(saved_.oldorg.data.get(), oldorg_.data.get(), frameBytes_);
  std::memcpy(saved_.neworg.data.get(), neworg_.data.get(), frameBytes_);
  std::memcpy(saved_.oldref.data.get(), oldref_.data.get(), frameBytes_);
  std::memcpy(saved_.newref.data.get(), newref_.data.get(), frameBytes_);
  saved_.codingIndex = codingIndex_;
  saved_.gop0 = gop0_;
  saved_.gopFirstCoding = gopFirstCoding_;
  saved_.firstGopWritten = firstGopWritten_;
  saved_.bits = BitCount();
  saved_.decode_clock = static_cast<double>(decode_clock);
  saved_.ip_picture_delay = ip_picture_delay;
}

void VideoEncoderCore::RestoreSnapshot() {
  byteWriter_->Restore(saved_.writer);
  std::memcpy(oldorg_.data.get(), saved_.oldorg.data.get(), frameBytes_);
  std::memcpy(neworg_.data.get(), saved_.neworg.data.get(), frameBytes_);
  std::memcpy(oldref_.data.get(), saved_.oldref.data.get(), frameBytes_);
  std::memcpy(newref_.data.get(), saved_.newref.data.get(), frameBytes_);
  codingIndex_ = saved_.codingIndex;
  gop0_ = saved_.gop0;
  gopFirstCoding_ = saved_.gopFirstCoding;
  firstGopWritten_ = saved_.firstGopWritten;
  decode_clock = static_cast<int64_t>(saved_.decode_clock);
  ip_picture_delay = saved_.ip_picture_delay;
}

void VideoEncoderCore::GopCheck() {
  int last = codingIndex_;
  for (;;) {
    int64_t bits = static_cast<int64_t>(BitCount() - saved_.bits);
    if (bits <= gopBudget_ || QuantiserFloor >= 31) {
      // Within the budget, or already at the coarsest quantiser: this coding stays.
      TakeSnapshot();
      QuantiserFloor = configuredFloor_;
      return;
    }
    RestoreSnapshot();
    double ratio = gopBudget_ > 0 ? static_cast<double>(bits) / static_cast<double>(gopBudget_) : 31.0;
    int raised = static_cast<int>(std::min(31.0, std::floor(QuantiserFloor * ratio + 0.5)));
    QuantiserFloor = std::clamp(std::max(QuantiserFloor + 1, raised), 1, 31);
    maxFloor_ = std::max(maxFloor_, QuantiserFloor);
    ++gopReencodes_;
    while (codingIndex_ < last) {
      NextPicture(0);
      EncodePicture(ring_[static_cast<size_t>(CodingIndex() % ringSize_)].get());
      ++codingIndex_;
    }
  }
}

int VideoEncoderCore::EncodeFrame(const uint8_t* frame, int tail, int) {
  if (!open_ || !frame) return -1;
  int i = codingIndex_;
  if (!rateControlled && byteWriter_ && i > 0 && i != lastChecked_ && i < nframes) {
    int g = std::max(0, N * ((i + M - 1) / N) - M + 1);
    if (i == g) {
      lastChecked_ = i;
      GopCheck();
    }
  }
  std::memcpy(ring_[static_cast<size_t>(framesPushed_ % ringSize_)].get(), frame, frameBytes_);
  if (framesPushed_ >= 3 && codingIndex_ < nframes) {
    currentTail_ = tail ? 1 : 0;
    NextPicture(tail ? 1 : 0);
    EncodePicture(ring_[static_cast<size_t>(CodingIndex() % ringSize_)].get());
    ++codingIndex_;
  }
  ++framesPushed_;
  if (sink_->Failed()) writeFailed_ = true;
  return writeFailed_ ? -1 : 0;
}

int VideoEncoderCore::Flush() {
  if (!open_) return -1;
  if (framesPushed_ == 0) return writeFailed_ ? -1 : 0;
  if (framesPushed_ < nframes) nframes = static_cast<int>(std::min<int64_t>(framesPushed_, nframes));
  std::vector<uint8_t> last(ring_[static_cast<size_t>((framesPushed_ - 1) % ringSize_)].get(),
                            ring_[static_cast<size_t>((framesPushed_ - 1) % ringSize_)].get() + frameBytes_);
  for (int k = 0; k < 3; ++k)
    if (EncodeFrame(last.data(), 1, 0) != 0) return -1;
  return 0;
}

void VideoEncoderCore::EndSequence() { PutSequenceEnd(); }

int VideoEncoderCore::Close(uint8_t* summary, int* count) {
  if (!open_) return -1;
  DropPrepared();
  FreeConversion();
  EndSequence();
  bool ok = sink_->Close() && !sink_->Failed() && !writeFailed_;
  if (index_ != INVALID_HANDLE_VALUE) {
    if (idx_) {
      if (summary) std::memcpy(summary, &idx_->summary, sizeof(VideoIndexSummary));
      if (count) *count = static_cast<int>(idx_->summary.pictures);
    }
    if (!CloseHandle(index_)) indexFailed_ = true;
    index_ = INVALID_HANDLE_VALUE;
    if (indexFailed_) ok = false;
  }
  idx_.reset();
  FreeEncoder();
  ring_.clear();
  open_ = false;
  return ok ? 0 : -1;
}

}  // namespace venc
