// The input analysis: the elementary streams checked and scanned into unit records for the
// packing phase.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/mux/MuxBitReader.h"

namespace {

const int kLayer2Rates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
const int kLayer1Rates[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
const int kLayer3Rates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
const double kFrequencyKhz[4] = {44.1, 48, 32, 0};
const double kFrameRates[9] = {0,  24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                               60000.0 / 1001, 60};
const int kRoundedRates[9] = {25, 24, 24, 25, 30, 30, 50, 60, 60};

int BitRateKbps(int layer, int index)
{
    index &= 15;
    return layer == 3 ? kLayer1Rates[index] : layer == 2 ? kLayer2Rates[index] : kLayer3Rates[index];
}

// A byte offset for a 16-bit field of a unit record; 0xFFFF (never a real one) when too large.
uint16_t Offset16(int64_t v) { return v >= 0 && v < 0xFFFF ? static_cast<uint16_t>(v) : 0xFFFF; }

// The size in bytes of the MPEG-1 audio frame whose header is at h, 0 when h holds none.
uint32_t AudioFrameBytes(int layer, int bitRateIndex, int frequencyIndex, int padding)
{
    double khz = kFrequencyKhz[frequencyIndex & 3];
    int kbps = BitRateKbps(layer, bitRateIndex);
    if (khz == 0 || kbps == 0 || bitRateIndex == 15)
        return 0;
    if (layer == 2)
        return static_cast<uint32_t>(kbps / khz * 144) + static_cast<uint32_t>(padding);
    if (layer == 3)
        return static_cast<uint32_t>(kbps / khz * 12) + static_cast<uint32_t>(padding);
    return 0;  // Layer III is not packed
}

uint32_t HeaderFrameBytes(const uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xF8) != 0xF8)  // sync and the MPEG-1 ID bit
        return 0;
    return AudioFrameBytes((h[1] >> 1) & 3, h[2] >> 4, (h[2] >> 2) & 3, (h[2] >> 1) & 1);
}

// An AC-3 sync frame header at h (sync word, a sampling code and a frame-size code that exist).
bool Ac3Header(const uint8_t* h) { return h[0] == 0x0B && h[1] == 0x77 && (h[4] >> 6) != 3 && (h[4] & 0x3F) < 38; }

}  // namespace

// Where the sound of an audio elementary stream begins: past an ID3v2 tag and any junk, at the
// first MPEG audio frame that is followed by another (or ends the file). AC-3 is told apart the
// same way. Decides from the first 1 MB.
MpegMultiplexer::AudioStart MpegMultiplexer::FindAudioStart(MuxBitReader& r)
{
    std::vector<uint8_t> b;
    const int64_t length = r.Length();
    const size_t limit = static_cast<size_t>(std::min<int64_t>(length, 1 << 20));
    b.reserve(limit);
    while (b.size() < limit) {
        uint32_t v = r.GetBits(8);
        if (r.AtEnd() && b.size() + 1 < limit)
            break;
        b.push_back(static_cast<uint8_t>(v));
    }
    AudioStart found{};
    size_t p = 0;
    if (b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
        size_t tag = (size_t(b[6] & 0x7F) << 21 | size_t(b[7] & 0x7F) << 14 |
                      size_t(b[8] & 0x7F) << 7 | size_t(b[9] & 0x7F)) +
                     10 + ((b[5] & 0x10) ? 10 : 0);
        p = tag;
    }
    for (; p + 6 <= b.size(); ++p) {
        uint32_t n = HeaderFrameBytes(&b[p]);
        if (n >= 8) {
            size_t q = p + n;
            bool ends = static_cast<int64_t>(q) == length;
            bool followed = q + 4 <= b.size() && HeaderFrameBytes(&b[q]) != 0 &&
                            ((b[q + 1] >> 1) & 3) == ((b[p + 1] >> 1) & 3) &&
                            ((b[q + 2] >> 2) & 3) == ((b[p + 2] >> 2) & 3);
            if (ends || followed || q > b.size()) {
                found.kind = 1;
                found.offset = static_cast<int64_t>(p);
                return found;
            }
        }
        if (Ac3Header(&b[p])) {
            for (size_t q = p + 128; q + 6 <= b.size() && q <= p + 3840; ++q)
                if (Ac3Header(&b[q]) && (b[q + 4] >> 6) == (b[p + 4] >> 6)) {
                    found.kind = 2;
                    found.offset = static_cast<int64_t>(p);
                    return found;
                }
        }
    }
    return found;
}

