/*
 * Splits an MPEG program stream into a video file and an audio file that cover a requested range
 * of frames. Split runs VideoPass first, which copies whole groups of pictures and records the
 * start time stamp, the picture count and the frame rate; AudioPass then uses these to choose the
 * audio frames, so the order cannot be swapped. Both passes walk the source through Packets, which
 * hands them the payload of one stream id. The running counts live in members that Split does not
 * reset, so each source needs a fresh object.
 */
#include "vcdforge/src/MpegStreamSplitter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mpeg/MpegBitReader.h"
#include "mpeg/MpegPesHeader.h"
#include "mpeg/MpegStreamSplitter.h"
#include "vcdforge/src/Cells.h"

namespace vcdf {
namespace {

const double kFrameRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};

// ISO/IEC 11172-3 and 13818-3 bit rates in kbit/s: [lsf][layer code 3..1 as 0..2][index].
const int kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
const int kSampleRates[3] = {44100, 48000, 32000};

// One MPEG audio frame header.
struct AudioHeader {
    int version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer;    // 3 Layer I, 2 Layer II, 1 Layer III
    int bitRateIndex, samplingIndex, padding, channels;
    int rate, kbps, bytes, samples;
};

bool ParseAudioHeader(const uint8_t* p, AudioHeader& h)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    h.version = (p[1] >> 3) & 3;
    h.layer = (p[1] >> 1) & 3;
    h.bitRateIndex = p[2] >> 4;
    h.samplingIndex = (p[2] >> 2) & 3;
    h.padding = (p[2] >> 1) & 1;
    h.channels = (p[3] >> 6) == 3 ? 1 : 2;
    // Reserved version, layer, sampling index; free format and the forbidden rate index.
    if (h.version == 1 || h.layer == 0 || h.samplingIndex == 3 || h.bitRateIndex == 0 || h.bitRateIndex == 15)
        return false;
    bool lsf = h.version != 3;
    // The table holds MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so 44100
    // becomes 22050 or 11025.
    h.rate = kSampleRates[h.samplingIndex] >> (h.version == 3 ? 0 : h.version == 2 ? 1 : 2);
    h.kbps = kBitRates[lsf][3 - h.layer][h.bitRateIndex];
    if (h.layer == 3) {
        h.samples = 384;
        h.bytes = (12000 * h.kbps / h.rate + h.padding) * 4;
    } else if (h.layer == 2 || !lsf) {
        h.samples = 1152;
        // The division must truncate before the padding is added: Layer II at 224 kbit/s and 44100
        // Hz gives 731 bytes, or 732 with padding. A wrong length would make AudioPass look for
        // the next header in the wrong place.
        h.bytes = 144000 * h.kbps / h.rate + h.padding;
    } else {
        h.samples = 576;
        h.bytes = 72000 * h.kbps / h.rate + h.padding;
    }
    return h.bytes > 4;
}

// Stream ids whose packets have no PES header after the length field, such as padding (0xBE) and
// private stream 2 (0xBF). Packets must skip them by length, since ReadPesHeader would take their
// data for a header.
bool NoHeader(int id)
{
    return id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 ||
           id == 0xFF;
}

}  // namespace

double MpegStreamSplitter::FramesPerSecond() const
{
    return frameRateCode_ >= 1 && frameRateCode_ <= 8 ? kFrameRates[frameRateCode_] : 0.0;
}

void MpegStreamSplitter::Progress(MpegBitReader& r)
{
    if (sourceSize_ > 0)
        SetProgress(progress_, static_cast<uint32_t>(static_cast<double>(r.Tell()) / sourceSize_ * 100.0));
}

