#pragma once
// One value of the MPEG system clock: a 33-bit count of 90 kHz ticks and a 27 MHz extension.
#include <cstdint>

struct MpegClock {
    uint32_t bit32;      // bit 32 of the base
    uint32_t base;       // low 32 bits of the 90 kHz base
    uint32_t extension;  // 0..299, 27 MHz ticks
    uint32_t negative;   // 0 or 1
};
static_assert(sizeof(MpegClock) == 16, "MpegClock is a 16-byte record in the units files");

// Value in 27 MHz ticks.
double MpegClockToDouble(const MpegClock& c);
void MpegClockClear(MpegClock& c);
void MpegClockCopy(const MpegClock& src, MpegClock& dst);
// Converts 27 MHz ticks; `mpeg2` keeps the 27 MHz remainder as the extension (else 0).
// Bases at or past 2^33 wrap as the 33-bit clock does.
void MpegClockFromDouble(double ticks, MpegClock& out, bool mpeg2);
// dst = src + dst.
void MpegClockAdd(const MpegClock& src, MpegClock& dst, bool mpeg2);
// 1 when a <= b, else 0.
int MpegClockNotAfter(const MpegClock& a, const MpegClock& b);

// Stream types of the multiplexer: 0 MPEG-1, 1 VCD, 2 MPEG-2, 3 SVCD, 4 DVD.
inline bool MpegTypeIsMpeg2(int type) { return type >= 2; }

// Writes a clock as a pack clock reference or a packet time stamp in the form `type` asks for
// (five bytes, or six for an MPEG-2 pack clock reference with prefix 1) and advances `cursor`.
void MpegWriteTimeStamp(const MpegClock& c, int prefix, int type, uint8_t*& cursor);
