#pragma once
// Writes an MPEG program stream made of ranges of MPEG source files without re-encoding: each
// clip's range is cut group-exact into two elementary streams, clip after clip, which are then
// multiplexed into the output.
#include "engine/KvTarget.h"
#include "mpeg/MpegStreamInfo.h"

class KvMpegMergeTarget : public KvTarget {
 public:
  explicit KvMpegMergeTarget(KvJoblist* owner);
  int SetFormatFromClip(KvClip* clip) override;
  int AddClip(KvClip* clip) override;
  int Run() override;

  // The progress weights of a run (frame counts of the clips, then one eighth of their sum).
  std::vector<unsigned> ProgressWeights();
  const MpegStreamInfo& StreamInfo() const { return info_; }

 private:
  MpegStreamInfo info_{};
};

KvTarget* MakeMpegMergeTarget(KvJoblist* owner);