bool MpegMultiplexer::OpenReader(MuxBitReader& r, const std::string& path)
{
    if (!videoPieces_.empty() && path == videoPath_)
        return r.Open(OpenChainedFileByteSource(videoPieces_));
    return open_ ? r.Open(open_(path)) : r.Open(path);
}

bool MpegMultiplexer::CheckInputs(bool audio, double& videoLength, double& audioLength)
{
    videoLength = audioLength = 0;
    MuxBitReader r;
    if (!OpenReader(r, videoPath_) || (videoLength = static_cast<double>(r.Length())) <= 0 ||
        r.GetBits(32) != 0x1B3) {
        job_->Error("The video stream \"" + videoPath_ + "\" is missing or does not begin with a "
                    "sequence header.");
        return false;
    }
    r.Close();
    if (!audio)
        return true;
    if (!OpenReader(r, audioPath_) || (audioLength = static_cast<double>(r.Length())) <= 0) {
        job_->Error("The audio stream \"" + audioPath_ + "\" cannot be read.");
        return false;
    }
    AudioStart start = FindAudioStart(r);
    audioByteStart_ = start.offset;
    if (start.kind == 1)
        return true;
    if (start.kind == 2) {
        // An AC-3 stream would be dropped by the packing: say so instead of writing a file
        // without its sound.
        job_->Error("The audio stream is AC-3, which this multiplexer cannot carry.");
        return false;
    }
    job_->Error("The audio stream \"" + audioPath_ + "\" is not MPEG audio.");
    return false;
}

bool MpegMultiplexer::ReadSequenceHeader(const std::string& videoPath, MuxVideoInfo& info)
{
    MuxBitReader r;
    if (!OpenReader(r, videoPath) || r.GetBits(32) != 0x1B3)
        return false;
    uint8_t copy[260] = {0, 0, 1, 0xB3};
    uint32_t n = 4;
    uint32_t w = 0xFFFFFFFF;
    bool found = false;
    while (n < 256 + 4) {
        uint32_t b = r.GetBits(8);
        if (r.AtEnd())
            break;
        copy[n++] = static_cast<uint8_t>(b);
        w = w << 8 | b;
        if (w == 0x1B8) {
            found = true;
            n -= 4;
            break;
        }
    }
    info.sequenceHeaderLength = 0;
    if (found && n <= 253) {
        info.sequenceHeaderLength = n;
        std::memcpy(info.sequenceHeader, copy, n);
    }
    bool mpeg2 = false;
    for (uint32_t i = 4; found && i + 4 <= n; ++i)
        if (copy[i] == 0 && copy[i + 1] == 0 && copy[i + 2] == 1 && copy[i + 3] == 0xB5)
            mpeg2 = true;
    info.repeatFirstField = 0;
    if (!mpeg2)
        return true;
    // The pictures of the first group: their repeat_first_field flags.
    uint32_t other = 0;
    for (;;) {
        if (!r.SeekSyncOrStop(0x100, other))
            break;
        if (other == 0x1B3 || other == 0x1B8)
            break;
        if (other != 0 && other != 0x100)
            continue;
        int tref = static_cast<int>(r.GetBits(10));
        if (!r.SeekSync(0x1B5, 32))
            break;
        if (r.GetBits(4) != 8)
            break;
        r.GetBits(18);
        if (r.GetBits(2) != 3)
            break;
        uint32_t flags = r.GetBits(7);
        if (flags & 1) {
            if (tref == 0)
                info.repeatFirstField = 2;
            else if (info.repeatFirstField == 0)
                info.repeatFirstField = 1;
        }
    }
    return true;
}

