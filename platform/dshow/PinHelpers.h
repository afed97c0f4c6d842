#pragma once
// Small walks over a filter's pins and a graph's connections, shared by the graph manager's
// parts and by everything that builds graphs.
#include <vector>

#include "platform/dshow/DShowInterfaces.h"
#include "platform/dshow/GraphInterfaces.h"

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
// The n-th pin (from 0) of one direction, with a reference; null when there is none.
IPin* NthPin(IBaseFilter* f, PIN_DIRECTION dir, int n);
inline IPin* FirstPin(IBaseFilter* f, PIN_DIRECTION dir) { return NthPin(f, dir, 0); }

// Takes a graph apart before it is released (connected pins hold their peers): stops it
// first when asked, breaks every connection (output pins first: a splitter drops its outputs
// with its input), and removes the filters when asked.  The caller keeps its reference.
enum GraphTeardown : unsigned { kTeardownStop = 1, kTeardownRemoveFilters = 2 };
void TakeGraphApart(IFilterGraph* g, unsigned teardown = 0);
}  // namespace dshow
