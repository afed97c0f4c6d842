/*
 * Probes the start of an MPEG file for its video and audio parameters. The file is first read as a
 * program stream, whose packet payloads are fed byte by byte to small state machines for video,
 * MPEG audio and AC-3; if it looks like a bare video stream, it is opened again and fed whole to
 * the video one. The machines keep their state in members, so a header may be split across
 * packets. The video machine collects bytes up to the first group header and then has them parsed.
 */
#include "mpeg/MpegScanner.h"

#include <cstring>

#include "mpeg/MpegPesHeader.h"

namespace {
// The collected header bytes stop growing here; a sequence header needs only its first bytes.
constexpr int32_t kMaxCollect = 4 * 1024 * 1024;
constexpr int kGroupLimit = 20;
}  // namespace

MpegScanner::MpegScanner() : buffer_(100000) { cursor_.Init(&buffer_); }

MpegScanner::~MpegScanner() = default;

int MpegScanner::Scan(const std::string& path, int* hasVideo, int* hasAudio)
{
    return Scan([path] { return OpenFileByteSource(path); }, hasVideo, hasAudio);
}

// Takes an opener rather than an open source because the second attempt has to start again at the
// first byte. The return value is 0 even when opening fails; the two flags and the public fields
// carry the result.
int MpegScanner::Scan(const std::function<std::unique_ptr<ByteSource>()>& open, int* hasVideo,
                      int* hasAudio)
{
    *hasVideo = 0;
    *hasAudio = 0;
    if (!reader_.Open(open()))
        return 0;
    if (ScanProgram(open)) {
        *hasVideo = videoState_ == 2;
        *hasAudio = audioState_ > 3;
    } else {
        ScanElementary(open);
        *hasVideo = videoState_ == 2;
    }
    reader_.Close();
    return 0;
}

// False when the file turns out to be a bare video elementary stream.
bool MpegScanner::ScanProgram(const std::function<std::unique_ptr<ByteSource>()>&)
{
    uint32_t code = 0;
    while (!reader_.AtEnd()) {
        // The group limit ends the scan of a file in which no audio turns up.
        if ((videoState_ == 2 && audioState_ == 4) || groups >= kGroupLimit)
            break;
        if (!NextStartCode(reader_, code))
            break;
        if (code == 0x1B9)
            break;
        if (code == 0x1BA) {
            // Only the first pack decides: after the start code MPEG-2 has the bits 01, MPEG-1 has
            // 0010.
            if (packs++ == 0)
                mpeg2 = reader_.PeekBits(2) == 1;
            sawPackOrSystem_ = true;
            SkipPackHeader(reader_, mpeg2);
            continue;
        }
        if (code == 0x1BB) {
            ++systemHeaders;
            sawPackOrSystem_ = true;
            SkipSystemHeader(reader_);
            continue;
        }
        uint32_t id = code & 0xFF;
        // These packets have no optional header after the length, so they are skipped by length
        // alone; reading one as a PES header would misplace the payload.
        if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
            id == 0xF8 || id == 0xFF) {
            SkipBytes(reader_, reader_.GetBits(16));
            continue;
        }
        // Without a pack or system header so far, other codes hint at a bare video stream, where
        // slices and pictures soon make up ten of them.
        if (!sawPackOrSystem_ && id != 0xE0) {
            if (++strayCodes >= 10)
                return false;
            continue;
        }
        if (id < 0xBD)
            continue;  // codes of the video layer seen outside packets
        int len = static_cast<int>(reader_.GetBits(16));
        MpegPesHeader h;
        if (!ReadPesHeader(reader_, mpeg2 != 0, len, h))
            break;
        if (h.packHeaderField)
            break;
        int payload = len - h.headerBytes;
        if (id == 0xE0) {
            for (int i = 0; i < payload && !reader_.AtEnd(); ++i)
                VideoByte(static_cast<uint8_t>(reader_.GetBits(8)));
        } else if (id == 0xC0) {
            for (int i = 0; i < payload && !reader_.AtEnd(); ++i)
                AudioByte(static_cast<uint8_t>(reader_.GetBits(8)));
        } else if (id == 0xBD && mpeg2 && payload > 0) {
            // In private stream 1 the first byte may be a substream number. 0x80 to 0x87 is AC-3
            // with three more bytes before the audio; `used` counts what is taken, so a payload of
            // 2000 leaves 1996 bytes to feed.
            uint32_t sub = reader_.GetBits(8);
            int used = 1;
            if (sub >= 0x80 && sub <= 0x87) {
                SkipBytes(reader_, 3);
                used += 3;
            } else if ((sub >= 0x88 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xAF) ||
                       (sub >= 0x20 && sub <= 0x3F)) {
                SkipBytes(reader_, 1);
                used += 1;
            } else {
                Ac3Byte(static_cast<uint8_t>(sub));
                for (int i = 0; i < 3 && !reader_.AtEnd(); ++i)
                    Ac3Byte(static_cast<uint8_t>(reader_.GetBits(8)));
                used += 3;
            }
            for (int i = used; i < payload && !reader_.AtEnd(); ++i)
                Ac3Byte(static_cast<uint8_t>(reader_.GetBits(8)));
        } else if (payload > 0) {
            SkipBytes(reader_, payload);
        }
    }
    return true;
}

