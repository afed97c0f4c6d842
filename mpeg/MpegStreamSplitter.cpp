#include "mpeg/MpegStreamSplitter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mpeg/MpegPesHeader.h"
#include "mpeg/StartCodeSearch.h"

namespace {

// The message that a pack start stood inside a packet ("PACK found ... src line = N") names the
// path that found it by a fixed place number, which the message's readers know it by: a
// skipped packet, or the payload of an MPEG-1 or an MPEG-2 packet.
constexpr int kPackFoundSkipping = 2216;
constexpr int kPackFoundMpeg1Packet = 2376;
constexpr int kPackFoundMpeg2Packet = 2630;

const double kFrameRates[9] = {0,  24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                               60000.0 / 1001, 60};
const int kRoundedRates[9] = {25, 24, 24, 25, 30, 30, 50, 60, 60};

HANDLE CreateOutput(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CloseOutput(HANDLE& h)
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
}

}  // namespace

double MpegStreamSplitter::FramesPerSecond(int code)
{
    // Codes outside the table are taken as 25 frames per second.
    return code >= 1 && code <= 8 ? kFrameRates[code] : 25.0;
}

uint32_t MpegStreamSplitter::FrameToTimeCode(uint32_t frames, int code)
{
    uint32_t n = static_cast<uint32_t>(code >= 1 && code <= 8 ? kRoundedRates[code] : 25);
    uint32_t pictures = frames % n;
    uint32_t total = frames / n;
    uint32_t seconds = total % 60;
    uint32_t minutes = (total / 60) % 60;
    uint32_t hours = (total / 3600) % 24;
    return hours << 19 | minutes << 13 | 1u << 12 | seconds << 6 | pictures;
}

MpegStreamSplitter::MpegStreamSplitter(MpegJob* job) : job_(job), buffer_(1000000)
{
    cursor_.Init(&buffer_);
}

MpegStreamSplitter::~MpegStreamSplitter()
{
    CloseOutput(videoOut_);
    CloseOutput(audioOut_);
    CloseOutput(demuxVideo_);
    CloseOutput(demuxAudio_);
    std::free(silent_);
}

void MpegStreamSplitter::Fail(int code, const std::string& text)
{
    if (result_ == 0) {
        result_ = code;
        if (!text.empty())
            job_->Error(text);
    }
    passDone_ = true;
}

int MpegStreamSplitter::Split(const std::string& source, const std::string& videoPath,
                              const std::string& audioPath, uint32_t* first, uint32_t* last,
                              int cutMode, int* kind, int* second, bool firstCall,
                              bool lastCall, bool videoOnly)
{
    first_ = *first;
    last_ = *last;
    cutMode_ = cutMode;
    firstCall_ = firstCall;
    lastCall_ = lastCall;
    rangeStart_ = 0;
    rangeEnd_ = 9999999.0;
    dropped_ = 0;
    if (!demux_) {
        runningTotal_ = 0;
        errorSum_ = 0;
        remainder_ = 0;
    }
    realFirst_ = first_;
    realLast_ = first_ - 1;
    haveRealFirst_ = false;
    anchors_.clear();
    anchorAt_ = 0;
    outPictures_ = 0;
    haveStartTs_ = false;
    sawPrivateAudio_ = sawMpegAudio_ = false;
    otherMpegAudio_ = 0;
    result_ = 0;

    int r;
    if (videoOnly) {
        progressStart_ = 0;
        progressEnd_ = 100;
        r = ExtractStream(source, videoPath, 0xE0);
    } else {
        progressStart_ = 0;
        progressEnd_ = 70;
        r = ExtractStream(source, videoPath, 0xE0);
        if (r == 0 && sawPrivateAudio_ && !sawMpegAudio_) {
            Fail(kAudioNotCopied,
                 "The sound of \"" + source +
                     "\" is AC-3 or LPCM audio, which a split by stream copy cannot carry; "
                     "nothing was written. Convert the file with MPEG audio to split it.");
            r = result_;
        }
        if (r == 0)
            ReportLeftOutSound(source);
        if (r == 0 || r == kStopped) {
            progressStart_ = 70;
            progressEnd_ = 100;
            int a = ExtractStream(source, audioPath, 0xC0);
            if (r == 0)
                r = a;
        }
    }
    *first = realFirst_;
    *last = realLast_;
    if (kind)
        *kind = kind_;
    if (second)
        *second = 0;
    return r;
}

