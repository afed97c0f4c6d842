// The encoding instance's runs: the full encode with its multiplexing, the range render for the
// smart targets, the preview graph, the wait loop and the MPEG output graph.
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/JoblistMpegJob.h"
#include "engine/KvJoblist.h"
#include "engine/KvTarget.h"
#include "engine/dshow/AudioEditorFilter.h"
#include "engine/dshow/AudioEncoderSink.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "engine/dshow/OutputGraphKit.h"
#include "engine/dshow/VideoEditorFilter.h"
#include "engine/dshow/VideoEncoderSink.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinErrors.h"

using namespace outgraph;

namespace {

// Runs edit jobs by building a DirectShow graph behind one or two editor filters, starting it and
// waiting on it. Run and RenderRange set the range first, because the builders and the progress
// figures read it, then build the output, connect the sources and start the graph. WaitLoop polls
// events, the editors and the job list, returning 1 for done, 0 for failed and -1 for cancelled.
// Errors from streaming threads collect in the run error, which is read again after Stop since a
// sink can still fail while closing. RunPreview only builds its graph and leaves starting it to
// others.
constexpr GUID CLSID_DefaultVideoRenderer{0x6BC1CFFA, 0x8FC1, 0x4261, {0xAC, 0x22, 0xCF, 0xB4, 0xCC, 0x38, 0xDB, 0x50}};

// The fallback applies only when there is no job list or no such property. A property that exists
// but holds no number comes out of atoi as 0, so "abc" reads as off even where the fallback is 1.
int PropertyInt(KvJoblist* j, const char* key, int fallback) {
  std::string v;
  if (!j || !j->GetProperty(key, v)) return fallback;
  return std::atoi(v.c_str());
}

// The steady clock keeps the 200 ms progress interval right when the system time is changed during
// a long run.
uint64_t Ticks() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int KvDShowEncodingInst::SeekVetoCallback(void*) { return 0; }

// Returns a borrowed pointer: after the release the graph's reference is what keeps the filter
// alive, so callers must not release it or use it once the graph has dropped it. The temporary
// reference covers AddFilter, and when that fails the release lets the filter go and null is
// returned.
EditorFilter* KvDShowEncodingInst::MakeEditor(int stream) {
  HRESULT hr = S_OK;
  EditorFilter* f = stream == 0 ? static_cast<EditorFilter*>(new VideoEditorFilter(this, nullptr, &hr))
                                : static_cast<EditorFilter*>(new AudioEditorFilter(this, nullptr, &hr));
  f->NonDelegatingAddRef();
  HRESULT added = graph_->AddFilter(f, stream == 0 ? u"Video Editor" : u"Audio Editor");
  f->NonDelegatingRelease();  // the graph holds it now
  if (FAILED(added)) return nullptr;
  return f;
}

EditorFilter* KvDShowEncodingInst::AddEditor(int stream) { return MakeEditor(stream); }

// Needs the range to be set already, since the frame limit comes from it. A stream with no path or
// no editor is skipped and still counts as success. On failure the filters added so far stay in
// the graph, and the callers clear up with Reset.
int KvDShowEncodingInst::BuildMpegGraph(IGraphBuilder* graph, int showPreview, const char* videoPath,
                                        const char* audioPath) {
  KvJoblist* j = joblist_;
  const KvEncodeSettings& s = settings_;
  if (videoPath && editors_[0]) {
    IPin* out = dshow::FirstPin(editors_[0], PINDIR_OUTPUT);
    // The preview branch takes over the editor's output pin and hands back the pin the encoder
    // must use instead. The old reference is released and the new one takes its place, so one
    // release at the end fits both cases.
    if (out && showPreview) {
      IPin* cap = AddPreviewBranch(this, graph, out);
      out->Release();
      out = cap;
    }
    if (!out) return 0;
    const uint8_t* intra = nullptr;
    const uint8_t* inter = nullptr;
    // A matrix is handed to the sink only when it differs from the default; otherwise the pointer
    // stays null. The inter default is 16 in all 64 places, so the first other value settles it,
    // and the break keeps the message from repeating.
    if (std::memcmp(s.intraMatrix, KvEncodeSettings::kDefaultIntra, 64) != 0) {
      intra = s.intraMatrix;
      if (j) j->Message("non standard intra quanta matrix");
    }
    for (int i = 0; i < 64; ++i)
      if (s.interMatrix[i] != 16) {
        inter = s.interMatrix;
        if (j) j->Message("non standard inter quanta matrix");
        break;
      }
    // Range length in frames, rounded to the nearest: 10 s is 100,000,000 units, which gives 250
    // at 25 fps, and at 29.97 fps 299.7 + 0.5 cuts to 300.
    const int limit = static_cast<int>(static_cast<double>(rangeStop_.load() - rangeStart_.load()) * frameRate_ * 1e-7 + 0.5);
    HRESULT hr = S_OK;
    auto* sink = new VideoEncoderSink(nullptr, &hr);
    sink->NonDelegatingAddRef();
    // The height loses its sign because a top-down bitmap carries a negative one. Aspect settings
    // 0 and 1 both go in as 0, and from there each is one lower, so 3 becomes 2.
    sink->SetParameters(videoPath, video_.biWidth, std::abs(video_.biHeight), s.kind, s.frameRateCode, s.bitrate,
                        s.aspect > 0 ? s.aspect - 1 : 0, s.profile, s.level, s.vbr, s.search, intra, inter,
                        s.interlace, s.topFirst, s.deinterlace, limit);
    if (j) {
      j->Message("encoding = %s, Deinterlace= %s ", s.vbr ? "VBR" : "CBR", s.deinterlace ? "ON" : "OFF");
      if (s.interlace) j->Message(" interlace = %d", s.topFirst);
    }
    // The encoder finishes its last pictures with three tail frames after the limit.
    videoTail_.store(static_cast<REFERENCE_TIME>(3e7 / frameRate_));
    sink->SetTimeCell(&videoTime_);
    // The sink reports through the instance instead of stopping the run itself. WaitLoop picks the
    // text up on an abort event, and the callers look once more after Stop.
    sink->SetErrorSink([this](const std::string& t) { SetRunError(t); });
    IBaseFilter* f = sink->Filter();
    graph->AddFilter(f, u"Compressor0");
    IPin* in = sink->InputPin();
    const bool ok = SUCCEEDED(hr) && ConnectOrReport(this, graph, out, in, "video encoder");
    // Drops only the local reference; a sink that was added stays alive through the graph. This
    // has to come after the connection, which still uses its input pin.
    sink->NonDelegatingRelease();
    out->Release();
    if (!ok) return 0;
  }
  if (audioPath && editors_[1]) {
    IPin* out = dshow::FirstPin(editors_[1], PINDIR_OUTPUT);
    HRESULT hr = S_OK;
    auto* sink = new AudioEncoderSink(nullptr, &hr);
    sink->NonDelegatingAddRef();
    sink->SetParameters(audioPath, s.audioBitrateIndex, s.audioMode, s.sampleRateIndex, 2);
    sink->SetTimeCell(&audioTime_);
    sink->SetErrorSink([this](const std::string& t) { SetRunError(t); });
    graph->AddFilter(sink->Filter(), u"Compressor1");
    const bool ok = SUCCEEDED(hr) && ConnectOrReport(this, graph, out, sink->InputPin(), "audio encoder");
    sink->NonDelegatingRelease();
    SafeRelease(out);
    if (!ok) return 0;
  }
  return 1;
}

// `progress` is a cell that a sink updates, while `writer`, when given, replaces its value with
// the multiplexer's position. With `checkEditors` set, the loop also ends once the editors are
// finished, without waiting for the graph's completion event; an absent editor counts as finished.
int KvDShowEncodingInst::WaitLoop(IMediaEventEx* events, std::atomic<REFERENCE_TIME>* progress, IMediaSeeking* writer,
                                  int checkEditors) {
  uint64_t t0 = Ticks();
  for (;;) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events && SUCCEEDED(events->GetEvent(&code, &p1, &p2, 10))) {
      // Event parameters must be freed for every event received. For EC_ERRORABORT the first one
      // is a plain HRESULT, not a pointer, so it can still be read below.
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE) return 1;
      if (code == EC_ERRORABORT) {
        // A text already left by a sink names the cause better than the graph's code, so it is
        // preferred.
        std::string why = GetRunError();
        if (why.empty()) {
          why = "The render stopped on an error: " + GraphErrorText(static_cast<HRESULT>(p1));
        }
        SetRunError(why);
        return 0;
      }
    }
    if (checkEditors && (!editors_[0] || editors_[0]->IsFinished()) && (!editors_[1] || editors_[1]->IsFinished()))
      return 1;
    // Cancelling returns -1 and not 0, so that the callers end the run without reporting an error.
    if (joblist_ && !joblist_->ShouldContinue()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t now = Ticks();
    if (now - t0 >= 200) {
      REFERENCE_TIME pos = progress ? progress->load() : 0;
      if (writer) writer->GetCurrentPosition(&pos);
      // Percent of the range: position 50,000,000 in a range of 200,000,000 (5 s of 20 s) reports
      // 25. An empty range reports nothing, which avoids dividing by zero.
      const REFERENCE_TIME len = rangeStop_.load() - rangeStart_.load();
      if (joblist_ && len > 0) joblist_->ReportProgress(static_cast<double>(pos) * 100.0 / static_cast<double>(len));
      t0 = now;
    }
  }
}