void MpegScanner::ScanElementary(const std::function<std::unique_ptr<ByteSource>()>& open)
{
    reader_.Close();
    // With this cleared, ParseSequenceHeader tells MPEG-2 by the sequence extension instead of by
    // the pack header.
    programStream = 0;
    videoState_ = 0;
    // All ones cannot pass for part of a start code; from zero, the bytes 01 B3 alone would match.
    videoWindow_ = 0xFFFFFFFF;
    cursor_.pos = 0;
    groups = 0;
    if (!reader_.Open(open()))
        return;
    while (!reader_.AtEnd() && videoState_ != 2 && groups < kGroupLimit)
        VideoByte(static_cast<uint8_t>(reader_.GetBits(8)));
}

// State 0 looks for a sequence header, 1 collects it, 2 has parsed it and only counts groups. The
// window holds the last four bytes.
void MpegScanner::VideoByte(uint8_t b)
{
    videoWindow_ = videoWindow_ << 8 | b;
    if (videoState_ == 0) {
        if (videoWindow_ == 0x1B3) {
            // The start code has already gone by, so it is put back in front; the parser's offsets
            // count from it.
            const uint8_t sc[4] = {0, 0, 1, 0xB3};
            cursor_.pos = 0;
            cursor_.Append(sc, 4);
            videoState_ = 1;
        } else if (videoWindow_ == 0x1B8) {
            ++groups;
        }
        return;
    }
    if (videoState_ == 1) {
        if (cursor_.pos < kMaxCollect)
            cursor_.Append(b);
        if (videoWindow_ == 0x1B8) {
            videoState_ = 2;
            ++groups;
            ParseSequenceHeader();
        }
        return;
    }
    if (videoWindow_ == 0x1B8)
        ++groups;
}