int MpegStreamSplitter::ExtractStream(const std::string& source, const std::string& outPath,
                                      int streamId)
{
    streamId_ = streamId;
    result_ = 0;
    window_ = 0xFFFFFFFF;
    collecting_ = groupSeen_ = false;
    groupHeaderPos_ = 0;
    pictureBytes_ = -1;
    pictureCount_ = 0;
    highestTref_ = lastTref_ = groupFirstTref_ = prevGroupFirstTref_ = 0;
    picturesSinceTs_ = 0;
    videoBytes_ = stampFrom_ = picStartPos_ = 0;
    audioBytes_ = audioStampFrom_ = 0;
    audioStampFresh_ = false;
    programEnd_ = sequenceEnded_ = cutShort_ = false;
    groupJumped_ = prevGroupJumped_ = false;
    havePts_ = false;
    currentTs_ = 0;
    curStart_ = prevStart_ = 0;
    firstGroupPending_ = firstSeqPending_ = true;
    rangeOpen_ = true;
    passDone_ = false;
    jumped_ = false;
    firstPack_ = true;
    cursor_.pos = 0;
    groupIndex_ = 0;
    tsGroup_ = -10;
    tsTref_ = 0;
    groupPictures_ = prevGroupPictures_ = 0;
    // audio
    syncState_ = 0;
    frameStarted_ = false;
    firstFramePending_ = true;
    resyncPending_ = false;
    audioWindow_ = 0;
    firstInRange_ = true;
    curAudioTime_ = 0;
    anchorAt_ = 0;
    lastProgress_ = std::chrono::steady_clock::now();

    HANDLE& out = streamId == 0xE0 ? videoOut_ : audioOut_;
    if (!demux_ && !outPath.empty()) {
        out = CreateOutput(outPath);
        if (out == INVALID_HANDLE_VALUE) {
            Fail(kWriteFailed, "Cannot create the file \"" + outPath + "\".");
            return result_;
        }
    }
    std::unique_ptr<ByteSource> src = open_ ? open_(source) : OpenFileByteSource(source);
    if (!reader_.Open(std::move(src))) {
        CloseOutput(out);
        if (streamId == 0xE0)
            job_->Error("Cannot open or read the file \"" + source + "\".");
        result_ = kStopped;
        return result_;
    }

    // A bare video elementary stream: every byte is video, there is no sound and no time stamp.
    esVideo_ = reader_.PeekBits(32) == 0x1B3;
    if (esVideo_ && streamId != 0xE0) {
        reader_.Close();
        if (!demux_)
            CloseOutput(out);
        return result_;
    }
    uint32_t code = 0;
    while (!reader_.AtEnd() && !passDone_) {
        if (!job_->ShouldContinue()) {
            result_ = kStopped;
            break;
        }
        Progress();
        if (esVideo_) {
            int n = CopyVideoRun(1 << 30);
            if (n == 0) {
                int b = reader_.ReadByte();
                if (b < 0)
                    break;
                VideoByte(static_cast<uint8_t>(b));
            }
            continue;
        }
        if (!jumped_ && streamId_ == 0xE0 && first_ >= 300 && curStart_ >= 50 &&
            !firstSeqPending_ && !haveRealFirst_ && curStart_ + 200 < first_) {
            jumped_ = true;
            double target = (first_ - 200) / Fps() + startTs_;
            double tolerance = 70 / Fps();
            job_->Message(MpegFormat("Video Set Position %.3f , hip = %.3f", target, tolerance));
            if (!SeekToTime(0xE0, target, tolerance, 0.5))
                break;
            cursor_.pos = 0;
            firstGroupPending_ = true;
            groupSeen_ = false;
            pictureBytes_ = -1;
            pictureCount_ = 2;
            highestTref_ = lastTref_ = 0;
            picturesSinceTs_ = 0;
            tsGroup_ = -10;
            while (!reader_.AtEnd() && reader_.PeekBits(32) != 0x1BA)
                reader_.AdvanceByte();
            window_ = 0xFFFFFFFF;
            continue;
        }
        if (!jumped_ && streamId_ == 0xC0 && curAudioTime_ >= 2 && first_ >= 1000 &&
            !firstFramePending_ && haveStartTs_) {
            jumped_ = true;
            double target = (first_ - 200) / Fps() + startTs_;
            double tolerance = 70 / Fps();
            if (target > currentTs_) {
                job_->Message(
                    MpegFormat("Audio Set Position %.3f , hip = %.3f", target, tolerance));
                if (!SeekToTime(0xC0, target, tolerance, 0.5))
                    break;
                cursor_.pos = 0;
                syncState_ = 0;
                resyncPending_ = true;
                frameStarted_ = false;
                while (!reader_.AtEnd() && reader_.PeekBits(32) != 0x1BA)
                    reader_.AdvanceByte();
                audioWindow_ = 0;
                continue;
            }
        }
        if (!NextStartCode(reader_, code))
            break;
        if (code == 0x1B9) {
            programEnd_ = true;
            continue;
        }
        if (code == 0x1BA) {
            if (firstPack_) {
                firstPack_ = false;
                mpeg2_ = reader_.PeekBits(2) == 1;
            }
            SkipPackHeader(reader_, mpeg2_);
            continue;
        }
        if (code == 0x1BB) {
            SkipSystemHeader(reader_);
            continue;
        }
        int id = static_cast<int>(code & 0xFF);
        if (id < 0xBC)
            continue;  // not a packet: the start-code search goes on
        int length = static_cast<int>(reader_.GetBits(16));
        if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
            id == 0xF8 || id == 0xFF) {
            SkipPacket(length, id);
            continue;
        }
        MpegPesHeader h;
        if (!ReadPesHeader(reader_, mpeg2_, length, h))
            break;
        int payload = length - h.headerBytes;
        if (payload < 0)
            payload = 0;
        if (id == streamId_ && h.hasPts) {
            int64_t ref = havePts_ ? ptsTicks_ : (haveStartTs_ ? startTsTicks_ : h.pts);
            ptsTicks_ = UnwrapPts(h.pts, ref);
            havePts_ = true;
            currentTs_ = static_cast<double>(ptsTicks_) / 90000.0;
            if (id == 0xE0) {
                picturesSinceTs_ = 0;
                stampFrom_ = videoBytes_;
            } else {
                audioStampFresh_ = true;
                audioStampFrom_ = audioBytes_;
            }
        }
        if (streamId_ == 0xE0 && id == 0xC0)
            sawMpegAudio_ = true;
        if (streamId_ == 0xE0 && id > 0xC0 && id <= 0xDF)
            otherMpegAudio_ |= 1u << (id - 0xC0);
        if (streamId_ == 0xE0 && id == 0xBD && payload > 0) {
            uint32_t sub = reader_.PeekBits(8);
            if ((sub >= 0x80 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xAF))
                sawPrivateAudio_ = true;
        }
        if (id == streamId_ && id == 0xE0) {
            int left = payload;
            while (left > 0 && !passDone_) {
                int n = CopyVideoRun(left);
                left -= n;
                if (left <= 0 || passDone_)
                    break;
                int b = reader_.ReadByte();
                if (b < 0) {
                    cutShort_ = true;  // the source ends inside this packet
                    break;
                }
                VideoByte(static_cast<uint8_t>(b));
                --left;
            }
        } else if (id == streamId_ && id == 0xC0) {
            int left = payload;
            while (left > 0 && !passDone_) {
                left -= CopyAudioRun(left);
                if (left <= 0 || passDone_)
                    break;
                int b = reader_.ReadByte();
                if (b < 0)
                    break;
                AudioByte(static_cast<uint8_t>(b));
                --left;
            }
        } else {
            SkipPacket(payload, id);
        }
    }

    if (result_ == 0 && rangeOpen_ && !passDone_) {
        if (streamId_ == 0xE0)
            EndOfVideoPass();
        else
            EndOfAudioPass();
    }
    reader_.Close();
    if (!demux_)
        CloseOutput(out);
    if (result_ == 0 && streamId_ == 0xE0 && !haveRealFirst_)
        Fail(kBadStream, "No MPEG video of the range was found in \"" + source + "\".");
    return result_;
}

