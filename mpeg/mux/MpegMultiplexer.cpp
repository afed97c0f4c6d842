#include "mpeg/mux/MpegMultiplexer.h"

#include <cmath>
#include <cstring>

#include "mpeg/mux/MuxBitReader.h"

namespace {

const MuxPreset kPresets[5] = {
    // sector rate comp vbr vbuf abuf vdelay adelay extra zero repeat ts svcd end
    {2048, 0, 2, 1, 46, 4, 180, 180, 0, 0, 1, 0, 0, 1},       // MPEG-1
    {2324, 3528, 0, 1, 46, 4, 344, 344, 400, 1, 0, 0, 0, 1},  // VCD
    {2048, 0, 2, 1, 224, 4, 180, 180, 0, 0, 0, 0, 0, 1},      // MPEG-2
    {2324, 6972, 2, 1, 232, 4, 180, 180, 0, 0, 1, 2, 1, 1},   // SVCD
    {2048, 25200, 2, 1, 232, 4, 180, 180, 0, 0, 1, 2, 0, 1},  // DVD
};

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

}  // namespace

void StdBufferQueue::Clean(double scr)
{
    while (!entries_.empty() && entries_.front().removal <= scr) {
        used_ -= entries_.front().bytes;
        entries_.pop_front();
    }
}

void StdBufferQueue::Queue(int64_t bytes, double removal)
{
    entries_.push_back({bytes, removal});
    used_ += bytes;
}

MpegMultiplexer::MpegMultiplexer(MpegJob* job) : job_(job) {}

bool MpegMultiplexer::OpenReader(MuxBitReader& r, const std::string& path)
{
    return open_ ? r.Open(open_(path)) : r.Open(path);
}

MpegMultiplexer::~MpegMultiplexer()
{
    for (HANDLE* h : {&out_, &videoEs_, &audioEs_, &videoUnits_, &audioUnits_}) {
        if (*h != INVALID_HANDLE_VALUE)
            CloseHandle(*h);
        *h = INVALID_HANDLE_VALUE;
    }
}

bool MpegMultiplexer::PresetFor(int type, bool vbr, MuxPreset& preset)
{
    if (type < 0 || type > 4)
        return false;
    preset = kPresets[type];
    if (type == 4 && vbr)
        preset.comp = 0;
    return true;
}

int MpegMultiplexer::Multiplex(const char* videoPath, const char* audioPath,
                               const char* outputPath, int type, int vbr)
{
    return vbr ? MultiplexVbr(videoPath, audioPath, outputPath, type)
               : MultiplexCbr(videoPath, audioPath, outputPath, type);
}

int MpegMultiplexer::MultiplexCbr(const char* videoPath, const char* audioPath,
                                  const char* outputPath, int type)
{
    if (!Setup(type, false, videoPath, audioPath, outputPath))
        return 0;
    return Run(1, audioPath && *audioPath ? 1 : 0);
}

int MpegMultiplexer::MultiplexVbr(const char* videoPath, const char* audioPath,
                                  const char* outputPath, int type)
{
    if (!Setup(type, true, videoPath, audioPath, outputPath))
        return 0;
    return Run(1, audioPath && *audioPath ? 1 : 0);
}

int MpegMultiplexer::Setup(int type, bool vbr, const char* videoPath, const char* audioPath,
                           const char* outputPath)
{
    videoPath_ = videoPath ? videoPath : "";
    audioPath_ = audioPath ? audioPath : "";
    outputPath_ = outputPath ? outputPath : "";
    static const char* const kTypeLines[5] = {"  type = MPEG1 ", "  type = VCD ", "  type = MPEG2 ",
                                              "  type = SVCD ", "  type = DVD "};
    job_->Message(" multiplex info ===> ");
    if (!PresetFor(type, vbr, preset_)) {
        job_->Message(" type = ??? error ");
        job_->Error(MpegFormat("Unknown MPEG multiplex type %d.", type));
        return 0;
    }
    type_ = type;
    vbr_ = vbr;
    job_->Message(kTypeLines[type]);
    job_->Message(MpegFormat(vbr ? "  mux vbr  : vbr_multiplex = %d, user_mux_rate = %d, "
                                   "comp{none,avg,max}=%d "
                                 : "  mux cbr : vbr_multiplex = %d, user_mux_rate = %d, "
                                   "comp{none,avg,max}=%d ",
                             preset_.vbrMultiplex, preset_.userMuxRate, preset_.comp));
    return 1;
}

