#pragma once
// Small walks over a filter's pins and connections, shared by the graph manager's parts.
#include <vector>

#include "platform/dshow/DShowInterfaces.h"

namespace dshow {
// The filter's pins of one direction, each with a reference.
std::vector<IPin*> PinsOf(IBaseFilter* f, PIN_DIRECTION want);
// Releases every pin of the list and empties it.
void ReleaseAll(std::vector<IPin*>& pins);
bool PinConnected(IPin* p);
// The pin's filter, with a reference.
IBaseFilter* FilterOf(IPin* p);
// True when `candidate` feeds `f` (directly or further up), or is `f`.
bool IsUpstream(IBaseFilter* candidate, IBaseFilter* f, int guard = 0);
// A filter with connected inputs and no outputs.
bool IsRenderer(IBaseFilter* f);
}  // namespace dshow
