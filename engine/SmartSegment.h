#pragma once
// The segment plan of the smart targets: which stretches of the timeline's main track are
// copied from a source file and which are re-encoded through the edit target.  The planning
// itself works on plain frame ranges, so it can be checked without media files.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KvClip;
class KvFile;
class KvDShowEditTarget;

struct SmartSegment {
  enum : int { kCopy = 0, kReencode = 1 };
  int kind = kReencode;
  // Frame numbers of the edit target's rate; after CloseSegments a segment covers [start, end).
  double start = 0, end = 0;
  KvClip* clip = nullptr;   // the copied clip (copy segments)
  std::string outputPath;   // the file of the segment's frames; empty: nothing
  // MPEG: the sound of the segment's span when the sound is written piece by piece (empty:
  // none yet), and whether a copy segment takes its sound from the source unchanged.
  std::string audioPath;
  bool copySound = false;
  // AVI and DV: the stream and the source frames to copy.
  int streamIndex = 0;
  int firstFrame = 0, lastFrame = 0;
  // The network target: the processor that renders the part (-1: none, or this machine).
  int processor = -1;
};
using SmartSegmentList = std::vector<std::unique_ptr<SmartSegment>>;

// One clip or filter of the track, as frame numbers [first, last] (inclusive).
struct SmartPlanItem {
  int first = 0, last = 0;
  bool copyable = false;     // a clip whose source can be copied (filters never are)
  KvClip* clip = nullptr;    // the clip, for copy segments (none for filters)
};

// Margins of the targets: the frames re-encoded at each end of a copied stretch (30 for AVI and
// DV, 60 for MPEG, as the targets are designed).  An MPEG stretch is then copied by whole groups
// of pictures from the first group that starts after its margin.
constexpr int kSmartAviMargin = 30;
constexpr int kSmartMpegMargin = 60;

int SmartTimeToFrame(double frameRate, int64_t time100ns);
double SmartFrameToSeconds(double frameRate, double frame);
// x + 0.5, truncated.
int SmartRound(double x);

// Plans [a, b] (inclusive frame numbers) over the track's clips and filters and closes the
// list (CloseSegments with a' = a, b' = b).
void PlanSegments(int a, int b, int margin, const std::vector<SmartPlanItem>& clips,
                  const std::vector<SmartPlanItem>& filters, SmartSegmentList& out);
// Makes the segments tile [a, b): copy segments without a clip join their neighbours as
// re-encoding, the neighbours of every copy segment meet its bounds, and the ends reach a and b.
void CloseSegments(SmartSegmentList& list, int a, int b);

// The clips and filters of the edit target's first track as plan items; `copyable` decides per
// source file.
using SmartCopyTest = bool (*)(KvDShowEditTarget* target, KvFile* source);
void SmartPlanItemsOfTrack(KvClip* track, KvDShowEditTarget* target, SmartCopyTest copyable,
                           std::vector<SmartPlanItem>& clips, std::vector<SmartPlanItem>& filters);
// Plans the edit target's timeline (first track) with the margin and the copy test.
void PlanEditTarget(KvDShowEditTarget* target, int margin, SmartCopyTest copyable, SmartSegmentList& out);

// The MPEG target's copy test: the source is an MPEG file whose stream the edit target's MPEG
// settings describe exactly (kind, aspect, rate, profile, level, VBR, size, bit rate, matrices).
bool IsCopyableMpegSource(KvDShowEditTarget* target, KvFile* source);
// The AVI target's copy test: an AVI file without interleaved DV whose video compression, frame
// rate (to hundredths) and picture size are the edit target's.
bool IsCopyableAviSource(KvDShowEditTarget* target, KvFile* source);
// The DV target's: the same for an AVI file of DV video (either type).
bool IsCopyableDvSource(KvDShowEditTarget* target, KvFile* source);
