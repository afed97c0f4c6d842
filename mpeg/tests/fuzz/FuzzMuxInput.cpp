// The multiplexer's input analysis: the video scan and the audio scan over arbitrary bytes, and
// the video scan fed in pieces, which must find what it finds in one.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/mux/MuxVideoScanner.h"
#include "mpeg/tests/MuxScanKit.h"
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

  // Fed in one and in pieces of 1 to 52 bytes, the scan finds the same.
  const int type = data[0] % 5;
  if (!(ScanInPieces(data + 1, size - 1, type, 0) == ScanInPieces(data + 1, size - 1, type, 1 + data[0] / 5)))
    __builtin_trap();
  return 0;
}