bool MpegStreamSplitter::SkipPacket(int length, int id)
{
    if (id == 0xBE || id == 0xC0 || id == 0xE0)
        return SkipBytes(reader_, length);
    int64_t start = reader_.Tell();
    for (int i = 0; i < length && !reader_.AtEnd(); ++i) {
        if (reader_.PeekBits(32) == 0x1BA) {
            int place = id == 0xBC || id == 0xBE || id == 0xBF || id >= 0xF0
                            ? kPackFoundSkipping
                            : (mpeg2_ ? kPackFoundMpeg2Packet : kPackFoundMpeg1Packet);
            job_->Message(MpegFormat("PACK found time = %.2f pos = %d,stream=%x,src line = %d  "
                                     "file=%llX",
                                     currentTs_, i, id, place,
                                     static_cast<unsigned long long>(start)));
            return true;
        }
        reader_.AdvanceByte();
    }
    return !reader_.AtEnd();
}

bool MpegStreamSplitter::SeekToTime(int streamId, double target, double tolerance,
                                    double startFraction)
{
    int64_t size = reader_.Length();
    if (size <= 1)
        return false;
    int64_t lo = 0, hi = size - 1;
    int64_t probe = static_cast<int64_t>(startFraction * static_cast<double>(size));
    if (probe >= size)
        probe = size / 2;
    uint32_t wanted = 0x100u | static_cast<uint32_t>(streamId);
    for (int iteration = 0; iteration < 128; ++iteration) {
        if (probe <= 0)
            return false;
        bool found = false;
        int64_t ticks = 0;
        if (reader_.SeekTo(probe)) {
            uint32_t code = 0;
            // A bounded look for a time-stamped packet of the stream near the probe.
            int64_t limit = probe + 4 * 1024 * 1024;
            while (!found && reader_.Tell() < limit && NextStartCode(reader_, code)) {
                if (code != wanted)
                    continue;
                int length = static_cast<int>(reader_.GetBits(16));
                MpegPesHeader h;
                if (!ReadPesHeader(reader_, mpeg2_, length, h))
                    break;
                if (h.hasPts) {
                    int64_t ref = haveStartTs_ ? startTsTicks_ : (havePts_ ? ptsTicks_ : h.pts);
                    ticks = UnwrapPts(h.pts, ref);
                    found = true;
                }
            }
        }
        if (!found) {
            int64_t next = (lo + probe) / 2;
            if (next == probe)
                return false;
            hi = probe;
            probe = next;
            continue;
        }
        double t = static_cast<double>(ticks) / 90000.0;
        if (std::fabs(target - t) < tolerance) {
            ptsTicks_ = ticks;
            havePts_ = true;
            currentTs_ = t;
            return true;
        }
        if (t < target)
            lo = probe;
        else
            hi = probe;
        int64_t mid = (lo + hi) / 2;
        if (mid == probe)
            return false;
        probe = mid;
    }
    return false;
}

