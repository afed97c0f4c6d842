/*
 * Pulls one still picture out of a video by running a private DirectShow graph until its renderer
 * has passed a frame on. BuildGraph must succeed before ExtractRange, which seeks, installs the
 * callback, runs the graph and polls. Meanwhile samples come in on a streaming thread through the
 * pin's Receive and reach OnSample, which calls the callback and sets m_delivered, the flag the
 * polling thread watches. The receive lock covers sample delivery, state changes and changes of
 * callback. Filter and pin are parts of the grabber and live as long as it does.
 */
#include "engine/FrameGrabber.h"

#include <chrono>
#include <thread>

#include "engine/GraphHelpers.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

// ---- filter ----
FrameGrabberFilter::FrameGrabberFilter(FrameGrabber* grabber, LPUNKNOWN outer, CCritSec* lock, HRESULT* phr)
    : CBaseFilter("FrameGrabberFilter", outer, lock, GUID_NULL, phr), m_pGrabber(grabber) {}

int FrameGrabberFilter::GetPinCount() { return 1; }
CBasePin* FrameGrabberFilter::GetPin(int n) { return n == 0 ? m_pGrabber->m_pPin : nullptr; }

// The receive lock is taken before the base class takes the filter lock; Pause and Run keep the
// same order.
HRESULT FrameGrabberFilter::Stop() {
  CAutoLock l(&m_pGrabber->m_receiveLock);
  return CBaseFilter::Stop();
}
HRESULT FrameGrabberFilter::Pause() {
  CAutoLock l(&m_pGrabber->m_receiveLock);
  return CBaseFilter::Pause();
}
HRESULT FrameGrabberFilter::Run(REFERENCE_TIME start) {
  CAutoLock l(&m_pGrabber->m_receiveLock);
  return CBaseFilter::Run(start);
}

// ---- pin ----
FrameGrabberPin::FrameGrabberPin(FrameGrabber* grabber, CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("FrameGrabberPin", filter, lock, phr, u"Input"), m_pGrabber(grabber) {}

HRESULT FrameGrabberPin::CheckMediaType(const CMediaType* mt) {
  // The format size is tested before the cast below reads the block. Refusing everything but RGB24
  // forces the chain building to put a decoder or converter in front of this pin.
  if (!mt || mt->formattype != FORMAT_VideoInfo || mt->majortype != MEDIATYPE_Video ||
      mt->subtype != MEDIASUBTYPE_RGB24 || mt->cbFormat < sizeof(VIDEOINFOHEADER))
    return E_INVALIDARG;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biBitCount == 24 ? S_OK : E_INVALIDARG;
}

HRESULT FrameGrabberPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CRenderedInputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  // Kept because OnSample works out the frame size from it and passes it to the callback.
  m_pGrabber->m_header = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader;
  return S_OK;
}

HRESULT FrameGrabberPin::Receive(IMediaSample* sample) {
  CAutoLock l(&m_pGrabber->m_receiveLock);
  HRESULT hr = CRenderedInputPin::Receive(sample);
  // The base class can refuse a sample with a success code such as S_FALSE, so only S_OK goes on
  // to delivery.
  if (hr != S_OK) return hr;
  REFERENCE_TIME start = 0, end = 0;
  sample->GetTime(&start, &end);
  m_lastTime = start;
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  m_pGrabber->OnSample(start, end, data, sample->GetActualDataLength());
  return S_OK;
}

HRESULT FrameGrabberPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_lastTime = 0;
  return CRenderedInputPin::NewSegment(start, stop, rate);
}

HRESULT FrameGrabberPin::EndOfStream() {
  // Waits for a Receive in progress, so the end is not signalled while a frame is still being
  // handed over.
  CAutoLock l(&m_pGrabber->m_receiveLock);
  return CRenderedInputPin::EndOfStream();
}

// ---- grabber ----
FrameGrabber::FrameGrabber(LPUNKNOWN outer, HRESULT* phr) : CUnknown("FrameGrabber", outer, phr) {
  HRESULT hr = S_OK;
  // The filter comes first because the pin's constructor takes it. Passing the owner makes outside
  // references to the filter count on the grabber.
  m_pFilter = new (std::nothrow) FrameGrabberFilter(this, GetOwner(), &m_filterLock, &hr);
  if (m_pFilter) m_pPin = new (std::nothrow) FrameGrabberPin(this, m_pFilter, &m_filterLock, &hr);
  if ((!m_pFilter || !m_pPin) && phr) *phr = E_OUTOFMEMORY;
}

FrameGrabber::~FrameGrabber() {
  // The position helper was given the pin, so it goes before the pin, and the pin goes before the
  // filter it belongs to.
  m_position.Reset();
  delete m_pPin;
  delete m_pFilter;
}

