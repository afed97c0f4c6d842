#pragma once
// The run-time instance of a DirectShow edit run: it observes the target's timeline, owns the
// per-run render state (track and clip instances, buffers, the clip <-> editor-pin maps), builds
// the output part of the graph behind the "Video Editor" and "Audio Editor" filters, drives the
// graph to its end and renders every frame and audio block the editor filters ask for.
//
// Lifetime: made with one reference for its maker; each editor filter holds one more.  The
// maker releases its reference when it has released the graph, so an instance for which no
// editor filter was made goes with that release too.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/KvTargetInst.h"
#include "engine/dshow/KvEncodeSettings.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/GraphInterfaces.h"

class KvClip;
class KvClipInst;
class KvFilter;
class KvTrackInst;
class EditorFilter;
class EditorInputPin;
class IWMProfileManager;

class KvDShowEncodingInst : public KvTargetInst {
 public:
  KvDShowEncodingInst(KvTarget* target, IGraphBuilder* graph, const KvEncodeSettings& settings);

  // Track instances of a stream (0 video, 1 audio), in the target's track order; the instance
  // owns them.
  void AddTrackInst(int stream, KvTrackInst* track);
  int GetTrackCount(int stream) const;

  // The three uses of an instance.
  int Run(int preview) override;
  int RenderRange(double start, double end, const char* videoPath, const char* audioPath, int audioOnly);
  int RunPreview();
  static int SeekVetoCallback(void* user);

  // Render (called by the editor filters' workers).
  int RenderSample(int stream, REFERENCE_TIME t, uint8_t* out);
  void* ReadClipData(KvClipInst* inst, REFERENCE_TIME sourceTime, intptr_t* value) override;
  HRESULT ConnectSource(KvClipInst* ci, int startNow, REFERENCE_TIME sourceTime);
  void ConnectAllSources(int windowsMediaOnly);
  // Connects, before the graph runs, the sources of every clip that overlaps [from, to] (100 ns):
  // chains connected while the graph changes state could be started in the wrong order.
  void ConnectSourcesIn(REFERENCE_TIME from, REFERENCE_TIME to);
  int ClipChanged(int stream, KvObject* object, int change) override;
  void ResetRange();
  void Reset();
  EditorInputPin* FindClipInput(KvClipInst* ci);
  KvClipInst* FindInputEntry(int stream, EditorInputPin* pin);

  REFERENCE_TIME GetStartTime() const { return rangeStart_.load(); }
  REFERENCE_TIME GetStopTime() const { return rangeStop_.load(); }
  // Where a stream's delivery ends: for MPEG and the preview at the range's stop, the video
  // running on by the encoder's three tail frames when its sink has a frame limit; for a file
  // writer after the range's length in whole pictures (to the nearest), the sound with them.
  REFERENCE_TIME GetDeliveryStop(int stream) const;
  int IsStale() const { return stale_.load(); }
  int IsRangeMode() const { return rangeMode_; }
  const CMediaType* GetVideoMediaType();
  const CMediaType* GetAudioMediaType();
  const KvEncodeSettings& Settings() const { return settings_; }
  std::atomic<REFERENCE_TIME>* VideoTimeCell() { return &videoTime_; }
  std::atomic<REFERENCE_TIME>* AudioTimeCell() { return &audioTime_; }

