#pragma once
// Position interfaces of a filter that hands seeking upstream: CMediaPosition is the base of
// IMediaPosition objects (no type information for dispatch), CPosPassThru answers IMediaSeeking
// and IMediaPosition by asking the pin connected to its own pin, and CRendererPosPassThru also
// knows the media time of the last sample a renderer received.  CPosPassThruHolder is the
// pass-through a pin or filter makes on the first request and keeps for its life.
#include <mutex>
#include <new>

#include "platform/dshow/CCritSec.h"
#include "platform/dshow/CUnknown.h"
#include "platform/dshow/DShowInterfaces.h"

class CMediaPosition : public CUnknown, public IMediaPosition {
 public:
  CMediaPosition(const char* name, LPUNKNOWN outer);
  CMediaPosition(const char* name, LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IDispatch: there is no type information; members are not reachable by name.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;
};

class CPosPassThru : public CMediaPosition, public IMediaSeeking, public ISeekingPassThru {
 public:
  CPosPassThru(const char* name, LPUNKNOWN outer, HRESULT* phr, IPin* pin);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // ISeekingPassThru
  HRESULT Init(BOOL supportRendering, IPin* pin) override;

  // IMediaSeeking
  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

  // IMediaPosition
  HRESULT get_Duration(REFTIME* length) override;
  HRESULT put_CurrentPosition(REFTIME time) override;
  HRESULT get_CurrentPosition(REFTIME* time) override;
  HRESULT get_StopTime(REFTIME* time) override;
  HRESULT put_StopTime(REFTIME time) override;
  HRESULT get_PrerollTime(REFTIME* time) override;
  HRESULT put_PrerollTime(REFTIME time) override;
  HRESULT put_Rate(double rate) override;
  HRESULT get_Rate(double* rate) override;
  HRESULT CanSeekForward(LONG* can) override;
  HRESULT CanSeekBackward(LONG* can) override;

 protected:
  // The upstream interfaces (with a reference), E_NOTIMPL when the pin is not connected.
  HRESULT GetPeer(IMediaPosition** peer);
  HRESULT GetPeerSeeking(IMediaSeeking** peer);
  // The media time of the last sample, where the object knows it (E_FAIL here).
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end);

  IPin* m_pPin;
};

class CRendererPosPassThru : public CPosPassThru {
 public:
  CRendererPosPassThru(const char* name, LPUNKNOWN outer, HRESULT* phr, IPin* pin);
  // Called by the renderer for every sample it receives.
  HRESULT RegisterMediaTime(IMediaSample* sample);
  HRESULT RegisterMediaTime(LONGLONG start, LONGLONG end);
  HRESULT ResetMediaTime();
  // At the end of the stream the position is the stop position.
  HRESULT EOS();
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT get_CurrentPosition(REFTIME* time) override;

 protected:
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;

  std::mutex m_PositionLock;
  LONGLONG m_StartMedia = 0;
  LONGLONG m_EndMedia = 0;
  BOOL m_bReset = TRUE;
};

// The pass-through that answers IMediaPosition and IMediaSeeking for a pin or filter that
// hands seeking upstream: made on the first request (under the lock the owner names) and
// released with the holder or by Reset.
class CPosPassThruHolder {
 public:
  CPosPassThruHolder() = default;
  CPosPassThruHolder(const CPosPassThruHolder&) = delete;
  CPosPassThruHolder& operator=(const CPosPassThruHolder&) = delete;
  ~CPosPassThruHolder() { Reset(); }

  // The two interfaces a pass-through answers.
  static bool Answers(REFIID riid) { return riid == IID_IMediaPosition || riid == IID_IMediaSeeking; }

  // Asks the pass-through for riid; `make(&hr)` makes it on the first call (null: out of
  // memory; a failure in hr discards it).
  template <class Make>
  HRESULT Query(CCritSec* lock, REFIID riid, void** ppv, Make make) {
    CAutoLock l(lock);
    if (!m_pUnk) {
      HRESULT hr = S_OK;
      CPosPassThru* pass = make(&hr);
      if (!pass) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete pass;
        return hr;
      }
      m_pUnk = pass->GetNonDelegatingUnknown();
      m_pUnk->AddRef();
    }
    return m_pUnk->QueryInterface(riid, ppv);
  }
  // A plain pass-through to `pin`, its outer unknown `owner`.
  HRESULT Query(CCritSec* lock, REFIID riid, void** ppv, const char* name, LPUNKNOWN owner, IPin* pin) {
    return Query(lock, riid, ppv, [&](HRESULT* hr) { return new (std::nothrow) CPosPassThru(name, owner, hr, pin); });
  }

  void Reset() {
    if (m_pUnk) m_pUnk->Release();
    m_pUnk = nullptr;
  }

 private:
  IUnknown* m_pUnk = nullptr;  // the pass-through's own unknown
};
