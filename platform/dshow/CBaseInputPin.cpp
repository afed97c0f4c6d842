/*
 * Receiving end of a connection: it keeps the allocator shared with the upstream pin and screens
 * each sample before a derived pin handles it. Receive asks CheckStreaming first, then records the
 * sample's times, flags and buffer in m_SampleProps. BeginFlush and a refused media type set flags
 * that make CheckStreaming turn samples away; EndFlush and Inactive clear them. NotifyAllocator
 * settles which allocator is held, and BreakConnect gives it up.
 */
#include "CBaseInputPin.h"

CBaseInputPin::CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                             LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() { SafeRelease(&m_pAllocator); }

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Created on the first request and then kept, so repeated calls hand out the same allocator
  // until NotifyAllocator or BreakConnect changes it.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* a = new CMemAllocator("CMemAllocator", nullptr, &hr);
    if (FAILED(hr)) {
      delete a;
      return hr;
    }
    a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Referenced before the old one is released, because the new allocator may be the same object
  // that GetAllocator handed out.
  allocator->AddRef();
  SafeRelease(&m_pAllocator);
  m_pAllocator = allocator;
  m_bReadOnly = readOnly;
  return S_OK;
}

// The caller's properties stay untouched; CBaseOutputPin::DecideAllocator ignores this result and
// goes on with its zeroed request.
HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    SafeRelease(&m_pAllocator);
  }
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = FALSE;
  m_bFlushing = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// Order decides the answer: while flushing, S_FALSE is returned even if a run-time error is
// pending. S_FALSE is a success code, so callers must compare with S_OK instead of using
// SUCCEEDED.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  AM_SAMPLE2_PROPERTIES& p = m_SampleProps;
  // Clears what the previous sample left, since the flags below are only ever added with OR.
  p = AM_SAMPLE2_PROPERTIES{};
  p.cbData = sizeof p;
  p.dwStreamId = AM_STREAM_MEDIA;
  hr = sample->GetTime(&p.tStart, &p.tStop);
  if (SUCCEEDED(hr)) {
    p.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
    // S_OK means both times are valid and gives 0x10 | 0x100 = 0x110; another success code means
    // only the start is valid and leaves 0x10.
    if (hr == S_OK) p.dwSampleFlags |= AM_SAMPLE_STOPVALID;
  }
  if (sample->IsSyncPoint() == S_OK) p.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  if (sample->IsPreroll() == S_OK) p.dwSampleFlags |= AM_SAMPLE_PREROLL;
  if (sample->IsDiscontinuity() == S_OK) p.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
  p.lActual = sample->GetActualDataLength();
  p.cbBuffer = sample->GetSize();
  sample->GetPointer(&p.pbBuffer);
  AM_MEDIA_TYPE* mt = nullptr;
  if (sample->GetMediaType(&mt) == S_OK && mt) {
    p.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
    HRESULT check = CheckMediaType(static_cast<const CMediaType*>(mt));
    DeleteMediaType(mt);
    if (check != S_OK) {
      // From here on CheckStreaming refuses further samples with VFW_E_RUNTIME_ERROR, until
      // EndFlush or Inactive resets the flag.
      m_bRunTimeError = TRUE;
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

// *processed is both the next index and the count of accepted samples. With four samples and
// S_FALSE on the third, it ends at 2 and S_FALSE is returned.
HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!samples || !processed) return E_POINTER;
  HRESULT hr = S_OK;
  *processed = 0;
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

// S_FALSE (cannot block) needs at least one connected output, and every connected peer must itself
// answer S_FALSE. With two outputs answering S_FALSE and S_OK the result is S_OK; a peer without
// IMemInputPin also counts as able to block.
HRESULT CBaseInputPin::ReceiveCanBlock() {
  int outputs = 0;
  int n = m_pFilter->GetPinCount();
  for (int i = 0; i < n; ++i) {
    CBasePin* pin = m_pFilter->GetPin(i);
    PIN_DIRECTION dir;
    if (!pin || FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    IPin* connected = pin->GetConnected();
    if (!connected) continue;
    ++outputs;
    IMemInputPin* in = nullptr;
    if (SUCCEEDED(connected->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&in))) && in) {
      HRESULT hr = in->ReceiveCanBlock();
      in->Release();
      if (hr != S_FALSE) return S_OK;
    } else {
      return S_OK;
    }
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

HRESULT CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  m_bRunTimeError = FALSE;
  return S_OK;
}

// A sink set through SetSink takes precedence; otherwise the message goes to the connected pin, if
// that offers IQualityControl.
HRESULT CBaseInputPin::PassNotify(Quality& q) {
  if (m_pQSink) return m_pQSink->Notify(m_pFilter, q);
  IPin* c = m_Connected;
  if (!c) return VFW_E_NOT_FOUND;
  IQualityControl* qc = nullptr;
  if (FAILED(c->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&qc))) || !qc) return VFW_E_NOT_FOUND;
  HRESULT hr = qc->Notify(m_pFilter, q);
  qc->Release();
  return hr;
}
