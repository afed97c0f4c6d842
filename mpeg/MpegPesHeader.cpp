/*
 * Steps a bit reader through the layers of a program stream: find a start code, then skip or read
 * the header behind it. The functions keep no state of their own; the reader's position carries
 * from one call to the next, so each must start right after what the previous one consumed. Time
 * stamps come out raw, and UnwrapPts puts them on a continuous clock.
 */
#include "mpeg/MpegPesHeader.h"

#include "mpeg/MpegBitReader.h"

namespace {

// Each of the three parts ends in a marker bit, which the shifts drop. Bytes 21 00 05 BF 21 give
// 0, 2 << 15 and 24464, together 90000, one second.
int64_t ReadTimeStamp5(MpegBitReader& r)
{
    int64_t b0 = r.GetBits(8);
    int64_t b12 = r.GetBits(16);
    int64_t b34 = r.GetBits(16);
    return ((b0 >> 1) & 7) << 30 | (b12 >> 1) << 15 | (b34 >> 1);
}

}  // namespace

bool SkipBytes(MpegBitReader& r, int64_t n)
{
    if (r.BitIndex() != 8)
        r.GetBits(r.BitIndex());
    return r.Skip(n);
}

void SkipPackHeader(MpegBitReader& r, bool mpeg2)
{
    r.GetBits(32);
    r.GetBits(32);
    if (mpeg2) {
        r.GetBits(13);
        SkipBytes(r, r.GetBits(3));
    }
}

void SkipSystemHeader(MpegBitReader& r)
{
    r.GetBits(32);
    r.GetBits(32);
    int guard = 0;
    while (!r.AtEnd() && r.PeekBits(1) == 1 && ++guard < 64)
        r.GetBits(24);
}

bool NextStartCode(MpegBitReader& r, uint32_t& code)
{
    if (r.BitIndex() != 8)
        r.GetBits(r.BitIndex());
    while (!r.AtEnd()) {
        if (r.PeekBits(24) == 1) {
            code = r.GetBits(32);
            return !r.AtEnd() || code >= 0x100;
        }
        r.AdvanceByte();
    }
    return false;
}

bool ReadPesHeader(MpegBitReader& r, bool mpeg2, int limit, MpegPesHeader& h)
{
    h = MpegPesHeader{};
    int n = 0;
    if (mpeg2) {
        if (limit < 3)
            return !r.AtEnd();
        r.GetBits(8);
        uint32_t flags = r.GetBits(8);
        int hdl = static_cast<int>(r.GetBits(8));
        n = 3;
        int end = 3 + hdl;
        // A header length that overruns the packet is cut to the packet, so the caller's payload
        // size cannot go negative.
        if (end > limit)
            end = limit;
        uint32_t ptsdts = flags >> 6;
        if (ptsdts >= 2 && n + 5 <= end) {
            h.pts = ReadTimeStamp5(r);
            h.hasPts = true;
            n += 5;
            if (ptsdts == 3 && n + 5 <= end) {
                h.dts = ReadTimeStamp5(r);
                h.hasDts = true;
                n += 5;
            }
        }
        int skip = 0;
        if (flags & 0x20)
            skip += 6;  // ESCR
        if (flags & 0x10)
            skip += 3;  // ES rate
        if (flags & 0x08)
            skip += 1;  // trick mode
        if (flags & 0x04)
            skip += 1;  // additional copy info
        if (flags & 0x02)
            skip += 2;  // CRC
        // The extension flags lie behind the optional fields, so their sizes are summed first:
        // flags 0x21 put them 6 bytes further on.
        if ((flags & 0x01) && n + skip + 1 <= end) {
            SkipBytes(r, skip);
            n += skip;
            uint32_t ext = r.GetBits(8);
            ++n;
            h.packHeaderField = (ext & 0x40) != 0;
        }
        SkipBytes(r, end - n);
        h.headerBytes = end;
        return !r.AtEnd();
    }
    // MPEG-1: stuffing, optional buffer field, then the time stamps or 0x0F.
    while (n < limit && n < 17 && r.PeekBits(8) == 0xFF) {
        r.GetBits(8);
        ++n;
    }
    if (n + 2 <= limit && r.PeekBits(2) == 1) {
        r.GetBits(16);
        n += 2;
    }
    uint32_t kind = r.PeekBits(4);
    if (kind == 2 && n + 5 <= limit) {
        h.pts = ReadTimeStamp5(r);
        h.hasPts = true;
        n += 5;
    } else if (kind == 3 && n + 10 <= limit) {
        h.pts = ReadTimeStamp5(r);
        h.dts = ReadTimeStamp5(r);
        h.hasPts = h.hasDts = true;
        n += 10;
    } else if (n < limit) {
        r.GetBits(8);  // 0x0F, or a broken byte taken as it
        ++n;
    }
    h.headerBytes = n;
    return !r.AtEnd();
}

int64_t UnwrapPts(int64_t raw, int64_t reference)
{
    constexpr int64_t kWrap = int64_t(1) << 33;
    constexpr int64_t kHalf = int64_t(1) << 32;
    // The difference is brought into -2^32 up to just below 2^32: raw 100 against reference 2^33 -
    // 100 gives 200, so the result is 2^33 + 100.
    int64_t d = (raw - reference) % kWrap;
    if (d < 0)
        d += kWrap;
    if (d >= kHalf)
        d -= kWrap;
    return reference + d;
}
