#pragma once
// What the MPEG media file knows of its stream, compared and copied by the targets.
#include <cstdint>

struct MpegStreamInfo {
    int32_t programStream;
    int32_t kind;  // 0 MPEG-1, 1 VCD, 2 MPEG-2, 3 SVCD, 4 DVD
    int32_t hasVideo;
    int32_t hasAudio;
    int32_t frameRateCode;
    int32_t vbr;
    int32_t profile;
    int32_t level;
    int32_t aspectCode;
    uint8_t intraMatrix[64];
    uint8_t nonIntraMatrix[64];
    int32_t audioLayer;  // 1 Layer III, 2 Layer II, 3 Layer I, 4 AC-3
    int32_t audioMode;
    int32_t audioBitRateIndex;
    int32_t audioFrequencyIndex;
};
static_assert(sizeof(MpegStreamInfo) == 13 * 4 + 128, "MpegStreamInfo layout");