bool MpegMultiplexer::ScanVideo(const std::string& videoPath, const std::string& unitsPath,
                                MuxVideoInfo& info, double& earliestPts, uint32_t& records,
                                double videoLength)
{
    records = 0;
    if (!ReadSequenceHeader(videoPath, info))
        return false;
    HANDLE units = CreateFileA(unitsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (units == INVALID_HANDLE_VALUE)
        return false;
    MuxBitReader r;
    auto fail = [&] {
        CloseHandle(units);
        DeleteFileA(unitsPath.c_str());
        return false;
    };
    if (!OpenReader(r, videoPath) || r.GetBits(32) != 0x1B3)
        return fail();
    info.sequenceHeaders = 1;
    int64_t seqPos = 0;  // pending sequence header position (bits), -1 none
    int64_t gopPos = -1;
    bool seqSeen = true, gopSeen = false;
    info.horizontalSize = r.GetBits(12);
    info.verticalSize = r.GetBits(12);
    info.aspectCode = r.GetBits(4);
    info.frameRateCode = r.GetBits(4);
    uint32_t rate = r.GetBits(18);
    if (r.GetBits(1) != 1)
        return fail();
    info.vbvBufferSize = r.GetBits(10);
    info.constrained = r.GetBits(1);
    if (rate == 0 || rate >= 0x3FFFF)
        rate = static_cast<uint32_t>(static_cast<int64_t>(info.verticalSize / 240.0 *
                                                          (info.horizontalSize / 352.0) *
                                                          1150000.0) /
                                     400);
    info.bitRate = rate;
    double fps = info.frameRateCode >= 1 && info.frameRateCode <= 8 ? kFrameRates[info.frameRateCode]
                                                                    : 25.0;
    int window = info.frameRateCode >= 1 && info.frameRateCode <= 8
                     ? kRoundedRates[info.frameRateCode]
                     : 25;
    double spf = 1.0 / fps;
    job_->LogString(1030);

    bool mpeg2 = false;
    int firstFieldStructure = -1;
    bool haveUnit = false;
    VideoAccessUnit unit{};
    int64_t unitStart = 0;
    uint32_t unitExtra = 0;
    uint32_t decodeIndex = 0, gopIndex = 0;
    int64_t mark = 0, peakBits = 0;
    uint32_t sinceMark = 0;
    uint32_t handed = 0;
    int lastPercent = -1;
    MuxFileWriter unitsOut(units);
    auto writeUnit = [&](int64_t endBits) {
        unit.length = static_cast<uint32_t>((endBits - unitStart + 7) / 8) + unitExtra;
        if (!unitsOut.Write(&unit, sizeof unit))
            return false;
        int t = unit.pictureType >= 1 && unit.pictureType <= 4 ? unit.pictureType - 1 : 0;
        info.typeTotal[t] += unit.length;
        ++records;
        return true;
    };
    int64_t lastEnd = 0;
    while (!r.AtEnd()) {
        if (!job_->ShouldContinue())
            break;
        int percent = videoLength > 0 ? static_cast<int>(r.Tell() / 8 / videoLength * 100) : 0;
        if (percent != lastPercent) {
            lastPercent = percent;
            job_->ReportProgress(percent);
        }
        uint32_t code;
        if (handed) {
            code = handed & 0xFF;
            handed = 0;
        } else {
            if (!r.SeekSync(0x000001, 24))
                break;
            code = r.GetBits(8);
            if (r.AtEnd())
                break;
        }
        int64_t codePos = r.Tell() - 32;
        if (code == 0xB3) {
            ++info.sequenceHeaders;
            seqPos = codePos;
            seqSeen = true;
        } else if (code == 0xB5) {
            mpeg2 = true;
        } else if (code == 0xB8) {
            ++info.groups;
            gopIndex = 0;
            if (seqPos < 0)
                gopPos = codePos;
            gopSeen = true;
        } else if (code == 0xB7) {
            if (haveUnit) {
                if (!writeUnit(r.Tell()))
                    return fail();
                haveUnit = false;
            }
            lastEnd = r.Tell();
            ++info.sequenceEnds;
            seqPos = -1;
            gopPos = -1;
        } else if (code == 0x00) {
            int64_t picPos = codePos;
            int tref = static_cast<int>(r.GetBits(10));
            int ptype = static_cast<int>(r.GetBits(3));
            bool isUnit = true;
            if (mpeg2) {
                uint32_t other = 0;
                if (!r.SeekSyncOrStop(0x1B5, other))
                    break;
                if (other) {
                    handed = other;
                    isUnit = false;
                } else {
                    if (r.GetBits(4) != 8)
                        return fail();
                    r.GetBits(18);
                    int structure = static_cast<int>(r.GetBits(2));
                    if (structure != 3) {
                        if (firstFieldStructure < 0)
                            firstFieldStructure = structure;
                        else if (structure != firstFieldStructure)
                            isUnit = false;
                    }
                }
            }
            if (!isUnit)
                continue;
            int64_t start = seqPos >= 0 ? seqPos : (gopPos >= 0 ? gopPos : picPos);
            if (++sinceMark > static_cast<uint32_t>(window)) {
                if (start - mark > peakBits)
                    peakBits = start - mark;
                mark = start;
                sinceMark = 0;
            }
            if (haveUnit && !writeUnit(start))
                return fail();
            VideoAccessUnit u{};
            u.pictureType = static_cast<uint16_t>(ptype);
            u.flags = static_cast<uint16_t>((seqSeen ? kUnitSequenceHeader : 0) |
                                            (gopSeen ? kUnitGopHeader : 0));
            uint32_t extra = 0;
            if (preset_.svcdScanOffsets && ptype == 1) {
                uint32_t other = 0;
                for (;;) {
                    if (!r.SeekSyncOrStop(0x1B2, other))
                        break;
                    if (other == 0) {
                        if (r.GetBits(16) == 0x100E)
                            break;  // already carries scan information
                        u.svcdInsert = Offset16((r.Tell() - 16 - 32 - start + 7) / 8);
                        extra = 18;
                        break;
                    }
                    if (other == 0x101) {
                        u.svcdInsert = Offset16((r.Tell() - 32 - start + 7) / 8);
                        extra = 18;
                        break;
                    }
                    if (other == 0x100 || other == 0x1B3 || other == 0x1B8 || other == 0x1B7) {
                        handed = other;
                        break;
                    }
                }
            }
            int64_t pictureOffset = (seqPos >= 0 || gopPos >= 0) ? (picPos - start + 7) / 8 : 0;
            if (pictureOffset > 0xFFFF - 256 || u.svcdInsert == 0xFFFF) {
                // The unit's offsets are 16-bit fields: headers this long cannot be described.
                job_->Error(MpegFormat("A picture of the video stream has %lld bytes of headers "
                                       "in front of it; it cannot be multiplexed.",
                                       static_cast<long long>(pictureOffset)));
                return fail();
            }
            u.pictureOffset = static_cast<uint16_t>(pictureOffset);
            double dts = decodeIndex * spf * 27000000.0;
            double pts = (static_cast<double>(tref) - gopIndex + decodeIndex + 1) * spf * 27000000.0;
            if (gopIndex == 0)
                u.gopTrefTicks = static_cast<uint32_t>(tref * static_cast<uint32_t>(27000000.0 * spf));
            MpegClockFromDouble(dts, u.dts);
            MpegClockFromDouble(pts, u.pts);
            if (pts < earliestPts)
                earliestPts = pts;
            if (pts > MpegClockToDouble(info.latestPts))
                info.latestPts = u.pts;
            unit = u;
            unitStart = start;
            unitExtra = extra;
            haveUnit = true;
            seqPos = gopPos = -1;
            seqSeen = gopSeen = false;
            if (ptype >= 1 && ptype <= 4)
                ++info.typeCount[ptype - 1];
            ++info.pictures;
            ++gopIndex;
            ++decodeIndex;
        }
    }
    // A stream that does not end with a sequence end code: its last unit runs to the end.
    if (haveUnit) {
        int64_t endBits = static_cast<int64_t>(videoLength) * 8;
        if (!writeUnit(endBits))
            return fail();
        lastEnd = endBits;
    }
    info.streamLength = static_cast<uint32_t>(lastEnd / 8);
    for (int t = 0; t < 4; ++t)
        info.typeAverage[t] = info.typeCount[t] ? info.typeTotal[t] / info.typeCount[t] : 0;
    if (info.pictures)
        info.averageBitRate = static_cast<uint32_t>(
                                  std::ceil(info.streamLength / double(info.pictures) / spf * 0.0008)) *
                              25;
    info.peakBitRate = static_cast<uint32_t>(std::ceil(peakBits * 0.0025));
    // A stream shorter than the measuring window has no peak of its own: its average stands in,
    // so that the computed mux rate never starves the video.
    if (info.peakBitRate < info.averageBitRate)
        info.peakBitRate = info.averageBitRate;
    bool written = unitsOut.Flush();
    if (!CloseHandle(units) || !written || records == 0) {
        DeleteFileA(unitsPath.c_str());
        return false;
    }
    return true;
}

bool MpegMultiplexer::ScanAudio(const std::string& audioPath, const std::string& unitsPath,
                                MuxAudioInfo& info, double startTime, uint32_t& records,
                                double audioLength)
{
    records = 0;
    HANDLE units = CreateFileA(unitsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (units == INVALID_HANDLE_VALUE)
        return false;
    auto fail = [&] {
        CloseHandle(units);
        DeleteFileA(unitsPath.c_str());
        return false;
    };
    MuxBitReader r;
    audioOffsets_.clear();
    if (!OpenReader(r, audioPath) || !r.SetPosition(audioByteStart_ * 8))
        return fail();
    if (r.GetBits(12) != 0xFFF) {
        CloseHandle(units);
        return true;
    }
    if (r.GetBits(1) != 1)
        return fail();
    info.layer = r.GetBits(2);
    info.protection = r.GetBits(1);
    info.bitRateIndex = r.GetBits(4);
    info.frequencyIndex = r.GetBits(2);
    uint32_t padding = r.GetBits(1);
    r.GetBits(1);
    info.mode = r.GetBits(2);
    info.modeExtension = r.GetBits(2);
    info.copyright = r.GetBits(1);
    info.original = r.GetBits(1);
    info.emphasis = r.GetBits(2);
    ++info.syncWords;
    double khz = kFrequencyKhz[info.frequencyIndex & 3];
    int kbps = BitRateKbps(static_cast<int>(info.layer), static_cast<int>(info.bitRateIndex));
    if (khz == 0 || kbps == 0 || info.layer == 0)
        return fail();
    uint32_t size = 0;
    double samples = 0;
    if (info.layer == 2) {
        size = static_cast<uint32_t>(kbps / khz * 144);
        samples = 1152;
    } else if (info.layer == 3) {
        size = static_cast<uint32_t>(kbps / khz * 12);
        samples = 384;
    }
    if (size < 8)
        return fail();  // Layer III, or a size that cannot hold a frame
    info.frameSize = size;
    info.frameSizePadded = size + 1;
    AudioAccessUnit u{};
    u.length = padding ? size + 1 : size;
    MpegClockFromDouble(startTime, u.pts);
    audioOffsets_.push_back(audioByteStart_);
    MuxFileWriter unitsOut(units);
    if (!unitsOut.Write(&u, sizeof u))
        return fail();
    ++records;
    (padding ? info.framesPadded : info.framesUnpadded)++;
    job_->LogString(1031);
    int64_t frameStart = audioByteStart_;
    int64_t endOfStream = frameStart + u.length;
    int64_t searchFrom = endOfStream * 8;
    // Each frame's length and duration come from its own header: a change of bit rate or
    // junk between frames shifts nothing after it.
    double elapsed = samples / khz * 27000.0;
    int lastPercent = -1;
    while (job_->ShouldContinue()) {
        int percent = audioLength > 0 ? static_cast<int>(r.Tell() / 8 / audioLength * 100) : 0;
        if (percent != lastPercent) {
            lastPercent = percent;
            job_->ReportProgress(percent);
        }
        if (!r.SetPosition(searchFrom))
            break;
        uint32_t sync = r.GetBits(12);
        bool found = false;
        while (!r.AtEnd()) {
            if (sync == 0xFFF && ((r.Tell() - 12) & 7) == 0) {
                if (r.GetBits(1) == 1) {
                    found = true;
                    break;
                }
                for (int i = 0; i < 9; ++i)
                    r.UngetBit();
            } else {
                for (int i = 0; i < 8; ++i)
                    r.UngetBit();
            }
            sync = r.GetBits(12);
        }
        if (!found || r.AtEnd())
            break;
        int64_t headerStart = r.Tell() - 13;
        int layer = static_cast<int>(r.GetBits(2));
        r.GetBits(1);
        int bri = static_cast<int>(r.GetBits(4));
        int sri = static_cast<int>(r.GetBits(2));
        padding = r.GetBits(1);
        r.GetBits(9);
        if (r.AtEnd())
            break;
        uint32_t bytes = AudioFrameBytes(layer, bri, sri, static_cast<int>(padding));
        if (layer != static_cast<int>(info.layer) || sri != static_cast<int>(info.frequencyIndex) ||
            bytes < 8) {
            searchFrom = headerStart + 8;  // not a frame of this stream: search on
            continue;
        }
        ++info.syncWords;
        frameStart = headerStart / 8;
        u.length = bytes;
        if (frameStart + u.length > static_cast<int64_t>(audioLength))
            break;  // a frame cut short at the end is not packed
        MpegClockFromDouble(startTime + elapsed, u.pts);
        elapsed += samples / khz * 27000.0;
        if (!unitsOut.Write(&u, sizeof u))
            return fail();
        audioOffsets_.push_back(frameStart);
        ++records;
        (padding ? info.framesPadded : info.framesUnpadded)++;
        endOfStream = frameStart + u.length;
        searchFrom = endOfStream * 8;
    }
    info.streamLength = static_cast<uint32_t>(endOfStream);
    job_->Message(MpegFormat("checked audio size = %d", static_cast<int>(size * records)));
    if (!unitsOut.Flush())
        return fail();
    if (!CloseHandle(units))
        return fail();
    return true;
}
