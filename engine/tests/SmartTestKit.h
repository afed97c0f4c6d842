#pragma once
// What the smart targets' tests share: shell output, file bytes and the decoded luma planes of
// a file's pictures, in file order (no frame dropped or repeated for timing).
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace smarttest {

// A clip of a fixture: source frames [in, out) placed at timeline frame `at` (-1: right after
// the previous clip).
struct Clip {
  std::string fixture;
  int in, out;
  int at = -1;
};

inline std::string Shell(const std::string& cmd) {
  std::string out;
  cwtest::RunCommand(cmd, &out);
  return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The luma plane of every decoded picture, scaled to w x h (a raw file in `dir` on the way).
inline std::vector<std::vector<uint8_t>> LumaFrames(const std::string& path, const std::string& dir, int w, int h) {
  const std::string raw = dir + "/luma.raw";
  cwtest::RunCommand("ffmpeg -nostdin -v error -i " + peer::Quote(path) + " -map 0:v:0 -fps_mode passthrough -vf scale=" +
                     std::to_string(w) + ":" + std::to_string(h) + ":flags=bilinear -f rawvideo -pix_fmt gray -y " +
                     peer::Quote(raw));
  std::vector<uint8_t> all = ReadBytes(raw);
  std::remove(raw.c_str());
  std::vector<std::vector<uint8_t>> frames;
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t at = 0; at + n <= all.size(); at += n) frames.emplace_back(all.begin() + at, all.begin() + at + n);
  return frames;
}

}  // namespace smarttest
