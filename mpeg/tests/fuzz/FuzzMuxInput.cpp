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
#include "mpeg/tests/MuxInfoCompare.h"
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

  struct Scan {
    MuxVideoInfo info{};
    std::vector<VideoAccessUnit> units;
    bool ok = false;
  } whole, pieces;
  const size_t piece = 1 + data[0] / 5;
  for (Scan* s : {&whole, &pieces}) {
    MuxVideoScanner scanner(data[0] % 5, s->info, [&](const VideoAccessUnit& u) {
      s->units.push_back(u);
      return true;
    });
    for (size_t at = 1; at < size;) {
      const size_t n = s == &whole ? size - 1 : std::min(piece, size - at);
      scanner.Feed(data + at, n);
      at += n;
    }
    s->ok = scanner.Finish(static_cast<int64_t>(size - 1));
  }
  if (whole.ok != pieces.ok || whole.units.size() != pieces.units.size() ||
      (!whole.units.empty() &&
       std::memcmp(whole.units.data(), pieces.units.data(), whole.units.size() * sizeof(VideoAccessUnit)) != 0) ||
      !SameInfo(whole.info, pieces.info))
    __builtin_trap();
  return 0;
}