// Walks the stream and calls `payload` with the data of each packet of stream `id` that has any.
// The walk ends with 0 at the end code, at the end of the source, on a cancel, on an unreadable
// packet header or when `payload` returns false, so callers keep their own flags to tell these
// apart. The buffer is reused, so `payload` must copy what it wants to keep.
template <class F>
int MpegStreamSplitter::Packets(MpegBitReader& r, int id, F&& payload)
{
    bool firstPack = true;
    std::vector<uint8_t> data;
    while (!r.AtEnd()) {
        if (Cancelled(state_))
            break;
        Progress(r);
        uint32_t code = 0;
        // Junk between items is passed over byte by byte up to the next start code.
        if (!NextStartCode(r, code))
            break;
        if (code == 0x1B9)
            break;
        if (code == 0x1BA) {
            if (firstPack) {
                // An MPEG-2 pack header begins with the bits 01, an MPEG-1 one with 0010. The
                // first pack decides for the whole stream how pack and PES headers are read.
                mpeg2_ = r.PeekBits(2) == 1;
                firstPack = false;
            }
            SkipPackHeader(r, mpeg2_);
            continue;
        }
        if (code == 0x1BB) {
            SkipSystemHeader(r);
            continue;
        }
        if (code < 0x1BC)
            continue;
        int sid = static_cast<int>(code & 0xFF);
        int length = static_cast<int>(r.GetBits(16));
        if (r.AtEnd())
            break;
        if (NoHeader(sid)) {
            SkipBytes(r, length);
            continue;
        }
        MpegPesHeader h;
        if (!ReadPesHeader(r, mpeg2_, length, h))
            break;
        if (h.packHeaderField)
            return kFailed;
        int bytes = length - h.headerBytes;
        if (bytes <= 0)
            continue;
        if (sid != id) {
            SkipBytes(r, bytes);
            continue;
        }
        data.resize(static_cast<size_t>(bytes));
        int got = 0;
        while (got < bytes) {
            int b = r.ReadByte();
            if (b < 0)
                break;
            data[static_cast<size_t>(got++)] = static_cast<uint8_t>(b);
        }
        // In a truncated last packet `got` is less than `bytes`, and only the bytes really read
        // are passed on.
        if (!payload(data.data(), static_cast<size_t>(got), h.hasPts, h.pts))
            break;
    }
    return 0;
}

bool MpegStreamSplitter::ReadSequenceHeader(const uint8_t* p, size_t n)
{
    if (n < 8)
        return false;
    // `p` points just past the start code. Width and height are 12 bits each, so 16 00 F0 reads as
    // 352 x 240; the bit rate is 18 bits in units of 400 bit/s, so 2875 means 1150000.
    width_ = p[0] << 4 | p[1] >> 4;
    height_ = (p[1] & 15) << 8 | p[2];
    frameRateCode_ = p[3] & 15;
    aspectCode_ = p[3] >> 4;
    videoBitRate_ = (p[4] << 10 | p[5] << 2 | p[6] >> 6) * 400;
    haveSequence_ = true;
    return true;
}

bool MpegStreamSplitter::WriteVideo(const uint8_t* p, size_t n)
{
    if (n && std::fwrite(p, 1, n, vout_) != n)
        writeFailed_ = true;
    return !writeFailed_;
}

// Closes the group held in the first `end` bytes of group_ and writes it if it overlaps
// first_..last_. Groups are never cut, so the range widens to their bounds: with 15 pictures per
// group, a request for 20..40 skips 0..14, copies 15..44 and sets ended_ at the group starting at
// 45. Skipped groups still advance framesBefore_, which keeps the numbering tied to the source.
// False means a failed write.
bool MpegStreamSplitter::EndGroup(size_t end)
{
    uint32_t gStart = framesBefore_, gEnd = framesBefore_ + picturesInGroup_;
    framesBefore_ = gEnd;
    picturesInGroup_ = 0;
    if (gStart > last_) {
        ended_ = true;
        return true;
    }
    if (gEnd <= first_)
        return true;
    if (!started_) {
        started_ = true;
        startFrame_ = gStart;
        videoStartPts_ = groupPts_;
    }
    // The group header's time code counts from the first group copied.
    if (end >= 8 && group_[0] == 0 && group_[1] == 0 && group_[2] == 1 && group_[3] == 0xB8) {
        uint32_t tc = ::MpegStreamSplitter::FrameToTimeCode(gStart - startFrame_, frameRateCode_);
        // The time code fills the upper 25 bits of the four bytes; the low 7, with the
        // closed-group and broken-link flags, are kept.
        uint32_t w = tc << 7 | (group_[7] & 0x7Fu);
        group_[4] = static_cast<uint8_t>(w >> 24);
        group_[5] = static_cast<uint8_t>(w >> 16);
        group_[6] = static_cast<uint8_t>(w >> 8);
        group_[7] = static_cast<uint8_t>(w);
    }
    pictures_ += gEnd - gStart;
    endFrame_ = gEnd;
    return WriteVideo(group_.data(), end);
}

