#pragma once
// The Video Renderer and the Audio Renderer without a window or a sound device: frames are
// consumed at their presentation time and dropped; sound goes into a silent sink paced by the
// renderer's clock, which the renderer offers as the graph's reference clock.
#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/CSystemClock.h"

class CVideoRenderer : public CBaseRenderer {
 public:
  CVideoRenderer(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
};

class CAudioRenderer : public CBaseRenderer {
 public:
  CAudioRenderer(LPUNKNOWN outer, HRESULT* phr);
  ~CAudioRenderer() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  // Bytes of sound consumed since the renderer was made.
  LONGLONG ConsumedBytes() const { return m_consumed; }
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

 private:
  CSystemClock* m_pClock = nullptr;  // aggregated: its interfaces are ours
  std::atomic<LONGLONG> m_consumed{0};
};
