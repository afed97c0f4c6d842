#pragma once
// An independent checker of program streams written by the multiplexer: sector sizes, pack and
// system headers, a strictly rising SCR, time stamps not before their pack's SCR, and a
// simulation of the decoders' buffers.
#include <cstdint>
#include <string>
#include <vector>

namespace peer {

struct PsReport {
    std::vector<std::string> faults;
    uint32_t packs = 0, videoPackets = 0, audioPackets = 0, navPacks = 0, systemHeaders = 0;
    int64_t videoBytes = 0, audioBytes = 0;
    bool mpeg2 = false;
    uint32_t muxRate = 0;
};

// `sectorSize` 2048 or 2324; `endCodeAlone`: the stream ends with a bare 00 00 01 B9 after the
// last full sector (MPEG-1 and MPEG-2), else inside its last sector.
PsReport VerifyProgramStream(const std::string& path, int sectorSize, bool endCodeAlone);

}  // namespace peer
