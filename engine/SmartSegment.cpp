/*
 * Splits a timeline's frame range into stretches copied from source files and stretches that are
 * re-encoded. PlanEditTarget gathers the first track's clips and filters as frame ranges;
 * PlanSegments starts from one free range, cuts out what must be re-encoded and makes copy
 * segments of the rest; CloseSegments then merges and stretches the list until it has no gaps.
 * Ranges are inclusive during planning, while the closed list is half-open.
 */
#include "engine/SmartSegment.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <utility>

#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvFilter.h"
#include "engine/KvMpegFile.h"

namespace {

constexpr int kGap = 1;  // frames between a blocked range and the free ranges beside it

struct Span {
  int s, e;
};

std::unique_ptr<SmartSegment> NewSegment(int kind, double start, double end, KvClip* clip) {
  auto seg = std::make_unique<SmartSegment>();
  seg->kind = kind;
  seg->start = start;
  seg->end = end;
  seg->clip = clip;
  return seg;
}

// Cuts the blocked range [x, y] out of the free ranges.
void CutOut(std::list<Span>& free, int x, int y, int margin) {
  // Lengths are measured as e - s, one less than the number of frames. With margin 30, blocking
  // 100 to 130 in a free range 0 to 300 leaves 0 to 99 and 131 to 300; a remainder shorter than
  // the margin is dropped and so gets re-encoded.
  for (auto it = free.begin(); it != free.end();) {
    Span& f = *it;
    if (f.s <= x && y <= f.e) {
      auto next = std::next(it);
      bool inserted = false;
      // The tail must be taken before f.e is shortened below, because it ends at the old f.e.
      if (f.e - (y + kGap) >= margin) {
        next = free.insert(next, Span{y + kGap, f.e});
        inserted = true;
      }
      f.e = x - kGap;
      if (f.e - f.s < margin) free.erase(it);
      // The range just inserted lies past this blocked range: not tested against it again.
      it = inserted ? std::next(next) : next;
      continue;
    }
    // The blocked range covers this free range entirely.
    if (x <= f.s && f.e <= y) {
      it = free.erase(it);
      continue;
    }
    // The block runs past the end of the free range, so only the head can remain.
    if (f.s <= x && x <= f.e && y > f.e) {
      f.e = x - kGap;
      it = (f.e - f.s < margin) ? free.erase(it) : std::next(it);
      continue;
    }
    // The mirror case: the block starts before the free range, so only the tail can remain.
    if (x < f.s && f.s <= y && y <= f.e) {
      f.s = y + kGap;
      it = (f.e - f.s < margin) ? free.erase(it) : std::next(it);
      continue;
    }
    ++it;
  }
}

}  // namespace

// Halves go up for positive values (2.5 gives 3); the cast truncates toward zero, so -0.7 gives 0.
int SmartRound(double x) { return static_cast<int>(x + 0.5); }

int SmartTimeToFrame(double frameRate, int64_t time100ns) {
  return static_cast<int>(frameRate * static_cast<double>(time100ns) * 1e-7 + 0.5);
}

// A rate of zero or less gives 0 instead of a division.
double SmartFrameToSeconds(double frameRate, double frame) { return frameRate > 0 ? frame / frameRate : 0.0; }

void PlanSegments(int a, int b, int margin, const std::vector<SmartPlanItem>& clips,
                  const std::vector<SmartPlanItem>& filters, SmartSegmentList& out) {
  out.clear();
  std::list<Span> free{Span{a, b}};
  auto block = [&](int x, int y) {
    // A block shorter than the margin grows toward b first and takes what is still missing toward
    // a. In a plan of 0 to 200 with margin 30, the block 190 to 195 lacks 25 frames: 5 are added
    // at the end and 20 at the start, giving 170 to 200.
    if (y - x < margin) {
      int missing = margin - (y - x);
      const int grow = std::max(0, std::min(missing, b - y));
      y += grow;
      missing -= grow;
      x -= std::max(0, std::min(missing, x - a));
    }
    CutOut(free, x, y, margin);
  };
  for (const SmartPlanItem& c : clips) {
    // A copyable clip loses only its two ends. For a clip of 0 to 300 with margin 30, the blocks 0
    // to 30 and 270 to 300 leave 31 to 269 free.
    if (c.copyable) {
      block(c.first, c.first + margin);
      block(c.last - margin, c.last);
    } else {
      block(c.first, c.last);
    }
  }
  for (const SmartPlanItem& f : filters) block(f.first, f.last);

  // Starting one gap before a lets the test below treat the start of the plan like the end of a
  // previous copy segment.
  int p = a - kGap;
  for (const Span& f : free) {
    if (f.s > p + kGap) out.push_back(NewSegment(SmartSegment::kReencode, p + kGap, f.s - kGap, nullptr));
    KvClip* clip = nullptr;
    // The search runs backwards, so where clips overlap the last one in the list that spans the
    // whole range decides. A range that no clip spans keeps a null clip, which CloseSegments turns
    // into re-encoding.
    for (auto it = clips.rbegin(); it != clips.rend(); ++it)
      if (it->first <= f.s && it->last >= f.e) {
        // Only a clip that may be copied can give a copy segment its frames.
        if (it->copyable) clip = it->clip;
        break;
      }
    out.push_back(NewSegment(SmartSegment::kCopy, f.s, f.e, clip));
    p = f.e;
  }
  if (p < b) out.push_back(NewSegment(SmartSegment::kReencode, p + kGap, b, nullptr));
  CloseSegments(out, a, b);
}

