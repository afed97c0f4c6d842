#pragma once
// The per-run state of a generated clip: its frames come from the clip's class callbacks.
#include "engine/KvClipInst.h"

class KvUserClip;

class KvUserClipInst : public KvClipInst {
 public:
  // Calls the class's begin callback for the run's frame format.
  KvUserClipInst(KvUserClip* clip, KvTargetInst* inst, IGraphBuilder* graph);

  void ReleaseData() override;
  int ReadAt(REFERENCE_TIME t) override;
  void Close() override;

  int64_t GetFrameSize() const { return frameSize_; }

 private:
  KvUserClip* user_;
  int64_t frameSize_ = 0;
};
