// Fuzz target of the AVI splitter's media types and sample times over any parsed file, and of
// the DV splitter's types from a DV format record.
#include <cstdint>

#include "platform/dshow/filters/AviSplitter.h"
#include "platform/dshow/filters/DvSplitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfw::AviReader r;
  if (FAILED(r.OpenMemory(data, size))) return 0;
  for (size_t s = 0; s < r.StreamCount(); ++s) {
    CMediaType mt;
    if (SUCCEEDED(CAviSplitter::StreamMediaType(r, s, &mt)) && mt.majortype == MEDIATYPE_Interleaved) {
      CDvSplitter::AudioType(mt.pbFormat, mt.cbFormat, mt.lSampleSize);
      CDvSplitter::VideoType(mt.subtype, mt.lSampleSize);
    }
    const vfw::AviStream& st = r.Stream(s);
    for (size_t c = 0; c < st.chunks.size() && c < 4096; ++c) {
      REFERENCE_TIME t = 0;
      CAviSplitter::ChunkTime(st, r.MainHeader(), c, &t);
    }
  }
  return 0;
}
