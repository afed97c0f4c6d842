/*
 * Walks a program stream start code by start code and copies the payloads of one video and one
 * audio stream into two files. Input passes through a sliding buffer that Fill, Need and Skip keep
 * supplied; output is staged per stream by Append and written in blocks by Flush. On the way the
 * packet headers yield time stamps, and the video bytes yield the picture count and the frame rate
 * code. Demultiplex resets all of this at its start, so one object can split several files in
 * turn, and AudioLead is meaningful only after it has run.
 */
#include "vcdpress/src/Demultiplexer.h"

#include <algorithm>
#include <cstring>

#include "vcdpress/src/Strings.h"
#include "vcdpress/src/TextQueues.h"

namespace vcdp {
namespace {

constexpr size_t kBlock = 32768;
// Time stamps are 33-bit counts of a 90 kHz clock, so differences are taken modulo this value.
constexpr uint64_t kWrap = 1ull << 33;

// Streams whose packets carry no packet header.
bool HeaderlessStream(int id)
{
    switch (id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return true;
    default:
        return false;
    }
}

// Joins the 3, 8, 7, 8 and 7 value bits of the five bytes and drops the marker bits between them.
// The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, which is one second.
uint64_t ReadStamp(const uint8_t* p)
{
    return (uint64_t(p[0] >> 1 & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

}  // namespace

int DemuxStatusText(int status)
{
    if (status == kDemuxWriteFailed)
        return 106;
    return status >= 1 && status <= 8 ? 112 + status : 0;
}

// The masked difference is folded into the range from -2^32 to 2^32 - 1, so a clock wrap between
// the two stamps does no harm. Subtracting videoLow_ measures from the earliest video stamp, which
// need not be the first in the file: with d = 3600 and videoLow_ = -7200 the lead is 0.12 seconds.
double Demultiplexer::AudioLead() const
{
    if (!haveVideoPts_ || !haveAudioPts_)
        return 0;
    int64_t d = static_cast<int64_t>((firstAudioPts_ - firstVideoPts_) & (kWrap - 1));
    if (d >= static_cast<int64_t>(kWrap / 2))
        d -= static_cast<int64_t>(kWrap);
    return (d - videoLow_) / 90000.0;
}

// Moves the unread bytes to the front and reads one more block behind them. The buffer holds two
// blocks, so the unread rest must not exceed one; callers come here with fewer than 64 bytes left.
// Pointers into buf_ point at other data afterwards, while pos_ stays correct.
bool Demultiplexer::Fill()
{
    if (eof_)
        return false;
    // Keep what is not read yet at the front.
    size_t rest = valid_ - pos_;
    std::memmove(buf_.data(), buf_.data() + pos_, rest);
    consumed_ += static_cast<int64_t>(pos_);
    pos_ = 0;
    size_t got = std::fread(buf_.data() + rest, 1, kBlock, in_);
    valid_ = rest + got;
    if (got == 0)
        eof_ = true;
    return got > 0;
}

bool Demultiplexer::Need(size_t n)
{
    while (valid_ - pos_ < n)
        if (!Fill())
            return false;
    return true;
}

// Works across refills, so n may exceed the buffer; at the end of the file it stops quietly and
// the next Need fails.
void Demultiplexer::Skip(uint64_t n)
{
    while (n > 0) {
        if (pos_ == valid_ && !Fill())
            return;
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, valid_ - pos_));
        pos_ += take;
        n -= take;
    }
}

bool Demultiplexer::Flush(int s)
{
    if (staged_[s].empty() || !out_[s])
        return true;
    size_t n = staged_[s].size();
    bool ok = std::fwrite(staged_[s].data(), 1, n, out_[s]) == n;
    staged_[s].clear();
    if (!ok)
        writeFailed_ = true;
    return ok;
}

// Video bytes are scanned before they are staged. tail_ and headerBytes_ outlive the call, so a
// start code or sequence header split between two packets is still recognised.
bool Demultiplexer::Append(int s, const uint8_t* p, size_t n)
{
    if (s == 0) {
        for (size_t k = 0; k < n; ++k) {
            tail_ = tail_ << 8 | p[k];
            if (tail_ == 0x00000100)
                ++pictures_;
            // The frame rate code of the first sequence header is the low nibble of its fourth byte.
            if (headerBytes_ >= 0 && ++headerBytes_ == 4) {
                if (!frameRateCode_)
                    frameRateCode_ = p[k] & 15;
                headerBytes_ = -1;
            }
            if (tail_ == 0x000001B3 && !frameRateCode_)
                headerBytes_ = 0;
        }
    }
    staged_[s].insert(staged_[s].end(), p, p + n);
    return staged_[s].size() < kBlock || Flush(s);
}

// Also used on the early exits, where some files may not be open yet. Flush and close errors end
// up in writeFailed_, so that flag must be read after this call.
void Demultiplexer::Finish()
{
    if (in_)
        std::fclose(in_);
    in_ = nullptr;
    for (int s = 0; s < 2; ++s) {
        Flush(s);
        if (out_[s] && std::fclose(out_[s]) != 0)
            writeFailed_ = true;
        out_[s] = nullptr;
    }
}

double Demultiplexer::Demultiplex(const std::string& source, const std::string& videoOut, const std::string& audioOut)
{
    status_ = 0;
    pictures_ = 0;
    // All ones, so that the first bytes of the stream cannot complete a start code with zeros that
    // were never there.
    tail_ = 0xFFFFFFFF;
    writeFailed_ = false;
    haveFirst_ = haveVideoPts_ = haveAudioPts_ = false;
    videoLow_ = videoHigh_ = 0;
    headerBytes_ = -1;
    frameRateCode_ = 0;
    buf_.assign(kBlock * 2, 0);
    pos_ = valid_ = 0;
    eof_ = false;
    consumed_ = 0;
    staged_[0].clear();
    staged_[1].clear();

    in_ = std::fopen(source.c_str(), "rb");
    if (!in_) {
        PostErrorMessage(LoadText(127));
        status_ = kDemuxNoSize;
        return 0;
    }
    int64_t size = -1;
    if (std::fseek(in_, 0, SEEK_END) == 0)
        size = std::ftell(in_);
    if (size < 0 || std::fseek(in_, 0, SEEK_SET) != 0 || size < 100) {
        Finish();
        status_ = kDemuxNoSize;
        return 0;
    }
    out_[0] = std::fopen(videoOut.c_str(), "wb");
    if (!out_[0]) {
        Finish();
        status_ = kDemuxVideoOutput;
        return 0;
    }
    out_[1] = std::fopen(audioOut.c_str(), "wb");
    if (!out_[1]) {
        Finish();
        status_ = kDemuxAudioOutput;
        return 0;
    }

    bool firstPack = true;
    int lastPercent = -1;
    while (!writeFailed_) {
        // Runs on each turn of the loop, which means once per skipped junk byte as well as once
        // per packet.
        if (pump)
            pump();
        if (g_abortFlag.load())
            break;
        int percent = static_cast<int>((consumed_ + static_cast<int64_t>(pos_)) * 100 / size);
        if (progress && percent != lastPercent)
            progress(lastPercent = percent);
        if (!Need(4))
            break;
        const uint8_t* w = buf_.data() + pos_;
        if (w[0] != 0 || w[1] != 0 || w[2] != 1 || w[3] < 0xB9) {
            ++pos_;  // not a start code of the system layer: junk is skipped byte by byte
            continue;
        }
        // Copied out now because a later Need may move the buffer contents under w.
        const int code = w[3];
        pos_ += 4;
        if (code == 0xB9)
            break;
        if (code == 0xBA) {
            if (!Need(1))
                break;
            // Top bits 01 mark an MPEG-2 pack. Only the first pack is judged by them; a later one
            // is skipped by its own length, 10 bytes and up to 7 of stuffing, against 8 for
            // MPEG-1.
            if (firstPack && (buf_[pos_] & 0xC0) == 0x40) {
                status_ = kDemuxMpeg2;
                break;
            }
            firstPack = false;
            Skip((buf_[pos_] & 0xC0) == 0x40 ? 10 + (Need(10) ? (buf_[pos_ + 9] & 7) : 0) : 8);
            continue;
        }
        if (!Need(2))
            break;
        const uint32_t length = uint32_t(buf_[pos_]) << 8 | buf_[pos_ + 1];
        pos_ += 2;
        if (code == 0xBB || HeaderlessStream(code)) {
            Skip(length);
            continue;
        }
        // The packet header: bounded stuffing, buffer size, time stamps.
        if (!Need(std::min<uint32_t>(length, 64)) && length > 0) {
            break;
        }
        uint32_t h = 0;
        // Gives -1 beyond the packet or the buffered data, so the checks below need no bounds
        // tests of their own.
        auto at = [&](uint32_t k) -> int { return k < length && pos_ + k < valid_ ? buf_[pos_ + k] : -1; };
        while (at(h) == 0xFF && h < 16)
            ++h;
        int b = at(h);
        if (b == 0xFF || b < 0) {
            status_ = kDemuxInvalidBits;
            break;
        }
        if ((b & 0xC0) == 0x80) {
            status_ = kDemuxMpeg2;  // an MPEG-2 packet header
            break;
        }
        if ((b & 0xC0) == 0x40) {
            h += 2;
            b = at(h);
        }
        int stampBytes = 0;
        // High nibble 2 announces a presentation stamp, 3 a presentation and a decoding stamp, of
        // which only the first is read. The single byte 0F means no stamp.
        if (b >= 0 && (b >> 4) == 2)
            stampBytes = 5;
        else if (b >= 0 && (b >> 4) == 3)
            stampBytes = 10;
        else if (b != 0x0F) {
            status_ = kDemuxInvalidBits;
            break;
        }
        if (stampBytes && at(h + static_cast<uint32_t>(stampBytes) - 1) < 0) {
            status_ = kDemuxInvalidBits;  // the header runs past the packet
            break;
        }
        if (stampBytes) {
            uint64_t pts = ReadStamp(buf_.data() + pos_ + h);
            if (!haveFirst_) {
                firstPts_ = pts;
                haveFirst_ = true;
            }
            lastPts_ = pts;
            if (code == 0xE0) {
                if (!haveVideoPts_) {
                    firstVideoPts_ = pts;
                    haveVideoPts_ = true;
                }
                // Signed distance from the first video stamp. Pictures are stored in coding order,
                // so stamps can step back and both ends of the range have to be tracked.
                int64_t d = static_cast<int64_t>((pts - firstVideoPts_) & (kWrap - 1));
                if (d >= static_cast<int64_t>(kWrap / 2))
                    d -= static_cast<int64_t>(kWrap);
                videoLow_ = std::min(videoLow_, d);
                videoHigh_ = std::max(videoHigh_, d);
            } else if (code == 0xC0 && !haveAudioPts_) {
                firstAudioPts_ = pts;
                haveAudioPts_ = true;
            }
        }
        h += stampBytes ? static_cast<uint32_t>(stampBytes) : 1;
        if (h > length) {
            status_ = kDemuxInvalidBits;
            break;
        }
        pos_ += h;
        uint32_t payload = length - h;
        const int stream = code == 0xE0 ? 0 : code == 0xC0 ? 1 : -1;
        if (stream < 0) {
            Skip(payload);
            continue;
        }
        // A payload may be longer than what is buffered, so it is copied in pieces. If the file
        // ends first, the part already read is kept.
        while (payload > 0 && !writeFailed_) {
            if (pos_ == valid_ && !Fill())
                break;
            size_t take = std::min<size_t>(payload, valid_ - pos_);
            Append(stream, buf_.data() + pos_, take);
            pos_ += take;
            payload -= static_cast<uint32_t>(take);
        }
    }
    Finish();
    // A write failure replaces any status set in the loop. An abort, in contrast, returns 0 with
    // the status left as it is.
    if (writeFailed_) {
        PostErrorMessage(LoadText(106));
        status_ = kDemuxWriteFailed;
    }
    if (status_ || g_abortFlag.load())
        return 0;
    auto sizeOf = [](const std::string& p) {
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f)
            return 0L;
        std::fseek(f, 0, SEEK_END);
        long n = std::ftell(f);
        std::fclose(f);
        return n;
    };
    if (sizeOf(videoOut) <= 0) {
        status_ = kDemuxNoVideo;
        return 0;
    }
    if (sizeOf(audioOut) <= 0) {
        status_ = kDemuxNoAudio;
        return 0;
    }
    // The play time is the span of the pictures' time stamps and the last picture's own period
    // (the 33-bit clock may wrap in between); without video stamps, the span of all of them.
    static const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    // Example: 250 pictures at 25 Hz have stamps from 0 to 896400, a span of 9.96 seconds; the
    // last picture's 0.04 makes it 10.
    double span = static_cast<double>((lastPts_ - firstPts_) & (kWrap - 1)) / 90000.0;
    if (haveVideoPts_ && videoHigh_ > videoLow_) {
        span = static_cast<double>(videoHigh_ - videoLow_) / 90000.0;
        if (frameRateCode_ >= 1 && frameRateCode_ <= 8)
            span += 1.0 / kRates[frameRateCode_];
    }
    if (span <= 0) {
        status_ = kDemuxNoVideo;
        return 0;
    }
    return span;
}

}  // namespace vcdp
