/*
 * Fits copied stretches of DV-AVI sources to the DV type and sound rate of the output, then joins
 * all segments. Before the join, each copy segment is compared with the edit target's settings,
 * and a mismatched one is rewritten by a DirectShow graph into a temporary file that takes its
 * place in the list. If that file does not have the expected number of frames, the segment is
 * re-encoded instead. The join writes type-1 output in one go, and type-2 output as a picture file
 * followed by a sound pass. The step counter k is passed by reference through all of this to keep
 * the progress steps in sequence.
 */
#include "engine/KvDVSmartTarget.h"

#include <chrono>
#include <string>
#include <thread>

#include "engine/KvAviFile.h"
#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvJoblist.h"
#include "engine/dshow/OutputGraphKit.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinStrings.h"

using outgraph::SafeRelease;

namespace {

// A pin counts as video when its first media type that is video or audio is video.
bool OffersVideo(IPin* pin) {
  IEnumMediaTypes* e = nullptr;
  if (FAILED(pin->EnumMediaTypes(&e)) || !e) return false;
  bool video = false;
  AM_MEDIA_TYPE* mt = nullptr;
  // Types that are neither video nor audio are skipped, so an interleaved type listed first does
  // not decide. A pin that lists neither kind counts as not video.
  while (e->Next(1, &mt, nullptr) == S_OK) {
    // The major type is read before the media type is freed.
    const bool v = mt->majortype == MEDIATYPE_Video, a = mt->majortype == MEDIATYPE_Audio;
    DeleteMediaType(mt);
    if (v || a) {
      video = v;
      break;
    }
  }
  e->Release();
  return video;
}

// The first unconnected output pin of a filter, after `skip` of them.
IPin* FreeOutput(IBaseFilter* f, int skip) {
  std::vector<IPin*> pins = dshow::PinsOf(f, PINDIR_OUTPUT);
  IPin* found = nullptr;
  // Connected pins do not use up skip, since the decrement is reached only for unconnected ones.
  // With A connected and B and C free, skip 0 gives B and skip 1 gives C. The pin found gets its
  // own reference because ReleaseAll drops the list's; the caller releases it.
  for (IPin* p : pins)
    if (!found && !dshow::PinConnected(p) && skip-- == 0) {
      found = p;
      found->AddRef();
    }
  dshow::ReleaseAll(pins);
  return found;
}

// Everything the conversion graph holds, released in one place.
struct ConversionGraph {
  IGraphBuilder* graph = nullptr;
  ICaptureGraphBuilder2* builder = nullptr;
  IBaseFilter* aviMux = nullptr;
  IBaseFilter* dvMux = nullptr;
  IBaseFilter* source = nullptr;
  IBaseFilter* aviSplitter = nullptr;
  IBaseFilter* dvSplitter = nullptr;
  IMediaSeeking* muxSeeking = nullptr;
  IMediaSeeking* seeking = nullptr;
  std::vector<IBaseFilter*> converters;
  // Runs on every return from ConvertToDv, including those where only some members were set.
  // Filters and interfaces are let go first, then the graph is stopped and emptied, and its own
  // reference goes last.
  ~ConversionGraph() {
    for (IBaseFilter*& f : converters) SafeRelease(f);
    SafeRelease(seeking);
    SafeRelease(muxSeeking);
    SafeRelease(dvSplitter);
    SafeRelease(aviSplitter);
    SafeRelease(source);
    SafeRelease(dvMux);
    SafeRelease(aviMux);
    SafeRelease(builder);
    if (graph) dshow::TakeGraphApart(graph, dshow::kTeardownStop | dshow::kTeardownRemoveFilters);
    SafeRelease(graph);
  }
};

}  // namespace

KvDVSmartTarget::KvDVSmartTarget(KvJoblist* owner) : KvAviSmartTarget(owner) {}

KvDVSmartTarget::~KvDVSmartTarget() = default;

int KvDVSmartTarget::FindDvCopyRange(const std::string& path, int* first, int* last, int* streamIndex) {
  return FindKeyRange(path, true, first, last, streamIndex);
}

// Must agree with JoinSegments: type-2 output has the one sound pass after the join, type-1 output
// has none. Without an edit target the answer is 1.
int KvDVSmartTarget::FinalPasses() const { return edit_ && edit_->GetDvType1() ? 0 : 1; }

