/*
 * Ends a graph without output devices: both renderers vet the media type, then let CBaseRenderer
 * deliver samples to DoRenderSample, which discards them. The video side keeps nothing, and the
 * audio side adds up the bytes. The audio renderer also owns a clock that it exposes as its own
 * interface.
 */
#include "platform/dshow/filters/HeadlessRenderers.h"

#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"

CVideoRenderer::CVideoRenderer(LPUNKNOWN outer, HRESULT* phr)
    : CBaseRenderer(CLSID_VideoRenderer, "Video Renderer", outer, phr) {}

HRESULT CVideoRenderer::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Video || !mt->pbFormat) return E_FAIL;
  const GUID& s = mt->subtype;
  if (s != MEDIASUBTYPE_RGB24 && s != MEDIASUBTYPE_RGB32 && s != MEDIASUBTYPE_RGB565 && s != MEDIASUBTYPE_RGB555 &&
      s != MEDIASUBTYPE_YUY2)
    return E_FAIL;
  // The size test makes sure the block holds the whole header its format type promises.
  if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) return S_OK;
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) return S_OK;
  return E_FAIL;
}

HRESULT CVideoRenderer::DoRenderSample(IMediaSample*) { return S_OK; }

CUnknown* CVideoRenderer::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* r = new (std::nothrow) CVideoRenderer(outer, phr);
  if (!r && phr) *phr = E_OUTOFMEMORY;
  return r;
}

CAudioRenderer::CAudioRenderer(LPUNKNOWN outer, HRESULT* phr)
    : CBaseRenderer(CLSID_AudioRender, "Audio Renderer", outer, phr) {
  HRESULT hr = S_OK;
  // The clock is aggregated on the renderer's owner, so references taken through it keep the
  // renderer alive. *phr is touched only on failure.
  m_pClock = new (std::nothrow) CSystemClock("Audio Renderer clock", GetOwner(), &hr);
  if ((!m_pClock || FAILED(hr)) && phr) *phr = m_pClock ? hr : E_OUTOFMEMORY;
}

// Deleted directly, since the clock's outer reference count belongs to the owner.
CAudioRenderer::~CAudioRenderer() { delete m_pClock; }

HRESULT CAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // The non-delegating call is needed here: the clock's ordinary QueryInterface leads back to the
  // owner and would recurse.
  if (riid == IID_IReferenceClock && m_pClock) return m_pClock->NonDelegatingQueryInterface(riid, ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAudioRenderer::CheckMediaType(const CMediaType* mt) {
  // The 2 bytes allowed off are the trailing cbSize field, which plain PCM formats may omit: 16
  // bytes suffice instead of 18.
  if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
      mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX) - 2)
    return E_FAIL;
  auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
  return w->nChannels >= 1 && w->nSamplesPerSec > 0 && w->nBlockAlign > 0 ? S_OK : E_FAIL;
}

HRESULT CAudioRenderer::DoRenderSample(IMediaSample* sample) {
  // The total is atomic, so ConsumedBytes can be read from another thread during streaming.
  m_consumed += sample->GetActualDataLength();
  return S_OK;
}

CUnknown* CAudioRenderer::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* r = new (std::nothrow) CAudioRenderer(outer, phr);
  if (!r && phr) *phr = E_OUTOFMEMORY;
  return r;
}