void MpegScanner::ParseSequenceHeader()
{
    const uint8_t* d = buffer_.data;
    int32_t n = cursor_.pos;
    if (n < 12)
        return;
    // Two 12-bit sizes share the middle byte: 2D 01 E0 gives 720 by 480.
    horizontalSize = d[4] << 4 | d[5] >> 4;
    verticalSize = (d[5] & 15) << 8 | d[6];
    aspectCode = d[7] >> 4;
    frameRateCode = d[7] & 15;
    uint32_t rateValue = uint32_t(d[8]) << 10 | d[9] << 2 | d[10] >> 6;
    int64_t rate = int64_t(rateValue) * 400;
    int extAt = -1;
    // The bound keeps the two bytes after the extension's start code, read below for profile and
    // level, inside the collected data.
    for (int32_t i = 4; i + 6 <= n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB5) {
            extAt = i;
            break;
        }
    }
    bool isMpeg2 = programStream ? mpeg2 != 0 : extAt >= 0;
    if (!programStream)
        mpeg2 = isMpeg2;
    if (!isMpeg2) {
        kind = 0;
        // The division accepts 1150000 to 1159999 bit/s, for example a coded value of 2875 times
        // 400.
        if (rate / 10000 == 115 && horizontalSize == 352 &&
            ((verticalSize == 240 && frameRateCode == 4) ||
             (verticalSize == 288 && frameRateCode == 3)))
            kind = 1;
    } else {
        kind = 2;
        bool ntsc = frameRateCode == 4, pal = frameRateCode == 3;
        if ((verticalSize == 480 && ntsc) || (verticalSize == 576 && pal)) {
            if (horizontalSize == 480)
                kind = 3;
            else if (horizontalSize == 720)
                kind = 4;
        }
        if (extAt >= 0) {
            profile = d[extAt + 4] & 15;
            level = d[extAt + 5] >> 4;
        }
    }
    // 104857200 is 400 times the largest 18-bit value, which marks a variable rate. The rate is
    // then estimated from the picture area, with 1150000 for 352 by 240, and rounded down to a
    // multiple of 400: 720 by 480 gives 4704400.
    if (rate == 0 || rate >= 104857200) {
        vbr = 1;
        double r = static_cast<double>(horizontalSize) * 0.002840909090909091 * verticalSize *
                   0.004166666666666667 * 1150000.0;
        int64_t ri = static_cast<int64_t>(r);
        rate = ri - ri % 400;
    } else {
        vbr = 0;
    }
    bitRate = static_cast<int32_t>(rate);
}

// Takes the first FF followed by a byte with its upper four bits set as a frame header, then
// ignores further bytes. FF FD C4 gives layer field 2, bit rate index 12 and frequency index 1.
void MpegScanner::AudioByte(uint8_t b)
{
    switch (audioState_) {
    case 0:
        if (b == 0xFF)
            audioState_ = 1;
        break;
    case 1:
        audioState_ = (b & 0xF0) == 0xF0 ? 2 : 0;
        audioBytes_[1] = b;
        break;
    case 2:
        audioBytes_[2] = b;
        audioState_ = 3;
        break;
    case 3:
        audioBytes_[3] = b;
        audioLayer = (audioBytes_[1] >> 1) & 3;
        audioBitRateIndex = audioBytes_[2] >> 4;
        audioFrequencyIndex = (audioBytes_[2] >> 2) & 3;
        audioMode = b >> 6;
        audioState_ = 4;
        break;
    default:
        break;
    }
}

void MpegScanner::Ac3Byte(uint8_t b)
{
    switch (audioState_) {
    case 0:
        if (b == 0x0B)
            audioState_ = 1;
        break;
    case 1:
        audioState_ = b == 0x77 ? 2 : 0;
        break;
    // Steps over the two checksum bytes between the sync word and the rate byte.
    case 2:
    case 3:
        ++audioState_;
        break;
    case 4: {
        int fscod = b >> 6, frmsize = b & 63;
        // The two-bit MPEG layer field cannot reach 4, so this value sets AC-3 apart.
        audioLayer = 4;
        // Reorders the AC-3 codes to the MPEG audio order, where 0 is 44.1 kHz and 1 is 48 kHz.
        audioFrequencyIndex = fscod == 0 ? 1 : (fscod == 1 ? 0 : 2);
        audioMode = 0;
        // AC-3 size codes come in pairs of equal bit rate, so 28 and 29 both give 14; codes from
        // 37 up are held at 18.
        audioBitRateIndex = frmsize >= 37 ? 18 : frmsize / 2;
        audioState_ = 5;
        break;
    }
    default:
        break;
    }
}
