// Encodes a raw planar 4:2:0 clip with the system's video encoder and prints the frame rate.
// usage: venc_bench IN.yuv WIDTH HEIGHT TYPE KBPS VBV SEARCH OUT [FRAMES [THREADS]]
// THREADS: 0 (the default) one per processor, 1 the calling thread alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mpeg/venc/VideoEncoderCore.h"

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s IN.yuv WIDTH HEIGHT TYPE KBPS VBV SEARCH OUT [FRAMES [THREADS]]\n", argv[0]);
    return 2;
  }
  int w = std::atoi(argv[2]), h = std::atoi(argv[3]), type = std::atoi(argv[4]);
  double kbps = std::atof(argv[5]);
  int vbv = std::atoi(argv[6]), search = std::atoi(argv[7]);
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  std::fseek(in, 0, SEEK_END);
  long size = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  // A full luma plane and two quarter-size chroma planes: 352 x 288 gives 152064 bytes.
  size_t fs = static_cast<size_t>(w) * h * 3 / 2;
  int frames = static_cast<int>(size / static_cast<long>(fs));
  if (argc > 9 && std::atoi(argv[9]) > 0) frames = std::min(frames, std::atoi(argv[9]));
  // The whole clip is read into memory first, so the disk does not count in the measured time.
  std::vector<uint8_t> clip(fs * static_cast<size_t>(frames));
  if (std::fread(clip.data(), 1, clip.size(), in) != clip.size()) return 1;
  std::fclose(in);
  venc::VideoEncoderCore enc;
  if (argc > 10) enc.SetThreads(std::atoi(argv[10]));
  int aspectM1 = type < 2 ? 7 : 1;
  if (enc.Open(argv[8], type, 4, 8, 12, 3, 1, kbps, vbv, search, w, h, 1, 2, aspectM1, frames, 0, nullptr, 0,
               nullptr, 0, 0, 1, "") != 0) {
    std::fprintf(stderr, "open failed: %s\n", enc.ErrorText());
    return 1;
  }
  // The loop below steps through the clip by fs, so the encoder must take exactly that many bytes
  // a frame.
  if (enc.FrameBytes() != fs) {
    std::fprintf(stderr, "the clip size must be a multiple of 16\n");
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  // Three calls follow the clip's own, with the last picture again, the flag set and a count from
  // 0. With 10 frames, k = 10, 11 and 12 pass picture 9 with 0, 1 and 2.
  for (int k = 0; k < frames + 3; ++k) {
    int src = k < frames ? k : frames - 1;
    if (enc.EncodeFrame(clip.data() + fs * static_cast<size_t>(src), k >= frames, k - frames) != 0) return 1;
  }
  if (enc.Close(nullptr, nullptr) != 0) return 1;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Only the clip's frames count here, though the time includes the three further calls and Close.
  std::printf("%.2f\n", frames / s);
  return 0;
}
