#pragma once
// The capture graph builder (CLSID_CaptureGraphBuilder2): output files with a multiplexer and
// the file writer, and streams rendered from a pin or filter through an optional compressor
// into a sink's first free input (or rendered when no sink is named).
#include "platform/dshow/GraphInterfaces.h"

namespace dshow {
HRESULT CreateCaptureGraphBuilder(IUnknown* outer, REFIID riid, void** ppv);
}  // namespace dshow
