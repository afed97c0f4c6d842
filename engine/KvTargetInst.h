#pragma once
// The per-run state of a target: the run's formats and one clip lock and one filter lock per
// stream.  It observes its target's timeline: an edit takes the stream's lock when it is asked
// and leaves it when it is told, and the render takes the same locks while it reads clips and
// applies filters, so a render never sees a half-made edit.
//
// Reference-counted (the render's filters hold it): made with one reference for its maker; the
// target holds another while it is registered.  Detach() leaves the target's observers; a
// target that is destroyed first releases its reference and forgets the instance.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/GraphTypes.h"
#include "engine/KvObject.h"
#include "platform/win/WinTypes.h"

class KvTarget;
class KvJoblist;
class KvClipInst;

class KvTargetInst {
 public:
  KvTargetInst(KvTarget* target, IGraphBuilder* graph);
  KvTargetInst(const KvTargetInst&) = delete;
  KvTargetInst& operator=(const KvTargetInst&) = delete;

  ULONG AddRef();
  ULONG Release();
  void Detach();

  // The data of a clip at a source time (100 ns); NULL for none.
  virtual void* ReadClipData(KvClipInst* inst, REFERENCE_TIME sourceTime, intptr_t* value);
  virtual int ClipChanging(int stream);
  virtual int ClipChanged(int stream, KvObject* object, int change);
  virtual int FilterChanging(int stream);
  virtual int FilterChanged(int stream, KvObject* object, int change);
  virtual int Run(int preview);

  BITMAPINFOHEADER* GetVideoFormat() { return &video_; }
  WAVEFORMATEX* GetAudioFormat() { return &audio_; }
  int64_t GetVideoFrameSize() const;
  int64_t GetAudioFrameSize() const;
  double GetFrameRate() const { return frameRate_; }
  int IsPreview() const { return preview_; }
  KvTarget* GetTarget() const { return target_.load(); }
  IGraphBuilder* GetGraph() const { return graph_; }
  KvJoblist* GetJoblist() const { return joblist_; }
  // NULL for a stream other than 0 and 1.
  std::recursive_mutex* ClipLock(int stream);
  std::recursive_mutex* FilterLock(int stream);

  // Called by a target that is being destroyed.
  void TargetGone() { target_.store(nullptr); }

 protected:
  virtual ~KvTargetInst();

  std::recursive_mutex clipLocks_[2];
  std::recursive_mutex filterLocks_[2];
  std::atomic<KvTarget*> target_;
  IGraphBuilder* graph_;
  double frameRate_ = 0;
  BITMAPINFOHEADER video_{};
  WAVEFORMATEX audio_{};
  int preview_ = 0;
  KvJoblist* joblist_ = nullptr;

 private:
  std::atomic<ULONG> refs_{1};
};