void CloseSegments(SmartSegmentList& list, int a, int b) {
  // Copy segments that have nothing to copy are re-encoded together with their neighbours.
  for (size_t i = 0; i < list.size();) {
    // The neighbours are absorbed without a look at their kind; this relies on PlanSegments
    // placing a re-encoded segment between copy segments. After a merge with the next segment, i
    // already points at the merged one.
    SmartSegment* s = list[i].get();
    if (s->kind != SmartSegment::kCopy || s->clip) {
      ++i;
      continue;
    }
    s->kind = SmartSegment::kReencode;
    s->outputPath.clear();
    if (i > 0) {
      s->start = list[i - 1]->start;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i - 1));
      --i;
    }
    if (i + 1 < list.size()) {
      list[i + 1]->start = list[i]->start;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Copy bounds stay fixed and the neighbours move to meet them. Segments 0 to 30, copy 31 to 269
  // and 270 to 300 become [0, 31), [31, 269) and [269, 300), so the inclusive end of the copy
  // turns into an exclusive one.
  for (size_t i = 0; i < list.size(); ++i) {
    SmartSegment* s = list[i].get();
    if (s->kind != SmartSegment::kCopy) continue;
    if (i > 0) list[i - 1]->end = s->start;
    if (i + 1 < list.size()) list[i + 1]->start = s->end;
  }
  if (list.empty()) return;
  SmartSegment* first = list.front().get();
  if (first->start > a) {
    if (first->kind == SmartSegment::kCopy)
      list.insert(list.begin(), NewSegment(SmartSegment::kReencode, a, first->start, nullptr));
    else
      first->start = a;
  }
  SmartSegment* last = list.back().get();
  if (last->end < b) {
    if (last->kind == SmartSegment::kCopy)
      list.push_back(NewSegment(SmartSegment::kReencode, last->end, b, nullptr));
    else
      last->end = b;
  }
}

// Clips keep the track's child order, on which the backward search in PlanSegments depends.
// Without a copy test or a source file a clip counts as not copyable.
void SmartPlanItemsOfTrack(KvClip* track, KvDShowEditTarget* target, SmartCopyTest copyable,
                           std::vector<SmartPlanItem>& clips, std::vector<SmartPlanItem>& filters) {
  clips.clear();
  filters.clear();
  if (!track) return;
  for (int i = 0; i < track->GetChildCount(); ++i) {
    KvClip* c = track->GetChild(i);
    const double rate = c->GetFrameRate();
    SmartPlanItem item;
    item.first = SmartRound(c->GetStart() * rate);
    item.last = SmartRound(c->GetEnd() * rate);
    item.clip = c;
    item.copyable = copyable && c->GetSource() && copyable(target, c->GetSource());
    clips.push_back(item);
  }
  for (int i = 0; i < track->GetFilterCount(); ++i) {
    KvFilter* f = track->GetFilter(i);
    const double rate = f->GetFrameRate();
    SmartPlanItem item;
    item.first = SmartRound(f->GetStart() * rate);
    item.last = SmartRound(f->GetEnd() * rate);
    filters.push_back(item);
  }
}

void PlanEditTarget(KvDShowEditTarget* target, int margin, SmartCopyTest copyable, SmartSegmentList& out) {
  const double rate = target->GetFrameRate();
  const int a = SmartTimeToFrame(rate, target->EarliestStart());
  const int b = SmartTimeToFrame(rate, target->LatestEnd());
  std::vector<SmartPlanItem> clips, filters;
  SmartPlanItemsOfTrack(target->GetClip(0), target, copyable, clips, filters);
  PlanSegments(a, b, margin, clips, filters, out);
}

bool IsCopyableMpegSource(KvDShowEditTarget* target, KvFile* source) {
  auto* mpeg = dynamic_cast<KvMpegFile*>(source);
  if (!mpeg || !target) return false;
  const MpegStreamInfo& s = *mpeg->GetStreamInfo();
  const MpegStreamInfo& t = target->MpegSettings();
  if (s.programStream != t.programStream || s.kind != t.kind || s.aspectCode != t.aspectCode ||
      s.frameRateCode != t.frameRateCode || s.level != t.level || s.profile != t.profile)
    return false;
  // Only a variable-rate source for a constant-rate target is refused here; a constant-rate source
  // passes for a variable-rate target.
  if (t.vbr == 0 && s.vbr != 0) return false;
  const BITMAPINFOHEADER* tv = target->GetVideoFormat();
  // The height of a top-down format is negative, hence the absolute value.
  if (source->GetWidth() != tv->biWidth || source->GetHeight() != std::abs(tv->biHeight)) return false;
  if (source->GetBitrate() / 10000 != target->GetBitrate() / 10000) return false;
  return std::memcmp(s.intraMatrix, t.intraMatrix, 64) == 0 && std::memcmp(s.nonIntraMatrix, t.nonIntraMatrix, 64) == 0;
}
