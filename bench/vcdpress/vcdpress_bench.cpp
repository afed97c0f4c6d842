// Encodes raw 352 x 240 4:2:0 frames with the real-time encoder; prints frames per second of the
// encoding alone (the file is read first).
// usage: vcdpress_bench RAW OUT
#include <chrono>
#include <cstdio>
#include <vector>

#include "vcdpress/src/RealTimeEncoder.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const size_t frameBytes = 352 * 240 * 3 / 2;
    std::vector<uint8_t> raw;
    if (FILE* f = std::fopen(argv[1], "rb")) {
        std::vector<uint8_t> chunk(frameBytes);
        while (std::fread(chunk.data(), 1, frameBytes, f) == frameBytes)
            raw.insert(raw.end(), chunk.begin(), chunk.end());
        std::fclose(f);
    }
    const size_t frames = raw.size() / frameBytes;
    if (!frames)
        return 1;
    auto t0 = std::chrono::steady_clock::now();
    if (!vcdp::VideoEncoderOpen(1, 1, 352, 240, 1150, argv[2], 4))
        return 1;
    for (size_t k = 0; k < frames; ++k)
        if (!vcdp::VideoEncoderEncodeFrame(raw.data() + k * frameBytes))
            return 1;
    if (!vcdp::VideoEncoderClose())
        return 1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.2f\n", frames / s);
    return 0;
}
