/*
 * Implements a clip whose picture format and frames come from its class's callbacks, each checked
 * for null before it is called.
 */
#include "engine/KvUserClip.h"

#include "engine/KvUserClipClass.h"
#include "engine/KvUserClipInst.h"

KvUserClip::KvUserClip(KvUserClipClass* cls, double start, double end, void* data, KvFile* placeholder)
    : KvClip(0, start, end), class_(cls), data_(data) {
  source_ = placeholder;
  if (class_ && class_->format) class_->format(data_, &format_);
}

// Sets no upper limit; a negative length becomes 0.
double KvUserClip::LimitLength(double, double length) { return length > 0 ? length : 0; }

int KvUserClip::ExtractFrame(EngineFrameProc proc, void* user, intptr_t, intptr_t) {
  if (!class_ || !proc) return 0;
  BITMAPINFOHEADER header{};
  if (class_->begin) class_->begin(data_, &header);
  int result = 0;
  void* frame = nullptr;
  // proc runs before release, while the frame is still held. Without a frame the result stays 0,
  // yet release and end still run.
  if (class_->frame && class_->frame(data_, 0.0, &frame) && frame) result = proc(user, 0, &header, frame);
  if (class_->release) class_->release(data_);
  if (class_->end) class_->end(data_);
  return result;
}

KvClipInst* KvUserClip::CreateInst(KvTargetInst* inst, IGraphBuilder* graph) {
  return new KvUserClipInst(this, inst, graph);
}
