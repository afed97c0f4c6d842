/*
 * Holds one sample at a time on the upstream thread, waits until it is due and passes it to
 * DoRenderSample. The pin's calls go through its base class and on to the renderer, whose Receive
 * blocks on m_cv; Run, Pause, Stop and the flush calls change the streaming flags under m_mu and
 * notify m_cv to release it. Where both locks are held, m_InterfaceLock is taken first. The end of
 * the stream is recorded in m_bEOS and announced by whichever of EndOfStream, Receive and Run
 * finds the filter running with nothing left to render.
 */
#include "CBaseRenderer.h"

#include <chrono>

// ---- input pin ----
CRendererInputPin::CRendererInputPin(CBaseRenderer* renderer, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("Renderer pin", renderer, &renderer->m_InterfaceLock, phr, name), m_pRenderer(renderer) {}

HRESULT CRendererInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pRenderer->EndOfStream();
}

HRESULT CRendererInputPin::BeginFlush() {
  CBaseInputPin::BeginFlush();
  return m_pRenderer->BeginFlush();
}

HRESULT CRendererInputPin::EndFlush() {
  HRESULT hr = m_pRenderer->EndFlush();
  CBaseInputPin::EndFlush();
  return hr;
}

HRESULT CRendererInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_pRenderer->Receive(sample);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return m_pRenderer->CheckMediaType(mt);
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pRenderer->SetMediaType(mt);
}