void MpegStreamSplitter::Progress()
{
    auto now = std::chrono::steady_clock::now();
    if (now - lastProgress_ < std::chrono::milliseconds(100))
        return;
    lastProgress_ = now;
    double span = progressEnd_ - progressStart_;
    if (streamId_ == 0xE0) {
        if (curStart_ < first_ || curStart_ > last_)
            return;
        // A one-frame range has no width to divide by: it is done once its group is reached.
        uint32_t width = last_ - first_;
        double v = width == 0 ? progressEnd_
                              : progressStart_ + static_cast<uint32_t>(
                                                     span * (curStart_ - first_) / width);
        job_->ReportProgress(v);
    } else {
        if (curAudioTime_ < rangeStart_ || curAudioTime_ > rangeEnd_)
            return;
        double width = rangeEnd_ - rangeStart_;
        double v = width <= 0 ? progressEnd_
                              : std::floor(progressStart_ +
                                           span * (curAudioTime_ - rangeStart_) / width);
        job_->ReportProgress(v);
    }
}

// ---- video ----

// The bytes before the next 00 00 01 go to the group buffer in one copy (zero stuffing
// included); start codes, the bytes next to them and the temporal reference of a picture go
// through the state machine.
int MpegStreamSplitter::CopyVideoRun(int limit)
{
    if (!collecting_ || pictureBytes_ == 0 || pictureBytes_ == 1)
        return 0;
    uint32_t avail = 0;
    const uint8_t* p = reader_.Contiguous(avail);
    if (!p)
        return 0;
    uint32_t n = std::min<uint32_t>(avail, static_cast<uint32_t>(limit));
    if (n == 0 || static_cast<int64_t>(cursor_.pos) + n >= kMaxGroupBytes)
        return 0;  // the byte-wise path reports the bound
    // The next byte ends a start code begun before the run: it goes through the state machine.
    if ((window_ & 0xFFFFFFu) == 1 || ((window_ & 0xFFFFu) == 0 && p[0] == 1) ||
        ((window_ & 0xFFu) == 0 && n >= 2 && p[0] == 0 && p[1] == 1))
        return 0;
    uint32_t j = static_cast<uint32_t>(FindStartCodePrefix(p, n));
    if (j == 0)
        return 0;
    if (!cursor_.Append(p, static_cast<int32_t>(j))) {
        Fail(kBadStream, "Out of memory for the video group.");
        return 0;
    }
    for (uint32_t k = j > 4 ? j - 4 : 0; k < j; ++k)
        window_ = window_ << 8 | p[k];
    if (pictureBytes_ >= 2)
        pictureBytes_ = 3;
    reader_.Consume(j);
    videoBytes_ += j;
    return static_cast<int>(j);
}

void MpegStreamSplitter::VideoByte(uint8_t b)
{
    ++videoBytes_;
    window_ = window_ << 8 | b;
    if ((window_ & 0xFFFFFF00u) == 0x100u) {
        if (!collecting_) {
            if (b == 0xB3) {
                static const uint8_t sc[4] = {0, 0, 1, 0xB3};
                cursor_.pos = 0;
                cursor_.Append(sc, 4);
                collecting_ = true;
                groupSeen_ = false;
                pictureCount_ = 0;
                highestTref_ = 0;
            }
            return;
        }
        if (!cursor_.Append(b)) {
            Fail(kBadStream, "Out of memory for the video group.");
            return;
        }
        if (b == 0xB7) {
            cursor_.Back(4);
            sequenceEnded_ = true;
        } else if (b == 0xB8) {
            groupSeen_ = true;
            groupHeaderPos_ = cursor_.pos - 4;
        } else if (b == 0x00) {
            if (groupSeen_) {
                prevGroupPictures_ = pictureCount_;
                pictureCount_ = 1;
                groupSeen_ = false;
            } else {
                // Pictures before any group header never start a group of their own.
                pictureCount_ = pictureCount_ == 0 ? 2 : pictureCount_ + 1;
            }
            pictureBytes_ = 0;
            picStartPos_ = videoBytes_ - 4;
            sequenceEnded_ = false;
        }
        return;
    }
    if (!collecting_)
        return;
    if (cursor_.pos >= kMaxGroupBytes) {
        Fail(kBadStream, MpegFormat("The video stream holds a group of pictures larger than %d "
                                    "MB, or no group headers at all; it cannot be cut.",
                                    kMaxGroupBytes / (1024 * 1024)));
        return;
    }
    if (!cursor_.Append(b)) {
        Fail(kBadStream, "Out of memory for the video group.");
        return;
    }
    if (pictureBytes_ < 0)
        return;
    if (++pictureBytes_ != 2)
        return;
    const uint8_t* d = buffer_.data + cursor_.pos - 2;
    int tref = d[0] * 4 + (d[1] >> 6);
    // A stamp belongs to the first picture whose start code begins in its packet: a picture
    // begun before (its start code cut by the packet boundary) is not it.
    if (picStartPos_ >= stampFrom_)
        ++picturesSinceTs_;
    if (pictureCount_ != 1) {
        lastTref_ = tref;
        if (tref > highestTref_)
            highestTref_ = tref;
        if (picturesSinceTs_ == 1) {
            tsGroup_ = groupIndex_;
            tsTref_ = tref;
            // The first I picture carried no time stamp: the first picture that does, counted
            // from it, tells where it is shown.
            if (!haveStartTs_ && havePts_ && !firstSeqPending_)
                TakeStartFromCount(static_cast<double>(curStart_) + tref - groupFirstTref_);
            if (haveStartTs_ && havePts_)
                groupStamps_.push_back({tref, currentTs_ - startTs_});
        }
        return;
    }
    // First picture of a group.
    if (firstSeqPending_) {
        StartFirstGroup();
        groupFirstTref_ = lastTref_ = highestTref_ = tref;
        startTs_ = currentTs_;
        startTsTicks_ = ptsTicks_;
        haveStartTs_ = havePts_ && picturesSinceTs_ == 1;
        groupStamps_.clear();
        if (haveStartTs_)
            groupStamps_.push_back({tref, 0.0});
        tsGroup_ = groupIndex_;
        tsTref_ = tref;
        return;
    }
    GroupDecision(tref);
}

