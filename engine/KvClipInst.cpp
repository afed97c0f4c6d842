/*
 * Holds a copy of a clip's timeline range and in-point, taken at construction and refreshed by
 * Update, and uses it to turn timeline times into source times. Reads go through the target
 * instance, and the last result is kept until the next read or a clear.
 */
#include "engine/KvClipInst.h"

#include "engine/KvClip.h"
#include "engine/KvTargetInst.h"
#include "engine/StreamLock.h"

KvClipInst::KvClipInst(KvClip* clip, KvTargetInst* inst, IGraphBuilder* graph)
    : clip_(clip), inst_(inst), graph_(graph), stream_(clip ? clip->GetStream() : 0) {
  if (clip) {
    start_ = clip->GetStart();
    end_ = clip->GetEnd();
    in_ = clip->GetInPoint();
  }
  sourceEnd_ = in_ + (end_ - start_);
}

KvClipInst::~KvClipInst() { ClearState(); }

void KvClipInst::ClearState() {
  data_ = nullptr;
  dataValue_ = 0;
  noSource = 0;
  logged = 0;
}

void KvClipInst::ReleaseData() { data_ = nullptr; }
void KvClipInst::Close() { ClearState(); }

void KvClipInst::Update() {
  if (!clip_) return;
  start_ = clip_->GetStart();
  end_ = clip_->GetEnd();
  in_ = clip_->GetInPoint();
  sourceEnd_ = in_ + (end_ - start_);
  updated_ = 1;
}

// With start 10 s and in-point 3 s, 12 s maps to 5 s; times before the start give the in-point.
REFERENCE_TIME KvClipInst::MapTime(REFERENCE_TIME t) const {
  REFERENCE_TIME start = SecondsToUnits(start_);
  REFERENCE_TIME in = SecondsToUnits(in_);
  if (t <= start) return in;
  return t - start + in;
}

bool KvClipInst::Covers(REFERENCE_TIME t) const { return SecondsToUnits(start_) <= t && t <= SecondsToUnits(end_); }

int KvClipInst::ReadAt(REFERENCE_TIME t) {
  data_ = nullptr;
  REFERENCE_TIME source;
  {
    // The lock covers only the mapping and is released before the read.
    StreamLock lock(inst_ ? inst_->ClipLock(stream_) : nullptr);
    source = MapTime(t);
  }
  if (!inst_) return 0;
  data_ = inst_->ReadClipData(this, source, &dataValue_);
  return data_ ? 1 : 0;
}