int MpegMultiplexer::Run(int videoFlag, int audioFlag)
{
    bool audio = audioFlag && !audioPath_.empty();
    if (!videoFlag)
        return 0;
    double vlen = 0, alen = 0;
    if (!CheckInputs(audio, vlen, alen))
        return 0;
    MuxVideoInfo vi;
    std::memset(&vi, 0, sizeof vi);
    MuxAudioInfo ai;
    std::memset(&ai, 0, sizeof ai);
    std::string vunits = job_->MakeTempFile("tmp_vi");
    std::string aunits = audio ? job_->MakeTempFile("tmp_ai") : std::string();
    auto cleanup = [&] {
        if (!vunits.empty())
            job_->DeleteTempFile(vunits);
        if (!aunits.empty())
            job_->DeleteTempFile(aunits);
    };
    if (vunits.empty() || (audio && aunits.empty())) {
        cleanup();
        job_->Error("Cannot make the multiplexer's temporary files.");
        return 0;
    }
    double earliest = 8589934591.0;
    uint32_t vrec = 0, arec = 0;
    job_->SetProgressSubStep(0);
    if (!ScanVideo(videoPath_, vunits, vi, earliest, vrec, vlen)) {
        cleanup();
        job_->Error("The video stream cannot be multiplexed: it is not a complete MPEG video "
                    "stream.");
        return 0;
    }
    job_->SetProgressSubStep(1);
    if (audio && !ScanAudio(audioPath_, aunits, ai, earliest, arec, alen)) {
        cleanup();
        job_->Error("The audio stream cannot be multiplexed: it is not MPEG-1 audio.");
        return 0;
    }
    if (!job_->ShouldContinue()) {
        cleanup();
        return 0;
    }
    job_->SetProgressSubStep(2);
    bool ok = WriteOutput(vi, vunits, ai, aunits, vrec, arec, audio && arec > 0);
    cleanup();
    return ok ? 1 : 0;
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
    if (r.GetBits(12) == 0xFFF)
        return true;
    r.Close();
    OpenReader(r, audioPath_);
    if (r.SeekSync(0x0B77, 16)) {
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
    auto writeUnit = [&](int64_t endBits) {
        unit.length = static_cast<uint32_t>((endBits - unitStart + 7) / 8) + unitExtra;
        DWORD w = 0;
        if (!WriteFile(units, &unit, sizeof unit, &w, nullptr) || w != sizeof unit)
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
                        u.svcdInsert = static_cast<uint16_t>((r.Tell() - 16 - 32 - start + 7) / 8);
                        extra = 18;
                        break;
                    }
                    if (other == 0x101) {
                        u.svcdInsert = static_cast<uint16_t>((r.Tell() - 32 - start + 7) / 8);
                        extra = 18;
                        break;
                    }
                    if (other == 0x100 || other == 0x1B3 || other == 0x1B8 || other == 0x1B7) {
                        handed = other;
                        break;
                    }
                }
            }
            u.pictureOffset = static_cast<uint16_t>(
                (seqPos >= 0 || gopPos >= 0) ? (picPos - start + 7) / 8 : 0);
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
    if (!CloseHandle(units) || records == 0) {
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
    if (!OpenReader(r, audioPath))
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
    DWORD w = 0;
    if (!WriteFile(units, &u, sizeof u, &w, nullptr) || w != sizeof u)
        return fail();
    ++records;
    (padding ? info.framesPadded : info.framesUnpadded)++;
    job_->LogString(1031);
    int64_t frameStart = 0;
    int64_t endOfStream = u.length;
    uint32_t frameIndex = 1;
    int lastPercent = -1;
    while (job_->ShouldContinue()) {
        int percent = audioLength > 0 ? static_cast<int>(r.Tell() / 8 / audioLength * 100) : 0;
        if (percent != lastPercent) {
            lastPercent = percent;
            job_->ReportProgress(percent);
        }
        int64_t next = (frameStart + u.length) * 8;
        if (!r.SetPosition(next))
            break;
        endOfStream = next / 8;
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
        ++info.syncWords;
        r.GetBits(9);
        padding = r.GetBits(1);
        r.GetBits(9);
        if (r.AtEnd())
            break;
        frameStart = headerStart / 8;
        u.length = padding ? size + 1 : size;
        if (frameStart + u.length > static_cast<int64_t>(audioLength))
            break;  // a frame cut short at the end is not packed
        MpegClockFromDouble(startTime + frameIndex * samples / khz * 27000.0, u.pts);
        if (!WriteFile(units, &u, sizeof u, &w, nullptr) || w != sizeof u)
            return fail();
        ++records;
        ++frameIndex;
        (padding ? info.framesPadded : info.framesUnpadded)++;
        endOfStream = frameStart + u.length;
    }
    info.streamLength = static_cast<uint32_t>(endOfStream);
    job_->Message(MpegFormat("checked audio size = %d", static_cast<int>(size * records)));
    if (!CloseHandle(units))
        return fail();
    return true;
}
