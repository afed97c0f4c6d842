/*
 * Answers questions about a media file by building short-lived DirectShow objects on it. Stream
 * detection goes through a media detector, while rendering and duration each build a filter graph
 * of their own, held by a local guard that dismantles it on every way out. Frame extraction is
 * handed to the frame grabber. Nothing is kept between calls, so each call opens the file afresh.
 */
#include "engine/KvDShowMediaServices.h"

#include <cstring>
#include <vector>

#include "engine/FrameGrabber.h"
#include "engine/GraphHelpers.h"
#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/filters/MediaDet.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

namespace {

// A graph that is taken apart (every connection broken) before it is released.
class Graph {
 public:
  Graph() {
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&g))))
      g = nullptr;
  }
  ~Graph() {
    if (!g) return;
    // A bare release is not enough, because connected filters hold references to each other; the
    // graph is stopped and taken apart first.
    dshow::TakeGraphApart(g, dshow::kTeardownStop);
    g->Release();
  }
  IGraphBuilder* g = nullptr;
};

}  // namespace

// True means only that the detector could be created. A file it cannot open also gives true, with
// out cleared and hasVideo and hasAudio at 0, so callers must look at those flags.
bool KvDShowMediaServices::DetectStreams(const std::string& path, KvDetectedStreams* out) {
  if (!out) return false;
  *out = KvDetectedStreams{};
  IMediaDet* det = nullptr;
  if (FAILED(CoCreateInstance(CLSID_MediaDet, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaDet,
                              reinterpret_cast<void**>(&det))) ||
      !det)
    return false;
  std::u16string wpath = win::Utf8ToWide(path);
  BSTR name = SysAllocString(wpath.c_str());
  LONG streams = 0;
  if (name && SUCCEEDED(det->put_Filename(name)) && SUCCEEDED(det->get_OutputStreams(&streams))) {
    CMediaType video, audio;
    for (LONG i = 0; i < streams; ++i) {
      GUID major{};
      if (FAILED(det->put_CurrentStream(i)) || FAILED(det->get_StreamType(&major))) continue;
      AM_MEDIA_TYPE mt{};
      // The first stream of each kind whose type can be read wins; later ones of that kind are
      // passed over.
      if (major == MEDIATYPE_Video && !video.IsValid()) {
        double rate = 0;
        if (SUCCEEDED(det->get_FrameRate(&rate)) && rate > 0) out->frameRate = rate;
        if (SUCCEEDED(det->get_StreamMediaType(&mt))) video = mt;
      } else if (major == MEDIATYPE_Audio && !audio.IsValid()) {
        if (SUCCEEDED(det->get_StreamMediaType(&mt))) audio = mt;
      }
      FreeMediaType(mt);
    }
    if (video.formattype == FORMAT_VideoInfo && video.cbFormat >= sizeof(VIDEOINFOHEADER)) {
      out->video = reinterpret_cast<const VIDEOINFOHEADER*>(video.pbFormat)->bmiHeader;
      out->hasVideo = 1;
    }
    // WAVEFORMATEX is 18 bytes and its last field, cbSize, takes 2. A 16-byte block without that
    // field is accepted, and cbSize then stays 0 from the clearing of out.
    if (audio.formattype == FORMAT_WaveFormatEx && audio.cbFormat >= sizeof(WAVEFORMATEX) - 2) {
      std::memcpy(&out->audio, audio.pbFormat, std::min<size_t>(sizeof(WAVEFORMATEX), audio.cbFormat));
      out->hasAudio = 1;
    }
  }
  if (name) SysFreeString(name);
  det->Release();
  return true;
}

// Gives -1 when the graph or the source filter fails, 0 when no output pin could be rendered, and
// 1 as soon as one could.
int KvDShowMediaServices::RenderFile(const std::string& path) {
  Graph graph;
  if (!graph.g) return -1;
  IBaseFilter* source = nullptr;
  std::u16string wpath = win::Utf8ToWide(path);
  if (FAILED(graph.g->AddSourceFilter(wpath.c_str(), u"file", &source)) || !source) return -1;
  int ok = 0;
  IEnumPins* e = nullptr;
  if (SUCCEEDED(source->EnumPins(&e)) && e) {
    IPin* p = nullptr;
    ULONG got = 0;
    while (e->Next(1, &p, &got) == S_OK) {
      if (SUCCEEDED(graph.g->Render(p))) ok = 1;
      p->Release();
    }
    e->Release();
  }
  source->Release();
  return ok;
}

// Writes duration only on success, in 100 ns units: 25,000,000 is 2.5 seconds. The graph is only
// connected and asked, never run.
bool KvDShowMediaServices::MeasureDuration(const std::string& path, bool video, REFERENCE_TIME* duration) {
  if (!duration) return false;
  Graph graph;
  if (!graph.g) return false;
  IBaseFilter* source = nullptr;
  std::u16string wpath = win::Utf8ToWide(path);
  if (FAILED(graph.g->AddSourceFilter(wpath.c_str(), u"file", &source)) || !source) return false;
  IBaseFilter* renderer = nullptr;
  bool ok = false;
  if (SUCCEEDED(CoCreateInstance(video ? CLSID_VideoRenderer : CLSID_AudioRender, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IBaseFilter, reinterpret_cast<void**>(&renderer))) &&
      renderer && SUCCEEDED(graph.g->AddFilter(renderer, u"Render"))) {
    IPin* in = dshow::FirstPin(renderer, PINDIR_INPUT);
    if (in && SUCCEEDED(BuildSourceGraph(graph.g, source, in, video ? 1 : 0, 0))) {
      IMediaSeeking* seek = nullptr;
      LONGLONG d = 0;
      if (SUCCEEDED(graph.g->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek))) && seek) {
        if (SUCCEEDED(seek->GetDuration(&d))) {
          *duration = d;
          ok = true;
        }
        seek->Release();
      }
    }
    if (in) in->Release();
  }
  if (renderer) renderer->Release();
  // The local references go before the guard's destructor takes the graph apart at return.
  source->Release();
  return ok;
}

int KvDShowMediaServices::ExtractFrame(const std::string& path, double seconds, EngineFrameProc proc, void* user) {
  FrameExtractor ex;
  if (!ex.BuildGraph(path)) return -1;
  return ex.ExtractRange(seconds, proc, user);
}


KvDShowMediaServices* DShowMediaServices() {
  static KvDShowMediaServices services;
  return &services;
}
