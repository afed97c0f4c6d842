// Comparing what two scans of a video stream found, for the multiplexer's tests and fuzzer.
#pragma once

#include <cstring>

#include "mpeg/mux/MpegMultiplexer.h"

// The summaries are equal field by field (the struct has padding that memcmp would see).
inline bool SameInfo(const MuxVideoInfo& a, const MuxVideoInfo& b)
{
    for (int t = 0; t < 4; ++t)
        if (a.typeCount[t] != b.typeCount[t] || a.typeTotal[t] != b.typeTotal[t] ||
            a.typeAverage[t] != b.typeAverage[t])
            return false;
    return a.streamLength == b.streamLength && a.sequenceHeaders == b.sequenceHeaders &&
           a.sequenceEnds == b.sequenceEnds && a.pictures == b.pictures && a.groups == b.groups &&
           a.horizontalSize == b.horizontalSize && a.verticalSize == b.verticalSize &&
           a.aspectCode == b.aspectCode && a.frameRateCode == b.frameRateCode && a.bitRate == b.bitRate &&
           a.averageBitRate == b.averageBitRate && a.peakBitRate == b.peakBitRate &&
           a.vbvBufferSize == b.vbvBufferSize && a.constrained == b.constrained &&
           a.repeatFirstField == b.repeatFirstField && a.sequenceHeaderLength == b.sequenceHeaderLength &&
           std::memcmp(a.sequenceHeader, b.sequenceHeader, sizeof a.sequenceHeader) == 0 &&
           std::memcmp(&a.latestPts, &b.latestPts, sizeof a.latestPts) == 0;
}
