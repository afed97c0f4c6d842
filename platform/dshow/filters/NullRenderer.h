#pragma once
// The Null Renderer (CLSID_NullRenderer): takes any media type and drops every sample at its
// presentation time; its end of stream completes the graph.  Known to the mapper with merit
// MERIT_DO_NOT_USE, so intelligent connection never picks it by itself.
#include "platform/dshow/CBaseRenderer.h"

class NullRenderer final : public CBaseRenderer {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  NullRenderer(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
};