HRESULT CRendererInputPin::CompleteConnect(IPin* receivePin) {
  // The renderer can veto the connection here, before the base class completes its part.
  HRESULT hr = m_pRenderer->CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CRendererInputPin::BreakConnect() {
  m_pRenderer->BreakConnect();
  return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::Active() { return CBaseInputPin::Active(); }

HRESULT CRendererInputPin::Inactive() {
  // The upstream allocator may be shared: decommit only what this pin owns.
  m_bRunTimeError = FALSE;
  m_bFlushing = FALSE;
  return m_pAllocator ? m_pAllocator->Decommit() : S_OK;
}

// ---- renderer ----
CBaseRenderer::CBaseRenderer(REFCLSID clsid, const char* name, LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter(name, outer, &m_InterfaceLock, clsid, phr) {}

CBaseRenderer::~CBaseRenderer() {
  // The position object was built over the input pin, so it goes before the pin is deleted.
  m_position.Reset();
  SafeRelease(&m_pRenderClock);
  delete m_pInputPin;
}

HRESULT CBaseRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (CPosPassThruHolder::Answers(riid)) {
    return m_position.Query(&m_InterfaceLock, riid, ppv, [this](HRESULT* hr) -> CPosPassThru* {
      CBasePin* pin = GetPin(0);
      if (!pin) return nullptr;
      auto* pass = new (std::nothrow) CRendererPosPassThru("Renderer position", GetOwner(), hr, pin);
      // Set only after a successful construction and null until a position interface is first
      // asked for, so its users test it.
      if (pass && SUCCEEDED(*hr)) m_pRendererPosition = pass;
      return pass;
    });
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CBaseRenderer::GetPinCount() { return 1; }

CBasePin* CBaseRenderer::GetPin(int n) {
  CAutoLock lock(&m_InterfaceLock);
  if (n != 0) return nullptr;
  // Made on first use. A failed construction is deleted and reset to null, so the next call tries
  // again. Callers may already hold m_InterfaceLock because it is recursive.
  if (!m_pInputPin) {
    HRESULT hr = S_OK;
    m_pInputPin = new CRendererInputPin(this, &hr, u"In");
    if (FAILED(hr)) {
      delete m_pInputPin;
      m_pInputPin = nullptr;
    }
  }
  return m_pInputPin;
}

HRESULT CBaseRenderer::FindPin(LPCWSTR id, IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!id) return E_POINTER;
  if (std::u16string(id) != u"In") return VFW_E_NOT_FOUND;
  CBasePin* p = GetPin(0);
  if (!p) return E_OUTOFMEMORY;
  *pin = p;
  p->AddRef();
  return S_OK;
}

void CBaseRenderer::WaitForReceiveToComplete(std::unique_lock<std::mutex>& l) {
  m_cv.wait(l, [this] { return !m_bInReceive; });
}

HRESULT CBaseRenderer::Stop() {
  CAutoLock lock(&m_InterfaceLock);
  if (m_State == State_Stopped) return S_OK;
  {
    std::lock_guard<std::mutex> g(m_mu);
    // Raised before the base class stops, so a Receive blocked on m_cv leaves without rendering.
    // Pause clears it on the way out of the stopped state.
    m_bAbort = TRUE;
  }
  m_cv.notify_all();
  HRESULT hr = CBaseFilter::Stop();
  {
    std::unique_lock<std::mutex> l(m_mu);
    // m_InterfaceLock is still held during this wait, so a rendering hook that took that lock
    // would deadlock with Stop.
    WaitForReceiveToComplete(l);
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    m_bComplete = TRUE;
  }
  m_cv.notify_all();
  if (m_pRendererPosition) m_pRendererPosition->ResetMediaTime();
  OnStopStreaming();
  return hr;
}

HRESULT CBaseRenderer::Pause() {
  CAutoLock lock(&m_InterfaceLock);
  FILTER_STATE old = m_State;
  if (old == State_Stopped) {
    std::lock_guard<std::mutex> g(m_mu);
    m_bAbort = FALSE;
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
  }
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> g(m_mu);
    // Pausing is complete when no data can come or a sample is already held. A running renderer
    // paused between two samples is incomplete until the next one arrives.
    m_bComplete = (!m_pInputPin || !m_pInputPin->IsConnected() || m_bEOS || m_pMediaSample) ? TRUE : FALSE;
  }
  m_cv.notify_all();
  if (old == State_Stopped) return OnStartStreaming();
  return S_OK;
}

HRESULT CBaseRenderer::Run(REFERENCE_TIME start) {
  CAutoLock lock(&m_InterfaceLock);
  const bool wasRunning = m_State == State_Running;
  HRESULT hr = CBaseFilter::Run(start);  // pauses first when stopped
  if (FAILED(hr)) return hr;
  bool send = false;
  {
    std::lock_guard<std::mutex> g(m_mu);
    if (!wasRunning) m_bEOSDelivered = FALSE;  // each run of a stream at its end completes
    send = m_bEOS && !m_pMediaSample && !m_bInReceive && !m_bEOSDelivered;
  }
  m_cv.notify_all();
  if (send) SendEndOfStream();
  return S_OK;
}

HRESULT CBaseRenderer::GetState(DWORD msTimeout, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = m_State;
  if (*state != State_Paused) return S_OK;
  std::unique_lock<std::mutex> l(m_mu);
  auto done = [this] { return m_bComplete || m_State != State_Paused; };
  if (msTimeout == 0xFFFFFFFFu) {
    m_cv.wait(l, done);
  } else {
    m_cv.wait_for(l, std::chrono::milliseconds(msTimeout), done);
  }
  return m_bComplete || m_State != State_Paused ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CBaseRenderer::SetSyncSource(IReferenceClock* clock) {
  HRESULT hr = CBaseFilter::SetSyncSource(clock);
  std::lock_guard<std::mutex> g(m_mu);
  // The new clock gets its reference before the old one is released, so setting the same clock
  // again cannot drop its last reference.
  if (clock) clock->AddRef();
  SafeRelease(&m_pRenderClock);
  m_pRenderClock = clock;
  return hr;
}

HRESULT CBaseRenderer::SetMediaType(const CMediaType*) { return S_OK; }
HRESULT CBaseRenderer::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBaseRenderer::BreakConnect() { return S_OK; }
void CBaseRenderer::OnRenderStart(IMediaSample*) {}
void CBaseRenderer::OnRenderEnd(IMediaSample*) {}
HRESULT CBaseRenderer::OnStartStreaming() { return S_OK; }
HRESULT CBaseRenderer::OnStopStreaming() { return S_OK; }

void CBaseRenderer::RenderNow(IMediaSample* sample) {
  OnRenderStart(sample);
  DoRenderSample(sample);
  OnRenderEnd(sample);
  ++m_cRendered;
  // The position is the stream's: sample times count from the segment's start.
  REFERENCE_TIME start = 0, end = 0;
  if (m_pRendererPosition && SUCCEEDED(sample->GetTime(&start, &end))) {
    // With a segment from 50000000 and a sample at 400000, the registered start is 50400000.
    REFERENCE_TIME segment = m_pInputPin ? m_pInputPin->CurrentStartTime() : 0;
    m_pRendererPosition->RegisterMediaTime(start + segment, end + segment);
  }
}

void CBaseRenderer::OnReceiveFirstSample(IMediaSample* sample) {
  RenderNow(sample);
  std::lock_guard<std::mutex> g(m_mu);
  m_bFirstRendered = TRUE;
}

// With the clock at 10000000, a run start of 9000000 and a sample at 1400000, Lateness gives
// -400000: the sample is not due and waitUnits becomes 400000, or 40 ms in units of 100 ns.
BOOL CBaseRenderer::IsDue(IMediaSample* sample, REFERENCE_TIME* waitUnits) {
  REFERENCE_TIME late = 0;
  if (!Lateness(sample, &late) || late >= 0) return TRUE;
  *waitUnits = -late;
  return FALSE;
}

BOOL CBaseRenderer::Lateness(IMediaSample* sample, REFERENCE_TIME* late) {
  REFERENCE_TIME start = 0, end = 0;
  if (FAILED(sample->GetTime(&start, &end)) || !m_pRenderClock) return FALSE;
  REFERENCE_TIME now = 0;
  if (FAILED(m_pRenderClock->GetTime(&now))) return FALSE;
  *late = now - (StartTime() + start);
  return TRUE;
}

void CBaseRenderer::NotifyLate(IMediaSample* sample, REFERENCE_TIME late) {
  REFERENCE_TIME start = 0, end = 0;
  sample->GetTime(&start, &end);
  REFERENCE_TIME length = end > start ? end - start : 400000;
  Quality q{};
  q.Type = Famine;
  // Thousandths of the full rate: a sample 400000 long and 400000 late gives 1000 * 400000 /
  // 800000 = 500. Receive passes only lateness above a positive limit, so the divisor is positive.
  q.Proportion = static_cast<LONG>(1000 * length / (length + late));
  q.Late = late;
  q.TimeStamp = start;
  if (m_pInputPin) m_pInputPin->PassNotify(q);
}

HRESULT CBaseRenderer::Receive(IMediaSample* sample) {
  if (sample->IsPreroll() == S_OK) return S_OK;
  std::unique_lock<std::mutex> l(m_mu);
  if (m_bAbort) return S_FALSE;
  if (m_bEOS) return VFW_E_SAMPLE_REJECTED_EOS;
  if (m_pMediaSample || m_bInReceive) return E_UNEXPECTED;
  m_pMediaSample = sample;
  // This reference keeps the sample alive until the Release below, although m_pMediaSample is
  // cleared earlier.
  sample->AddRef();
  m_bInReceive = TRUE;
  m_bFirstRendered = FALSE;
  if (m_State == State_Paused) {
    // GetState is satisfied once the sample is held, before it is rendered. The mutex is then
    // released because OnReceiveFirstSample locks it itself.
    m_bComplete = TRUE;
    m_cv.notify_all();
    l.unlock();
    OnReceiveFirstSample(sample);
    l.lock();
  }
  for (;;) {
    if (m_bAbort || m_State == State_Stopped) break;
    if (m_State == State_Running) {
      REFERENCE_TIME wait = 0;
      if (!ScheduleByClock() || IsDue(sample, &wait)) break;
      // Converts to milliseconds plus one, then caps the wait at 20 so the clock is read again
      // often: 55000 gives 6 ms, while 400000 gives 41 and is cut to 20.
      auto ms = std::chrono::milliseconds(wait / 10000 + 1);
      m_cv.wait_for(l, ms < std::chrono::milliseconds(20) ? ms : std::chrono::milliseconds(20));
    } else {
      m_cv.wait(l);
    }
  }
  // A sample already rendered while paused is not rendered again on Run. An override of
  // OnReceiveFirstSample that leaves m_bFirstRendered FALSE gets it rendered at its time.
  bool render = !m_bAbort && m_State != State_Stopped && !m_bFirstRendered;
  const bool running = m_State == State_Running;
  // m_bInReceive stays set, so EndOfStream, Stop and BeginFlush still see the sample in progress
  // while the mutex is free for rendering.
  m_pMediaSample = nullptr;
  l.unlock();
  if (render && running) {
    REFERENCE_TIME limit = LateLimit(sample), late = 0;
    if (limit > 0 && Lateness(sample, &late) && late > limit) {
      render = false;
      ++m_cDropped;
      NotifyLate(sample, late);
    }
  }
  if (render) RenderNow(sample);
  sample->Release();
  l.lock();
  m_bInReceive = FALSE;
  // An end of stream that came while this sample was held or rendering was left for this point, so
  // EC_COMPLETE follows the sample.
  const bool send = m_bEOS && m_State == State_Running && !m_bEOSDelivered && !m_bAbort;
  l.unlock();
  m_cv.notify_all();
  if (send) SendEndOfStream();
  return S_OK;
}

void CBaseRenderer::SendEndOfStream() {
  {
    // Testing and setting under one lock lets a single caller send. The event goes out after m_mu
    // is released, since that mutex is not recursive and a handler may call back.
    std::lock_guard<std::mutex> g(m_mu);
    if (m_bEOSDelivered) return;
    m_bEOSDelivered = TRUE;
  }
  if (m_pRendererPosition) m_pRendererPosition->EOS();
  NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

HRESULT CBaseRenderer::EndOfStream() {
  bool send = false;
  {
    std::lock_guard<std::mutex> g(m_mu);
    // An end that arrives during a stop or flush is dropped, not kept for later.
    if (m_bAbort) return S_OK;
    m_bEOS = TRUE;
    m_bComplete = TRUE;
    send = m_State == State_Running && !m_pMediaSample && !m_bInReceive && !m_bEOSDelivered;
  }
  m_cv.notify_all();
  if (send) SendEndOfStream();
  return S_OK;
}

HRESULT CBaseRenderer::BeginFlush() {
  std::unique_lock<std::mutex> l(m_mu);
  m_bAbort = TRUE;
  m_cv.notify_all();
  WaitForReceiveToComplete(l);
  m_bEOS = FALSE;
  m_bEOSDelivered = FALSE;
  // The held sample is gone, so GetState has to wait for the next one.
  if (m_State == State_Paused) m_bComplete = FALSE;
  return S_OK;
}

HRESULT CBaseRenderer::EndFlush() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_bAbort = FALSE;
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    if (m_State == State_Paused) m_bComplete = FALSE;
  }
  if (m_pRendererPosition) m_pRendererPosition->ResetMediaTime();
  m_cv.notify_all();
  return S_OK;
}
