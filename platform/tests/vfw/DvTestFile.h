#pragma once
// Writes DV type-1 AVI files (one interleaved 'iavs' stream) from raw DV through the AVIFile
// calls, as a DV muxer would.
#include <string>

#include "platform/win/WinTypes.h"

namespace dvtest {
// All frames of the raw DV file `raw`, `repeat` more times over (0: once).
HRESULT WriteDvType1(const std::string& raw, const std::string& dst, int repeat);
}  // namespace dvtest
