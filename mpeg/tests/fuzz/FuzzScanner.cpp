// The program-stream scanner over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "mpeg/MpegScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MpegScanner s;
  int v = 0, a = 0;
  s.Scan([&] { return std::make_unique<MemoryByteSource>(data, size); }, &v, &a);
  return 0;
}
