/*
 * Turns decoded PCM into fixed-size stereo frames through libswresample. Open has to succeed
 * first; Push then converts each block and queues the result in pending_, and TakeFrame slices
 * frames off the front of that queue. A lead or lag is set once in Open, as zeros already queued
 * or as a count of pairs that Push still has to discard.
 */
#include "vcdforge/src/StereoResampler.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace vcdf {

StereoResampler::~StereoResampler() { swr_free(&swr_); }

bool StereoResampler::Open(int rate, int channels, int64_t lead)
{
    swr_free(&swr_);
    if (rate <= 0 || channels < 1 || channels > 2)
        return false;
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, channels);
    av_channel_layout_default(&outLayout, 2);
    if (swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, 44100, &inLayout, AV_SAMPLE_FMT_S16, rate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    // Two values per pair: a lead of 100 queues 200 zeros, a lead of -100 queues nothing and sets
    // drop_ to 100.
    pending_.assign(lead > 0 ? static_cast<size_t>(lead) * 2 : 0, 0);
    drop_ = lead < 0 ? -lead : 0;
    converted_.assign(16384, 0);
    return true;
}

bool StereoResampler::Push(const uint8_t* pcm, int samples)
{
    if (!swr_)
        return false;
    const uint8_t* src[1] = {pcm};
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(converted_.data())};
    int n = swr_convert(swr_, dst, static_cast<int>(converted_.size() / 2), pcm ? src : nullptr, samples);
    if (n < 0)
        return false;
    // A cut may span several blocks: with drop_ at 1500 and 1000 pairs converted, the whole block
    // goes and 500 remain to be cut.
    int64_t skip = std::min<int64_t>(drop_, n);
    drop_ -= skip;
    pending_.insert(pending_.end(), converted_.begin() + skip * 2, converted_.begin() + static_cast<long>(n) * 2);
    return true;
}

bool StereoResampler::TakeFrame(std::vector<int16_t>& frame, bool final)
{
    // An empty queue gives false even with `final`, so a loop that drains the frames ends.
    if (pending_.size() < 2304 && !(final && !pending_.empty()))
        return false;
    pending_.resize(std::max<size_t>(pending_.size(), 2304), 0);
    frame.assign(pending_.begin(), pending_.begin() + 2304);
    pending_.erase(pending_.begin(), pending_.begin() + 2304);
    return true;
}

}  // namespace vcdf
