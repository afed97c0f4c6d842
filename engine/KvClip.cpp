/*
 * Builds the timeline as a tree in which a node with a source shows a range of a file and a node
 * without one serves as a track. A node owns its children and filters and deletes them with
 * itself, while links between clips own nothing. Edits ask the target, change the lists and then
 * tell the target code 1 for added, 2 for changed or 3 for removed; without a target they go ahead
 * unasked. Removing or moving a clip carries its linked clips along.
 */
#include "engine/KvClip.h"

#include <algorithm>

#include "engine/KvClipInst.h"
#include "engine/KvFile.h"
#include "engine/KvFilter.h"
#include "engine/KvTarget.h"
#include "engine/KvTrackInst.h"

KvClip::KvClip(KvFile* source, double in, double out, double position)
    : KvEditObj(position, position, source ? source->GetFrameRate() : 29.97), in_(in), source_(source) {
  // The base gets an empty range first, because the length can only be limited once source_ is
  // set.
  end_ = position + LimitLength(in, out - in);
}

KvClip::KvClip(int stream, double start, double end) : KvEditObj(start, end, 29.97), stream_(stream) {}

// Links are cut in both directions, so no surviving clip keeps a pointer to this one. A child's
// destructor edits link lists but not its parent's children_, so the loop over the children stays
// valid.
KvClip::~KvClip() {
  for (KvClip* c : linked_) c->linkMaster_ = nullptr;
  linked_.clear();
  if (linkMaster_) {
    auto& l = linkMaster_->linked_;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
    linkMaster_ = nullptr;
  }
  for (KvFilter* f : filters_) delete f;
  filters_.clear();
  for (KvClip* c : children_) delete c;
  children_.clear();
}

// With a source of 10 s, in-point 8 and length 4, 2 s are held and the result is 2. An in-point
// past the end or a reversed range gives 0, not a negative length.
double KvClip::LimitLength(double in, double length) {
  if (source_) {
    double held = source_->GetDuration() - in;
    if (length > held) length = held;
  }
  return length > 0 ? length : 0;
}

int KvClip::ExtractFrame(EngineFrameProc proc, void* user, intptr_t a, intptr_t b) {
  return source_ ? source_->ExtractFrame(in_, proc, user, a, b) : 0;
}

void* KvClip::ShowInfo(void* parent, void* window) { return source_ ? source_->ShowInfo(parent, window) : nullptr; }

// A file clip keeps its source's rate; a track follows its target and falls back to 29.97 until it
// has one.
double KvClip::GetFrameRate() {
  if (source_) return frameRate_;
  return target_ ? target_->GetFrameRate() : frameRate_;
}

double KvClip::GetEndTime() { return children_.empty() ? 0.0 : children_.back()->end_; }

KvClipInst* KvClip::CreateInst(KvTargetInst* inst, IGraphBuilder* graph) { return new KvClipInst(this, inst, graph); }

KvTrackInst* KvClip::CreateTrackInst(KvTargetInst* inst, IGraphBuilder* graph) {
  auto* t = new KvTrackInst(this, inst, graph);
  t->Fill();
  return t;
}

KvFilter* KvClip::GetFilter(int index) const {
  if (index < 0 || index >= static_cast<int>(filters_.size())) return nullptr;
  return filters_[static_cast<size_t>(index)];
}

KvClip* KvClip::GetChild(int index) const {
  if (index < 0 || index >= static_cast<int>(children_.size())) return nullptr;
  return children_[static_cast<size_t>(index)];
}

int KvClip::AskClip() { return target_ ? target_->AskClipChange(stream_) : 1; }
void KvClip::TellClip(KvObject* obj, int change) {
  if (target_) target_->TellClipChange(stream_, obj, change);
}

// Keeps children ordered by start, then by end: a clip 5 to 8 goes before one 5 to 10, and an
// exact tie goes behind the existing clip. The clip also takes over the track's target and stream
// here.
void KvClip::InsertChild(KvClip* clip) {
  auto it = children_.begin();
  for (; it != children_.end(); ++it) {
    KvClip* c = *it;
    if (c->start_ > clip->start_ || (c->start_ == clip->start_ && c->end_ > clip->end_)) break;
  }
  children_.insert(it, clip);
  clip->parent_ = this;
  clip->target_ = target_;
  clip->stream_ = stream_;
}

void KvClip::UnlinkChild(KvClip* clip) {
  children_.erase(std::remove(children_.begin(), children_.end(), clip), children_.end());
}

int KvClip::AddChild(KvClip* clip, int quiet) {
  if (!clip) return 0;
  if (!quiet && !AskClip()) return 0;
  InsertChild(clip);
  if (!quiet) TellClip(clip, 1);
  return 1;
}

int KvClip::RemoveChild(KvClip* clip) {
  if (!clip || clip->parent_ != this) return 0;
  if (target_ && !target_->CanRemoveClip(clip)) return 0;
  if (!AskClip()) return 0;
  UnlinkChild(clip);
  // Told while the clip still exists, since it is deleted only at the end.
  TellClip(clip, 3);
  // The clips linked to it leave their tracks too (each deletion edits the list: copy it).
  std::vector<KvClip*> linked = clip->linked_;
  for (KvClip* l : linked)
    if (l->parent_) l->parent_->RemoveChild(l);
  delete clip;
  return 1;
}

