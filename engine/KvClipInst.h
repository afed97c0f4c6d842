#pragma once
// The per-run state of one clip: a copy of its placement (times in seconds), its time mapping
// to the source (100 ns units) and the data last read for it.
#include <cstdint>

#include "engine/GraphTypes.h"
#include "platform/win/WinTypes.h"

class KvClip;
class KvTargetInst;

class KvClipInst {
 public:
  KvClipInst(KvClip* clip, KvTargetInst* inst, IGraphBuilder* graph);
  KvClipInst(const KvClipInst&) = delete;
  KvClipInst& operator=(const KvClipInst&) = delete;
  // Clears the instance as Close does (a user clip's callbacks are not called).
  virtual ~KvClipInst();

  virtual void ReleaseData();
  // Reads the clip's data at an output time (100 ns) through the run-time instance; 1 when data
  // was obtained.
  virtual int ReadAt(REFERENCE_TIME t);
  virtual void Close();

  // Copies start, end and in-point again from the clip.
  void Update();
  // The source time of an output time: times before the clip map to its in-point.
  REFERENCE_TIME MapTime(REFERENCE_TIME t) const;
  // Whether [start, end] (100 ns, both ends included) holds t.
  bool Covers(REFERENCE_TIME t) const;

  KvClip* GetClip() const { return clip_; }
  KvTargetInst* GetInst() const { return inst_; }
  int GetStream() const { return stream_; }
  double GetStart() const { return start_; }
  double GetEnd() const { return end_; }
  double GetInPoint() const { return in_; }
  double GetSourceEnd() const { return sourceEnd_; }
  int IsUpdated() const { return updated_; }
  void ClearUpdated() { updated_ = 0; }
  void* GetData() const { return data_; }
  intptr_t GetDataValue() const { return dataValue_; }
  BITMAPINFOHEADER* GetVideoFormat() { return &video_; }

  int noSource = 0;
  int logged = 0;
  int removalPending = 0;

 protected:
  void ClearState();

  KvClip* clip_;
  KvTargetInst* inst_;
  IGraphBuilder* graph_;
  int stream_;
  double start_ = 0, end_ = 0, in_ = 0, sourceEnd_ = 0;
  int updated_ = 0;
  void* data_ = nullptr;
  intptr_t dataValue_ = 0;
  BITMAPINFOHEADER video_{};
};

// Seconds to 100 ns units, truncated.
inline REFERENCE_TIME SecondsToUnits(double s) { return static_cast<REFERENCE_TIME>(s * 1e7); }