namespace {

// Holds the graph's control and event interfaces for one scope. Either stays null if the graph
// does not offer it: callers test `control`, and WaitLoop accepts null events.
struct GraphControls {
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  explicit GraphControls(IGraphBuilder* g) {
    g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    g->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  }
  ~GraphControls() {
    SafeRelease(control);
    SafeRelease(events);
  }
};

}  // namespace

// Passes WaitLoop's three results on, so -1 still means cancelled here. Sources are connected
// before Run, while the graph is stopped.
int KvDShowEncodingInst::RunWriterGraph(IMediaSeeking* seeking, int notifyGraph, int checkEditors) {
  KvJoblist* j = joblist_;
  ConnectSourcesIn(rangeStart_.load(), rangeStop_.load());
  GraphControls gc(graph_);
  if (!gc.control) return 0;
  if (j && notifyGraph) j->NotifyValue(30, reinterpret_cast<intptr_t>(graph_));
  HRESULT hr = gc.control->Run();
  int result = FAILED(hr) ? 0 : WaitLoop(gc.events, &videoTime_, seeking, checkEditors);
  // A writer that failed just as the streams ended has its event still queued.
  if (result == 1 && gc.events) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // A timeout of 0 empties the queue without waiting. Only an abort event changes the result,
    // and an error text that is already stored is kept.
    while (SUCCEEDED(gc.events->GetEvent(&code, &p1, &p2, 0))) {
      gc.events->FreeEventParams(code, p1, p2);
      if (code == EC_ERRORABORT) {
        if (GetRunError().empty()) SetRunError("The output could not be written: " + GraphErrorText(static_cast<HRESULT>(p1)));
        result = 0;
      }
    }
  }
  gc.control->Stop();
  if (j) j->NotifyValue(30, 0);
  if (FAILED(hr)) ReportGraphError(hr);
  // Read after Stop, so a failure while closing turns a finished run into a failed one. A
  // cancelled run keeps -1 and shows no error.
  const std::string why = GetRunError();
  if (result == 1 && !why.empty()) result = 0;
  if (result == 0 && !why.empty() && j) j->Error("%s", why.c_str());
  return result;
}

