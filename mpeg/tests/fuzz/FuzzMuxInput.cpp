// The multiplexer's input analysis: the video scan and the audio scan over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/tests/fuzz/FuzzJob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzJob job;
  MpegMultiplexer m(&job);
  m.SetType(data[0] % 5);
  m.SetSourceOpener([&](const std::string&) { return std::make_unique<MemoryByteSource>(data + 1, size - 1); });
  MuxVideoInfo vi;
  std::memset(&vi, 0, sizeof vi);
  MuxAudioInfo ai;
  std::memset(&ai, 0, sizeof ai);
  std::string units = job.MakeTempFile("units");
  double earliest = 8589934591.0;
  uint32_t records = 0;
  m.ScanVideo("video", units, vi, earliest, records, double(size - 1));
  m.ScanAudio("audio", units, ai, earliest, records, double(size - 1));
  job.DeleteTempFile(units);
  return 0;
}
