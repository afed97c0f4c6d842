#pragma once
// Helpers of the AC-3 tests: reading streams, decoding them with our core and with ffmpeg,
// the reference stereo downmix, SNR, and editing fields of encoded frames.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tonalax/Ac3Decoder.h"

namespace ac3test {

std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& data);

struct Decoded {
  std::vector<int16_t> pcm;  // interleaved stereo
  int frames = 0;
  int bad = 0;               // frames that failed their checks
  std::vector<int> badIndex;
};
// Decodes a whole stream, frame after frame, as the filter does.
Decoded DecodeAll(const std::vector<uint8_t>& stream, int dualMonoChannel = 0);

// ffmpeg's decode with dynamic range compression off: discrete channels as float.
bool FfmpegDecode(const std::string& path, std::vector<float>* samples, int* channels);

// Header facts read from the first frame of a stream.
struct StreamInfo {
  int acmod = 0, lfeon = 0, cmixlev = 0, surmixlev = 0, sampleRate = 0;
};
StreamInfo FirstFrameInfo(const std::vector<uint8_t>& stream);

// ffmpeg's discrete channels mixed to 16-bit stereo with the decoder's documented gains.
std::vector<int16_t> ReferenceDownmix(const std::vector<float>& samples, int channels,
                                      const StreamInfo& info, int dualMonoChannel = 0);

// Signal-to-noise ratio of one output channel (0 left, 1 right) against the reference, in dB.
double SnrDb(const std::vector<int16_t>& out, const std::vector<int16_t>& ref, int channel);

// Frames of a stream as (offset, size).
std::vector<std::pair<size_t, size_t>> SplitFrames(const std::vector<uint8_t>& stream);
// Writes n bits (MSB first) at a bit offset of a frame.
void PutBits(uint8_t* frame, int bit, int n, uint32_t value);
// Makes both CRC words of a frame right again after an edit.
void FixCrc(uint8_t* frame, int bytes);

// Rewrites every frame of a stream through edit(frame, size, header facts, index) and fixes the
// CRC words of each.
using FrameEdit = std::function<void(uint8_t*, int, const Ac3FrameInfo&, int index)>;
std::vector<uint8_t> EditFrames(const std::vector<uint8_t>& in, const FrameEdit& edit);
// An edit that clears the dither flag of every channel in every block.
void DitherOff(uint8_t* frame, int bytes, const Ac3FrameInfo& info, int index);

}  // namespace ac3test
