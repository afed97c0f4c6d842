// The splitter's parsing of program streams: arbitrary bytes as the source, ranges from the
// first bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/tests/fuzz/FuzzJob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t first = data[0] | (data[1] & 3) << 8;
  uint32_t last = first + data[2];
  FuzzJob job;
  MpegStreamSplitter s(&job);
  s.SetSourceOpener([&](const std::string&) { return std::make_unique<MemoryByteSource>(data + 3, size - 3); });
  std::string base = "/tmp/cw-fuzz-split-" + std::to_string(getpid());
  int kind = 0, second = 0;
  s.Split("memory", base + ".v", base + ".a", &first, &last, data[3] & 1, &kind, &second, true, true, false);
  unlink((base + ".v").c_str());
  unlink((base + ".a").c_str());
  return 0;
}