int KvDShowEncodingInst::Run(int preview) {
  if (!KvTargetInst::Run(preview)) return 0;
  KvJoblist* j = joblist_;
  const int showPreview = PropertyInt(j, "ProgressView", 1);
  rangeStart_.store(0);
  rangeStop_.store(ComputeDuration());
  if (preview) return RunPreview();
  if (!j) return 0;
  j->Log("==============================================");
  j->LogResource(1109);
  // For output type 1 the work has two phases, encoding weighted 80 and multiplexing 20; the other
  // types have a single step.
  if (settings_.outputType == 1)
    j->SetProgressWeights({80, 20});
  else
    j->SetProgressSteps(1);
  j->SetProgressStep(0, 1);
  if (!MakeEditor(0) || !MakeEditor(1)) return 0;
  if (settings_.outputType != 1) return RunToFile(showPreview);
  KvTarget* target = GetTarget();
  const std::string output = target ? target->GetWorkingPath() : std::string();
  if (output.empty()) {
    j->Error("The output file is not open.");
    Reset();
    return 0;
  }
  // The encoders write picture and sound into separate temporary files, which the multiplexer
  // joins afterwards. From here on each way out of the method must call dropTemps, which skips a
  // name that was never made.
  const std::string vtemp = j->MakeTempFile("dsVideo");
  const std::string atemp = j->MakeTempFile("dsAudio");
  auto dropTemps = [&] {
    if (!vtemp.empty()) j->DeleteTempFile(vtemp);
    if (!atemp.empty()) j->DeleteTempFile(atemp);
  };
  if (vtemp.empty() || atemp.empty() || !BuildMpegGraph(graph_, showPreview, vtemp.c_str(), atemp.c_str())) {
    dropTemps();
    Reset();
    return 0;
  }
  ConnectSourcesIn(rangeStart_.load(), rangeStop_.load());
  GraphControls gc(graph_);
  if (!gc.control) {
    dropTemps();
    Reset();
    return 0;
  }
  j->NotifyValue(30, reinterpret_cast<intptr_t>(graph_));
  HRESULT hr = gc.control->Run();
  // Passing 1 ends the wait when both editors have delivered everything, since no writer has to
  // complete a file inside this graph.
  int result = FAILED(hr) ? 0 : WaitLoop(gc.events, &videoTime_, nullptr, 1);
  gc.control->Stop();
  j->NotifyValue(30, 0);
  if (FAILED(hr)) ReportGraphError(hr);
  // A sink that failed while closing (a full disk) fails the run too.
  std::string why = GetRunError();
  if (result == 1 && !why.empty()) result = 0;
  if (result != 1) {
    if (result == 0 && !why.empty()) j->Error("%s", why.c_str());
    dropTemps();
    Reset();
    return 0;
  }
  // The target's own hold on the output is closed before the multiplexer is given the same path to
  // write.
  if (target) target->CloseOutput();
  j->SetProgressStep(1, 3);
  JoblistMpegJob services(j);
  MpegMultiplexer mux(&services);
  const int muxed = mux.Multiplex(vtemp.c_str(), atemp.c_str(), output.c_str(), settings_.kind, settings_.vbr);
  // Done before the result is tested, because the temporary files are of no use after either
  // outcome.
  dropTemps();
  if (!muxed) {
    j->Error("The program stream could not be multiplexed.");
    Reset();
    return 0;
  }
  j->SetProgressStep(2, 0);
  Reset();
  return 1;
}

