#pragma once
// An output target: the output file, the clips (or tracks) to write into it, the output format,
// settings given as property and capability texts, and the run that a subclass implements.
// The base also keeps the observers of its timeline (run-time instances) and brackets every
// timeline change with them: ask first, tell after.
//
// The output contract: OpenOutput never touches the user's file.  It creates a working file
// beside it (same folder, created exclusively) and every writer of the run (multiplexer,
// joiner, file writer, AVI writer) writes GetWorkingPath() by name.  When the run ends the job
// list calls FinishOutput: a good run renames the working file over the output, a failed or
// stopped run removes it, so the user's existing file is left as it was.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/GraphTypes.h"
#include "engine/KvObject.h"
#include "platform/win/WinFile.h"
#include "platform/win/WinTypes.h"

class KvJoblist;
class KvClip;
class KvTargetInst;

class KvTarget : public KvObject {
 public:
  explicit KvTarget(KvJoblist* owner);
  ~KvTarget() override;

  virtual int SetProperties(const std::string& text);
  // A NULL text only empties the capability lists.  The parent window is unused here.
  virtual int SetCapabilities(void* parent, const char* text);
  virtual int SetFormatFromClip(KvClip* clip);
  virtual std::string GetFormatString();
  virtual int Reset();
  virtual int DeriveFormat();
  virtual int ApplyProperties();
  virtual int OpenOutput(const std::string& path);
  virtual std::string GetOutputName();
  virtual int AddClip(KvClip* clip);
  virtual int RemoveClip(KvClip* clip);
  virtual int MoveClip(KvClip* clip, int index);
  virtual int CanRemoveClip(KvClip* clip);
  // The base has no preview of its own and builds nothing into a caller's graph: 1.
  virtual int BuildPreview(IGraphBuilder** graph);
  virtual int RenderToGraph(IGraphBuilder* graph);
  virtual int Run();
  virtual int IsDone();
  virtual int Estimate(int64_t* size, int64_t* secondSize, double* seconds);
  virtual int CopySettings(KvTarget* dest);
  virtual double GetEndTime();
  virtual double GetDuration();
  virtual int GetType();
  virtual int GetPreviewSettings(int* width, int* height, double* frameRate, int* sampleRate);

  static int NextToken(std::string& text, const char* delims, std::string& token);

  int SetPreviewSettings(int width, int height, double frameRate, int sampleRate);
  // Closes the reservation handle of the working file (writers then open it by name).
  void CloseOutput();
  // The file the run's writers write; empty until OpenOutput succeeded.
  std::string GetWorkingPath() const { return workingPath_; }
  // Ends the output of a run: a good run (non-zero) replaces the output by the working file,
  // any other removes the working file.  Answers 0 when a good run's file could not be put in
  // place (reported as an error; the done flag is cleared), else 1.
  int FinishOutput(int succeeded);
  // Lets `writer`, a target made for one run of this one, write this target's working file
  // under its output name; TakeBackOutput ends that before the writer goes.
  void LendOutput(KvTarget* writer) const;
  static void TakeBackOutput(KvTarget* writer);

  int GetClipCount() const { return static_cast<int>(clips_.size()); }
  KvClip* GetClip(int index) const;
  void SetChanged(int flag) { changed_.store(flag); }
  int IsChanged() const { return changed_.load(); }
  int GetBitrate() const { return bitrate_; }
  double GetFrameRate() const { return frameRate_; }
  BITMAPINFOHEADER* GetVideoFormat() { return &video_; }
  WAVEFORMATEX* GetAudioFormat() { return &audio_; }
  KvJoblist* GetOwner() const { return owner_; }
  int IsFormatValid() const { return formatValid_; }
  const std::map<std::string, std::string>& GetPropertyMap() const { return props_; }
  const std::map<std::string, std::vector<std::string>>& GetCapabilityMap() const { return caps_; }

  // Observer protocol.  stream: 0 video, 1 audio; change: 1 added, 2 changed, 3 removed.
  int AskClipChange(int stream);
  int TellClipChange(int stream, KvObject* object, int change);
  int AskFilterChange(int stream);
  int TellFilterChange(int stream, KvObject* object, int change);
  // Observers register when they are made; the target holds a reference to each until it is
  // removed or the target is destroyed.
  void AddObserver(KvTargetInst* observer);
  void RemoveObserver(KvTargetInst* observer);
  int GetObserverCount() const;

 protected:
  KvJoblist* owner_;
  std::vector<KvClip*> clips_;
  std::string outputName_;
  std::string workingPath_;
  HANDLE output_ = nullptr;
  double frameRate_ = 29.97;
  BITMAPINFOHEADER video_{};
  WAVEFORMATEX audio_{};
  int bitrate_ = 0;
  int previewWidth_ = 320, previewHeight_ = 240;
  double previewFrameRate_ = 29.97;
  int previewSampleRate_ = 44100;
  int formatValid_ = 0;
  int done_ = 0;
  std::atomic<int> changed_{0};
  std::map<std::string, std::string> props_;
  std::map<std::string, std::vector<std::string>> caps_;

 private:
  int Ask(int kind, int stream);
  int Tell(int kind, int stream, KvObject* object, int change);
  void DropWorkingFile();

  mutable std::mutex observersMutex_;
  std::vector<KvTargetInst*> observers_;
  // The observers that consented to the edit now in progress, per kind (clip, filter) and stream.
  std::vector<std::vector<KvTargetInst*>> asked_[2][2];
};
