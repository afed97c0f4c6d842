/*
 * Forwards seeking and position calls to the filter upstream, found through the pin connected to
 * m_pPin. Each forwarded call looks the peer up again, uses it once and releases it, so no
 * upstream interface is cached and a reconnected pin is picked up by the next call. CMediaPosition
 * supplies the IDispatch stubs and CPosPassThru the forwarding. CRendererPosPassThru answers the
 * current position from the last time its renderer registered, and goes upstream when it has none.
 */
#include "CPosPassThru.h"

#include "platform/com/ComBase.h"

namespace {
constexpr HRESULT DISP_E_MEMBERNOTFOUND_ = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_BADINDEX_ = static_cast<HRESULT>(0x8002000Bu);
}

CMediaPosition::CMediaPosition(const char* name, LPUNKNOWN outer) : CUnknown(name, outer) {}
// The HRESULT pointer is ignored and left untouched.
CMediaPosition::CMediaPosition(const char* name, LPUNKNOWN outer, HRESULT*) : CUnknown(name, outer) {}

HRESULT CMediaPosition::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMediaPosition::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CMediaPosition::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return DISP_E_BADINDEX_;
}

HRESULT CMediaPosition::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }

HRESULT CMediaPosition::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return DISP_E_MEMBERNOTFOUND_;
}

// The pin is kept without a reference, so it must outlive this object. A null pin is reported
// through phr, but success writes nothing there, so the caller must start it at S_OK.
CPosPassThru::CPosPassThru(const char* name, LPUNKNOWN outer, HRESULT* phr, IPin* pin)
    : CMediaPosition(name, outer), m_pPin(pin) {
  if (!pin && phr) *phr = E_POINTER;
}

HRESULT CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_ISeekingPassThru) return GetInterface(static_cast<ISeekingPassThru*>(this), ppv);
  return CMediaPosition::NonDelegatingQueryInterface(riid, ppv);
}

// Swaps the pin used by later calls, again without taking a reference; the rendering flag is
// ignored.
HRESULT CPosPassThru::Init(BOOL, IPin* pin) {
  if (!pin) return E_POINTER;
  m_pPin = pin;
  return S_OK;
}

// Asks the connected pin, not our own, for IMediaPosition. The caller must release the result. No
// pin, no connection and a peer without the interface all give E_NOTIMPL, with *peer null.
HRESULT CPosPassThru::GetPeer(IMediaPosition** peer) {
  *peer = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* connected = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&connected)) || !connected) return E_NOTIMPL;
  HRESULT hr = connected->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(peer));
  // The reference from ConnectedTo is no longer needed: a successful query gave the peer interface
  // its own.
  connected->Release();
  if (FAILED(hr) || !*peer) {
    *peer = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

// Works as GetPeer does, for IMediaSeeking. The lookups are separate, so a peer may support one
// interface and not the other.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** peer) {
  *peer = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* connected = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&connected)) || !connected) return E_NOTIMPL;
  HRESULT hr = connected->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(peer));
  connected->Release();
  if (FAILED(hr) || !*peer) {
    *peer = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) { return E_FAIL; }

// Expands to a whole method body that ends in return, so nothing can follow it. It declares peer
// and hr, names the call's arguments must not use. The peer's own result is returned unchanged,
// and its reference is dropped on success and failure alike.
#define CW_SEEK_PASS(call)                       \
  IMediaSeeking* peer = nullptr;                 \
  HRESULT hr = GetPeerSeeking(&peer);            \
  if (FAILED(hr)) return hr;                     \
  hr = peer->call;                               \
  peer->Release();                               \
  return hr;

// The same body for IMediaPosition. Nothing is translated between the two interfaces: put_Rate
// gives E_NOTIMPL when the peer offers only IMediaSeeking.
#define CW_POS_PASS(call)                        \
  IMediaPosition* peer = nullptr;                \
  HRESULT hr = GetPeer(&peer);                   \
  if (FAILED(hr)) return hr;                     \
  hr = peer->call;                               \
  peer->Release();                               \
  return hr;

// Arguments are forwarded unchecked, null pointers included; judging them is left to the peer.
HRESULT CPosPassThru::GetCapabilities(DWORD* caps) { CW_SEEK_PASS(GetCapabilities(caps)) }
HRESULT CPosPassThru::CheckCapabilities(DWORD* caps) { CW_SEEK_PASS(CheckCapabilities(caps)) }
HRESULT CPosPassThru::IsFormatSupported(const GUID* format) { CW_SEEK_PASS(IsFormatSupported(format)) }
HRESULT CPosPassThru::QueryPreferredFormat(GUID* format) { CW_SEEK_PASS(QueryPreferredFormat(format)) }
HRESULT CPosPassThru::GetTimeFormat(GUID* format) { CW_SEEK_PASS(GetTimeFormat(format)) }
HRESULT CPosPassThru::IsUsingTimeFormat(const GUID* format) { CW_SEEK_PASS(IsUsingTimeFormat(format)) }
HRESULT CPosPassThru::SetTimeFormat(const GUID* format) { CW_SEEK_PASS(SetTimeFormat(format)) }
HRESULT CPosPassThru::GetDuration(LONGLONG* duration) { CW_SEEK_PASS(GetDuration(duration)) }
HRESULT CPosPassThru::GetStopPosition(LONGLONG* stop) { CW_SEEK_PASS(GetStopPosition(stop)) }
HRESULT CPosPassThru::GetCurrentPosition(LONGLONG* current) { CW_SEEK_PASS(GetCurrentPosition(current)) }
HRESULT CPosPassThru::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                        const GUID* sourceFormat) {
  CW_SEEK_PASS(ConvertTimeFormat(target, targetFormat, source, sourceFormat))
}
HRESULT CPosPassThru::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  CW_SEEK_PASS(SetPositions(current, currentFlags, stop, stopFlags))
}
HRESULT CPosPassThru::GetPositions(LONGLONG* current, LONGLONG* stop) { CW_SEEK_PASS(GetPositions(current, stop)) }
HRESULT CPosPassThru::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  CW_SEEK_PASS(GetAvailable(earliest, latest))
}
HRESULT CPosPassThru::SetRate(double rate) { CW_SEEK_PASS(SetRate(rate)) }
HRESULT CPosPassThru::GetRate(double* rate) { CW_SEEK_PASS(GetRate(rate)) }
HRESULT CPosPassThru::GetPreroll(LONGLONG* preroll) { CW_SEEK_PASS(GetPreroll(preroll)) }

