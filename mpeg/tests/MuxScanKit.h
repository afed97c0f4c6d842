// Scans of a video stream fed in pieces, and comparing what two scans found, for the
// multiplexer's tests and fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/mux/MuxVideoScanner.h"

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

// What a scan found: its answer, units, summary and earliest time stamp.
struct ScanResult {
    bool ok = false;
    std::vector<VideoAccessUnit> units;
    MuxVideoInfo info{};
    double earliest = 0;
    bool operator==(const ScanResult& o) const
    {
        return ok == o.ok && units.size() == o.units.size() &&
               (units.empty() ||
                std::memcmp(units.data(), o.units.data(), units.size() * sizeof(VideoAccessUnit)) == 0) &&
               SameInfo(info, o.info) && earliest == o.earliest;
    }
};

// The scan of `size` bytes at d fed `piece` bytes at a time (all at once for 0).
inline ScanResult ScanInPieces(const uint8_t* d, size_t size, int type, size_t piece)
{
    ScanResult r;
    MuxVideoScanner scanner(type, r.info, [&](const VideoAccessUnit& u) {
        r.units.push_back(u);
        return true;
    });
    for (size_t at = 0; at < size;) {
        const size_t n = piece ? std::min(piece, size - at) : size;
        scanner.Feed(d + at, n);
        at += n;
    }
    r.ok = scanner.Finish(static_cast<int64_t>(size));
    r.earliest = scanner.EarliestPts();
    return r;
}