// Handles a source that is a plain video stream without packs. Nothing is written: it reads the
// sequence header, counts picture start codes up to the sequence end code, and takes an extension
// code before the first picture as the mark of MPEG-2.
int MpegStreamSplitter::BareStream(MpegBitReader& r)
{
    r.GetBits(32);
    uint8_t p[8];
    for (uint8_t& b : p)
        b = static_cast<uint8_t>(r.GetBits(8));
    ReadSequenceHeader(p, 8);
    audioBitRate_ = 0;
    uint32_t code = 0, count = 0;
    while (NextStartCode(r, code) && code != 0x1B7) {
        if (code == 0x100)
            ++count;
        else if (code == 0x1B5 && count == 0)
            videoMpeg2_ = true;
        if (Cancelled(state_))
            break;
        Progress(r);
    }
    pictures_ = endFrame_ = count;
    return kBareVideo;
}

int MpegStreamSplitter::VideoPass(const std::string& source, const std::string& out)
{
    MpegBitReader r;
    if (!r.Open(source))
        return kFailed;
    sourceSize_ = r.Length();
    if (r.PeekBits(32) == 0x1B3)
        return BareStream(r);
    vout_ = std::fopen(out.c_str(), "wb");
    if (!vout_)
        return kFailed;
    bool tooLarge = false;
    bool pendingPts = false;
    int result = Packets(r, 0xE0, [&](const uint8_t* p, size_t n, bool hasPts, int64_t pts) {
        // The last group began in a packet without a time stamp, so the next stamp found stands in
        // for it.
        if (pendingPts && hasPts) {
            groupPts_ = pts;
            pendingPts = false;
        }
        group_.insert(group_.end(), p, p + n);
        size_t i = scan_ >= 3 ? scan_ - 3 : 0;
        while (i + 4 <= group_.size()) {
            if (group_[i] || group_[i + 1] || group_[i + 2] != 1) {
                ++i;
                continue;
            }
            uint8_t c = group_[i + 3];
            if (c == 0xB3 && !haveSequence_) {
                // The 8 bytes after the start code are not all here yet. Leaving the loop keeps
                // `i` at this code, so it is met again once the next packet is appended.
                if (group_.size() < i + 12)
                    break;
                ReadSequenceHeader(&group_[i + 4], group_.size() - i - 4);
            } else if (c == 0xB8) {
                if (!seenGroup_) {
                    // The sequence header and whatever precedes the first group go out first.
                    seenGroup_ = true;
                    picturesInGroup_ = 0;
                    // Written even when the wanted range starts later, since a decoder needs the
                    // sequence header before any group. After the erase, group_ begins at the
                    // group header, where EndGroup expects it.
                    if (!WriteVideo(group_.data(), i))
                        return false;
                    group_.erase(group_.begin(), group_.begin() + static_cast<long>(i));
                    i = 0;
                } else if (picturesInGroup_ > 0) {
                    // A false return stops the walk for either reason; ended_ tells the normal end
                    // of the range from a failed write.
                    if (!EndGroup(i) || ended_)
                        return false;
                    group_.erase(group_.begin(), group_.begin() + static_cast<long>(i));
                    i = 0;
                }
                // The time stamp of the packet that starts a group is its first picture's; the
                // first group copied starts the audio with it.
                groupPts_ = hasPts ? pts : 0;
                pendingPts = !hasPts;
            } else if (c == 0xB5 && !seenGroup_) {
                videoMpeg2_ = true;
            } else if (c == 0x00 && seenGroup_) {
                ++picturesInGroup_;
            }
            i += 4;
        }
        // Up to three trailing bytes remain unscanned, so a start code split between two packets
        // is found when the rest arrives.
        scan_ = i;
        if (group_.size() > kMaxGroupBytes) {
            tooLarge = true;
            return false;
        }
        return true;
    });
    if (result == 0 && !tooLarge && !writeFailed_ && !ended_) {
        // The last group runs to the end of the stream; one sequence end code closes the output.
        size_t end = group_.size();
        if (end >= 4 && group_[end - 4] == 0 && group_[end - 3] == 0 && group_[end - 2] == 1 &&
            group_[end - 1] == 0xB7)
            end -= 4;
        if (seenGroup_ && picturesInGroup_ > 0)
            EndGroup(end);
    }
    static const uint8_t kEnd[4] = {0, 0, 1, 0xB7};
    if (started_)
        WriteVideo(kEnd, 4);
    std::vector<uint8_t>().swap(group_);
    // Buffered data may reach the disk only here, so a failed close counts as a failed write.
    if (std::fclose(vout_) != 0)
        writeFailed_ = true;
    vout_ = nullptr;
    if (result != 0 || tooLarge || writeFailed_)
        return kFailed;
    return 0;
}

