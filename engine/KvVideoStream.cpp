/*
 * Opens a media file as a filter graph that ends in a frame-copying renderer, and moves it to any
 * asked time. Open builds and pauses the graph, Seek sets a new position, and WaitFrame blocks
 * until a frame of that position has been copied. Two serial numbers, shared under m_seekLock,
 * tell frames of the new position from late ones of the old.
 */
#include "engine/KvVideoStream.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/GraphHelpers.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

SampleGrabberRenderer::SampleGrabberRenderer(HRESULT* phr)
    : CBaseRenderer(GUID_NULL, "SampleGrabberRenderer", nullptr, phr) {}

HRESULT SampleGrabberRenderer::CheckMediaType(const CMediaType* mt) {
  // SetMediaType casts the format block without a test of its own, so it relies on the type and
  // size checks made here.
  if (!mt || mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER)) return E_INVALIDARG;
  if (mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_RGB24) return E_FAIL;
  return S_OK;
}

HRESULT SampleGrabberRenderer::SetMediaType(const CMediaType* mt) {
  m_header = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader;
  // A negative biHeight marks a top-down picture, so its magnitude gives the number of rows.
  size_t picture = DibStride(m_header.biWidth, 24) *
                   static_cast<size_t>(m_header.biHeight < 0 ? -m_header.biHeight : m_header.biHeight);
  if (m_copy.size() < picture) m_copy.resize(picture);
  return CBaseRenderer::SetMediaType(mt);
}

void SampleGrabberRenderer::SetCallback(EngineStreamFrameProc proc, void* user) {
  std::lock_guard<std::mutex> g(m_cbLock);
  m_proc = proc;
  m_user = user;
}

HRESULT SampleGrabberRenderer::DoRenderSample(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, end = 0;
  sample->GetTime(&start, &end);
  LONG len = sample->GetActualDataLength();
  if (len < 0) return E_UNEXPECTED;
  // Sample times count from the start of the segment, so that start is added: 0.5 s in a segment
  // begun at 10 s is 10.5 s.
  REFERENCE_TIME seg = m_pInputPin ? m_pInputPin->CurrentStartTime() : 0;
  {
    std::lock_guard<std::mutex> g(m_seekLock);
    // Equal serials mean that the latest seek's flush has come. When BeginSeek raises m_seekSerial
    // from 1 to 2, a late frame finds 2 against 1 and is not copied, until BeginFlush sets
    // m_flushSerial to 2.
    if (m_flushSerial == m_seekSerial) {
      // A longer sample than the first grows the copy: it never overruns.
      if (m_copy.size() < static_cast<size_t>(len)) m_copy.resize(static_cast<size_t>(len));
      std::memcpy(m_copy.data(), data, static_cast<size_t>(len));
      m_start = start + seg;
      m_end = end + seg;
      m_abandoned = 0;
      m_frameReady = 1;
      m_frameCv.notify_all();
    }
  }
  // The callback runs under m_cbLock, so SetCallback waits for a call in progress; the callback
  // must not call SetCallback itself, as the mutex is not recursive.
  std::lock_guard<std::mutex> g(m_cbLock);
  if (m_proc)
    m_proc(m_user, static_cast<double>(start + seg) * 1e-7, static_cast<double>(end + seg) * 1e-7, &m_header, data);
  return S_OK;
}

HRESULT SampleGrabberRenderer::BeginFlush() {
  HRESULT hr = CBaseRenderer::BeginFlush();  // no sample is being rendered after it
  std::lock_guard<std::mutex> g(m_seekLock);
  m_flushSerial = m_seekSerial;
  return hr;
}

bool SampleGrabberRenderer::WaitFrameReady(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_seekLock);
  // The predicate is tested before waiting, so a frame that came before the call is not missed. A
  // negative time-out counts as 0.
  const bool ready = m_frameCv.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                        [this] { return m_frameReady != 0 || m_abandoned != 0; });
  if (!ready) m_abandoned = 1;
  return m_frameReady != 0;
}