bool MpegStreamSplitter::ClockJump(int64_t counted, int64_t stamped)
{
    // Two streams joined end to end, or a clock that was reset: the pictures go on as they
    // are counted, and the sound follows the time stamps of the pictures around it.
    job_->Message(MpegFormat("The time stamps jump by %.3f s at frame %lld; frames are counted "
                             "on from there.",
                             (static_cast<double>(stamped) - static_cast<double>(counted)) / Fps(),
                             static_cast<long long>(counted)));
    return true;
}

// Only the first MPEG sound (stream 0xC0) is copied: the log says what else is left out.
void MpegStreamSplitter::ReportLeftOutSound(const std::string& source)
{
    if (!sawMpegAudio_)
        return;
    if (sawPrivateAudio_)
        job_->Log("The AC-3 or LPCM sound of \"" + source +
                  "\" (private stream 1) is left out: a split by stream copy carries only MPEG "
                  "audio.");
    for (int k = 1; k < 32; ++k)
        if (otherMpegAudio_ & (1u << k))
            job_->Log(MpegFormat("The MPEG sound stream 0x%02X of \"%s\" is left out: a part "
                                 "carries one sound track, the first (0xC0).",
                                 0xC0 + k, source.c_str()));
}

void MpegStreamSplitter::TakeStartFromCount(double frames)
{
    startTs_ = currentTs_ - frames / Fps();
    startTsTicks_ = ptsTicks_ - static_cast<int64_t>(std::llround(frames * 90000.0 / Fps()));
    haveStartTs_ = true;
}

void MpegStreamSplitter::StartFirstGroup()
{
    const uint8_t* d = buffer_.data;
    int32_t end = groupHeaderPos_;
    if (end >= 12) {
        horizontal_ = d[4] << 4 | d[5] >> 4;
        vertical_ = (d[5] & 15) << 8 | d[6];
        aspectCode_ = d[7] >> 4;
        frameRateCode_ = d[7] & 15;
        bitRate_ = static_cast<int64_t>(uint32_t(d[8]) << 10 | d[9] << 2 | d[10] >> 6) * 400;
    }
    curStart_ = 0;
    profile_ = level_ = 0;
    if (esVideo_) {
        // No pack tells the form: an MPEG-2 stream has a sequence extension.
        mpeg2_ = false;
        for (int32_t i = 4; i + 4 <= end && !mpeg2_; ++i)
            mpeg2_ = d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB5;
    }
    if (!mpeg2_) {
        kind_ = 0;
        if (bitRate_ == 1150000 && horizontal_ == 352 &&
            ((vertical_ == 240 && frameRateCode_ == 4) ||
             (vertical_ == 288 && frameRateCode_ == 3)))
            kind_ = 1;
    } else {
        kind_ = 2;
        for (int32_t i = 4; i + 6 <= end; ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB5 &&
                (d[i + 4] >> 4) == 1) {
                profile_ = d[i + 4] & 15;
                level_ = d[i + 5] >> 4;
                break;
            }
        }
    }
    if (!demux_ || firstCall_) {
        if (!WriteVideo(d, end))
            return;
    }
    KeepPendingGroup();
    firstSeqPending_ = false;
    firstGroupPending_ = false;
    groupIndex_ = 0;
}

void MpegStreamSplitter::KeepPendingGroup()
{
    int32_t n = cursor_.pos - groupHeaderPos_;
    if (groupHeaderPos_ > 0 && n > 0)
        std::memmove(buffer_.data, buffer_.data + groupHeaderPos_, static_cast<size_t>(n));
    cursor_.pos = n > 0 ? n : 0;
    groupHeaderPos_ = 0;
}

