/*
 * Answers seeking queries for a source from a few stored values, with media time as the sole
 * format. Setters change the values under the shared lock, release it, and then call the derived
 * class's Change hooks, which can read the new values from the members. The duration is not
 * written here, so the derived class has to set it before GetDuration and GetAvailable give a
 * useful answer.
 */
#include "CSourceSeeking.h"

CSourceSeeking::CSourceSeeking(const char* name, LPUNKNOWN outer, HRESULT* phr, CCritSec* lock)
    : CUnknown(name, outer, phr),
      m_dwSeekingCaps(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(lock) {}

HRESULT CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSourceSeeking::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  *caps = m_dwSeekingCaps;
  return S_OK;
}

// Leaves in *caps the asked bits that are supported. Asking for absolute seeking plus
// AM_SEEKING_CanGetCurrentPos keeps the absolute bit and returns S_FALSE; asking for
// AM_SEEKING_CanGetCurrentPos alone leaves 0 and returns E_FAIL. Asking for nothing returns S_OK.
HRESULT CSourceSeeking::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  DWORD asked = *caps;
  *caps &= m_dwSeekingCaps;
  if (*caps == asked) return S_OK;
  return *caps ? S_FALSE : E_FAIL;
}

HRESULT CSourceSeeking::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CSourceSeeking::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CSourceSeeking::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }

HRESULT CSourceSeeking::IsUsingTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CSourceSeeking::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CSourceSeeking::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  CAutoLock lock(m_pLock);
  *duration = m_rtDuration;
  return S_OK;
}

HRESULT CSourceSeeking::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  CAutoLock lock(m_pLock);
  *stop = m_rtStop;
  return S_OK;
}

HRESULT CSourceSeeking::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT CSourceSeeking::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                          const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  // A null format stands for the current one, which can't be other than media time because
  // SetTimeFormat refuses the rest.
  const bool t = !targetFormat || *targetFormat == TIME_FORMAT_MEDIA_TIME;
  const bool s = !sourceFormat || *sourceFormat == TIME_FORMAT_MEDIA_TIME;
  if (!t || !s) return E_INVALIDARG;
  *target = source;
  return S_OK;
}

HRESULT CSourceSeeking::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
  if (startBits && !current) return E_POINTER;
  if (stopBits && !stop) return E_POINTER;
  {
    CAutoLock lock(m_pLock);
    REFERENCE_TIME newStart = m_rtStart, newStop = m_rtStop;
    if (startBits == AM_SEEKING_AbsolutePositioning) {
      newStart = *current;
    } else if (startBits == AM_SEEKING_RelativePositioning || startBits == AM_SEEKING_IncrementalPositioning) {
      newStart = m_rtStart + *current;
    }
    // Incremental counts from the new start, relative from the old stop. With start 10 and stop
    // 50, a call with absolute start 30 and stop value 20 gives stop 50 if incremental, 70 if
    // relative.
    if (stopBits == AM_SEEKING_AbsolutePositioning) {
      newStop = *stop;
    } else if (stopBits == AM_SEEKING_RelativePositioning) {
      newStop = m_rtStop + *stop;
    } else if (stopBits == AM_SEEKING_IncrementalPositioning) {
      newStop = newStart + *stop;
    }
    // Checked before anything is stored, so a refused seek leaves both positions as they were.
    if (startBits && newStart < 0) return E_INVALIDARG;
    m_rtStart = newStart;
    m_rtStop = newStop;
    if ((currentFlags & AM_SEEKING_ReturnTime) && current) *current = m_rtStart;
    if ((stopFlags & AM_SEEKING_ReturnTime) && stop) *stop = m_rtStop;
  }
  HRESULT hr = S_OK;
  // Both hooks run even if the first one fails, and the first failure is what the caller gets. The
  // lock taken above is released by now, so a hook can take other locks without nesting them
  // inside it.
  if (stopBits) hr = ChangeStop();
  if (startBits) {
    HRESULT h2 = ChangeStart();
    if (SUCCEEDED(hr)) hr = h2;
  }
  return hr;
}

HRESULT CSourceSeeking::GetPositions(LONGLONG* current, LONGLONG* stop) {
  CAutoLock lock(m_pLock);
  // Gives the start set by the last seek, not where playback is.
  if (current) *current = m_rtStart;
  if (stop) *stop = m_rtStop;
  return S_OK;
}

HRESULT CSourceSeeking::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  CAutoLock lock(m_pLock);
  if (earliest) *earliest = 0;
  if (latest) *latest = m_rtDuration;
  return S_OK;
}

HRESULT CSourceSeeking::SetRate(double rate) {
  if (rate == 0.0) return E_INVALIDARG;
  {
    CAutoLock lock(m_pLock);
    m_dRateSeeking = rate;
  }
  return ChangeRate();
}

HRESULT CSourceSeeking::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  CAutoLock lock(m_pLock);
  *rate = m_dRateSeeking;
  return S_OK;
}

HRESULT CSourceSeeking::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}