int KvDShowEncodingInst::RunToFile(int showPreview) {
  KvJoblist* j = joblist_;
  KvTarget* target = GetTarget();
  const std::string output = target ? target->GetWorkingPath() : std::string();
  // An empty path also covers a missing target, which is why `target` can be used unchecked below.
  if (output.empty()) {
    j->Error("The output file is not open.");
    Reset();
    return 0;
  }
  // The writer makes the file itself.
  target->CloseOutput();
  IMediaSeeking* seeking = nullptr;
  const int built = BuildWriterGraph(graph_, showPreview, &seeking, output.c_str(), 1, 1);
  // A writer's file is whole only when the graph completes: the editors finish delivering
  // before the samples behind them are written.
  const int result = built ? RunWriterGraph(seeking, 1, 0) : 0;
  SafeRelease(seeking);
  if (result == 1) j->SetProgressStep(1, 0);
  Reset();
  return result == 1 ? 1 : 0;
}

// Times are in seconds and become 100 ns units, so 2.5 is stored as 25,000,000. With `audioOnly`
// set, `videoPath` is not rendered to. Both failure and cancelling return 0.
int KvDShowEncodingInst::RenderRange(double start, double end, const char* videoPath, const char* audioPath,
                                     int audioOnly) {
  rangeMode_ = 1;
  KvJoblist* j = joblist_;
  if (!videoPath && !audioPath) return 0;  // nothing to render
  const int showPreview = PropertyInt(j, "ProgressView", 1);
  // Clears pointers from an earlier range, because the builders take a non-null editor as a stream
  // to connect. Nothing is released, as these pointers are not owned.
  editors_[0] = editors_[1] = nullptr;
  const bool video = videoPath && !audioOnly;
  if (video && !MakeEditor(0)) return 0;
  if ((audioPath || audioOnly) && !MakeEditor(1)) return 0;
  rangeStart_.store(static_cast<REFERENCE_TIME>(start * 1e7));
  rangeStop_.store(static_cast<REFERENCE_TIME>(end * 1e7));
  if (settings_.outputType != 1) {
    IMediaSeeking* seeking = nullptr;
    int built = 0;
    // In the dub `videoPath` is an input, the finished picture file, and the result goes to the
    // target's working path, not to `audioPath`. The target's output is closed first so that the
    // writer can make that file.
    if (settings_.outputType == 2 && audioOnly) {
      KvTarget* target = GetTarget();
      const std::string output = target ? target->GetWorkingPath() : std::string();
      if (target) target->CloseOutput();
      built = videoPath && !output.empty() && BuildAudioDubGraph(graph_, &seeking, videoPath, output.c_str());
      if (!output.empty() && !videoPath && j) j->Error("The audio dub has no picture file.");
    } else {
      // A writer graph carries one stream per call: the picture into `videoPath`, or the sound
      // into `audioPath`.
      built = BuildWriterGraph(graph_, showPreview, &seeking, video ? videoPath : audioPath, video ? 1 : 0, video ? 0 : 1);
    }
    const int result = built ? RunWriterGraph(seeking, video ? 1 : 0, 0) : 0;
    SafeRelease(seeking);
    Reset();
    return result == 1 ? 1 : 0;
  }
  if (!BuildMpegGraph(graph_, showPreview, video ? videoPath : nullptr, audioPath)) {
    Reset();
    return 0;
  }
  // Must follow BuildMpegGraph, which sets the video tail. A range can end inside the timeline, so
  // the tail frames may reach into a clip that starts just after it, and that clip's source has to
  // be connected too.
  ConnectSourcesIn(rangeStart_.load(), GetDeliveryStop(0));
  GraphControls gc(graph_);
  if (!gc.control) {
    Reset();
    return 0;
  }
  if (video && j) j->NotifyValue(30, reinterpret_cast<intptr_t>(graph_));
  HRESULT hr = gc.control->Run();
  // Progress follows the stream that is rendered. A sound-only run waits for the graph's
  // completion event instead of the editors.
  int result = FAILED(hr) ? 0 : WaitLoop(gc.events, video ? &videoTime_ : &audioTime_, nullptr, audioOnly ? 0 : 1);
  gc.control->Stop();
  if (j) j->NotifyValue(30, 0);
  std::string why = GetRunError();
  if (result == 1 && !why.empty()) result = 0;
  if (result == 0 && !why.empty() && j) j->Error("%s", why.c_str());
  Reset();
  return result == 1 ? 1 : 0;
}

