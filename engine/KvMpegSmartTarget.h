#pragma once
// The smart way of the edit target for MPEG output: stretches of the main track that show one
// copyable MPEG clip are cut out of their source group-exact; the edges of each such stretch,
// gaps, filtered stretches and other clips are re-encoded; the sound of the whole range is
// encoded once; the video pieces are joined in timeline order and multiplexed with the sound
// into the edit target's output.
#include <vector>

#include "engine/KvTarget.h"
#include "engine/SmartSegment.h"

class KvDShowEditTarget;

class KvMpegSmartTarget : public KvTarget {
 public:
  explicit KvMpegSmartTarget(KvJoblist* owner);
  ~KvMpegSmartTarget() override;

  void SetEditTarget(KvDShowEditTarget* target) { edit_ = target; }
  // The multiplexer's answer (non-zero success), or 0 when the run failed or was stopped.  The
  // edit target's done flag tells success.
  int Run() override;

  // One weight per copy segment, one per re-encode segment, the sound pass and the join.
  static std::vector<unsigned> ProgressWeights(const SmartSegmentList& list, int a, int b);

 private:
  bool CopySegment(SmartSegment& seg, int step, bool firstOfList, bool lastOfList);
  int Fail(const char* what);

  KvDShowEditTarget* edit_ = nullptr;
};