// Builds the graph from its output end backwards: AVI multiplexer and writer, optional DV Mux,
// then source, AVI splitter and optional DV splitter, and last the links between the two halves.
// Start and end are in seconds, with end exclusive. A graph failure is told to the job list and
// gives 0; a stop by the user gives 0 without a message.
int KvDVSmartTarget::ConvertToDv(const std::string& source, int sourceType1, const std::string& output,
                                 int outputType1, int resample, int rate, double start, double end) {
  KvJoblist* job = owner_;
  ConversionGraph g;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&g.graph));
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                          reinterpret_cast<void**>(&g.builder));
  if (SUCCEEDED(hr)) hr = g.builder->SetFiltergraph(g.graph);
  if (FAILED(hr)) {
    job->Message("graph error %X", static_cast<unsigned>(hr));
    return 0;
  }
  // The AVI multiplexer and the file writer, which overwrites.
  IFileSinkFilter* sink = nullptr;
  const std::u16string wideOut = win::Utf8ToWide(output);
  hr = g.builder->SetOutputFileName(&MEDIASUBTYPE_Avi, wideOut.c_str(), &g.aviMux, &sink);
  IFileSinkFilter2* sink2 = nullptr;
  if (SUCCEEDED(hr)) hr = sink->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink2));
  if (SUCCEEDED(hr)) hr = sink2->SetMode(AM_FILE_OVERWRITE);
  SafeRelease(sink2);
  SafeRelease(sink);
  // The result is not checked on purpose of the run: this interface serves the progress display
  // alone, and the conversion works without it.
  if (SUCCEEDED(hr)) g.aviMux->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&g.muxSeeking));
  if (FAILED(hr)) {
    job->Message("output file error %X", static_cast<unsigned>(hr));
    return 0;
  }
  // The filter that picture and sound are rendered into: the AVI multiplexer for type 2, which
  // keeps them as separate streams, or the DV Mux in front of it for type 1.
  IBaseFilter* target = g.aviMux;
  if (outputType1) {
    // One interleaved stream: picture and sound go through the DV Mux.
    hr = CoCreateInstance(CLSID_DVMux, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&g.dvMux));
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.dvMux, u"DV Mux");
    IPin* out = SUCCEEDED(hr) ? dshow::FirstPin(g.dvMux, PINDIR_OUTPUT) : nullptr;
    IPin* in = SUCCEEDED(hr) ? dshow::FirstPin(g.aviMux, PINDIR_INPUT) : nullptr;
    if (SUCCEEDED(hr)) hr = out && in ? g.graph->Connect(out, in) : VFW_E_NOT_FOUND;
    SafeRelease(out);
    SafeRelease(in);
    if (FAILED(hr)) {
      job->Message("dv mux error %X", static_cast<unsigned>(hr));
      return 0;
    }
    target = g.dvMux;
  }
  const std::u16string wideIn = win::Utf8ToWide(source);
  hr = g.graph->AddSourceFilter(wideIn.c_str(), u"Video Src", &g.source);
  if (FAILED(hr) || !g.source) {
    job->Message("add file error %X", static_cast<unsigned>(hr));
    return 0;
  }
  hr = CoCreateInstance(CLSID_AviSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&g.aviSplitter));
  if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.aviSplitter, u"AVI Splitter");
  if (FAILED(hr)) {
    job->Message("avi splitter error %X", static_cast<unsigned>(hr));
    return 0;
  }
  {
    IPin* out = dshow::FirstPin(g.source, PINDIR_OUTPUT);
    IPin* in = dshow::FirstPin(g.aviSplitter, PINDIR_INPUT);
    hr = out && in ? g.graph->Connect(out, in) : VFW_E_NOT_FOUND;
    SafeRelease(out);
    SafeRelease(in);
    if (FAILED(hr)) {
      job->Message("avi splitter connect %X", static_cast<unsigned>(hr));
      return 0;
    }
  }
  // Taken while the splitter's output is still unconnected, because FreeOutput does not see
  // connected pins. The range to convert is later set through this pin.
  if (IPin* p = FreeOutput(g.aviSplitter, 0)) {
    p->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&g.seeking));
    p->Release();
  }
  IBaseFilter* last = g.aviSplitter;
  // A type-1 file carries picture and sound in one interleaved stream, so a DV splitter must
  // separate them before they can be routed. For type 2 the AVI splitter's own outputs serve.
  if (sourceType1) {
    hr = CoCreateInstance(CLSID_DVSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&g.dvSplitter));
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.dvSplitter, u"DV Splitter");
    IPin* out = SUCCEEDED(hr) ? FreeOutput(g.aviSplitter, 0) : nullptr;
    IPin* in = SUCCEEDED(hr) ? dshow::FirstPin(g.dvSplitter, PINDIR_INPUT) : nullptr;
    if (SUCCEEDED(hr)) hr = out && in ? g.graph->Connect(out, in) : VFW_E_NOT_FOUND;
    SafeRelease(out);
    SafeRelease(in);
    if (FAILED(hr)) {
      job->Message("dv splitter connect %X", static_cast<unsigned>(hr));
      return 0;
    }
    last = g.dvSplitter;
  }
  // The picture and the sound, each into the multiplexer (the sound through a converter when
  // it must change its rate).
  std::vector<IPin*> outs;
  // Both pins are gathered before either is connected, so the number already held is the right
  // skip count: 0 for the first, 1 for the second. A source without sound gives just one.
  for (int i = 0; i < 2; ++i)
    if (IPin* p = FreeOutput(last, static_cast<int>(outs.size()))) outs.push_back(p);
  for (size_t i = 0; i < outs.size() && SUCCEEDED(hr); ++i) {
    IBaseFilter* converter = nullptr;
    // The converter is put only in the path of a pin that does not offer video; the picture goes
    // through unchanged.
    if (resample && !OffersVideo(outs[i])) {
      hr = CoCreateInstance(CLSID_ACMWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(&converter));
      const std::u16string name = win::Utf8ToWide("Compressor" + std::to_string(i));
      if (SUCCEEDED(hr)) hr = g.graph->AddFilter(converter, name.c_str());
      // Kept even when adding it to the graph failed, so that the destructor releases it.
      if (converter) g.converters.push_back(converter);
    }
    if (SUCCEEDED(hr)) hr = g.builder->RenderStream(nullptr, nullptr, outs[i], converter, target);
    // The converter's output format can be chosen only once it is linked, so the stream is
    // rendered first and then reconnected as stereo PCM at the wanted rate.
    if (SUCCEEDED(hr) && converter) hr = outgraph::ReconnectAsStereoPcm(g.graph, converter, rate);
    if (FAILED(hr)) job->Message("render stream %d error %X", static_cast<int>(i), static_cast<unsigned>(hr));
  }
  dshow::ReleaseAll(outs);
  if (FAILED(hr)) return 0;
  if (!g.seeking) {
    job->Message("seek error %X", static_cast<unsigned>(E_NOINTERFACE));
    return 0;
  }
  // Seconds become 100 ns units: a range from 1.0 to 2.0 gives 10,000,000 and 20,000,000, and a
  // span of 10,000,000 for the progress.
  LONGLONG from = static_cast<LONGLONG>(start * 1e7), to = static_cast<LONGLONG>(end * 1e7);
  hr = g.seeking->SetPositions(&from, AM_SEEKING_AbsolutePositioning, &to, AM_SEEKING_AbsolutePositioning);
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  if (SUCCEEDED(hr)) hr = g.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  if (SUCCEEDED(hr)) hr = g.graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  if (SUCCEEDED(hr)) hr = control->Run();
  int result = 0;
  if (SUCCEEDED(hr)) {
    const double span = static_cast<double>(to - from);
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      // Waits up to 10 ms for an event, whose parameters must be freed whatever its code.
      // Completion is the one way to a result of 1; an abort or a stop by the user leaves it 0.
      if (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 10))) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE) {
          result = 1;
          break;
        }
        if (code == EC_ERRORABORT) break;
      }
      if (Stopped()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto now = std::chrono::steady_clock::now();
      // Progress is told at most once every 200 ms. With a span of 10,000,000 and the multiplexer
      // at 5,000,000 it reports 50 percent.
      if (now - last >= std::chrono::milliseconds(200) && g.muxSeeking && span > 0) {
        LONGLONG at = 0;
        if (SUCCEEDED(g.muxSeeking->GetCurrentPosition(&at))) job->ReportProgress(static_cast<double>(at) * 100.0 / span);
        last = now;
      }
    }
    // Reached from every way out of the loop, so the graph no longer runs when its interfaces are
    // released.
    control->Stop();
  } else {
    job->Message("run error %X", static_cast<unsigned>(hr));
  }
  SafeRelease(events);
  SafeRelease(control);
  return result;
}

