#pragma once
// The header of an MPEG-1 or MPEG-2 packet in a program stream, read after its 16-bit length.
#include <cstdint>

class MpegBitReader;

struct MpegPesHeader {
    int headerBytes = 0;  // bytes of the header after the length field
    bool hasPts = false;
    bool hasDts = false;
    int64_t pts = 0;  // all 33 bits, 90 kHz
    int64_t dts = 0;
    bool packHeaderField = false;  // MPEG-2 extension: a pack header inside the packet
};

// Reads the header at the reader's byte position. `limit` is the packet length: the header
// never reads past it. False when the data ends inside the header.
bool ReadPesHeader(MpegBitReader& r, bool mpeg2, int limit, MpegPesHeader& h);

// Skips n bytes; false when the data ends first.
bool SkipBytes(MpegBitReader& r, int64_t n);

// Skips the body of a pack header (after its start code): MPEG-2 packs carry stuffing bytes.
void SkipPackHeader(MpegBitReader& r, bool mpeg2);

// Skips the body of a system header (after its start code), stream entries included.
void SkipSystemHeader(MpegBitReader& r);

// Advances to the next 00 00 01 prefix (byte-aligned) and reads the 32-bit start code there.
// False at the end of the data.
bool NextStartCode(MpegBitReader& r, uint32_t& code);

// The 33-bit time stamp `raw` placed next to `reference` (both in 90 kHz ticks): a wrap of the
// 33-bit clock between them is undone, so the result may pass 2^33 or be below the reference.
int64_t UnwrapPts(int64_t raw, int64_t reference);
