#pragma once
// Checks of outputs by the ffmpeg and ffprobe command-line tools.
#include <cstdint>
#include <map>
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

// The presentation times of the decoded video frames in display order, seconds (the file's own
// time stamps).
std::vector<double> VideoFrameTimes(const std::string& path, const std::string& format = "");
// The MD5 of every decoded picture in display order (ffmpeg's framemd5 of the video).
std::vector<std::string> FrameHashes(const std::string& path, const std::string& format = "");
// Time of the white flash (the first showing of the brightest frame, well above the median; -1
// when none) and of the beep (first sample above a quarter of full scale), in seconds from the
// first frame or sample.
double FlashTime(const std::string& path, double fps);
double BeepTime(const std::string& path);
// Builds a VideoCD 2.0 image of `mpeg` in `dir` with vcdimager; its exit status, and in `problems`
// every warning or error it printed except the one about our encoders' identification user data
// (vcdimager knows only the tagged user data of the Super VideoCD). `log` gets all it printed.
int VcdImagerCheck(const std::string& dir, const std::string& mpeg, std::string* problems, std::string* log);

// The names in a folder (without "." and ".."), and whether a path exists.
std::vector<std::string> FolderEntries(const std::string& dir);
bool PathExists(const std::string& path);
// ffprobe's "key=value" lines of the given stream entries of one stream ("v:0", "a:0").
std::string StreamEntries(const std::string& path, const std::string& stream, const std::string& entries);

// The display positions of the I pictures of a media fixture and the B pictures that lead each
// one (from ffprobe's picture types; kept per fixture).
struct Groups {
  std::vector<uint32_t> start;    // display number of each I picture
  std::vector<uint32_t> leading;  // B pictures shown just before it
  uint32_t frames = 0;
};
Groups GroupsOf(const std::string& fixture);
// The frames a group-exact cut of [first, last] keeps: from the I picture of the first group
// that reaches past `first` to the picture before the leading pictures of the group after the
// last one that starts at or before `last`.
uint32_t KeptFrames(const Groups& g, uint32_t first, uint32_t last);
// ffmpeg decodes the file without a message, it holds `frames` pictures, and its sound lasts as
// long as its pictures (within one audio frame).
void ExpectGoodOutput(const std::string& path, uint32_t frames, double fps);
// The pictures' best-effort time stamps (90 kHz), sorted; `missing` counts the pictures without one.
std::vector<long> PictureTimes(const std::string& path, int* missing = nullptr);
// The file holds `frames` pictures whose time stamps rise by `step` each, without a jump or a repeat.
void ExpectSteadyPictureTimes(const std::string& path, uint32_t frames, long step = 3600);

// The SHA-256 of a file's bytes ("" when it cannot be read).
std::string FileDigest(const std::string& path);
// The file's bytes are those stored for `key` in `table`: outputs that must not change by a
// single byte while the code that makes them is reworked. With CW_PRINT_DIGESTS set in the
// environment the digests are printed as table rows instead (to fill a table once, from a tree
// whose outputs are known good).
void ExpectStoredDigest(const std::map<std::string, std::string>& table, const std::string& key,
                        const std::string& path);
}  // namespace peer