// One COM object with several parts: filter interfaces come from the inner filter, and seeking
// interfaces from a helper that passes requests upstream through the input pin.
HRESULT FrameGrabber::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return m_pFilter->NonDelegatingQueryInterface(riid, ppv);
  if (CPosPassThruHolder::Answers(riid))
    return m_position.Query(&m_filterLock, riid, ppv, "FrameGrabber position", GetOwner(), m_pPin);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

void FrameGrabber::SetCallback(EngineFrameProc proc, void* user) {
  // Once this returns, no delivery is still using the previous callback or its user pointer.
  CAutoLock l(&m_receiveLock);
  m_proc = proc;
  m_user = user;
}

void FrameGrabber::OnSample(REFERENCE_TIME start, REFERENCE_TIME, const BYTE* data, LONG length) {
  // m_delivered is not cleared again, so a grabber hands out one frame in its lifetime.
  if (m_delivered || !m_proc || !data) return;
  if (start < 0) return;  // preroll before the seek position
  // DIB rows are padded to four bytes and a negative height marks a top-down picture. A width of
  // 101 gives 303 bytes, padded to 304; with a height of -10 the sample must hold 3040 bytes.
  const LONG need = static_cast<LONG>(DibStride(m_header.biWidth, 24)) *
                    (m_header.biHeight < 0 ? -m_header.biHeight : m_header.biHeight);
  if (length < need) return;  // a short sample is no frame
  m_proc(m_user, 0, &m_header, data);
  // Set after the callback has returned, so the polling thread cannot stop the graph on this flag
  // while the pixels are still being used.
  m_delivered = true;
}

// ---- extractor ----
FrameExtractor::~FrameExtractor() {
  if (m_control) m_control->Release();
  if (m_seeking) m_seeking->Release();
  if (m_event) m_event->Release();
  if (m_graph) {
    // Connected pins hold each other: take the graph apart before it goes.
    dshow::TakeGraphApart(m_graph);
    m_graph->Release();
  }
  // The extractor's own reference goes last, because the graph's filter and pin are parts of this
  // object.
  if (m_grabber) m_grabber->NonDelegatingRelease();
}

// Needs a fresh object. On failure the members made so far stay for the destructor, and
// ExtractRange refuses to run because the control interfaces are still null.
int FrameExtractor::BuildGraph(const std::string& path) {
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&m_graph))) ||
      !m_graph)
    return 0;
  IBaseFilter* source = nullptr;
  std::u16string wpath = win::Utf8ToWide(path);
  if (FAILED(m_graph->AddSourceFilter(wpath.c_str(), u"SOURCE", &source)) || !source) return 0;
  HRESULT hr = S_OK;
  m_grabber = new (std::nothrow) FrameGrabber(nullptr, &hr);
  if (!m_grabber) {
    source->Release();
    return 0;
  }
  // A new CUnknown starts with a count of zero; without this reference the graph's first release
  // could delete the grabber.
  m_grabber->NonDelegatingAddRef();
  if (FAILED(hr) || FAILED(m_graph->AddFilter(m_grabber->Filter(), u"Renderer"))) {
    source->Release();
    return 0;
  }
  IPin* pin = nullptr;
  if (FAILED(m_grabber->Filter()->FindPin(u"Input", &pin)) || !pin) {
    source->Release();
    return 0;
  }
  hr = BuildSourceGraph(m_graph, source, pin, 1, 0);
  pin->Release();
  source->Release();
  if (FAILED(hr)) return 0;
  m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
  m_graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_event));
  if (FAILED(m_graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_seeking))) || !m_seeking ||
      !m_control || !m_event)
    return 0;
  m_seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
  return 1;
}

int FrameExtractor::ExtractRange(double start, EngineFrameProc proc, void* user) {
  if (!m_graph || !m_control || !m_seeking || !m_event) return 0;
  // Seconds become 100-nanosecond units: 2.5 gives 25000000. A negative start skips the seek and
  // plays from the current position.
  LONGLONG pos = static_cast<LONGLONG>(start * 1e7);
  if (pos >= 0) m_seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  m_grabber->SetCallback(proc, user);
  if (FAILED(m_control->Run())) {
    m_grabber->SetCallback(nullptr, nullptr);
    m_control->Stop();
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // GetEvent waits up to 10 ms and the sleep adds 10 more, so a quiet round takes about 20 ms.
    // The loop ends on completion, abort, a delivered frame or after 6 seconds.
    if (m_event->GetEvent(&code, &p1, &p2, 10) == S_OK) {
      m_event->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
    }
    if (m_grabber->Delivered()) break;
    if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(6000)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopping comes before the callback is cleared, and Delivered is read after both, so a frame
  // that arrives just as the loop ends still counts.
  m_control->Stop();
  m_grabber->SetCallback(nullptr, nullptr);
  // The answer says whether the callback got a frame.
  return m_grabber->Delivered() ? 1 : 0;
}