// Success leaves a complete but stopped graph, with neither Run nor Reset called here. With both
// previews switched off there is nothing to build and the result is 0.
int KvDShowEncodingInst::RunPreview() {
  KvJoblist* j = joblist_;
  const int wantVideo = PropertyInt(j, "VideoPreview", 1);
  const int wantAudio = PropertyInt(j, "AudioPreview", 1);
  if (!wantVideo && !wantAudio) return 0;
  for (int stream = 0; stream < 2; ++stream) {
    if (!(stream == 0 ? wantVideo : wantAudio)) continue;
    EditorFilter* ed = MakeEditor(stream);
    if (!ed) return 0;
    IBaseFilter* renderer = nullptr;
    if (stream == 1) {
      // The results of this call and of the fallback below are not looked at; a renderer that is
      // still null afterwards is the sign of failure. For video the older renderer is tried only
      // when the default one cannot be created.
      CoCreateInstance(CLSID_AudioRender, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&renderer));
    } else if (FAILED(CoCreateInstance(CLSID_DefaultVideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                       reinterpret_cast<void**>(&renderer)))) {
      CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&renderer));
    }
    if (!renderer) {
      if (j) j->Error("The %s preview renderer could not be created.", stream == 0 ? "video" : "audio");
      return 0;
    }
    graph_->AddFilter(renderer, stream == 0 ? u"Preview" : u"Sound");
    IPin* out = dshow::FirstPin(ed, PINDIR_OUTPUT);
    IPin* in = dshow::FirstPin(renderer, PINDIR_INPUT);
    const bool ok = ConnectOrReport(this, graph_, out, in, stream == 0 ? "video preview" : "sound preview");
    SafeRelease(out);
    SafeRelease(in);
    SafeRelease(renderer);
    if (!ok) return 0;
  }
  ConnectAllSources(0);
  return 1;
}
