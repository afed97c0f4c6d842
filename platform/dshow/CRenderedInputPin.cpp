/*
 * Carries the end of a stream from EndOfStream to the filter's EC_COMPLETE event through two
 * flags: one records that the end arrived, the other that it was announced. If the filter is not
 * yet running, Run makes the announcement later.
 */
#include "CRenderedInputPin.h"

CRenderedInputPin::CRenderedInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                                     LPCWSTR pinName)
    : CBaseInputPin(objectName, filter, lock, phr, pinName) {}

HRESULT CRenderedInputPin::EndOfStream() {
  // Any result but S_OK is returned as it is, and the end is not recorded.
  HRESULT hr = CheckStreaming();
  if (hr == S_OK) {
    CAutoLock lock(m_pLock);
    m_bAtEndOfStream = TRUE;
    if (m_pFilter->State() == State_Running) DoCompleteHandling();
  }
  return hr;
}

HRESULT CRenderedInputPin::EndFlush() {
  {
    CAutoLock lock(m_pLock);
    m_bAtEndOfStream = FALSE;
    m_bCompleteNotified = FALSE;
  }
  return CBaseInputPin::EndFlush();
}

HRESULT CRenderedInputPin::Active() {
  m_bAtEndOfStream = FALSE;
  m_bCompleteNotified = FALSE;
  return CBaseInputPin::Active();
}

HRESULT CRenderedInputPin::Run(REFERENCE_TIME) {
  CAutoLock lock(m_pLock);
  // Cleared on each run, so a stream still at its end announces completion again after a pause.
  m_bCompleteNotified = FALSE;
  if (m_bAtEndOfStream) DoCompleteHandling();
  return S_OK;
}

void CRenderedInputPin::DoCompleteHandling() {
  if (m_bCompleteNotified) return;
  m_bCompleteNotified = TRUE;
  m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pFilter)));
}
