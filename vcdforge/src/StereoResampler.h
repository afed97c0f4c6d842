#pragma once
// Decoded 16-bit PCM of any rate, one or two channels, to interleaved 44.1 kHz stereo, gathered
// into frames of 1,152 sample pairs; silence put in front for a lead, or samples cut off the
// front for a lag. Shared by the conversion libraries' audio steps.
#include <cstdint>
#include <vector>

struct SwrContext;

namespace vcdf {

class StereoResampler {
public:
    StereoResampler() = default;
    ~StereoResampler();
    StereoResampler(const StereoResampler&) = delete;
    StereoResampler& operator=(const StereoResampler&) = delete;

    // `lead` sample pairs of 44.1 kHz: positive ones are silence in front, negative ones are cut.
    bool Open(int rate, int channels, int64_t lead);
    // Interleaved input of `samples` sample frames; NULL drains the resampler. False on failure.
    bool Push(const uint8_t* pcm, int samples);
    // The next frame of 2,304 values; with `final`, a short rest padded with silence. False when
    // none is ready.
    bool TakeFrame(std::vector<int16_t>& frame, bool final);

private:
    SwrContext* swr_ = nullptr;
    std::vector<int16_t> pending_, converted_;
    int64_t drop_ = 0;
};

}  // namespace vcdf
