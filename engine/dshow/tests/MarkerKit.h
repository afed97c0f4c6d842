#pragma once
// The content markers of the join fixtures, as an outside decoder sees them in an output: the
// mean brightness of each picture and the times of the flashes, the sound and the times of
// the beeps, and where each stream starts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace enctest {

inline std::string Shell(const std::string& cmd) {
  std::string out;
  cwtest::RunCommand(cmd, &out);
  return out;
}

inline double StreamStart(const std::string& path, const char* stream) {
  return std::atof(
      Shell("ffprobe -v error -select_streams " + std::string(stream) + " -show_entries stream=start_time -of csv=p=0 " +
          peer::Quote(path))
          .c_str());
}

// Mean brightness of every decoded picture.
inline std::vector<double> FrameLevels(const std::string& path) {
  std::string raw = Shell("ffmpeg -nostdin -v error -threads 1 -i " + peer::Quote(path) +
                        " -map 0:v:0 -vf scale=16:16,format=gray -f rawvideo -");
  std::vector<double> v;
  for (size_t off = 0; off + 256 <= raw.size(); off += 256) {
    double s = 0;
    for (size_t i = 0; i < 256; ++i) s += static_cast<unsigned char>(raw[off + i]);
    v.push_back(s / 256);
  }
  return v;
}

inline std::vector<int16_t> Sound(const std::string& path, int rate) {
  std::string raw = Shell("ffmpeg -nostdin -v error -threads 1 -i " + peer::Quote(path) + " -map 0:a:0 -ac 1 -ar " +
                        std::to_string(rate) + " -f s16le -");
  std::vector<int16_t> s(raw.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// Times (seconds from the stream start) where a flash picture begins and where a beep begins.
inline std::vector<double> FlashTimes(const std::vector<double>& levels, double fps) {
  std::vector<double> t;
  for (size_t i = 0; i < levels.size(); ++i)
    if (levels[i] > 200 && (i == 0 || levels[i - 1] <= 200)) t.push_back(static_cast<double>(i) / fps);
  return t;
}
inline std::vector<double> BeepTimes(const std::vector<int16_t>& s, int rate) {
  std::vector<double> t;
  size_t last = 0;
  bool have = false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > 8000) {
      if (!have || i - last > static_cast<size_t>(rate / 5)) t.push_back(static_cast<double>(i) / rate);
      last = i;
      have = true;
    }
  return t;
}

}  // namespace enctest
