/*
 * Puts a gate between clients and an aggregated COM object: QueryInterface answers IUnknown
 * itself, builds a Seeker for IMediaSeeking and IMediaPosition, and passes other requests to the
 * inner object. A Seeker fetches the inner object's own two interfaces once, at construction; its
 * getters forward straight to them, while the setters of position, stop time, preroll and rate ask
 * Vetoes() first. The wrapper's reference count serves the whole aggregate, so the interfaces a
 * Seeker holds also keep the wrapper alive. Until SetVeto installs a callback, no change is held
 * back.
 */
#include "engine/dshow/SeekWrapper.h"

#include "platform/com/ComCreate.h"

// COM requires an aggregated object to be created through IID_IUnknown, which yields its private,
// non-delegating unknown. ref_ starts at 0, so the creator has to take the first reference.
SeekWrapper::SeekWrapper(REFCLSID clsid) {
  IUnknown* inner = nullptr;
  if (SUCCEEDED(CoCreateInstance(clsid, this, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                 IID_IUnknown, reinterpret_cast<void**>(&inner))))
    inner_ = inner;
}

SeekWrapper::~SeekWrapper() = default;

HRESULT SeekWrapper::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown) {
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    auto* seeker = new (std::nothrow) Seeker(this);
    if (!seeker) return E_OUTOFMEMORY;
    // The count runs 0, 1, then 2 when the query succeeds, and the release below brings it back to
    // 1. When the query fails it runs 1, 0, and that release deletes the Seeker.
    seeker->NonDelegatingAddRef();
    const HRESULT hr = seeker->NonDelegatingQueryInterface(riid, ppv);
    seeker->NonDelegatingRelease();  // the caller holds the only reference
    return hr;
  }
  // inner_ is the non-delegating unknown, so the request is answered by the inner object and does
  // not loop back into this method.
  return inner_ ? inner_->QueryInterface(riid, ppv) : E_NOINTERFACE;
}

ULONG SeekWrapper::AddRef() { return static_cast<ULONG>(++ref_); }

ULONG SeekWrapper::Release() {
  // The result of the atomic decrement is kept in n; reading ref_ again could show another
  // thread's change.
  const LONG n = --ref_;
  if (n == 0) {
    // Held at 1 while the inner object goes, so that releases made while it tears down do not
    // delete the wrapper twice.
    ref_ = 1;
    if (inner_) inner_->Release();
    inner_ = nullptr;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(n);
}

// Queries Inner() and not the wrapper, which would answer with yet another Seeker. An interface
// the inner object lacks leaves its pointer null, and calls through it then return E_UNEXPECTED.
Seeker::Seeker(SeekWrapper* wrapper) : CMediaPosition("Seeker", nullptr), wrapper_(wrapper) {
  if (IUnknown* inner = wrapper->Inner()) {
    inner->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking_));
    inner->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position_));
  }
}

// These releases count against the wrapper, so the last one may delete it: wrapper_ must not be
// used after them.
Seeker::~Seeker() {
  if (seeking_) seeking_->Release();
  if (position_) position_->Release();
}

HRESULT Seeker::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CMediaPosition::NonDelegatingQueryInterface(riid, ppv);
}

// A Seeker over a wrapper whose graph could not be made has nothing to forward to.
#define SEEKING(call) return seeking_ ? seeking_->call : E_UNEXPECTED
// Both macros contain the return statement, so a veto test has to stand before them. Each depends
// on its own pointer only: one interface can work while the other is absent.
#define POSITION(call) return position_ ? position_->call : E_UNEXPECTED

HRESULT Seeker::GetCapabilities(DWORD* caps) { SEEKING(GetCapabilities(caps)); }
HRESULT Seeker::CheckCapabilities(DWORD* caps) { SEEKING(CheckCapabilities(caps)); }
HRESULT Seeker::IsFormatSupported(const GUID* format) { SEEKING(IsFormatSupported(format)); }
HRESULT Seeker::QueryPreferredFormat(GUID* format) { SEEKING(QueryPreferredFormat(format)); }
HRESULT Seeker::GetTimeFormat(GUID* format) { SEEKING(GetTimeFormat(format)); }
HRESULT Seeker::IsUsingTimeFormat(const GUID* format) { SEEKING(IsUsingTimeFormat(format)); }
// Not gated: this changes the unit in which positions are expressed, not the position.
HRESULT Seeker::SetTimeFormat(const GUID* format) { SEEKING(SetTimeFormat(format)); }
HRESULT Seeker::GetDuration(LONGLONG* duration) { SEEKING(GetDuration(duration)); }
HRESULT Seeker::GetStopPosition(LONGLONG* stop) { SEEKING(GetStopPosition(stop)); }
HRESULT Seeker::GetCurrentPosition(LONGLONG* current) { SEEKING(GetCurrentPosition(current)); }
HRESULT Seeker::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                  const GUID* sourceFormat) {
  SEEKING(ConvertTimeFormat(target, targetFormat, source, sourceFormat));
}
// The veto covers the whole call whatever the flags say, so a request that moves only the stop
// position is held back too. It is asked before the null test, so the callback runs even with
// nothing to forward to.
HRESULT Seeker::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  if (wrapper_->Vetoes()) return E_FAIL;
  SEEKING(SetPositions(current, currentFlags, stop, stopFlags));
}
HRESULT Seeker::GetPositions(LONGLONG* current, LONGLONG* stop) { SEEKING(GetPositions(current, stop)); }
HRESULT Seeker::GetAvailable(LONGLONG* earliest, LONGLONG* latest) { SEEKING(GetAvailable(earliest, latest)); }
HRESULT Seeker::SetRate(double rate) {
  if (wrapper_->Vetoes()) return E_FAIL;
  SEEKING(SetRate(rate));
}
HRESULT Seeker::GetRate(double* rate) { SEEKING(GetRate(rate)); }
HRESULT Seeker::GetPreroll(LONGLONG* preroll) { SEEKING(GetPreroll(preroll)); }

HRESULT Seeker::get_Duration(REFTIME* length) { POSITION(get_Duration(length)); }
HRESULT Seeker::put_CurrentPosition(REFTIME time) {
  if (wrapper_->Vetoes()) return S_OK;
  POSITION(put_CurrentPosition(time));
}
HRESULT Seeker::get_CurrentPosition(REFTIME* time) { POSITION(get_CurrentPosition(time)); }
HRESULT Seeker::get_StopTime(REFTIME* time) { POSITION(get_StopTime(time)); }
HRESULT Seeker::put_StopTime(REFTIME time) {
  if (wrapper_->Vetoes()) return E_FAIL;
  POSITION(put_StopTime(time));
}
HRESULT Seeker::get_PrerollTime(REFTIME* time) { POSITION(get_PrerollTime(time)); }
// Preroll can be set only through this interface; IMediaSeeking offers just a getter, which is why
// that half has no matching veto.
HRESULT Seeker::put_PrerollTime(REFTIME time) {
  if (wrapper_->Vetoes()) return E_FAIL;
  POSITION(put_PrerollTime(time));
}
HRESULT Seeker::put_Rate(double rate) {
  if (wrapper_->Vetoes()) return E_FAIL;
  POSITION(put_Rate(rate));
}
HRESULT Seeker::get_Rate(double* rate) { POSITION(get_Rate(rate)); }
HRESULT Seeker::CanSeekForward(LONG* can) { POSITION(CanSeekForward(can)); }
HRESULT Seeker::CanSeekBackward(LONG* can) { POSITION(CanSeekBackward(can)); }
