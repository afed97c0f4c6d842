#pragma once
// A clip (a range of a media file placed on the timeline) or a track (an ordered list of child
// clips of one stream).  Every edit of a placed clip or filter is asked of the target's
// observers first and told to them afterwards; a refusal leaves the model unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/GraphTypes.h"
#include "engine/KvEditObj.h"

class KvTarget;
class KvFilter;
class KvTargetInst;
class KvTrackInst;
class KvClipInst;

class KvClip : public KvEditObj {
 public:
  // A clip of the source's range [in, out] at `position`; its length is limited to what the
  // source holds after the in-point.
  KvClip(KvFile* source, double in, double out, double position);
  // A track of a stream (0 video, 1 audio).
  KvClip(int stream, double start, double end);
  ~KvClip() override;

  int ExtractFrame(EngineFrameProc proc, void* user, intptr_t a, intptr_t b) override;
  void* ShowInfo(void* parent, void* window) override;
  KvFile* GetSource() override { return source_; }
  double GetFrameRate() override;
  virtual KvTarget* GetTarget() { return target_; }
  virtual double GetEndTime();
  virtual KvClipInst* CreateInst(KvTargetInst* inst, IGraphBuilder* graph);

  int AddChild(KvClip* clip, int quiet);
  int RemoveChild(KvClip* clip);
  int SetRange(KvClip* clip, double in, double out, double position);
  int AddFilter(KvFilter* filter);
  int RemoveFilter(KvFilter* filter);
  int MoveFilter(KvFilter* filter, double start, double end, int index);
  int GetFilterCount() const { return static_cast<int>(filters_.size()); }
  KvFilter* GetFilter(int index) const;
  int GetChildCount() const { return static_cast<int>(children_.size()); }
  KvClip* GetChild(int index) const;
  int UsesFile(KvFile* file);
  int UsesFileName(const std::string& name);
  int Link(KvClip* clip, int flag);
  KvClip* Duplicate();
  KvTrackInst* CreateTrackInst(KvTargetInst* inst, IGraphBuilder* graph);

  double GetInPoint() const { return in_; }
  int GetStream() const { return stream_; }
  KvClip* GetParent() const { return parent_; }
  KvClip* GetLinkMaster() const { return linkMaster_; }
  int GetLinkedCount() const { return static_cast<int>(linked_.size()); }
  void SetTarget(KvTarget* target) { target_ = target; }
  void SetStream(int stream) { stream_ = stream; }

  // Stored for the user interface; the engine does not read them.
  void SetTrackInfo(const std::string& label, int flag, void* data) {
    trackLabel_ = label;
    trackFlag_ = flag;
    trackData_ = data;
  }
  void SetTrackValue(uintptr_t v) { trackValue_ = v; }
  const std::string& GetTrackLabel() const { return trackLabel_; }
  uintptr_t GetTrackValue() const { return trackValue_; }

 protected:
  // The length a clip of this kind may have from in-point `in` (clips of files are limited to
  // what the source holds after the in-point).
  virtual double LimitLength(double in, double length);

  double in_ = 0;
  int stream_ = 0;
  KvTarget* target_ = nullptr;
  KvClip* parent_ = nullptr;
  KvFile* source_ = nullptr;
  std::vector<KvFilter*> filters_;
  std::vector<KvClip*> children_;
  std::vector<KvClip*> linked_;
  KvClip* linkMaster_ = nullptr;
  std::string trackLabel_;
  int trackFlag_ = 0;
  void* trackData_ = nullptr;
  uintptr_t trackValue_ = 0;

 private:
  void InsertChild(KvClip* clip);
  void UnlinkChild(KvClip* clip);
  int AskClip();
  void TellClip(KvObject* obj, int change);
};
