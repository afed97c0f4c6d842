/*
 * Registers and builds a renderer that agrees to any media type and discards the samples, leaving
 * timing, states and end of stream to CBaseRenderer.
 */
#include "platform/dshow/filters/NullRenderer.h"

#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/GraphInterfaces.h"

namespace {
const REGPINTYPES kTypes = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_NullRenderer, u"Null Renderer", MERIT_DO_NOT_USE, 1, kPins};
// Construction during static initialization performs the registration; kSetup and its tables stay
// alive for the whole program.
dshow::BuiltinFilterInstaller g_install(kSetup, &NullRenderer::CreateInstance);
}  // namespace

CUnknown* NullRenderer::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new NullRenderer(outer, phr); }

NullRenderer::NullRenderer(LPUNKNOWN outer, HRESULT* phr)
    : CBaseRenderer(CLSID_NullRenderer, "Null Renderer", outer, phr) {}

HRESULT NullRenderer::CheckMediaType(const CMediaType*) { return S_OK; }
HRESULT NullRenderer::DoRenderSample(IMediaSample*) { return S_OK; }
