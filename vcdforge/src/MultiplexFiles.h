#pragma once
// The conversion library's entry to the program-stream multiplexer. It reports through the
// host's cells (10 scanning the video, 11 the audio, 12 writing) and stops at a cancel there.
#include <cstdint>

namespace vcdf {

// `type` 0 MPEG-1, 1 VideoCD, 2 MPEG-2, 3 Super VideoCD, 4 DVD; a null or empty audio path gives
// video alone. 0 when the program stream was written; 1 on failure or cancel, and then no output
// file is left (an older file of that name stays as it was).
int MultiplexFiles(const char* video, const char* audio, const char* output, uint32_t type, uint32_t vbr,
                   uint32_t* state, uint32_t* progress);

}  // namespace vcdf
