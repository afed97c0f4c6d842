/*
 * Keeps a run's clip instances lined up with the children of one track. Fill makes the first set,
 * Rebuild re-aligns it after an edit by matching clip pointers, and CollectAt picks the instances
 * that hold a given time. An instance still in the array at destruction is deleted with it.
 */
#include "engine/KvTrackInst.h"

#include <algorithm>

#include <cstdint>
#include <unordered_map>

#include "engine/KvClip.h"
#include "engine/KvClipInst.h"

KvTrackInst::KvTrackInst(KvClip* track, KvTargetInst* inst, IGraphBuilder* graph)
    : track_(track), inst_(inst), graph_(graph) {}

KvTrackInst::~KvTrackInst() {
  for (KvClipInst* i : insts_) delete i;
}

void KvTrackInst::Fill() {
  if (!track_) return;
  for (int i = 0; i < track_->GetChildCount(); ++i) {
    KvClip* c = track_->GetChild(i);
    insts_.push_back(c->CreateInst(inst_, graph_));
  }
}

KvClipInst* KvTrackInst::FindInst(KvClip* clip) const {
  for (KvClipInst* i : insts_)
    if (i->GetClip() == clip) return i;
  return nullptr;
}

namespace {
struct ClipHash {
  // Drops the four low address bits and folds the rest into 17 values: 0x1230 gives 291, and 291 %
  // 17 is 2.
  size_t operator()(const KvClip* c) const { return (reinterpret_cast<uintptr_t>(c) >> 4) % 17; }
};
}  // namespace

void KvTrackInst::Rebuild(KvClipInst* added) {
  std::unordered_map<const KvClip*, KvClipInst*, ClipHash> byClip(17);
  for (KvClipInst* i : insts_) byClip[i->GetClip()] = i;
  insts_.clear();
  if (!track_) return;
  for (int n = 0; n < track_->GetChildCount(); ++n) {
    KvClip* c = track_->GetChild(n);
    auto it = byClip.find(c);
    if (it != byClip.end()) {
      insts_.push_back(it->second);
      // Erasing the match keeps one instance from being placed twice.
      byClip.erase(it);
    } else if (added && added->GetClip() == c) {
      insts_.push_back(added);
    } else {
      insts_.push_back(c->CreateInst(inst_, graph_));
    }
  }
}

void KvTrackInst::CollectAt(REFERENCE_TIME t, std::vector<KvClipInst*>& out) const {
  size_t count = insts_.size();
  size_t limit = count;
  if (count > 7) {
    // The array is ordered by start: only the instances up to the last one starting at or
    // before t can hold t.  Their ends are in no order, so each of those is tested.
    size_t lo = 0, hi = count;
    // Finds the first start after t: with starts 0, 2, 4 ... 14 s and t = 5 s it ends at 3, so
    // indices 0 to 2 are tested.
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (SecondsToUnits(insts_[mid]->GetStart()) <= t) lo = mid + 1;
      else hi = mid;
    }
    limit = lo;
  }
  for (size_t i = 0; i < limit; ++i)
    if (insts_[i]->Covers(t)) out.push_back(insts_[i]);
}

void KvTrackInst::Remove(KvClipInst* inst) {
  insts_.erase(std::remove(insts_.begin(), insts_.end(), inst), insts_.end());
}
