#pragma once
// The conversions behind the library's exports: the full re-encode to a VideoCD stream, the
// remultiplex-only conversion and the probe, with what the last conversion learned.
#include <cstdint>

#include "platform/win/WinTypes.h"

namespace vcdf {

using PreviewCallback = void (*)(BITMAPINFOHEADER* header, unsigned char* bits);

// -2 when the source holds no decodable MPEG video (cells untouched), else 0; success is the
// state cell at 99 afterwards.
int ConvertToVcd(const char* source, const char* output, unsigned char ntsc, unsigned char keepAspect,
                 uint32_t* state, uint32_t* progress, PreviewCallback preview);
int RemultiplexToVcd(const char* source, const char* output, uint32_t* state, uint32_t* progress);
// 1 not a usable MPEG file; 2 VideoCD packs and NTSC VideoCD streams; 3 packs only; 4 streams
// only; 5 neither.
int ProbeVcd(const char* path);
uint32_t LastFrameCount();
float LastFrameRate();

}  // namespace vcdf