// Copies the audio frames that fall within the copied video, from videoStartPts_ for pictures_ /
// fps seconds: 750 pictures at 25 per second keep 30 seconds. A source without audio is no failure
// and leaves an empty file.
int MpegStreamSplitter::AudioPass(const std::string& source, const std::string& out)
{
    MpegBitReader r;
    if (!r.Open(source))
        return kFailed;
    FILE* aout = std::fopen(out.c_str(), "wb");
    if (!aout)
        return kFailed;
    double fps = FramesPerSecond();
    double videoStart = videoStartPts_ / 90000.0;
    double videoEnd = videoStart + (fps > 0 ? pictures_ / fps : 0);
    std::vector<uint8_t> buf;
    bool haveFirst = false, failed = false;
    int64_t firstPts = 0;
    AudioHeader ref{};
    uint64_t framesSeen = 0;
    bool done = false;
    // Takes the frames out of buf; `final` at the end of the stream, where no next header confirms
    // the last frame.
    auto frames = [&](bool final) {
        size_t pos = 0;
        while (!done && pos + 4 <= buf.size()) {
            AudioHeader h;
            if (!ParseAudioHeader(&buf[pos], h) ||
                (framesSeen && (h.version != ref.version || h.layer != ref.layer ||
                                h.samplingIndex != ref.samplingIndex))) {
                ++pos;  // a false sync or junk: search on byte by byte
                continue;
            }
            size_t end = pos + static_cast<size_t>(h.bytes);
            if (end + 4 > buf.size()) {
                if (!final || end > buf.size())
                    break;
            } else {
                AudioHeader next;
                // Sync bits also turn up inside audio data, so a frame counts only if a matching
                // header follows directly after it. Otherwise the search resumes one byte further
                // on.
                if (!ParseAudioHeader(&buf[end], next) || next.layer != h.layer ||
                    next.samplingIndex != h.samplingIndex) {
                    ++pos;
                    continue;
                }
            }
            if (!framesSeen) {
                ref = h;
                audioLayer_ = h.layer;
                audioBitRateIndex_ = h.bitRateIndex;
                audioSamplingIndex_ = h.samplingIndex;
                audioSampleRate_ = h.rate;
                audioBitRate_ = h.kbps * 1000;
                audioMpeg1_ = h.version == 3;
                audioChannels_ = h.channels;
            }
            // Time is the first stamp plus the frames counted so far; later stamps are ignored.
            // This needs every frame to last equally long, which the comparison with `ref`
            // ensures, and framesSeen must also count frames that are not written.
            double t = UnwrapPts(firstPts, videoStartPts_) / 90000.0 +
                       static_cast<double>(framesSeen) * h.samples / h.rate;
            double dur = static_cast<double>(h.samples) / h.rate;
            ++framesSeen;
            if (fps > 0 && t >= videoEnd) {
                done = true;
                break;
            }
            // A frame is kept if its middle is not before the video start. At 44100 Hz a Layer II
            // frame lasts about 26 ms, so one starting 10 ms early is kept, with audioLead_ at
            // -0.010, and one starting 20 ms early is dropped.
            if (t + dur / 2 >= videoStart) {
                if (!audioFramesWritten_)
                    audioLead_ = t - videoStart;
                if (std::fwrite(&buf[pos], 1, static_cast<size_t>(h.bytes), aout) != static_cast<size_t>(h.bytes))
                    failed = true;
                ++audioFramesWritten_;
            }
            pos = end;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
        // Bytes that never make a frame are dropped once they pass the gap bound.
        if (buf.size() > kMaxAudioGap)
            buf.erase(buf.begin(), buf.end() - 4);
    };
    int result = Packets(r, 0xC0, [&](const uint8_t* p, size_t n, bool hasPts, int64_t pts) {
        if (!haveFirst && hasPts) {
            haveFirst = true;
            firstPts = pts;
        }
        if (!haveFirst)
            return true;  // bytes before the first time stamp have no place in time
        buf.insert(buf.end(), p, p + n);
        frames(false);
        return !done && !failed;
    });
    if (!done && !failed)
        frames(true);
    if (std::fclose(aout) != 0)
        failed = true;
    return result != 0 || failed ? kFailed : 0;
}

// On entry *first and *last hold the wanted frames; after a full split they hold the frames really
// copied, with endFrame_ - 1 turning the exclusive end into an inclusive one. A plain video stream
// returns kBareVideo and leaves them unchanged. A cancel also returns 0, so the caller must check
// the state cell before using the files.
int MpegStreamSplitter::Split(const char* source, const char* videoOut, const char* audioOut, uint32_t* first,
                              uint32_t* last, int* videoKind, uint32_t* state, uint32_t* progress)
{
    if (!source || !videoOut || !audioOut || !first || !last)
        return kFailed;
    state_ = state;
    progress_ = progress;
    first_ = *first;
    last_ = *last;
    if (!EnterStep(state_, kSplitVideo))
        return 0;
    SetProgress(progress_, 0);
    int v = VideoPass(source, videoOut);
    if (v == kBareVideo)
        return haveSequence_ && FramesPerSecond() > 0 ? kBareVideo : kFailed;
    if (v != 0)
        return kFailed;
    if (Cancelled(state_))
        return 0;
    // A frame-rate code without a rate (0, 9..15) cannot be mapped onto the VideoCD rate.
    if (!haveSequence_ || FramesPerSecond() <= 0)
        return kFailed;
    if (!EnterStep(state_, kSplitAudio))
        return 0;
    SetProgress(progress_, 0);
    if (AudioPass(source, audioOut) != 0)
        return kFailed;
    *first = startFrame_;
    *last = endFrame_ - 1;
    // 2 stands for MPEG-2 packs, whatever the video inside. 1 needs the exact VideoCD bit rate, a
    // 352x240 or 352x288 picture and rate code 4 (29.97 per second); the rest is 0.
    if (videoKind)
        *videoKind = mpeg2_ ? 2
                            : (videoBitRate_ == 1150000 && width_ == 352 && (height_ == 240 || height_ == 288) &&
                               frameRateCode_ == 4)
                                  ? 1
                                  : 0;
    return 0;
}

// Tests whether packs are 2324 bytes apart by looking for a pack start code at byte 0 and again at
// 2324. A file shorter than 2328 bytes therefore never passes.
bool MpegStreamSplitter::IsVcdPackLayout(const char* path)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return false;
    uint8_t b[2328];
    bool ok = std::fread(b, 1, sizeof b, f) == sizeof b;
    std::fclose(f);
    if (!ok || b[0] || b[1] || b[2] != 1 || b[3] != 0xBA)
        return false;
    // The 22-bit rate lies between two marker bits. The mask drops the upper one and ~1 clears the
    // lower, leaving twice the rate: 0x1B90 is 7056, so 3528 units of 50 bytes, or 176400 bytes
    // per second.
    uint32_t rate = static_cast<uint32_t>((b[9] & 0x7F) << 16 | b[10] << 8 | b[11]) & ~1u;
    return rate == 0x1B90 && b[2324] == 0 && b[2325] == 0 && b[2326] == 1 && b[2327] == 0xBA;
}

}  // namespace vcdf
