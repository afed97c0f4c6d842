#pragma once
// Checks of outputs by the ffmpeg and ffprobe command-line tools.
#include <string>

namespace peer {
// Quotes a path for the shell.
std::string Quote(const std::string& s);
// What `ffmpeg -v error -xerror` says while decoding the whole file ("" when nothing).
std::string DecodeErrors(const std::string& path, const std::string& format = "");
// Decoded video frames (ffprobe -count_frames), -1 on failure.
int CountFrames(const std::string& path, const std::string& format = "");
// Sum of the audio packets' durations in seconds, -1 on failure.
double AudioSeconds(const std::string& path, const std::string& format = "");
}  // namespace peer
