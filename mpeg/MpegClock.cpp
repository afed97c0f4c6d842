/*
 * Converts between the split clock record and a plain double of 27 MHz ticks, in which sums and
 * comparisons are done, and packs a clock into stream bytes. The sign lives in its own field, so
 * base and extension hold a magnitude.
 */
#include "mpeg/MpegClock.h"

#include <cmath>

namespace {
constexpr double kOneThird00 = 0.0033333333333333335;  // the double nearest to 1/300
constexpr double kTwo32 = 4294967296.0;
}  // namespace

double MpegClockToDouble(const MpegClock& c)
{
    // The largest value, about 2^33 * 300, is far below 2^53, so the double holds it exactly.
    double v = (c.bit32 * kTwo32 + c.base) * 300.0 + c.extension;
    return c.negative ? -v : v;
}

void MpegClockClear(MpegClock& c) { c = MpegClock{0, 0, 0, 0}; }

void MpegClockCopy(const MpegClock& src, MpegClock& dst) { dst = src; }

void MpegClockFromDouble(double ticks, MpegClock& out, bool mpeg2)
{
    out.negative = ticks < 0 ? 1 : 0;
    if (ticks < 0)
        ticks = -ticks;
    double q = std::floor(ticks * kOneThird00);
    if (!(q >= 0))
        q = 0;
    // Converting a double outside the 64-bit range is undefined, so such a value becomes 0; the
    // test above has already caught NaN.
    uint64_t qi = q < 1.8e19 ? static_cast<uint64_t>(q) : 0;
    qi &= (uint64_t(1) << 33) - 1;
    out.bit32 = static_cast<uint32_t>(qi >> 32);
    out.base = static_cast<uint32_t>(qi);
    if (mpeg2) {
        // 1000 ticks give base 3 and extension 100. The clamp takes up rounding at multiples of
        // 300.
        double e = ticks - std::floor(ticks * kOneThird00) * 300.0;
        int ei = static_cast<int>(e);
        out.extension = static_cast<uint32_t>(ei < 0 ? 0 : (ei > 299 ? 299 : ei));
    } else {
        out.extension = 0;
    }
}

void MpegClockAdd(const MpegClock& src, MpegClock& dst, bool mpeg2)
{
    // Both clocks are read before dst is written, so src and dst may be the same object.
    MpegClockFromDouble(MpegClockToDouble(src) + MpegClockToDouble(dst), dst, mpeg2);
}

int MpegClockNotAfter(const MpegClock& a, const MpegClock& b)
{
    return MpegClockToDouble(a) <= MpegClockToDouble(b) ? 1 : 0;
}

void MpegWriteTimeStamp(const MpegClock& c, int prefix, int type, uint8_t*& p)
{
    uint32_t f = c.bit32 & 1, b = c.base, e = c.extension;
    if (MpegTypeIsMpeg2(type) && prefix == 1) {
        p[0] = static_cast<uint8_t>(0x44 | f << 5 | ((b >> 30) & 3) << 3 | ((b >> 28) & 3));
        p[1] = static_cast<uint8_t>(b >> 20);
        p[2] = static_cast<uint8_t>(((b >> 15) & 0x1F) << 3 | 4 | ((b >> 13) & 3));
        p[3] = static_cast<uint8_t>(b >> 5);
        p[4] = static_cast<uint8_t>((b & 0x1F) << 3 | 4 | ((e >> 7) & 3));
        p[5] = static_cast<uint8_t>((e & 0x7F) << 1 | 1);
        p += 6;
        return;
    }
    // Prefix 1 already selects the six-byte form for these types, so 4 asks for five bytes with 1
    // in the top nibble.
    if (MpegTypeIsMpeg2(type) && prefix == 4)
        prefix = 1;
    p[0] = static_cast<uint8_t>((prefix & 0xF) << 4 | f << 3 | ((b >> 30) & 3) << 1 | 1);
    p[1] = static_cast<uint8_t>(b >> 22);
    p[2] = static_cast<uint8_t>(((b >> 15) & 0x7F) << 1 | 1);
    p[3] = static_cast<uint8_t>(b >> 7);
    p[4] = static_cast<uint8_t>((b & 0x7F) << 1 | 1);
    p += 5;
}
