// The decoder's lock: control threads wait for a decode in progress (Sync) and clear the overlap
// (Reset) while the streaming thread decodes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tonalax/Ac3Decoder.h"

TEST(Ac3DecoderThreads, SyncAndResetWhileDecoding) {
  // A small committed stream (the fuzz seed: one option byte, then AC-3 frames).
  std::ifstream in(std::string(CW_SOURCE_DIR) + "/tonalax/tests/fuzz/corpus/stereo_coupled_96k", std::ios::binary);
  std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(s.size(), 100u);
  s.erase(s.begin());
  Ac3Decoder dec;
  std::atomic<bool> done{false};
  std::thread control([&] {
    while (!done.load()) {
      dec.Sync();
      dec.Reset();
    }
  });
  int frames = 0;
  std::vector<uint8_t> out(Ac3Decoder::kFrameOutputBytes);
  for (int round = 0; round < 200; ++round) {
    Ac3InputSpan span{};
    span.input = s.data();
    span.inputEnd = s.data() + s.size();
    for (;;) {
      span.output = out.data();
      span.capacity = int(out.size());
      if (dec.Decode(&span) != kAc3Decoded) break;
      ++frames;
    }
  }
  done = true;
  control.join();
  EXPECT_EQ(frames, 200 * 3);
}