int KvClip::SetRange(KvClip* clip, double in, double out, double position) {
  if (!clip) return 0;
  // The out-point is not stored but derived: in 2 on the timeline from 10 to 15 means out 7. An
  // unchanged request succeeds without asking or telling anyone.
  if (clip->parent_ == this && clip->in_ == in && clip->in_ + clip->end_ - clip->start_ == out &&
      clip->start_ == position)
    return 1;
  // Limit the length before the edit is asked: finding the source's length may probe it.
  double length = clip->LimitLength(in, out - in);
  if (clip->in_ != in) clip->DropThumbnail();
  if (!AskClip()) return 0;
  clip->start_ = position;
  clip->in_ = in;
  clip->end_ = position + length;
  // Taken out and inserted again even on the same track, because a new start or end can change its
  // place in the order.
  if (clip->parent_) clip->parent_->UnlinkChild(clip);
  InsertChild(clip);
  TellClip(clip, 2);
  // If this track has linked tracks, linked clips move to the first of them; otherwise each stays
  // on its own track, and one without a parent is skipped.
  KvClip* dest = linked_.empty() ? nullptr : linked_.front();
  std::vector<KvClip*> linked = clip->linked_;
  for (KvClip* l : linked) {
    KvClip* track = dest ? dest : l->parent_;
    if (track) track->SetRange(l, in, out, position);
  }
  return 1;
}

int KvClip::AddFilter(KvFilter* filter) {
  if (!filter) return 0;
  if (target_ && !target_->AskFilterChange(stream_)) return 0;
  int kind = filter->GetKind();
  auto it = filters_.begin();
  // Filters stay grouped by ascending kind, new ones last in their group: adding kind 2 to kinds
  // 1, 2, 5 puts it at index 2.
  for (; it != filters_.end(); ++it)
    if ((*it)->GetKind() > kind) break;
  filters_.insert(it, filter);
  filter->owner_ = this;
  if (target_) target_->TellFilterChange(stream_, filter, 1);
  return 1;
}

int KvClip::RemoveFilter(KvFilter* filter) {
  auto it = std::find(filters_.begin(), filters_.end(), filter);
  if (it == filters_.end()) return 0;
  if (target_ && !target_->AskFilterChange(stream_)) return 0;
  filters_.erase(it);
  delete filter;
  // The address only identifies what changed; the filter is gone.
  if (target_) target_->TellFilterChange(stream_, filter, 3);
  return 1;
}

// Sets the filter's range and its place in one edit, also taking it over from another owner. The
// place follows the index, not the kind.
int KvClip::MoveFilter(KvFilter* filter, double start, double end, int index) {
  if (!filter) return 0;
  if (index < 0) index = 0;
  if (target_ && !target_->AskFilterChange(stream_)) return 0;
  filter->SetRange(start, end);
  if (filter->owner_ == this) {
    auto it = std::find(filters_.begin(), filters_.end(), filter);
    int cur = static_cast<int>(it - filters_.begin());
    int last = static_cast<int>(filters_.size()) - 1;
    // Erasing shortens the list by one, so the index is capped at the old last position: with
    // three filters, index 5 becomes 2, which is the end after the erase.
    int limited = std::min(index, last);
    if (index != cur) {
      filters_.erase(it);
      filters_.insert(filters_.begin() + limited, filter);
    }
  } else {
    if (KvClip* old = filter->owner_) {
      auto& f = old->filters_;
      f.erase(std::remove(f.begin(), f.end(), filter), f.end());
    }
    if (index < static_cast<int>(filters_.size())) filters_.insert(filters_.begin() + index, filter);
    else filters_.push_back(filter);
    filter->owner_ = this;
  }
  if (target_) target_->TellFilterChange(stream_, filter, 2);
  return 1;
}

int KvClip::UsesFile(KvFile* file) {
  if (source_ && source_ == file) return 1;
  for (KvClip* c : children_)
    if (c->UsesFile(file)) return 1;
  return 0;
}

int KvClip::UsesFileName(const std::string& name) {
  // Exact comparison: the file system is case-sensitive.
  if (source_ && source_->GetFileName() == name) return 1;
  for (KvClip* c : children_)
    if (c->UsesFileName(name)) return 1;
  return 0;
}

int KvClip::Link(KvClip* clip, int flag) {
  if (!clip || clip == this) return 0;
  auto it = std::find(linked_.begin(), linked_.end(), clip);
  if (flag) {
    if (it == linked_.end()) {
      // A clip has one master at a time, so the former master must drop it from its list first.
      if (clip->linkMaster_ && clip->linkMaster_ != this) clip->linkMaster_->Link(clip, 0);
      linked_.push_back(clip);
    }
    clip->linkMaster_ = this;
  } else {
    if (it != linked_.end()) linked_.erase(it);
    if (clip->linkMaster_ == this) clip->linkMaster_ = nullptr;
  }
  return 1;
}

// Copies the range and place only, without filters, links, parent or target; a track comes back
// without its children. The caller has to place or delete the result.
KvClip* KvClip::Duplicate() {
  if (!source_) return new KvClip(stream_, start_, end_);
  auto* c = new KvClip(source_, in_, in_ + (end_ - start_), start_);
  return c;
}
