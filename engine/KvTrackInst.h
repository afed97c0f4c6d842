#pragma once
// The per-run mirror of one track: one clip instance per child clip, in the track's order.
#include <vector>

#include "engine/GraphTypes.h"
#include "platform/win/WinTypes.h"

class KvClip;
class KvClipInst;
class KvTargetInst;

class KvTrackInst {
 public:
  KvTrackInst(KvClip* track, KvTargetInst* inst, IGraphBuilder* graph);
  KvTrackInst(const KvTrackInst&) = delete;
  KvTrackInst& operator=(const KvTrackInst&) = delete;
  // Deletes every instance in the array.
  ~KvTrackInst();

  // One new instance per child, in child order.
  void Fill();
  KvClipInst* FindInst(KvClip* clip) const;
  // Takes an instance out of the array without deleting it (a clip that moved to another track).
  void Remove(KvClipInst* inst);
  // Re-aligns the array with the track's children after an edit, keeping existing instances;
  // `added` is the new instance of an added clip (or NULL).  Instances whose clips left the
  // track are dropped from the array, not deleted: the caller deletes them.
  void Rebuild(KvClipInst* added);
  // Appends, in array order, every instance whose [start, end] holds t (100 ns, both ends
  // included).
  void CollectAt(REFERENCE_TIME t, std::vector<KvClipInst*>& out) const;

  int GetCount() const { return static_cast<int>(insts_.size()); }
  KvClipInst* GetInstAt(int i) const { return insts_[static_cast<size_t>(i)]; }
  KvClip* GetTrack() const { return track_; }

 private:
  KvClip* track_;
  KvTargetInst* inst_;
  IGraphBuilder* graph_;
  std::vector<KvClipInst*> insts_;
};
