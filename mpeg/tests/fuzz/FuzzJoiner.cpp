// The joiner's parsing of both files: the first file's tail scan and kind, the second file's
// start codes, sequence headers and group headers, and the adoption of another stream's
// sequence headers.  Input: 2 bytes where the first file ends, 1 byte of frame-rate code, 1 byte
// choosing the bit rate, then the two files' bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mpeg/MpegFileJoiner.h"
#include "mpeg/tests/fuzz/FuzzJob.h"

namespace {

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t split = static_cast<size_t>(data[0]) << 8 | data[1];
  const int rateCode = data[2] % 10;  // 0 and 9 are out of range on purpose
  static const int kRates[] = {0, 8000, 1150000, 8000000};
  const int bitRate = kRates[data[3] % 4];
  data += 4;
  size -= 4;
  if (split > size) split = size;
  const std::string base = "/tmp/cw-fuzz-join-" + std::to_string(getpid());
  const std::string first = base + ".1", second = base + ".2";
  FuzzJob job;
  WriteFile(first, data, split);
  WriteFile(second, data + split, size - split);
  {
    MpegFileJoiner joiner(&job, rateCode, bitRate);
    joiner.Append(first, second, 1);
  }
  // The second file takes the headers of the (joined) first one.
  MpegFileJoiner::AdoptSequenceHeaders(&job, second, first);
  unlink(first.c_str());
  unlink(second.c_str());
  return 0;
}
