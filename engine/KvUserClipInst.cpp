/*
 * Feeds a run with generated frames: the constructor asks for the format, ReadAt fetches a frame
 * into data_, and ReleaseData or Close hands it back.
 */
#include "engine/KvUserClipInst.h"

#include "engine/KvUserClip.h"
#include "engine/KvUserClipClass.h"

KvUserClipInst::KvUserClipInst(KvUserClip* clip, KvTargetInst* inst, IGraphBuilder* graph)
    : KvClipInst(clip, inst, graph), user_(clip) {
  noSource = 1;
  KvUserClipClass* cls = user_ ? user_->GetClass() : nullptr;
  if (cls && cls->begin) cls->begin(user_->GetData(), &video_);
  int64_t w = video_.biWidth, h = video_.biHeight;
  // The width is rounded up to a multiple of 8 pixels: 321 x 240 at 24 bits gives 41 * 3 * 240 * 8
  // = 236160 bytes.
  frameSize_ = ((w + 7) / 8) * (video_.biBitCount / 8) * h * 8;
}

void KvUserClipInst::ReleaseData() {
  KvUserClipClass* cls = user_ ? user_->GetClass() : nullptr;
  if (cls && cls->release) cls->release(user_->GetData());
  data_ = nullptr;
}

int KvUserClipInst::ReadAt(REFERENCE_TIME t) {
  dataValue_ = 0;
  KvUserClipClass* cls = user_ ? user_->GetClass() : nullptr;
  if (!cls || !cls->frame) return 0;
  // The callback counts from the clip's start: t at 7 s in a clip starting at 5 s asks for 2.0.
  double seconds = static_cast<double>(t - SecondsToUnits(start_)) * 1e-7;
  void* frame = nullptr;
  if (cls->frame(user_->GetData(), seconds, &frame) && frame) {
    data_ = frame;
    dataValue_ = static_cast<intptr_t>(frameSize_);
    return 1;
  }
  data_ = nullptr;
  return 0;
}

void KvUserClipInst::Close() {
  KvUserClipClass* cls = user_ ? user_->GetClass() : nullptr;
  if (cls && cls->release) cls->release(user_->GetData());
  if (cls && cls->end) cls->end(user_->GetData());
  data_ = nullptr;
  dataValue_ = 0;
}
