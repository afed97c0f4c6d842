/*
 * Passes samples from one input pin to one output pin through a derived class's Transform, giving
 * it an output buffer that carries the input's stamps. The pins forward connection, type and
 * streaming calls to the filter and add the base class checks. Samples and end of stream run under
 * m_csReceive, state changes and flushes under m_csFilter; code that needs both takes m_csFilter
 * first. The input has to be connected before the output, since output types are checked against
 * the input's current type.
 */
#include "CTransformFilter.h"

// ---- input pin ----
CTransformInputPin::CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

HRESULT CTransformInputPin::CheckConnect(IPin* pin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pin);
}

HRESULT CTransformInputPin::BreakConnect() {
  // The filter is told first and its result is dropped, so it can't hold up a disconnect.
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* receivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  HRESULT hr = m_pTransformFilter->CheckInputType(mt);
  if (hr != S_OK) return hr;
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  // With the output already connected, a new input type must also work with the agreed output
  // type, or a reconnect would leave the two ends mismatched.
  if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(mt, &out->CurrentMediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::CheckStreaming() {
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

HRESULT CTransformInputPin::Receive(IMediaSample* sample) {
  // Held through the transform and delivery, so Stop, which takes the same lock before
  // StopStreaming, can't end streaming in mid-sample.
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  // Fills the sample properties that the filter reads later through SampleProps, so it has to run
  // first. S_FALSE, as during a flush, goes back without a transform.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(sample);
}

HRESULT CTransformInputPin::EndOfStream() {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

HRESULT CTransformInputPin::BeginFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  if (!IsConnected() || !out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  // This pin starts flushing first, so new samples are refused before downstream is told.
  // m_csReceive is not taken: a streaming thread may hold it while blocked in delivery, and the
  // downstream flush is what frees that thread.
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

HRESULT CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  if (!IsConnected() || !out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  // Reverse order of BeginFlush: downstream is ready again before this pin accepts samples.
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_pTransformFilter->NewSegment(start, stop, rate);
}

// ---- output pin ----
CTransformOutputPin::CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                         LPCWSTR name)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

CTransformOutputPin::~CTransformOutputPin() = default;

HRESULT CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (CPosPassThruHolder::Answers(riid)) {
    // The pass-through is made under a lock of its own: a renderer asks for it from its end of
    // stream while this filter's receive lock is held, and Pause and Stop take the filter lock
    // before the receive lock, so waiting on the filter lock here could deadlock.
    return m_position.Query(&m_csPosition, riid, ppv, "Pass through", GetOwner(), m_pTransformFilter->m_pInput);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pin) {
  CTransformInputPin* in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* receivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  return m_pTransformFilter->DecideBufferSize(allocator, request);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  CTransformInputPin* in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&in->CurrentMediaType(), mt);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType* mt) {
  CTransformInputPin* in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return m_pTransformFilter->GetMediaType(position, mt);
}

HRESULT CTransformOutputPin::Notify(IBaseFilter*, Quality q) {
  // S_FALSE means the filter did not deal with the message, and it goes upstream through the input
  // pin; other results end here.
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  if (hr != S_FALSE) return hr;
  CTransformInputPin* in = m_pTransformFilter->m_pInput;
  return in ? in->PassNotify(q) : VFW_E_NOT_FOUND;
}

// Gives a newly allocated type that the caller must free: the connected type, or else the first
// one the filter offers. The filter is asked directly, so its GetMediaType can be reached here
// with no input connected.
HRESULT CTransformOutputPin::CurrentOrOfferedType(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  CMediaType cur;
  if (IsConnected()) {
    cur = CurrentMediaType();
  } else if (m_pTransformFilter->GetMediaType(0, &cur) != S_OK) {
    return VFW_E_NOT_CONNECTED;
  }
  *mt = CreateMediaType(&cur);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

// ---- filter ----
CTransformFilter::CTransformFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid) {}

CTransformFilter::CTransformFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid, HRESULT*)
    : CTransformFilter(name, outer, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() { return 2; }

CTransformOutputPin* CTransformFilter::CreateOutputPin(HRESULT* phr) {
  return new CTransformOutputPin("Transform output pin", this, phr, u"XForm Out");
}

CBasePin* CTransformFilter::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  // Both pins are made on the first request, and if either reports failure both are dropped. That
  // is why Stop and Pause can test m_pInput and then use m_pOutput.
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new CTransformInputPin("Transform input pin", this, &hr, InputPinName());
    if (FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
    m_pOutput = CreateOutputPin(&hr);
    if (FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      delete m_pOutput;
      m_pOutput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

HRESULT CTransformFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!id) return E_POINTER;
  std::u16string want(id);
  CBasePin* p = nullptr;
  if (want == u"In") {
    p = GetPin(0);
  } else if (want == u"Out") {
    p = GetPin(1);
  } else {
    return CBaseFilter::FindPin(id, pin);
  }
  if (!p) return VFW_E_NOT_FOUND;
  *pin = p;
  // GetPin adds no reference, so the one the caller will own is added here.
  p->AddRef();
  return S_OK;
}

HRESULT CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  // StartStreaming is called just when both pins are connected, so here the state is reset without
  // StopStreaming.
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  m_pInput->Inactive();  // decommits: a waiting GetDeliveryBuffer upstream fails
  // Taking this lock waits for a running Receive to finish, so StopStreaming below does not run
  // during Transform.
  CAutoLock lock2(&m_csReceive);
  m_pOutput->Inactive();
  m_pInput->SetActivated(FALSE);
  m_pOutput->SetActivated(FALSE);
  HRESULT hr = StopStreaming();
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
  }
  return hr;
}

HRESULT CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
    // nothing to do
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Downstream would otherwise wait for data that can't come. The flag limits this to one end of
    // stream until Stop clears it.
    if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    if (m_State == State_Stopped) {
      // StartStreaming runs before the base class activates the pins, so the filter is ready
      // before buffers flow. Coming from the running state it is skipped, since streaming is
      // already on.
      CAutoLock lock2(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  // Lets Receive send EC_QUALITY_CHANGE once more and start with no dropped sample to report.
  m_bSampleSkipped = FALSE;
  m_bQualityChanged = FALSE;
  return hr;
}

// A derived class has to override this or Receive; with both defaults, a media sample ends in this
// error.
HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }
HRESULT CTransformFilter::StartStreaming() { return S_OK; }
HRESULT CTransformFilter::StopStreaming() { return S_OK; }
HRESULT CTransformFilter::AlterQuality(Quality) { return S_FALSE; }
HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }
HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }
HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) { return S_OK; }
HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }

// Works on the properties stored by the input pin's Receive, so it belongs within that call. On
// success the caller owns one reference to *out.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* sample, IMediaSample** out) {
  AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
  DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
  const bool timed = (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
  const bool stopped = (props->dwSampleFlags & AM_SAMPLE_STOPVALID) != 0;
  // A stop time counts only along with a start time: if the input has just AM_SAMPLE_STOPVALID,
  // both pointers are null.
  HRESULT hr = m_pOutput->GetDeliveryBuffer(out, timed ? &props->tStart : nullptr,
                                            timed && stopped ? &props->tStop : nullptr, flags);
  if (FAILED(hr)) return hr;
  IMediaSample* o = *out;
  if (timed) {
    o->SetTime(&props->tStart, stopped ? &props->tStop : nullptr);
  } else {
    o->SetTime(nullptr, nullptr);
  }
  o->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
  // A dropped sample makes a gap, so the next one sent is marked even if the input was continuous.
  o->SetDiscontinuity(((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) || m_bSampleSkipped) ? TRUE : FALSE);
  o->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
  LONGLONG ms = 0, me = 0;
  if (sample->GetMediaTime(&ms, &me) == S_OK) o->SetMediaTime(&ms, &me);
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* sample) {
  AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
  // Samples of other streams, such as control data, bypass Transform and go downstream unchanged.
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(sample);
  IMediaSample* out = nullptr;
  HRESULT hr = InitializeOutputSample(sample, &out);
  if (FAILED(hr)) return hr;
  hr = Transform(sample, out);
  if (FAILED(hr)) {
    out->Release();
    return hr;
  }
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out);
    m_bSampleSkipped = FALSE;
  } else {  // S_FALSE: dropped
    // The drop is reported as S_OK so that upstream keeps sending. If sample 2 of 4 is dropped,
    // m_bSampleSkipped marks sample 3 as a discontinuity, and delivering 3 clears it for 4. The
    // quality event is sent once until the next Pause.
    out->Release();
    m_bSampleSkipped = TRUE;
    if (!m_bQualityChanged) {
      NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
      m_bQualityChanged = TRUE;
    }
    return S_OK;
  }
  out->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() { return m_pOutput ? m_pOutput->DeliverEndOfStream() : E_UNEXPECTED; }
HRESULT CTransformFilter::BeginFlush() { return m_pOutput ? m_pOutput->DeliverBeginFlush() : E_UNEXPECTED; }
HRESULT CTransformFilter::EndFlush() { return m_pOutput ? m_pOutput->DeliverEndFlush() : E_UNEXPECTED; }
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return m_pOutput ? m_pOutput->DeliverNewSegment(start, stop, rate) : E_UNEXPECTED;
}