  // Output graphs.
  int BuildMpegGraph(IGraphBuilder* graph, int showPreview, const char* videoPath, const char* audioPath);
  // AVI output: the editors' streams (each through its compressor, when one is chosen) into the
  // AVI Mux and the File Writer of `outputPath`; *seeking gets the multiplexer's position.
  int BuildAviGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking, const char* outputPath,
                    int withVideo, int withAudio);
  // The picture of an AVI file already written, copied, with the rendered sound beside it.
  int BuildAudioDubGraph(IGraphBuilder* graph, IMediaSeeking** seeking, const char* videoFile, const char* outputPath);
  // The output graph of the settings' output type for a full run (MPEG excepted); 0 when the
  // type has none here or the build failed.
  int BuildWriterGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking, const char* outputPath,
                       int withVideo, int withAudio);
  // The texts of DirectShow and system failures, sent as the job list's error.
  void ReportGraphError(HRESULT hr);
  // The text of a failure code: the DirectShow text, else the system's, else the code.
  static std::string GraphErrorText(HRESULT hr);
  int BuildDvAviGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking, const char* outputPath,
                      int withVideo, int withAudio);
  int BuildAsfGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking, const char* outputPath);
  // The profile manager of the Windows Media runtime ("wmvcore.dll", loaded on first use).
  static HRESULT CreateWmProfileManager(IWMProfileManager** manager);
  // The first pin of the direction that is not connected, is not `taken`, and whose name is one
  // of a kind's (1 video, 2 audio, 0 any), with a reference; NULL when none.
  static IPin* FindFreeWriterPin(IBaseFilter* filter, PIN_DIRECTION direction, int kind, IPin* taken = nullptr);
  void ReportSystemError(DWORD code);
  // A failure met on a streaming thread (an encoder sink, a refusing downstream): kept and
  // reported by the run when the graph has stopped.  The first one wins.
  void SetRunError(const std::string& text);
  std::string GetRunError();

  // A stop of the graph is on its way: no new source is connected from now on.
  void BeginStop();
  int IsStopping() const { return stopping_.load(); }
  // Called by the editor filters when they are made and destroyed.
  void SetEditor(int stream, EditorFilter* filter);
  void EditorGone(EditorFilter* filter);
  // The timeline's length (100 ns).
  REFERENCE_TIME ComputeDuration();
  // Adds the editor filter of a stream to the graph ("Video Editor", "Audio Editor").
  EditorFilter* AddEditor(int stream);
  EditorFilter* GetEditor(int stream) const { return stream == 0 || stream == 1 ? editors_[stream] : nullptr; }

 protected:
  ~KvDShowEncodingInst() override;

 private:
  struct StreamState {
    std::vector<std::unique_ptr<uint8_t[]>> pool;
    std::unique_ptr<uint8_t[]> scratch;
    std::unordered_map<KvClipInst*, EditorInputPin*> clipToPin;
    std::unordered_map<EditorInputPin*, KvClipInst*> pinToClip;
    std::vector<KvTrackInst*> tracks;
  };
  uint8_t* AllocBuffer(int stream);
  void FreeBuffers(int stream);
  int64_t UnitSize(int stream) const;
  REFERENCE_TIME UnitDuration(int stream) const;
  uint8_t* ConvertInput(int stream, uint8_t* dest, KvClipInst* ci);
  void ApplyEffect(int stream, KvFilter* f, uint8_t* buf, REFERENCE_TIME t, REFERENCE_TIME e);
  void ApplyTransition(int stream, KvFilter* f, const uint8_t* first, const uint8_t* second, uint8_t* dest,
                       REFERENCE_TIME t, REFERENCE_TIME e);
  // The run into a file that a DirectShow writer makes itself (AVI, DV-AVI, Windows Media).
  int RunToFile(int showPreview);
  // Runs a graph whose writer reports its position through `seeking`, to its end.
  int RunWriterGraph(IMediaSeeking* seeking, int notifyGraph, int checkEditors);
  int WaitLoop(IMediaEventEx* events, std::atomic<REFERENCE_TIME>* progress, IMediaSeeking* writer, int checkEditors);
  EditorFilter* MakeEditor(int stream);
  void Forget(KvClipInst* ci);

  KvEncodeSettings settings_;
  EditorFilter* editors_[2] = {nullptr, nullptr};
  std::atomic<REFERENCE_TIME> videoTime_{0}, audioTime_{0};
  std::unique_ptr<CMediaType> videoMt_, audioMt_;
  int clipLog_ = 0;
  StreamState streams_[2];
  std::recursive_mutex mapLock_;  // the two maps of both streams
  std::atomic<int> stale_{0};
  std::atomic<REFERENCE_TIME> rangeStart_{0}, rangeStop_{0};
  std::atomic<REFERENCE_TIME> videoTail_{0};
  int rangeMode_ = 0;
  std::recursive_mutex connectLock_;
  std::atomic<int> stopping_{0};
  std::mutex errorLock_;
  std::string runError_;
  std::vector<KvClipInst*> removed_;  // removed while connected; deleted with the instance
};
