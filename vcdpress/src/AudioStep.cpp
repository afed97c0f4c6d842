/*
 * Checks whether an audio stream already fits a VideoCD and, for one that does not, decodes and
 * codes it again. Decoded PCM is pushed into the resampler block by block, and the frames it gives
 * back go through the Layer II encoder to the output file. Once the output is being opened, the ok
 * flag carries a failure of any stage to the common cleanup at the end, and g_abortFlag ends the
 * loop from outside.
 */
#include "vcdpress/src/AudioStep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "libs/audec/audec.h"
#include "libs/l2audenc/l2audenc.h"
#include "vcdforge/src/StereoResampler.h"
#include "vcdpress/src/TextQueues.h"

namespace vcdp {

bool IsVideoCdAudio(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // A file shorter than four bytes fails the test on n. The mask 0xFE drops the protection bit,
    // so FF FC and FF FD both pass; a third byte of B0 gives bit rate index 11 and rate index 0.
    uint8_t h[4] = {};
    size_t n = std::fread(h, 1, 4, f);
    std::fclose(f);
    // sync, MPEG-1, Layer II; 224 kbit/s (index 11), 44.1 kHz (index 0); not mono.
    return n == 4 && h[0] == 0xFF && (h[1] & 0xFE) == 0xFC && (h[2] >> 4) == 11 && ((h[2] >> 2) & 3) == 0 &&
           (h[3] >> 6) != 3;
}

bool ReencodeAudio(const std::string& source, const std::string& output, double lead, double seconds,
                   const std::function<void(int percent)>& progress)
{
    KvmpaHandle a = kvmpa_openfile(source.c_str());
    if (!a) {
        PostErrorMessage("The sound of the source is not MPEG audio that can be decoded.");
        return false;
    }
    WAVEFORMATEX fmt{};
    if (kvmpa_getformat(a, &fmt) != 0 || fmt.nChannels < 1 || fmt.nChannels > 2 || fmt.nSamplesPerSec == 0) {
        kvmpa_close(a);
        PostErrorMessage("The sound of the source is not MPEG audio that can be decoded.");
        return false;
    }
    vcdf::StereoResampler resampler;
    if (!resampler.Open(static_cast<int>(fmt.nSamplesPerSec), fmt.nChannels, std::llround(lead * 44100.0))) {
        kvmpa_close(a);
        PostErrorMessage("The sound cannot be resampled to 44.1 kHz.");
        return false;
    }
    MP2ENC_CONFIG config{};
    config.value[0] = 1;
    config.value[1] = 128;
    config.value[2] = 44100;
    config.value[3] = 0;
    config.value[4] = 224;
    config.value[12] = 1;
    uint32_t perFrame = 0, outSize = 0, enc = 0;
    FILE* out = std::fopen(output.c_str(), "wb");
    // The encoder is not opened without an output file, so opened alone decides whether enc has to
    // be closed. 2304 is 1152 samples for each of two channels, the count passed with each frame
    // below.
    const bool opened = out && kv_MP2EncOpen(&config, &perFrame, &outSize, &enc) == 0;
    bool ok = opened && perFrame == 2304;
    std::vector<uint8_t> coded(std::max<uint32_t>(outSize, 4096));
    const int64_t wanted = static_cast<int64_t>(std::llround(seconds * 44100.0));
    int64_t codedSamples = 0;
    std::vector<int16_t> frame;
    // One push can complete several frames or none, so the resampler is drained each time.
    // codedSamples counts per channel, hence 1152.
    auto codeFrames = [&](bool final) {
        while (ok && resampler.TakeFrame(frame, final)) {
            uint32_t bytes = 0;
            ok = kv_MP2EncEncodeFrame(enc, 2304, frame.data(), coded.data(), &bytes) == 0 &&
                 std::fwrite(coded.data(), 1, bytes, out) == bytes;
            codedSamples += 1152;
        }
    };
    std::vector<uint8_t> pcm(kKvmpaMaxFrameBytes);
    int bytes = 0, lastPercent = -1;
    for (int r = kvmpa_firstframe(a, 0, pcm.data(), &bytes); ok && r == 0; r = kvmpa_nextframe(a, pcm.data(), &bytes)) {
        if (g_abortFlag.load())
            break;
        int percent = wanted > 0 ? static_cast<int>(std::min<int64_t>(100, codedSamples * 100 / wanted)) : 0;
        if (progress && percent != lastPercent)
            progress(lastPercent = percent);
        ok = resampler.Push(pcm.data(), bytes / (2 * fmt.nChannels));
        codeFrames(false);
        // For 10 seconds wanted is 441000, so decoding stops at 384 frames (442368 samples) or
        // soon after.
        if (codedSamples >= wanted + 1152)
            break;  // the sound runs on past the last picture
    }
    if (ok && !g_abortFlag.load()) {
        ok = resampler.Push(nullptr, 0);
        codeFrames(true);
    }
    if (opened)
        kv_MP2EncClose(enc);
    // Closing writes out what stdio still buffers, so a failure here is a write failure too.
    if (out && std::fclose(out) != 0)
        ok = false;
    kvmpa_close(a);
    if (!ok)
        PostErrorMessage("Error writing to output file.");
    return ok && !g_abortFlag.load();
}

}  // namespace vcdp