// These calls carry REFTIME, seconds in a double, while the IMediaSeeking group above uses
// integers in the peer's current time format.
HRESULT CPosPassThru::get_Duration(REFTIME* length) { CW_POS_PASS(get_Duration(length)) }
HRESULT CPosPassThru::put_CurrentPosition(REFTIME time) { CW_POS_PASS(put_CurrentPosition(time)) }
HRESULT CPosPassThru::get_CurrentPosition(REFTIME* time) { CW_POS_PASS(get_CurrentPosition(time)) }
HRESULT CPosPassThru::get_StopTime(REFTIME* time) { CW_POS_PASS(get_StopTime(time)) }
HRESULT CPosPassThru::put_StopTime(REFTIME time) { CW_POS_PASS(put_StopTime(time)) }
HRESULT CPosPassThru::get_PrerollTime(REFTIME* time) { CW_POS_PASS(get_PrerollTime(time)) }
HRESULT CPosPassThru::put_PrerollTime(REFTIME time) { CW_POS_PASS(put_PrerollTime(time)) }
HRESULT CPosPassThru::put_Rate(double rate) { CW_POS_PASS(put_Rate(rate)) }
HRESULT CPosPassThru::get_Rate(double* rate) { CW_POS_PASS(get_Rate(rate)) }
HRESULT CPosPassThru::CanSeekForward(LONG* can) { CW_POS_PASS(CanSeekForward(can)) }
HRESULT CPosPassThru::CanSeekBackward(LONG* can) { CW_POS_PASS(CanSeekBackward(can)) }

CRendererPosPassThru::CRendererPosPassThru(const char* name, LPUNKNOWN outer, HRESULT* phr, IPin* pin)
    : CPosPassThru(name, outer, phr, pin) {}

// Takes the sample's GetTime values, not its GetMediaTime ones. A sample without a time gives
// E_FAIL and leaves the earlier position in place.
HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  REFERENCE_TIME start = 0, end = 0;
  if (FAILED(sample->GetTime(&start, &end))) return E_FAIL;
  return RegisterMediaTime(start, end);
}

HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG start, LONGLONG end) {
  // Both times and the flag change under one lock, so a reader on another thread cannot pair a new
  // start with an old end.
  std::lock_guard<std::mutex> g(m_PositionLock);
  m_StartMedia = start;
  m_EndMedia = end;
  m_bReset = FALSE;
  return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime() {
  std::lock_guard<std::mutex> g(m_PositionLock);
  m_StartMedia = m_EndMedia = 0;
  // The flag, not the zeros, marks the position as unknown, since 0 is also a valid time.
  m_bReset = TRUE;
  return S_OK;
}

// Asks upstream for the stop position before any lock is taken; RegisterMediaTime and
// ResetMediaTime take the non-recursive m_PositionLock themselves. Without a stop position the
// stored time is dropped, and the result is still S_OK.
HRESULT CRendererPosPassThru::EOS() {
  LONGLONG stop = 0;
  HRESULT hr = GetStopPosition(&stop);
  if (FAILED(hr)) return ResetMediaTime();
  return RegisterMediaTime(stop, stop);
}

// Either pointer may be null, which lets callers ask for the start alone.
HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  std::lock_guard<std::mutex> g(m_PositionLock);
  if (m_bReset) return E_FAIL;
  if (start) *start = m_StartMedia;
  if (end) *end = m_EndMedia;
  return S_OK;
}

// The stored time is in media time units, so it is used only while the peer works in that format.
// If the peer counts in frames, say, or nothing is registered, the question goes upstream.
HRESULT CRendererPosPassThru::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  IMediaSeeking* peer = nullptr;
  if (SUCCEEDED(GetPeerSeeking(&peer))) {
    HRESULT hr = peer->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME);
    peer->Release();
    // S_FALSE, meaning another format, is a success code too, so the test must be for S_OK.
    if (hr == S_OK && GetMediaTime(current, nullptr) == S_OK) return S_OK;
  }
  return CPosPassThru::GetCurrentPosition(current);
}

// Needs no format check because the result is always in seconds: a start of 25,000,000 units of
// 100 ns becomes 2.5.
HRESULT CRendererPosPassThru::get_CurrentPosition(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG start = 0;
  if (GetMediaTime(&start, nullptr) == S_OK) {
    *time = static_cast<double>(start) / UNITS;
    return S_OK;
  }
  return CPosPassThru::get_CurrentPosition(time);
}