void MpegStreamSplitter::GroupDecision(int tref)
{
    // The start frame of a group is the display number of its first coded (I) picture. The
    // pictures are counted: the group before showed its pictures from (its I picture - its
    // leading pictures) on. Time stamps place the first group after a jump, and show where
    // the source's clock jumps.
    int64_t counted = static_cast<int64_t>(curStart_) - groupFirstTref_ +
                      std::max(prevGroupPictures_, highestTref_ + 1) + tref;
    int64_t start = counted;
    bool ownStamp = havePts_ && picturesSinceTs_ == 1;
    bool jumped = false;
    if (haveStartTs_ && (firstGroupPending_ || ownStamp)) {
        double f = (currentTs_ - startTs_) * Fps();
        if (f < 0)
            f = 0;
        double whole = std::floor(f);
        int64_t stamped = static_cast<int64_t>(whole) + (f - whole >= 0.5 ? 1 : 0);
        if (!ownStamp) {
            if (tsGroup_ == groupIndex_)  // time stamp of a picture of the group before
                stamped += std::max(prevGroupPictures_, highestTref_ + 1) - tsTref_ + tref;
            else
                stamped += (tref - lastTref_) + highestTref_ + 1;
        }
        if (firstGroupPending_)
            start = stamped;
        else if (std::llabs(stamped - counted) > std::llround(Fps()))
            jumped = ClockJump(counted, stamped);
    } else if (!haveStartTs_ && ownStamp) {
        TakeStartFromCount(static_cast<double>(counted));
    }
    if (start < 0)
        start = 0;
    prevGroupStamps_.swap(groupStamps_);
    groupStamps_.clear();
    prevGroupJumped_ = groupJumped_;
    groupJumped_ = jumped;
    if (ownStamp && haveStartTs_)
        groupStamps_.push_back({tref, currentTs_ - startTs_});
    ++groupIndex_;
    if (picturesSinceTs_ == 1) {
        tsGroup_ = groupIndex_;
        tsTref_ = tref;
    }

    if (firstGroupPending_) {
        // After a jump: the bytes before this group are a partial group and are dropped.
        firstGroupPending_ = false;
        curStart_ = static_cast<uint32_t>(start);
        groupFirstTref_ = lastTref_ = highestTref_ = tref;
        KeepPendingGroup();
        return;
    }
    prevStart_ = curStart_;
    prevGroupFirstTref_ = groupFirstTref_;
    curStart_ = static_cast<uint32_t>(start);
    groupFirstTref_ = lastTref_ = highestTref_ = tref;

    bool write = false, complete = false;
    if (cutMode_ == 1) {
        write = first_ < curStart_ && last_ >= prevStart_;
        complete = last_ < prevStart_;
    } else {
        write = (first_ == 0 && prevStart_ == 0) || (first_ < prevStart_ && last_ >= curStart_);
        complete = last_ < curStart_;
    }
    if (write) {
        bool ok;
        if (!haveRealFirst_) {
            haveRealFirst_ = true;
            realFirst_ = prevStart_;
            ok = realFirst_ != 0 ? WriteFirstGroup(groupHeaderPos_) : WriteGroup(groupHeaderPos_);
        } else {
            ok = WriteGroup(groupHeaderPos_);
        }
        if (!ok)
            return;
    }
    if (complete) {
        CompleteRange();
        return;
    }
    KeepPendingGroup();
}

void MpegStreamSplitter::CompleteRange()
{
    int64_t lastFrame = static_cast<int64_t>(prevStart_) - prevGroupFirstTref_ - 1;
    if (!haveRealFirst_) {
        realLast_ = realFirst_ - 1;
    } else {
        if (lastFrame < static_cast<int64_t>(realFirst_) - 1)
            lastFrame = static_cast<int64_t>(realFirst_) - 1;
        realLast_ = static_cast<uint32_t>(lastFrame);
        runningTotal_ += realLast_ - realFirst_ + 1;
    }
    rangeOpen_ = false;
    passDone_ = true;
    bool trim = kind_ == 2 && profile_ == 4 && level_ == 8;
    if (!demux_) {
        if (lastCall_) {
            if ((trim && !TrimTrailingSequenceHeader(videoOut_)) || !WriteSequenceEnd(videoOut_))
                Fail(kWriteFailed, "Cannot write the video stream.");
        }
    } else if (trim && !TrimTrailingSequenceHeader(demuxVideo_)) {
        Fail(kWriteFailed, "Cannot write the video stream.");
    }
}

void MpegStreamSplitter::EndOfVideoPass()
{
    if (firstSeqPending_ || firstGroupPending_)
        return;  // no complete group seen
    // The group in the buffer is the last one of the source.
    prevStart_ = curStart_;
    prevGroupFirstTref_ = groupFirstTref_;
    prevGroupStamps_ = groupStamps_;
    prevGroupJumped_ = groupJumped_;
    if (!DropIncompleteLastPicture())
        return;
    // The last group of the source: written when it reaches into the range.
    int64_t groupEnd = static_cast<int64_t>(prevStart_) - groupFirstTref_ + pictureCount_ - 1;
    bool inRange = cutMode_ == 1 ? last_ >= prevStart_ && groupEnd >= static_cast<int64_t>(first_)
                                 : (first_ == 0 && prevStart_ == 0) || first_ < prevStart_;
    if (inRange) {
        bool ok;
        int32_t end = cursor_.pos;
        if (!haveRealFirst_) {
            haveRealFirst_ = true;
            realFirst_ = prevStart_;
            ok = realFirst_ != 0 ? WriteFirstGroup(end) : WriteGroup(end);
        } else {
            ok = WriteGroup(end);
        }
        if (!ok)
            return;
        int64_t lastFrame = static_cast<int64_t>(prevStart_) - groupFirstTref_ + pictureCount_ - 1;
        if (lastFrame < static_cast<int64_t>(realFirst_))
            lastFrame = realFirst_;
        realLast_ = static_cast<uint32_t>(lastFrame);
        runningTotal_ += realLast_ - realFirst_ + 1;
    } else if (haveRealFirst_) {
        int64_t lastFrame = static_cast<int64_t>(prevStart_) - groupFirstTref_ - 1;
        if (lastFrame < static_cast<int64_t>(realFirst_) - 1)
            lastFrame = static_cast<int64_t>(realFirst_) - 1;
        realLast_ = static_cast<uint32_t>(lastFrame);
        runningTotal_ += realLast_ - realFirst_ + 1;
    }
    rangeOpen_ = false;
    bool trim = kind_ == 2 && profile_ == 4 && level_ == 8;
    if (!demux_) {
        if (trim && !TrimTrailingSequenceHeader(videoOut_))
            Fail(kWriteFailed, "Cannot write the video stream.");
        else if (lastCall_ && !WriteSequenceEnd(videoOut_))
            Fail(kWriteFailed, "Cannot write the video stream.");
    }
}

// A source cut short (a download broken off, a disk that filled up) ends inside its last
// picture: that picture, and the B pictures that need it, are left out. The last picture is
// taken as complete when the stream ends with a sequence or program end code, or when its last
// slice is on the picture's last row and the last packet was whole.
bool MpegStreamSplitter::DropIncompleteLastPicture()
{
    const uint8_t* d = buffer_.data;
    const int32_t n = cursor_.pos;
    std::vector<int32_t> pics;
    int lastSlice = 0;
    for (int32_t i = 0; i + 4 <= n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        if (d[i + 3] == 0) {
            pics.push_back(i);
            lastSlice = 0;
        } else if (d[i + 3] >= 1 && d[i + 3] <= 0xAF) {
            lastSlice = d[i + 3];
        }
    }
    if (pics.empty())
        return true;
    int rows = (vertical_ + 15) / 16;
    bool complete = !cutShort_ && (programEnd_ || sequenceEnded_ || lastSlice >= rows);
    if (complete)
        return true;
    size_t cut = pics.size() - 1;
    auto type = [&](size_t k) { return pics[k] + 6 <= n ? (d[pics[k] + 5] >> 3) & 7 : 0; };
    if (type(cut) == 3) {
        // A B picture: back to the reference picture shown after it.
        while (cut > 0 && type(cut) == 3)
            --cut;
    }
    job_->Message(MpegFormat("The source ends inside a picture: the last %d picture(s) are left "
                             "out.",
                             static_cast<int>(pics.size() - cut)));
    if (cut == 0) {
        // Nothing of the last group is whole: the range ends with the group before.
        cursor_.pos = 0;
        pictureCount_ = 0;
        return true;
    }
    cursor_.pos = pics[cut];
    pictureCount_ = static_cast<int>(cut);
    return true;
}

void MpegStreamSplitter::RestampGroup(int32_t at)
{
    uint8_t* d = buffer_.data;
    int32_t n = cursor_.pos;
    // Step over repeated group start codes.
    while (at + 12 <= n && d[at + 4] == 0 && d[at + 5] == 0 && d[at + 6] == 1 && d[at + 7] == 0xB8)
        at += 4;
    if (at + 8 > n || !(d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1 && d[at + 3] == 0xB8))
        return;
    int64_t frames = static_cast<int64_t>(prevStart_) - realFirst_ + runningTotal_;
    if (frames < 0)
        frames = 0;
    uint32_t tc = FrameToTimeCode(static_cast<uint32_t>(frames), frameRateCode_);
    uint32_t v = tc << 7 | (d[at + 7] & 0x7Fu);
    d[at + 4] = static_cast<uint8_t>(v >> 24);
    d[at + 5] = static_cast<uint8_t>(v >> 16);
    d[at + 6] = static_cast<uint8_t>(v >> 8);
    d[at + 7] = static_cast<uint8_t>(v);
}

void MpegStreamSplitter::AddAnchor(int shownBeforeI, int pictures, int dropped)
{
    // Where the group's time-stamped pictures are on the source's clock, and where they are
    // shown in the part (without stamps: where its I picture is by the count).
    double fps = Fps();
    std::vector<Anchor> group;
    for (const auto& [tref, time] : prevGroupStamps_)
        if (tref - dropped >= 0)
            group.push_back({time, (outPictures_ + tref - dropped) / fps, false});
    if (group.empty()) {
        // No stamp of its own: the clock runs on from the group before.
        double part = (outPictures_ + shownBeforeI) / fps;
        double source = anchors_.empty() ? prevStart_ / fps
                                         : anchors_.back().source + (part - anchors_.back().part);
        group.push_back({source, part, false});
    }
    std::sort(group.begin(), group.end(),
              [](const Anchor& a, const Anchor& b) { return a.source < b.source; });
    // The source's clock jumps at this group: the sound crosses it when it jumps as well.
    group.front().jump = prevGroupJumped_ && !anchors_.empty();
    anchors_.insert(anchors_.end(), group.begin(), group.end());
    outPictures_ += static_cast<uint32_t>(pictures);
}

bool MpegStreamSplitter::WriteGroup(int32_t end)
{
    RestampGroup(0);
    int pictures = 0;
    const uint8_t* d = buffer_.data;
    ForEachStartCode(d, end > 0 ? static_cast<size_t>(end) : 0, [&](size_t, uint8_t code) {
        pictures += code == 0;
        return true;
    });
    pictureTotal_ += pictures;
    AddAnchor(prevGroupFirstTref_, pictures, 0);
    return WriteVideo(d, end);
}

bool MpegStreamSplitter::WriteFirstGroup(int32_t end)
{
    RestampGroup(0);
    uint8_t* d = buffer_.data;
    // The leading B pictures refer to the group before, which is not written: the group is
    // marked closed.
    if (end >= 8 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xB8)
        d[7] |= 0x40;
    // Picture start codes, up to a sequence or group start code after the first picture.
    std::vector<int32_t> pics;
    int32_t stop = end;
    for (int32_t i = 4; i + 4 <= end; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        uint8_t c = d[i + 3];
        if (c == 0)
            pics.push_back(i);
        else if ((c == 0xB3 || c == 0xB8) && !pics.empty()) {
            stop = i;
            break;
        }
    }
    if (pics.empty())
        return WriteGroup(end);
    if (!WriteVideo(d, pics[0]))
        return false;
    pics.push_back(stop);
    size_t k = 1;
    while (k + 1 < pics.size()) {
        int32_t p = pics[k];
        if (p + 6 > stop || ((d[p + 5] >> 3) & 7) != 3)
            break;
        ++dropped_;
        job_->Message("Skip B");
        ++k;
    }
    int pictures = 0;
    auto writePicture = [&](size_t idx) {
        int32_t p = pics[idx], q = pics[idx + 1];
        if (p + 6 <= q) {
            int tref = d[p + 4] * 4 + (d[p + 5] >> 6) - dropped_;
            if (tref < 0)
                tref = 0;
            d[p + 4] = static_cast<uint8_t>(tref >> 2);
            d[p + 5] = static_cast<uint8_t>((tref & 3) << 6 | (d[p + 5] & 0x3F));
        }
        ++pictures;
        return WriteVideo(d + p, q - p);
    };
    if (!writePicture(0))
        return false;
    for (size_t i = k; i + 1 < pics.size(); ++i)
        if (!writePicture(i))
            return false;
    pictureTotal_ += pictures;
    AddAnchor(std::max(0, prevGroupFirstTref_ - dropped_), pictures, dropped_);
    return true;
}

bool MpegStreamSplitter::WriteVideo(const uint8_t* data, int32_t n)
{
    if (n <= 0)
        return true;
    if (demux_)
        return WriteDemux(data, n, 0xE0);
    DWORD written = 0;
    if (videoOut_ == INVALID_HANDLE_VALUE ||
        !WriteFile(videoOut_, data, static_cast<DWORD>(n), &written, nullptr)) {
        Fail(kWriteFailed, "Cannot write the video stream (is the disk full?).");
        return false;
    }
    return true;
}

bool MpegStreamSplitter::WriteAudio(const uint8_t* data, int32_t n)
{
    if (n <= 0)
        return true;
    if (demux_)
        return WriteDemux(data, n, 0xC0);
    if (audioOut_ == INVALID_HANDLE_VALUE)
        return true;  // video only
    DWORD written = 0;
    if (!WriteFile(audioOut_, data, static_cast<DWORD>(n), &written, nullptr)) {
        Fail(kWriteFailed, "Cannot write the audio stream (is the disk full?).");
        return false;
    }
    return true;
}

bool MpegStreamSplitter::TrimTrailingSequenceHeader(HANDLE file)
{
    int64_t size = win::FileTell(file);
    if (size < 0)
        return false;
    int64_t from = size > 255 ? size - 255 : 0;
    uint8_t tail[255];
    int32_t n = static_cast<int32_t>(size - from);
    LARGE_INTEGER pos{}, np{};
    pos.QuadPart = from;
    DWORD got = 0;
    if (!SetFilePointerEx(file, pos, &np, FILE_BEGIN) ||
        !ReadFile(file, tail, static_cast<DWORD>(n), &got, nullptr) ||
        got != static_cast<DWORD>(n))
        return false;
    int64_t cut = -1;
    for (int32_t i = n - 4; i >= 0; --i) {
        if (tail[i] == 0 && tail[i + 1] == 0 && tail[i + 2] == 1 && tail[i + 3] == 0xB3) {
            cut = from + i;
            break;
        }
    }
    pos.QuadPart = cut >= 0 ? cut : size;
    if (!SetFilePointerEx(file, pos, &np, FILE_BEGIN))
        return false;
    if (cut >= 0 && !SetEndOfFile(file))
        return false;
    return true;
}

bool MpegStreamSplitter::WriteSequenceEnd(HANDLE file)
{
    static const uint8_t end[4] = {0, 0, 1, 0xB7};
    DWORD written = 0;
    return file != INVALID_HANDLE_VALUE && WriteFile(file, end, 4, &written, nullptr);
}
