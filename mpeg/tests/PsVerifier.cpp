/*
 * Checks an MPEG program stream by walking it in sectors of a fixed size, each of which must open
 * with a pack header. The clock read from that header (the SCR) first releases the data due by
 * then from a model of the decoder buffers, and the sector's packets are then parsed and added to
 * it. The buffers live across sectors, since pictures and stamps span them, so sectors must be
 * handled in file order. Rule breaks are gathered as texts in the report beside packet and byte
 * counts, and parsing goes on after them where it can.
 */
#include "mpeg/tests/PsVerifier.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>

namespace peer {
namespace {

// Reads a 33-bit time stamp split into 3, 15 and 15 bits, each part followed by a marker bit that
// is dropped unchecked. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second at 90
// kHz. The top four bits of the first byte are ignored, so PTS, DTS and the MPEG-1 SCR can share
// this.
int64_t Stamp5(const uint8_t* p)
{
    return (int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 |
           int64_t(p[3]) << 7 | (p[4] >> 1);
}

// The model of one stream's decoder buffer. `used` counts every byte that has arrived and not
// left, including the video unit still arriving; `entries` holds the finished parts in arrival
// order with the time at which each leaves.
struct Buffer {
    // In bytes, from the system header. While it is 0 the overflow check is skipped.
    int64_t bound = 0;
    // Video: access units found by their picture start codes in the payloads.
    uint32_t window = 0xFFFFFFFF;
    // Seconds per picture, used until a sequence header gives the real rate.
    double period = 0.04;
    bool haveUnit = false;
    // Bytes of the picture still arriving; they move to `entries` when the next picture start is
    // seen.
    int64_t unitBytes = 0;
    double unitRemoval = 0;
    // Counts down to the byte that holds the frame rate code; negative while no sequence header is
    // being read.
    int frameRateByte = -1;
    std::deque<std::pair<int64_t, double>> entries;  // bytes, removal time (s)
    int64_t used = 0;
    int64_t pending = 0;  // bytes waiting for the next time stamp
    double lastStamp = -1;
};

std::string Fmt(const char* f, double a, double b = 0)
{
    char s[160];
    std::snprintf(s, sizeof s, f, a, b);
    return s;
}

}  // namespace

// An empty or unreadable file is reported too, through the missing end code, in both modes.
// `sectorSize` must be positive and large enough for a pack header, whose bytes are read without a
// further length check.
PsReport VerifyProgramStream(const std::string& path, int sectorSize, bool endCodeAlone)
{
    PsReport r;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One broken spot can upset everything after it, so only the first 20 texts are kept. An empty
    // list still means that no rule was broken.
    auto fault = [&](const std::string& s) {
        if (r.faults.size() < 20)
            r.faults.push_back(s);
    };
    size_t body = d.size();
    if (endCodeAlone) {
        if (d.size() < 4 || d[d.size() - 4] || d[d.size() - 3] || d[d.size() - 2] != 1 ||
            d[d.size() - 1] != 0xB9)
            fault("no program end code at the end");
        // The separate end code is left out of the sector arithmetic below.
        body = d.size() >= 4 ? d.size() - 4 : 0;
    }
    // An incomplete tail is reported here and then left unparsed, as the loop takes whole sectors
    // only.
    if (body % size_t(sectorSize))
        fault("size is not a whole number of sectors");
    // Below any real clock value, so that a first SCR of 0 passes.
    double lastScr = -1;
    std::map<int, Buffer> buffers;
    bool ended = false;
    for (size_t s = 0; s + size_t(sectorSize) <= body; s += size_t(sectorSize)) {
        const uint8_t* p = d.data() + s;
        const uint8_t* e = p + sectorSize;
        if (p[0] || p[1] || p[2] != 1 || p[3] != 0xBA) {
            fault(Fmt("sector %.0f has no pack header", double(s / size_t(sectorSize))));
            continue;
        }
        ++r.packs;
        double scr;
        const uint8_t* q;
        // The bits after the start code tell the two syntaxes apart: 01 opens an MPEG-2 pack
        // header, 0010 an MPEG-1 one. The `mpeg2` flag set here also decides how the packet
        // headers are read.
        if ((p[4] >> 6) == 1) {
            r.mpeg2 = true;
            int64_t b = (int64_t(p[4] >> 3) & 7) << 30 | (int64_t(p[4]) & 3) << 28 |
                        int64_t(p[5]) << 20 | (int64_t(p[6] >> 3)) << 15 | (int64_t(p[6]) & 3) << 13 |
                        int64_t(p[7]) << 5 | (p[8] >> 3);
            int ext = (p[8] & 3) << 7 | p[9] >> 1;
            // The base counts at 90 kHz and the extension at 27 MHz, 300 to one base tick. A base
            // of 90000 with extension 0 gives 27,000,000 / 27e6 = 1 s.
            scr = (b * 300.0 + ext) / 27e6;
            r.muxRate = uint32_t(p[10]) << 14 | p[11] << 6 | p[12] >> 2;
            if ((p[4] & 4) == 0 || (p[6] & 4) == 0 || (p[8] & 4) == 0 || (p[9] & 1) == 0 ||
                (p[12] & 3) != 3)
                fault("pack header marker bits");
            // The low three bits of the last fixed byte give the number of stuffing bytes to skip.
            q = p + 14 + (p[13] & 7);
        } else {
            if ((p[4] >> 4) != 2 || (p[4] & 1) == 0 || (p[6] & 1) == 0 || (p[8] & 1) == 0)
                fault("MPEG-1 pack header marker bits");
            scr = Stamp5(p + 4) / 90000.0;
            r.muxRate = (uint32_t(p[9]) & 0x7F) << 15 | p[10] << 7 | p[11] >> 1;
            q = p + 12;
        }
        if (scr <= lastScr)
            fault(Fmt("SCR %.6f not above the one before (%.6f)", scr, lastScr));
        lastScr = scr;
        // This must run before the new packets are added, or data already decoded would count
        // against the bound. Only the front of the queue is tested, so an entry waits for those
        // ahead of it. The 1e-9 absorbs rounding and is far below one clock tick.
        for (auto& kv : buffers) {
            Buffer& b = kv.second;
            while (!b.entries.empty() && b.entries.front().second <= scr + 1e-9) {
                b.used -= b.entries.front().first;
                b.entries.pop_front();
            }
        }
        while (q + 4 <= e) {
            if (!q[0] && !q[1] && !q[2])
                break;  // zero fill to the sector end
            if (q[0] || q[1] || q[2] != 1) {
                fault("junk inside a sector");
                break;
            }
            int id = q[3];
            if (id == 0xB9) {
                ended = true;
                q += 4;
                break;
            }
            if (q + 6 > e) {
                fault("packet header crosses the sector end");
                break;
            }
            int len = q[4] << 8 | q[5];
            // The length counts from after the six header bytes. `next` is checked against the
            // sector end before the payload is scanned.
            const uint8_t* next = q + 6 + len;
            if (next > e) {
                fault("packet crosses the sector end");
                break;
            }
            if (id == 0xBB) {
                ++r.systemHeaders;
                // Six fixed bytes are followed by three for each stream.
                if (len < 6 || (len - 6) % 3)
                    fault("system header length");
                for (const uint8_t* t = q + 12; t + 3 <= next; t += 3) {
                    int sid = t[0];
                    int scale = (t[1] >> 5) & 1;
                    int bound = (t[1] & 0x1F) << 8 | t[2];
                    // The scale bit picks the unit: the bytes E0 2E after the stream id give scale
                    // 1 and bound 46, so 46 * 1024 = 47104 bytes.
                    if (sid == 0xE0 || sid == 0xC0)
                        buffers[sid].bound = int64_t(bound) * (scale ? 1024 : 128);
                }
            } else if (id == 0xBF) {
                if (q[6] == 0)
                    ++r.navPacks;
            } else if (id == 0xE0 || id == 0xC0) {
                const uint8_t* h = q + 6;
                bool hasPts = false, hasDts = false;
                int64_t pts = 0, dts = 0;
                const uint8_t* payload;
                if (r.mpeg2) {
                    // The value 2 means a PTS alone, 3 a PTS followed by a DTS. The payload is
                    // found through the header length, so other optional fields need no parsing.
                    int flags = h[1] >> 6;
                    int hdl = h[2];
                    if ((h[0] >> 6) != 2)
                        fault("PES header");
                    if (flags >= 2) {
                        hasPts = true;
                        pts = Stamp5(h + 3);
                    }
                    if (flags == 3) {
                        hasDts = true;
                        dts = Stamp5(h + 8);
                    }
                    payload = h + 3 + hdl;
                } else {
                    const uint8_t* t = h;
                    int stuffing = 0;
                    // MPEG-1 has no header length, so the fields are stepped over in their fixed
                    // order: stuffing, an optional two-byte buffer size, then the stamps or the
                    // single byte 0x0F.
                    while (t < next && *t == 0xFF) {
                        ++t;
                        ++stuffing;
                    }
                    if (stuffing > 16)
                        fault("more than 16 stuffing bytes");
                    if ((*t >> 6) == 1)
                        t += 2;
                    if ((*t >> 4) == 2) {
                        hasPts = true;
                        pts = Stamp5(t);
                        t += 5;
                    } else if ((*t >> 4) == 3) {
                        hasPts = hasDts = true;
                        pts = Stamp5(t);
                        dts = Stamp5(t + 5);
                        t += 10;
                    } else if (*t == 0x0F) {
                        ++t;
                    } else {
                        fault("MPEG-1 packet header");
                    }
                    payload = t;
                }
                if (payload > next) {
                    fault("packet header longer than the packet");
                    break;
                }
                int64_t n = next - payload;
                double tsec = -1;
                if (hasPts && pts / 90000.0 + 1e-9 < scr)
                    fault(Fmt("PTS %.4f before its pack's SCR %.4f", pts / 90000.0, scr));
                if (hasDts && dts / 90000.0 + 1e-9 < scr)
                    fault(Fmt("DTS %.4f before its pack's SCR %.4f", dts / 90000.0, scr));
                // Data leaves the buffer when it is decoded, so the DTS wins; without one, the PTS
                // is also the decoding time.
                if (hasPts)
                    tsec = (hasDts ? dts : pts) / 90000.0;
                Buffer& b = buffers[id];
                if (id == 0xE0) {
                    ++r.videoPackets;
                    r.videoBytes += n;
                } else {
                    ++r.audioPackets;
                    r.audioBytes += n;
                }
                if (id == 0xE0) {
                    // Each picture start begins an access unit that leaves the buffer at its
                    // decoding time: the packet's stamp for the first one starting in it, else
                    // one frame period after the unit before.
                    static const double kRates[9] = {25, 24000.0 / 1001, 24, 25, 30000.0 / 1001,
                                                     30, 50, 60000.0 / 1001, 60};
                    bool stampUsed = false;
                    for (const uint8_t* t = payload; t < next; ++t) {
                        // The window outlives the packet, so a start code split between two
                        // packets is still found.
                        b.window = b.window << 8 | *t;
                        if (b.frameRateByte >= 0 && --b.frameRateByte == 0) {
                            int code = *t & 15;
                            b.period = 1.0 / kRates[code >= 1 && code <= 8 ? code : 0];
                        }
                        // The rate code is in the low half of the fourth byte after the sequence
                        // start code. The byte after that takes the counter below zero again,
                        // ready for the next header.
                        if (b.window == 0x1B3 && b.frameRateByte < 0)
                            b.frameRateByte = 4;
                        if (b.window == 0x100) {
                            // The three bytes of the start code already counted go with it.
                            if (b.haveUnit) {
                                // The last byte of the start code is not counted yet, so just
                                // three belong to the new unit. With 5003 bytes counted, 5000 go
                                // with the old picture and the new one starts at 3.
                                int64_t n0 = b.unitBytes - 3;
                                b.entries.push_back({n0, b.unitRemoval});
                                b.unitBytes = 3;
                            }
                            double removal = b.haveUnit ? b.unitRemoval + b.period : 0;
                            // A stamp applies to one unit only. With a stamp of 1.00 and a period
                            // of 0.04, a second picture starting in the same packet gets 1.04.
                            if (tsec >= 0 && !stampUsed) {
                                removal = tsec;
                                stampUsed = true;
                            }
                            b.unitRemoval = removal;
                            b.haveUnit = true;
                        }
                        ++b.unitBytes;
                        ++b.used;
                    }
                    // The unfinished unit has no entry yet, so the release loop cannot see it; its
                    // late bytes are caught here.
                    if (b.haveUnit && b.unitRemoval <= scr + 1e-9 && b.unitBytes > 0)
                        fault(Fmt("video data at SCR %.4f arrives after its decoding time %.4f", scr,
                                  b.unitRemoval));
                } else {
                    // Audio: bytes before a time stamp leave with the frame that the stamp names
                    // or an earlier one; the next stamp bounds their removal from above.
                    b.used += n;
                    // A packet of 2000 bytes without a stamp followed by one of 2000 stamped 1.5
                    // becomes a single entry of 4000 bytes leaving at 1.5 s.
                    if (tsec >= 0) {
                        b.entries.push_back({b.pending + n, tsec});
                        b.pending = 0;
                    } else {
                        b.pending += n;
                    }
                }
                // Audio leaves the model in whole packets, later than a decoder would take it
                // frame by frame, so `used` can read too high; one sector is allowed for that.
                int64_t slackBytes = id == 0xE0 ? 0 : sectorSize;
                if (b.bound > 0 && b.used > b.bound + slackBytes)
                    fault(Fmt("decoder buffer of stream 0x%.0f overflows at SCR %.4f", id, scr));
            }
            q = next;
        }
        if (ended && s + size_t(sectorSize) != body)
            fault("program end code before the last sector");
        // Whatever ended the packet loop, the rest of the sector must be zero. After a break on a
        // fault `q` still points at the bad packet, so one spot can be reported twice.
        for (; q < e; ++q)
            if (*q != 0) {
                fault("bytes after the last packet of a sector");
                break;
            }
    }
    // With `endCodeAlone` the code was already looked for at the end of the file.
    if (!endCodeAlone && !ended)
        fault("no program end code in the last sector");
    return r;
}

}  // namespace peer