// Just copy segments with an AVI source can need conversion, since re-encoded ones are made to the
// output's settings. A source without sound or without a known sound format is judged by its DV
// type alone. For example, a type-2 source at 32000 Hz needs conversion for type-2 output at 48000
// Hz.
bool KvDVSmartTarget::NeedsConversion(const SmartSegment& seg) const {
  if (seg.kind != SmartSegment::kCopy || !seg.clip) return false;
  auto* src = dynamic_cast<KvAviFile*>(seg.clip->GetSource());
  if (!src) return false;
  const WAVEFORMATEX* audio = src->GetAudioFormat();
  const bool otherRate = src->HasAudio() && audio && static_cast<int>(audio->nSamplesPerSec) != edit_->GetDvAudioRate();
  // Both sides are reduced to 0 or 1 first, so that two different non-zero values do not count as
  // different types.
  return (src->IsDvType1() ? 1 : 0) != (edit_->GetDvType1() ? 1 : 0) || otherRate;
}

// Changes the list in place, so that after a return of 1 the join finds segments it can use as
// they are. A return of 0 means the user stopped the run or a re-encode failed.
int KvDVSmartTarget::BeforeJoin(SmartSegmentList& list, int& k) {
  KvJoblist* job = owner_;
  const int type1 = edit_->GetDvType1() ? 1 : 0;
  const int rate = edit_->GetDvAudioRate();
  for (auto& segPtr : list) {
    SmartSegment& seg = *segPtr;
    if (!NeedsConversion(seg)) continue;
    // The static cast relies on NeedsConversion having already checked the type of this source.
    auto* src = static_cast<KvAviFile*>(seg.clip->GetSource());
    const int srcType1 = src->IsDvType1() ? 1 : 0;
    const WAVEFORMATEX* audio = src->GetAudioFormat();
    const bool otherRate = src->HasAudio() && audio && static_cast<int>(audio->nSamplesPerSec) != rate;
    const std::string temp = job->MakeTempFile("_dvconvert.avi");
    job->SetProgressStep(k, 1);
    ++k;
    job->LogResource(1103, k, static_cast<int>(seg.start), static_cast<int>(seg.end));
    const double fps = edit_->GetFrameRate();
    // Both frame numbers are inclusive: 30 to 59 are 30 frames. The converter takes an exclusive
    // end, hence lastFrame + 1 below.
    const long want = seg.lastFrame - seg.firstFrame + 1;
    const int ok = !temp.empty() && ConvertToDv(seg.outputPath, srcType1, temp, type1, otherRate ? 1 : 0, rate,
                                                SmartFrameToSeconds(fps, seg.firstFrame),
                                                SmartFrameToSeconds(fps, seg.lastFrame + 1));
    // Asked before the result is judged; otherwise a stopped conversion would look like a failed
    // one and start a re-encode.
    if (Stopped()) {
      if (!temp.empty()) job->DeleteTempFile(temp);
      return 0;
    }
    int index = 0;
    // A graph can run to completion and still write too few or too many frames, which would shift
    // everything after this stretch, so the frames in the file are counted. A failed conversion
    // counts as -1.
    const long got = ok ? VideoLength(temp, &index) : -1;
    if (ok && got == want) {
      // The converted file is joined whole, from its own stream of the picture.
      seg.kind = SmartSegment::kReencode;
      // The temporary file now belongs to the segment and must outlive this function, as the join
      // reads it.
      seg.outputPath = temp;
      seg.streamIndex = index;
      continue;
    }
    // A stretch of the wrong DV type or sound rate must not reach the output: it is re-encoded.
    if (!temp.empty()) job->DeleteTempFile(temp);
    job->Log("Source frames %d to %d could not be converted (%ld of %ld frames); they are re-encoded.",
             seg.firstFrame, seg.lastFrame, got < 0 ? 0L : got, want);
    if (!EncodeSegment(seg, k)) return 0;
  }
  return 1;
}

// Type-1 segments are joined straight into the working path, since their sound travels inside the
// frames. For type 2 the joined file is an intermediate one that the sound pass reads.
int KvDVSmartTarget::JoinSegments(SmartSegmentList& list, int& k) {
  KvJoblist* job = owner_;
  // Comes before the copy, which for type 1 writes to the edit target's own working path.
  edit_->CloseOutput();
  const bool type1 = edit_->GetDvType1() != 0;
  const std::string joined = type1 ? edit_->GetWorkingPath() : job->MakeTempFile("vidFull.avi");
  if (joined.empty()) return Fail("A working file for the joined picture could not be made.");
  int result = CopyAll(list, k, joined, true);
  if (!type1) {
    // The sound pass is skipped after a failed copy, but the intermediate file is deleted either
    // way.
    result = result && SoundPass(joined, k);
    job->DeleteTempFile(joined);
  }
  return result;
}
