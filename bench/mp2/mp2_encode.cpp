// Encodes raw interleaved 16-bit little-endian PCM into a Layer II stream with the conversion
// library's encoder.  usage: mp2_encode IN.raw OUT.mp2 RATE CHANNELS KBPS
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vcdforge/mp2enc/Mp2Encoder.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s IN.raw OUT.mp2 RATE CHANNELS KBPS\n", argv[0]);
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  if (!in || !out) {
    std::fprintf(stderr, "cannot open files\n");
    return 1;
  }
  uint32_t perCall = 0;
  if (Mp2EncOpen(2, std::atoi(argv[5]), std::atoi(argv[3]), std::atoi(argv[4]), &perCall, nullptr) != 0) {
    std::fprintf(stderr, "open failed: %s\n", Mp2EncoderErrorText());
    return 1;
  }
  std::vector<int16_t> block(perCall);
  for (;;) {
    const size_t n = std::fread(block.data(), sizeof(int16_t), perCall, in);
    if (n == 0) break;
    if (Mp2EncEncodeFrame(block.data(), static_cast<int>(n)) != 0) return 1;
    if (std::fwrite(Mp2EncGetBuffer(), 1, Mp2EncGetSize(), out) != Mp2EncGetSize()) return 1;
    if (n < perCall) break;
  }
  Mp2EncClose();
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}
