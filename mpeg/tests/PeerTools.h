#pragma once
// Checks of outputs by the ffmpeg and ffprobe command-line tools.
#include <string>
#include <vector>

namespace peer {
// Quotes a path for the shell.
std::string Quote(const std::string& s);
// What `ffmpeg -v error -xerror` says while decoding the whole file ("" when nothing).
std::string DecodeErrors(const std::string& path, const std::string& format = "");
// Decoded video frames (ffprobe -count_frames), -1 on failure.
int CountFrames(const std::string& path, const std::string& format = "");
// Sum of the audio packets' durations in seconds, -1 on failure.
double AudioSeconds(const std::string& path, const std::string& format = "");
// Sync by content of a file whose pictures flash white where its sound beeps: for every flash,
// the time of the nearest beep onset minus the time of the flash, in seconds (NaN when no beep
// lies within 1.4 s). Times are the file's own time stamps.
std::vector<double> SyncOffsets(const std::string& path, const std::string& format = "");
}  // namespace peer
