/*
 * Reads the first headers of an MPEG file byte by byte and stores their fields. Probe chooses a
 * parser by the first byte or the first start code: audio header, video sequence header, or a
 * pack, which PackWalk follows through its packets until both a sequence header and an audio
 * header are known. The parsers share one buffered reader and continue where the last one stopped.
 */
#include "vcdpress/src/MpegProbe.h"

namespace vcdp {

bool MpegProbeReader::Open(const std::string& path)
{
    Close();
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_)
        return false;
    return Fill() || true;
}

bool MpegProbeReader::Fill()
{
    valid_ = file_ ? std::fread(buffer_.data(), 1, buffer_.size(), file_) : 0;
    next_ = 0;
    end_ = valid_ == 0;
    return !end_;
}

int MpegProbeReader::ReadByte()
{
    if (next_ >= valid_) {
        if (end_ || !Fill())
            return -1;
    }
    return buffer_[next_++];
}

int64_t MpegProbeReader::ReadBE32()
{
    // Held in 64 bits so that the bytes FF FF FF FF give 4294967295 and stay distinct from -1.
    int64_t v = 0;
    for (int k = 0; k < 4; ++k) {
        int b = ReadByte();
        if (b < 0)
            return -1;
        v = v << 8 | b;
    }
    return v;
}

void MpegProbeReader::Rewind()
{
    if (!file_)
        return;
    std::fseek(file_, 0, SEEK_SET);
    end_ = false;
    Fill();
}

void MpegProbeReader::Close()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    valid_ = next_ = 0;
}

int MpegProbe::NextStartCode()
{
    // Two or more zeros and then a 1 form the prefix, so 00 00 00 01 B3 is found as well as 00 00
    // 01 B3; both give B3.
    int zeros = 0;
    for (;;) {
        int b = reader_.ReadByte();
        if (b < 0)
            return -1;
        if (b == 0) {
            ++zeros;
        } else if (b == 1 && zeros >= 2) {
            return reader_.ReadByte();
        } else {
            zeros = 0;
        }
    }
}

bool MpegProbe::SequenceHeader()
{
    int64_t a = reader_.ReadBE32(), b = reader_.ReadBE32();
    // Bit 13 of the second word is a marker that must be 1; when it is clear, no field is stored.
    if (a < 0 || b < 0 || !(b & (1 << 13)))
        return false;
    // The word 1600F0C4 gives width 352, height 240, aspect C0 (left in the upper four bits) and
    // rate code 4.
    width = static_cast<int>(a >> 20);
    height = static_cast<int>((a >> 8) & 0xFFF);
    aspect = static_cast<int>(a & 0xF0);
    frameRateCode = static_cast<int>(a & 0xF);
    // The top 18 bits count units of 400 bit/s: 2875 gives 1150000.
    bitRate = static_cast<int>((b >> 14) * 400);
    videoFound = true;
    return true;
}

bool MpegProbe::AudioHeader()
{
    int b0 = reader_.ReadByte(), b1 = reader_.ReadByte(), b2 = reader_.ReadByte(), b3 = reader_.ReadByte();
    // Twelve sync bits and the MPEG-1 bit must be set. FF FD passes, with layer bits 2 (Layer II)
    // and protection 1, which means no checksum.
    if (b0 != 0xFF || b1 < 0 || (b1 & 0xF8) != 0xF8 || b2 < 0 || b3 < 0)
        return false;
    audioLayer = (b1 >> 1) & 3;
    protection = b1 & 1;
    bitRateIndex = b2 >> 4;
    samplingIndex = (b2 >> 2) & 3;
    padding = (b2 >> 1) & 1;
    privateBit = b2 & 1;
    mode = b3 >> 6;
    modeExtension = (b3 >> 4) & 3;
    copyright = (b3 >> 3) & 1;
    original = (b3 >> 2) & 1;
    emphasis = b3 & 3;
    audioFound = true;
    return true;
}

bool MpegProbe::PacketHeader(int b)
{
    for (int stuffing = 0; b == 0xFF; ++stuffing) {
        if (stuffing >= 16)
            return false;
        b = reader_.ReadByte();
    }
    if (b < 0)
        return false;
    if (!(b & 0x80))
        mpegKind = 1;
    if ((b & 0xC0) == 0x40) {
        reader_.ReadByte();
        b = reader_.ReadByte();
        if (b < 0)
            return false;
    }
    // 0F means no time stamp. A 2 starts a presentation stamp of five bytes, this one and four
    // more; a 3 adds a decoding stamp of five whose first byte must begin with 1.
    switch (b >> 4) {
    case 0:
        return b == 0x0F;
    case 2:
        return reader_.ReadBE32() >= 0;
    case 3: {
        if (reader_.ReadBE32() < 0)
            return false;
        int d = reader_.ReadByte();
        return d >= 0 && (d >> 4) == 1 && reader_.ReadBE32() >= 0;
    }
    default:
        return false;
    }
}

bool MpegProbe::PackWalk()
{
    int p[8];
    for (int& v : p)
        if ((v = reader_.ReadByte()) < 0)
            return false;
    if ((p[0] & 0x21) != 0x21 || !(p[2] & 1) || !(p[4] & 1) || !(p[5] & 0x80) || !(p[7] & 1))
        return false;
    // Drops the marker bits at both ends and counts in units of 50 bytes/s: 80 1B 91 gives 3528,
    // so 176400 bytes/s.
    muxRate = (((p[5] << 16) | (p[6] << 8) | p[7]) >> 1 & 0x3FFFFF) * 50;
    bool sequenceKnown = false, audioKnown = false;
    int headers = 0;
    for (int code = NextStartCode(); code >= 0; code = NextStartCode()) {
        if ((code >= 0xE0 && code <= 0xEF) || (code >= 0xC0 && code <= 0xDF)) {
            bool audio = code < 0xE0;
            (audio ? audioFound : videoFound) = true;
            reader_.ReadByte();
            reader_.ReadByte();
            int first = reader_.ReadByte();
            if (first < 0)
                break;
            if ((first & 0xC0) == 0x80) {
                mpegKind = 2;
                return true;
            }
            if (!PacketHeader(first))
                return false;
            // Audio must start with a frame header right here, while a video packet's sequence
            // header is found by the start code search running on into the payload.
            if (audio && !audioKnown) {
                if (!AudioHeader())
                    return false;
                audioKnown = true;
            }
        } else if (code == 0xB3) {
            ++headers;
            if (!sequenceKnown) {
                if (!SequenceHeader())
                    return false;
                sequenceKnown = true;
            }
        } else if (code == 0xB8) {
            ++headers;
        }
        // The count of sequence and group headers bounds the walk when one of the two streams
        // never shows up.
        if ((sequenceKnown && audioKnown) || headers >= 100)
            return true;
    }
    return true;
}

bool MpegProbe::Probe(const std::string& p)
{
    path = p;
    if (!reader_.Open(p))
        return false;
    int first = reader_.ReadByte();
    reader_.Rewind();
    bool ok;
    if (first == 0xFF) {
        ok = AudioHeader();
    } else {
        int code = NextStartCode();
        if (code < 0)
            ok = false;
        else if (code == 0xB3)
            ok = SequenceHeader();
        else if (code == 0xBA)
            ok = PackWalk();
        else
            ok = AudioHeader();
    }
    reader_.Close();
    return ok;
}

}  // namespace vcdp
