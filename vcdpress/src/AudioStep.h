#pragma once
// The sound of a VideoCD is MPEG-1 Layer II of 44.1 kHz stereo at 224 kbit/s. A demultiplexed
// stream of that kind that starts with the pictures goes in as it is; any other MPEG audio
// (other rates, Layer I or III, the low sampling rates) is decoded and coded again.
#include <functional>
#include <string>

namespace vcdp {

// True when the stream's first frame header is 44.1 kHz stereo Layer II at 224 kbit/s of MPEG-1.
bool IsVideoCdAudio(const std::string& path);
// Decodes `source`, resamples it to 44.1 kHz stereo and codes it as Layer II at 224 kbit/s into
// `output`; `lead` seconds of silence are put in front (a negative lead cuts that much off) and
// the sound ends near `seconds`. False on failure (its text in the error queue) or abort.
bool ReencodeAudio(const std::string& source, const std::string& output, double lead, double seconds,
                   const std::function<void(int percent)>& progress);

}  // namespace vcdp
