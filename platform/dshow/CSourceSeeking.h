/*
 * Base class that a source mixes in to be seekable: it answers the IMediaSeeking methods and
 * leaves three pure virtual hooks for reacting to changes. The derived class passes in the lock
 * that guards the values and fills in the duration. SetPositions and SetRate store first and call
 * the hooks afterwards.
 */
#pragma once
// IMediaSeeking of a source in media time: keeps duration, start, stop and rate, and tells the
// source through ChangeStart, ChangeStop and ChangeRate.
#include "platform/dshow/CCritSec.h"
#include "platform/dshow/CUnknown.h"
#include "platform/dshow/DShowInterfaces.h"

class CSourceSeeking : public IMediaSeeking, public CUnknown {
 public:
  CSourceSeeking(const char* name, LPUNKNOWN outer, HRESULT* phr, CCritSec* lock);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  // A source does not know where playback is: E_NOTIMPL.
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

 protected:
  // SetPositions and SetRate let go of m_pLock before they call these, so an override takes it
  // again to read the values below.
  virtual HRESULT ChangeStart() = 0;
  virtual HRESULT ChangeStop() = 0;
  virtual HRESULT ChangeRate() = 0;

  REFERENCE_TIME m_rtDuration = 0;
  REFERENCE_TIME m_rtStart = 0;
  REFERENCE_TIME m_rtStop = 0;
  double m_dRateSeeking = 1.0;
  // Set in the constructor; leaves out AM_SEEKING_CanGetCurrentPos to match GetCurrentPosition.
  DWORD m_dwSeekingCaps;
  // Borrowed, not owned: it has to outlive this object.
  CCritSec* m_pLock;
};
