// Prints the delay and the SNR in dB of a decoded raw 16-bit stream against its input.
// usage: mp2_snr REF.raw DEC.raw CHANNELS [DELAY]   (DELAY fixes the delay instead of searching it)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "vcdforge/mp2enc/tests/Mp2Snr.h"

static std::vector<int16_t> Load(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(bytes.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return v;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s REF.raw DEC.raw CHANNELS [DELAY]\n", argv[0]);
    return 2;
  }
  const mp2test::SnrResult r = mp2test::AlignedSnr(Load(argv[1]), Load(argv[2]), std::atoi(argv[3]),
                                                   argc == 5 ? std::atoi(argv[4]) : 1500, argc == 5 ? std::atoi(argv[4]) : 0);
  if (r.delay < 0) return 1;
  std::printf("%d %.3f\n", r.delay, r.snr);
  return 0;
}
