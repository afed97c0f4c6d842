/*
 * Sending end of a connection: it finds the peer's sample interface, agrees on an allocator and
 * passes samples and stream events downstream. CheckConnect obtains m_pInputPin, CompleteConnect
 * then negotiates m_pAllocator with it, and BreakConnect drops both. Active commits the allocator
 * for GetDeliveryBuffer, and Inactive decommits it. Samples travel through m_pInputPin, while end
 * of stream, flushes and segments go through m_Connected.
 */
#include "CBaseOutputPin.h"

CBaseOutputPin::CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  SafeRelease(&m_pAllocator);
  SafeRelease(&m_pInputPin);
}

// Relies on CheckConnect having filled m_pInputPin earlier in the same connection attempt.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  // An earlier attempt may have left a pointer here; the query would overwrite it and leak its
  // reference.
  SafeRelease(&m_pInputPin);
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    return VFW_E_NO_TRANSPORT;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  // May run after an attempt that failed before an allocator was chosen, so a null allocator is
  // normal here.
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    SafeRelease(&m_pAllocator);
  }
  SafeRelease(&m_pInputPin);
  return S_OK;
}

HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("CMemAllocator", nullptr, &hr);
  if (FAILED(hr)) {
    delete a;
    return hr;
  }
  return a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(allocator));
}

// Tries the peer's allocator first and one from InitAllocator second; each must pass
// DecideBufferSize and be accepted by NotifyAllocator. On success the caller owns the reference in
// *allocator, on failure it is null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
  if (!pin || !allocator) return E_POINTER;
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES props{};
  // The result is ignored because the peer may not implement this; props then stays zeroed and the
  // alignment of 0 becomes 1.
  pin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;
  HRESULT hr = pin->GetAllocator(allocator);
  if (SUCCEEDED(hr) && *allocator) {
    hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*allocator, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  // Drops the peer's rejected allocator before InitAllocator stores another pointer in the same
  // place.
  SafeRelease(allocator);
  hr = InitAllocator(allocator);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*allocator, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  SafeRelease(allocator);
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                          DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(sample, start, end, flags);
}

// The peer's result is returned unchanged, so S_FALSE from a flushing input pin reaches the
// caller, who should test for S_OK.
HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  IPin* c = m_Connected;
  if (!c) return VFW_E_NOT_CONNECTED;
  return c->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  IPin* c = m_Connected;
  if (!c) return VFW_E_NOT_CONNECTED;
  return c->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  IPin* c = m_Connected;
  if (!c) return VFW_E_NOT_CONNECTED;
  return c->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  IPin* c = m_Connected;
  if (!c) return VFW_E_NOT_CONNECTED;
  return c->NewSegment(start, stop, rate);
}

// Overrides the base version, which would accept the call with S_OK.
HRESULT CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }
