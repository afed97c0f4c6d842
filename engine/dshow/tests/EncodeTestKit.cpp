// The tests' timelines: opening fixtures, the full way of the tests' target, the render into
// collecting sinks.
#include "engine/dshow/tests/EncodeTestKit.h"

#include <thread>

#include "engine/Engine.h"

namespace enctest {

// Drives a timeline in two ways. RunJoin starts the job list on the target and polls until it
// stops, and FullTarget::Run is that target's work: a filter graph and an encoding instance made
// afresh for each run. Render goes without the job list: on the caller's thread it wires the two
// editor filters to sinks, runs the graph itself and hands back what the sinks gathered.
KvFile* Timeline::OpenFile(const std::string& path) {
  return static_cast<KvFile*>(EngineOpenFile(path.c_str(), joblist_.get()));
}

bool Timeline::RunJoin(const std::string& path, int* done) {
  *done = 0;
  if (!target_->OpenOutput(path)) return false;
  EngineCancelFlag cancel{0};
  if (!joblist_->Start(&cancel, target_.get())) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(400);
  while (joblist_->IsRunning() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  *done = target_->IsDone();
  // Asked again because the loop also ends at the deadline, when the job may still be running.
  return !joblist_->IsRunning();
}

int FullTarget::Run() {
  // Cleared first, so a run that gets no graph reports 0 and not an earlier result.
  done_ = 0;
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  if (g) {
    auto* inst = new KvDShowEncodingInst(this, g, settings);
    // A clip without a source is a track; clips that have one are skipped here. Stream 0 tracks
    // are added before stream 1.
    for (int stream = 0; stream < 2; ++stream)
      for (KvClip* track : clips_)
        if (!track->GetSource() && track->GetStream() == stream) inst->AddTrackInst(stream, track->CreateTrackInst(inst, g));
    done_ = inst->Run(0);
    inst->Detach();
    g->Release();
    inst->Release();
  }
  runEnded.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch()).count());
  return done_;
}

Rendered Timeline::Render(IBaseFilter* videoSink, std::string* runError) {
  Rendered out;
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  EXPECT_NE(nullptr, g);
  if (!g) return out;
  // Default settings, not those held in the target's `settings` field.
  KvEncodeSettings settings;
  auto* inst = new KvDShowEncodingInst(target_.get(), g, settings);
  inst->AddTrackInst(0, video->CreateTrackInst(inst, g));
  inst->AddTrackInst(1, audio->CreateTrackInst(inst, g));
  inst->ResetRange();
  EditorFilter* ve = inst->AddEditor(0);
  EditorFilter* ae = inst->AddEditor(1);
  auto* vs = new flt::CollectSink(true);
  auto* as = new flt::CollectSink(false);
  vs->AddRef();
  as->AddRef();
  // With a caller's sink, `vs` stays out of the graph, so `frames` and `frameTimes` come back
  // empty.
  IBaseFilter* vsink = videoSink ? videoSink : vs;
  g->AddFilter(vsink, u"video sink");
  g->AddFilter(as, u"audio sink");
  {
    flt::Ref<IPin> vo(flt::PinOf(ve, PINDIR_OUTPUT)), vi(flt::PinOf(vsink, PINDIR_INPUT));
    flt::Ref<IPin> ao(flt::PinOf(ae, PINDIR_OUTPUT)), ai(flt::PinOf(as, PINDIR_INPUT));
    EXPECT_EQ(S_OK, g->Connect(vo, vi));
    EXPECT_EQ(S_OK, g->Connect(ao, ai));
  }
  inst->ConnectSourcesIn(inst->GetStartTime(), inst->GetStopTime());
  IMediaControl* mc = nullptr;
  IMediaEventEx* ev = nullptr;
  g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
  g->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&ev));
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(ve->IsFinished() && ae->IsFinished()) && std::chrono::steady_clock::now() < until) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // The 10 ms wait for an event also paces this loop.
    if (SUCCEEDED(ev->GetEvent(&code, &p1, &p2, 10))) {
      ev->FreeEventParams(code, p1, p2);
      if (code == EC_ERRORABORT) {
        out.aborted = true;
        break;
      }
    }
  }
  // Taken before Stop, so a stream cut short by the deadline or an abort shows as not done.
  out.videoDone = ve->IsFinished();
  out.audioDone = ae->IsFinished();
  mc->Stop();
  mc->Release();
  ev->Release();
  if (runError) *runError = inst->GetRunError();
  for (auto& r : vs->Take()) {
    out.frames.push_back(r.data);
    out.frameTimes.push_back(r.start);
  }
  for (auto& r : as->Take()) {
    // Bytes become 16-bit samples, appended: buffers of 4 and 8 bytes put the second at index 2
    // and give 6 samples.
    const size_t n = r.data.size() / 2;
    const size_t at = out.pcm.size();
    out.pcm.resize(at + n);
    std::memcpy(out.pcm.data() + at, r.data.data(), n * 2);
  }
  vs->Release();
  as->Release();
  inst->Detach();
  inst->Release();
  g->Release();
  return out;
}

}  // namespace enctest