void SampleGrabberRenderer::BeginSeek() {
  std::lock_guard<std::mutex> g(m_seekLock);
  ++m_seekSerial;
  m_frameReady = 0;
}

KvVideoStream::~KvVideoStream() {
  // Streaming is stopped before the interfaces and the graph it uses are released.
  if (m_control) {
    m_control->Stop();
    m_control->Release();
  }
  if (m_seeking) m_seeking->Release();
  if (m_event) m_event->Release();
  if (m_graph) {
    // Connected pins hold their peers: break the connections before the graph goes.
    dshow::TakeGraphApart(m_graph);
    m_graph->Release();
  }
  // Gives back the reference taken in Open, after the graph and its connections have let go of the
  // renderer.
  if (m_renderer) m_renderer->NonDelegatingRelease();
}

int KvVideoStream::Open(const std::string& path, EngineStreamFrameProc proc, void* user) {
  // A failure from here on returns 0 and leaves what was already made in the members, for the
  // destructor to release.
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&m_graph))) ||
      !m_graph)
    return 0;
  IBaseFilter* source = nullptr;
  std::u16string wpath = win::Utf8ToWide(path);
  if (FAILED(m_graph->AddSourceFilter(wpath.c_str(), u"SOURCE", &source)) || !source) return 0;
  HRESULT hr = S_OK;
  m_renderer = new (std::nothrow) SampleGrabberRenderer(&hr);
  if (!m_renderer) {
    source->Release();
    return 0;
  }
  // The stream's own reference, apart from the graph's, keeps m_renderer valid for as long as the
  // stream uses it.
  m_renderer->NonDelegatingAddRef();
  if (FAILED(hr) || FAILED(m_graph->AddFilter(m_renderer, u"Renderer"))) {
    source->Release();
    return 0;
  }
  IPin* in = nullptr;
  IEnumPins* e = nullptr;
  if (SUCCEEDED(m_renderer->EnumPins(&e)) && e) {
    ULONG got = 0;
    if (e->Next(1, &in, &got) != S_OK) in = nullptr;
    e->Release();
  }
  hr = in ? BuildSourceGraph(m_graph, source, in, 1, 0) : E_FAIL;
  if (in) in->Release();
  source->Release();
  if (FAILED(hr)) return 0;
  m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
  m_graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_event));
  if (FAILED(m_graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_seeking))) || !m_seeking ||
      !m_control)
    return 0;
  // Set before Run, so that the first rendered frame already reaches the callback.
  m_renderer->SetCallback(proc, user);
  m_seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  LONGLONG d = 0;
  if (SUCCEEDED(m_seeking->GetDuration(&d))) m_duration = static_cast<double>(d) * 1e-7;
  m_control->Run();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_control->Pause();
  LONGLONG zero = 0;
  // Must come before SetPositions: the flush caused by that call copies the serial, and in the
  // other order it would record the old one and the new frames would be turned away.
  m_renderer->BeginSeek();
  m_seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  return 1;
}

int KvVideoStream::Seek(double seconds) {
  if (!m_control || !m_seeking) return 0;
  OAFilterState state = 0;
  // GetState waits up to 5 seconds for a pending state change. A stopped graph is run briefly and
  // paused again, as in Open, before it is moved.
  if (SUCCEEDED(m_control->GetState(5000, &state)) && state == State_Stopped) {
    m_control->Run();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_control->Pause();
  }
  // Seconds become 100 ns units: 2.5 gives 25000000.
  LONGLONG pos = static_cast<LONGLONG>(seconds * 1e7);
  m_renderer->BeginSeek();
  return SUCCEEDED(m_seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning))
             ? 1
             : 0;
}

int KvVideoStream::WaitFrame(const BITMAPINFOHEADER** header, const void** bits, int timeoutMs) {
  if (!m_renderer || !m_renderer->WaitFrameReady(timeoutMs)) return 0;
  // Both pointers lead into the renderer's own storage: a later frame overwrites the bits, and a
  // longer one may move them.
  if (header) *header = m_renderer->Header();
  if (bits) *bits = m_renderer->Bits();
  return 1;
}
