/*
 * Copies the MPEG video (packets 0xE0) and the first MPEG sound (packets 0xC0) of a frame range
 * out of a source, cutting between groups of pictures and without decoding a picture. Split runs
 * ExtractStream once per stream, video first, because the video pass finds the real range, the
 * start time and the sound packet positions that the sound pass builds on. In the video pass
 * buffer_ collects one group; when the first picture of the next group arrives, GroupDecision
 * numbers it, writes or drops the group before it, and moves the new group to the buffer's front.
 * Output goes to files made for the pass or, in demux mode, to outputs that live on from call to
 * call. A failure goes through Fail, which keeps the first code and ends the pass.
 */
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

// Exact rates, indexed by the frame rate code of the sequence header. Entry 0 is filler:
// FramesPerSecond checks for 1 to 8 before it reads the table.
const double kFrameRates[9] = {0,  24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                               60000.0 / 1001, 60};
// Whole pictures per second, for time codes. A time code counts pictures and not clock time: at
// code 4 the pictures run 0 to 29 in each second, although 30 of them last slightly longer than a
// second.
const int kRoundedRates[9] = {25, 24, 24, 25, 30, 30, 50, 60, 60};

// Read access is asked for as well as write access because TrimTrailingSequenceHeader reads the
// end of the file back. An existing file is emptied; failure gives INVALID_HANDLE_VALUE, which the
// caller tests.
HANDLE CreateOutput(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The handle is taken by reference and reset, so a second close does nothing. ExtractStream and
// the destructor both rely on this for the same handle.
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

// Packs a frame number into the 25-bit time code of a group header: hours from bit 19, minutes
// from bit 13, a marker bit 12 that must be 1, seconds from bit 6, pictures from bit 0. Frame 3730
// at code 3 is 149 seconds and 5 pictures, so 0 hours, 2 minutes, 29 seconds, picture 5.
uint32_t MpegStreamSplitter::FrameToTimeCode(uint32_t frames, int code)
{
    uint32_t n = static_cast<uint32_t>(code >= 1 && code <= 8 ? kRoundedRates[code] : 25);
    uint32_t pictures = frames % n;
    uint32_t total = frames / n;
    uint32_t seconds = total % 60;
    uint32_t minutes = (total / 60) % 60;
    // The hours start again at 0 after a day, which keeps them inside their five bits.
    uint32_t hours = (total / 3600) % 24;
    return hours << 19 | minutes << 13 | 1u << 12 | seconds << 6 | pictures;
}

MpegStreamSplitter::MpegStreamSplitter(MpegJob* job) : job_(job), buffer_(1000000)
{
    cursor_.Init(&buffer_);
}

// The demux outputs are not closed at the end of a pass, so they stay open until here. The silent
// buffer is released with free, so it has to be null or come from the malloc family.
MpegStreamSplitter::~MpegStreamSplitter()
{
    CloseOutput(out_.videoOut);
    CloseOutput(out_.audioOut);
    CloseOutput(out_.demuxVideo);
    CloseOutput(out_.demuxAudio);
    std::free(audio_.silent);
}

// The first failure of a pass wins: a later one, often just its consequence, changes neither the
// code nor the message. An empty text records the code without a message. The caller still has to
// return by itself, as Fail only raises the flag that the loops test.
void MpegStreamSplitter::Fail(int code, const std::string& text)
{
    if (call_.result == 0) {
        call_.result = code;
        if (!text.empty())
            job_->Error(text);
    }
    scan_.passDone = true;
}

// On entry first and last hold the wanted range, on return the frames really taken, which differ
// because whole groups are copied. The result is 0 or the code of the failure; kind and second may
// be null.
int MpegStreamSplitter::Split(const std::string& source, const std::string& videoPath,
                              const std::string& audioPath, uint32_t* first, uint32_t* last,
                              int cutMode, int* kind, int* second, bool firstCall,
                              bool lastCall, bool videoOnly)
{
    call_.first = *first;
    call_.last = *last;
    call_.cutMode = cutMode;
    call_.firstCall = firstCall;
    call_.lastCall = lastCall;
    audio_.rangeStart = 0;
    audio_.rangeEnd = 9999999.0;
    video_.dropped = 0;
    // In demux mode several calls add to the same output, so the frame total and the sound's
    // rounding carry over from one call to the next. Separate files start from nothing.
    if (!out_.demux) {
        out_.runningTotal = 0;
        audio_.errorSum = 0;
        audio_.remainder = 0;
    }
    call_.realFirst = call_.first;
    // The range starts out empty, with its last frame one before its first. For a first frame of 0
    // this wraps to 4294967295, and last - first + 1 still gives 0 in unsigned arithmetic.
    call_.realLast = call_.first - 1;
    call_.haveRealFirst = false;
    video_.anchors.clear();
    audio_.anchorAt = 0;
    video_.outPictures = 0;
    scan_.haveStartTs = false;
    scan_.sawPrivateAudio = scan_.sawMpegAudio = false;
    scan_.otherMpegAudio = 0;
    call_.result = 0;
    // The number under which the pieces know this source is fetched once here; AppendPieces passes
    // it along with each stretch of source bytes.
    if (KeptAsPieces())
        out_.pieceSource = out_.pieces->Source(source);

    int r;
    if (videoOnly) {
        call_.progressStart = 0;
        call_.progressEnd = 100;
        r = ExtractStream(source, videoPath, 0xE0);
    } else {
        call_.progressStart = 0;
        call_.progressEnd = 70;
        r = ExtractStream(source, videoPath, 0xE0);
        // Which kinds of sound exist is known only once the video pass has walked over the
        // packets, so this refusal cannot come earlier.
        if (r == 0 && scan_.sawPrivateAudio && !scan_.sawMpegAudio) {
            Fail(kAudioNotCopied,
                 "The sound of \"" + source +
                     "\" is AC-3 or LPCM audio, which a split by stream copy cannot carry; "
                     "nothing was written. Convert the file with MPEG audio to split it.");
            r = call_.result;
        }
        if (r == 0)
            ReportLeftOutSound(source);
        // A stopped video pass still lets the sound pass run, but its result does not replace
        // kStopped. After a different failure the sound pass is left out.
        if (r == 0 || r == kStopped) {
            call_.progressStart = 70;
            call_.progressEnd = 100;
            int a = ExtractStream(source, audioPath, 0xC0);
            if (r == 0)
                r = a;
        }
    }
    *first = call_.realFirst;
    *last = call_.realLast;
    if (kind)
        *kind = call_.kind;
    if (second)
        *second = 0;
    return r;
}

// Runs one pass over the source for one stream: resets the state, opens the source, goes from
// start code to start code, then settles what is left in the buffer. The start time, the real
// range and the noted sound packets are not reset for the sound pass, since they are results of
// the video pass. Returns call_.result.
int MpegStreamSplitter::ExtractStream(const std::string& source, const std::string& outPath,
                                      int streamId)
{
    scan_.streamId = streamId;
    // Each pass starts with a clean result, which is why Split holds the outcome of the video pass
    // in its own variable.
    call_.result = 0;
    // All ones cannot be mistaken for the beginning of a start code. With zeros here, a first byte
    // of 01 would look like the end of a prefix.
    video_.window = 0xFFFFFFFF;
    video_.collecting = video_.groupSeen = false;
    video_.groupHeaderPos = 0;
    // -1 means that no picture header is being read. From 0 on it counts the bytes after a picture
    // start code; at 2 the temporal reference is complete.
    video_.pictureBytes = -1;
    video_.pictureCount = 0;
    video_.highestTref = video_.lastTref = video_.groupFirstTref = video_.prevGroupFirstTref = 0;
    video_.picturesSinceTs = 0;
    video_.bytes = video_.stampFrom = video_.picStartPos = 0;
    audio_.bytes = audio_.stampFrom = 0;
    audio_.stampFresh = false;
    scan_.programEnd = video_.sequenceEnded = scan_.cutShort = false;
    video_.groupJumped = video_.prevGroupJumped = false;
    scan_.havePts = false;
    scan_.currentTs = 0;
    video_.curStart = video_.prevStart = 0;
    video_.firstGroupPending = video_.firstSeqPending = true;
    scan_.rangeOpen = true;
    scan_.passDone = false;
    scan_.jumped = false;
    scan_.firstPack = true;
    cursor_.pos = 0;
    video_.groupIndex = 0;
    // Group numbers count up from 0, so -10 matches none of them: no time stamp is yet taken for
    // one of the current group.
    video_.tsGroup = -10;
    video_.tsTref = 0;
    video_.groupPictures = video_.prevGroupPictures = 0;
    // audio
    audio_.syncState = 0;
    audio_.frameStarted = false;
    audio_.firstFramePending = true;
    audio_.resyncPending = false;
    audio_.window = 0;
    audio_.firstInRange = true;
    audio_.curTime = 0;
    audio_.anchorAt = 0;
    scan_.lastProgress = std::chrono::steady_clock::now();
    // The video pass fills this list and the sound pass reads it, so it may be emptied only when a
    // video pass begins.
    if (streamId == 0xE0)
        scan_.audioPackets.clear();
    scan_.audioPacketAt = 0;
    scan_.toNextAudioPacket = false;

    HANDLE& out = streamId == 0xE0 ? out_.videoOut : out_.audioOut;
    if (!out_.demux && !outPath.empty()) {
        out = CreateOutput(outPath);
        if (out == INVALID_HANDLE_VALUE) {
            Fail(kWriteFailed, "Cannot create the file \"" + outPath + "\".");
            return call_.result;
        }
    }
    std::unique_ptr<ByteSource> src = open_ ? open_(source) : OpenFileByteSource(source);
    if (!reader_.Open(std::move(src))) {
        CloseOutput(out);
        // Both passes open the same source, so the message is left to the video pass and an
        // unreadable file is not reported twice.
        if (streamId == 0xE0)
            job_->Error("Cannot open or read the file \"" + source + "\".");
        call_.result = kStopped;
        return call_.result;
    }

    // A bare video elementary stream: every byte is video, there is no sound and no time stamp.
    scan_.esVideo = reader_.PeekBits(32) == 0x1B3;
    // There is nothing to copy for the sound, which is a success: the result is 0, and a sound
    // file created above stays empty.
    if (scan_.esVideo && streamId != 0xE0) {
        reader_.Close();
        if (!out_.demux)
            CloseOutput(out);
        return call_.result;
    }
    uint32_t code = 0;
    while (!reader_.AtEnd() && !scan_.passDone) {
        if (!job_->ShouldContinue()) {
            call_.result = kStopped;
            break;
        }
        Progress();
        // Without packets there is no payload length to respect, so the run gets a very large
        // limit and ends at the reader's block or the next start code. When no run is possible one
        // byte goes through VideoByte, so the loop moves on.
        if (scan_.esVideo) {
            int n = CopyVideoRun(1 << 30);
            if (n == 0) {
                int64_t from = reader_.Tell();
                int b = reader_.ReadByte();
                if (b < 0)
                    break;
                VideoByte(static_cast<uint8_t>(b), from);
            }
            continue;
        }
        // For a range far into the source the groups before it are not read one by one. The jump
        // waits until the first group is behind, so that the start time and frame rate are known,
        // and is made only while nothing is written and more than 200 frames remain. It is tried
        // once in a pass.
        if (!scan_.jumped && scan_.streamId == 0xE0 && call_.first >= 300 &&
            video_.curStart >= 50 && !video_.firstSeqPending && !call_.haveRealFirst &&
            video_.curStart + 200 < call_.first) {
            scan_.jumped = true;
            // The aim is 200 frames before the range, give or take 70, so that whole groups pass
            // before the first wanted one. With first 10000, 25 frames per second and a start at
            // 0.5 s, the target is 9800 / 25 + 0.5 = 392.5 s and the tolerance 2.8 s.
            double target = (call_.first - 200) / Fps() + scan_.startTs;
            double tolerance = 70 / Fps();
            job_->Message(MpegFormat("Video Set Position %.3f , hip = %.3f", target, tolerance));
            if (!SeekToTime(0xE0, target, tolerance, 0.5))
                break;
            scan_.audioPackets.clear();  // the walk starts again here
            cursor_.pos = 0;
            // The picture count is broken by the jump, so the next group is placed by its time
            // stamp in GroupDecision instead.
            video_.firstGroupPending = true;
            video_.groupSeen = false;
            video_.pictureBytes = -1;
            // A count of 1 marks the first picture of a group. Starting at 2 keeps a picture met
            // before the next group header from being taken for one.
            video_.pictureCount = 2;
            video_.highestTref = video_.lastTref = 0;
            video_.picturesSinceTs = 0;
            video_.tsGroup = -10;
            // The seek ends inside a pack. Going on to the next pack start brings the scan back to
            // a place where packets can be parsed in order.
            while (!reader_.AtEnd() && reader_.PeekBits(32) != 0x1BA)
                reader_.AdvanceByte();
            video_.window = 0xFFFFFFFF;
            continue;
        }
        // The same jump for the sound pass, made only when the video pass has found the start
        // time, because the target is counted from it.
        if (!scan_.jumped && scan_.streamId == 0xC0 && audio_.curTime >= 2 && call_.first >= 1000 &&
            !audio_.firstFramePending && scan_.haveStartTs) {
            scan_.jumped = true;
            double target = (call_.first - 200) / Fps() + scan_.startTs;
            double tolerance = 70 / Fps();
            // Only a forward jump is worth making. The flag is already set, so a target that lies
            // behind is not tried again with the next packet.
            if (target > scan_.currentTs) {
                job_->Message(
                    MpegFormat("Audio Set Position %.3f , hip = %.3f", target, tolerance));
                if (!SeekToTime(0xC0, target, tolerance, 0.5))
                    break;
                scan_.audioPacketAt = 0;
                scan_.toNextAudioPacket = false;
                cursor_.pos = 0;
                audio_.syncState = 0;
                audio_.resyncPending = true;
                audio_.frameStarted = false;
                while (!reader_.AtEnd() && reader_.PeekBits(32) != 0x1BA)
                    reader_.AdvanceByte();
                audio_.window = 0;
                continue;
            }
        }
        if (scan_.toNextAudioPacket) {
            // Nothing between the sound packet just read and the next noted one is sound.
            scan_.toNextAudioPacket = false;
            // A noted position is that of the packet's own start code, so the search that follows
            // finds this code first.
            if (!reader_.JumpTo(scan_.audioPackets[scan_.audioPacketAt]))
                break;
        }
        if (!NextStartCode(reader_, code))
            break;
        // The start code has been read by now; stepping back its four bytes gives the position
        // that is noted and later compared.
        const int64_t codeAt = reader_.Tell() - 4;
        // The end code does not end the scan, since another program may follow in the same file.
        // It is remembered as a sign that the last picture is whole.
        if (code == 0x1B9) {
            scan_.programEnd = true;
            continue;
        }
        if (code == 0x1BA) {
            // The first pack settles the form for the whole pass: the two bits after its start
            // code are 01 in MPEG-2, while MPEG-1 has 0010 there. Pack and packet headers are laid
            // out differently in the two, so this must come before any of them is read.
            if (scan_.firstPack) {
                scan_.firstPack = false;
                scan_.mpeg2 = reader_.PeekBits(2) == 1;
            }
            SkipPackHeader(reader_, scan_.mpeg2);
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
        // In these packets the data follows the length directly. Reading a packet header with time
        // stamps from them would take data for header fields.
        if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
            id == 0xF8 || id == 0xFF) {
            SkipPacket(length, id);
            continue;
        }
        MpegPesHeader h;
        if (!ReadPesHeader(reader_, scan_.mpeg2, length, h))
            break;
        // The length field counts the rest of the header too, so that is taken off. A damaged
        // length shorter than its header gives an empty payload and not a negative one.
        int payload = length - h.headerBytes;
        if (payload < 0)
            payload = 0;
        // A time stamp has 33 bits at 90 kHz and starts again after about 26.5 hours. It is
        // therefore unwrapped against a reference: the last stamp of this pass, else the start of
        // the stream, else itself.
        if (id == scan_.streamId && h.hasPts) {
            int64_t ref =
                scan_.havePts ? scan_.ptsTicks : (scan_.haveStartTs ? scan_.startTsTicks : h.pts);
            scan_.ptsTicks = UnwrapPts(h.pts, ref);
            scan_.havePts = true;
            scan_.currentTs = static_cast<double>(scan_.ptsTicks) / 90000.0;
            if (id == 0xE0) {
                // The stamp belongs to the first picture that begins in this packet. VideoByte
                // finds it by counting pictures from zero and comparing their start with this byte
                // position.
                video_.picturesSinceTs = 0;
                video_.stampFrom = video_.bytes;
            } else {
                audio_.stampFresh = true;
                audio_.stampFrom = audio_.bytes;
            }
        }
        // The positions let the sound pass go from sound packet to sound packet without walking
        // through the video between them. The list has a bound; packets after the last noted one
        // are found by the ordinary search.
        if (scan_.streamId == 0xE0 && id == 0xC0) {
            scan_.sawMpegAudio = true;
            if (scan_.audioPackets.size() < kMaxNotedAudioPackets)
                scan_.audioPackets.push_back(codeAt);
        }
        if (scan_.streamId == 0xC0 && id == 0xC0) {
            const std::vector<int64_t>& noted = scan_.audioPackets;
            size_t& at = scan_.audioPacketAt;
            while (at < noted.size() && noted[at] < codeAt)
                ++at;
            // A jump is asked for only when another noted packet follows. With packets noted at
            // 100, 900 and 5000, reading the one at 900 leads to a jump to 5000; after 5000 the
            // scan goes on in order, so packets that were not noted are still met.
            if (at + 1 < noted.size() && noted[at] == codeAt) {
                ++at;
                scan_.toNextAudioPacket = true;
            }
        }
        // One bit for each further sound stream, bit 1 for 0xC1 up to bit 31 for 0xDF;
        // ReportLeftOutSound reads them back.
        if (scan_.streamId == 0xE0 && id > 0xC0 && id <= 0xDF)
            scan_.otherMpegAudio |= 1u << (id - 0xC0);
        // Private stream 1 carries more than sound, so the first payload byte, the substream
        // number, decides: 0x80 to 0x8F and 0xA0 to 0xAF count as sound. It is only peeked at, so
        // the payload still has its full length to skip.
        if (scan_.streamId == 0xE0 && id == 0xBD && payload > 0) {
            uint32_t sub = reader_.PeekBits(8);
            if ((sub >= 0x80 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xAF))
                scan_.sawPrivateAudio = true;
        }
        if (id == scan_.streamId && id == 0xE0) {
            int left = payload;
            // Each turn takes a run in one copy, then one byte through the state machine, so it
            // moves on even where no run is possible. The limit `left` keeps a run from reaching
            // into the header of the next packet.
            while (left > 0 && !scan_.passDone) {
                int n = CopyVideoRun(left);
                left -= n;
                if (left <= 0 || scan_.passDone)
                    break;
                int64_t from = reader_.Tell();
                int b = reader_.ReadByte();
                if (b < 0) {
                    scan_.cutShort = true;  // the source ends inside this packet
                    break;
                }
                VideoByte(static_cast<uint8_t>(b), from);
                --left;
            }
        } else if (id == scan_.streamId && id == 0xC0) {
            int left = payload;
            while (left > 0 && !scan_.passDone) {
                left -= CopyAudioRun(left);
                if (left <= 0 || scan_.passDone)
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

    // This is reached when the source ended before the range did. A range that was completed has
    // closed itself already, and after a failure nothing more may be written.
    if (call_.result == 0 && scan_.rangeOpen && !scan_.passDone) {
        if (scan_.streamId == 0xE0)
            EndOfVideoPass();
        else
            EndOfAudioPass();
    }
    reader_.Close();
    if (!out_.demux)
        CloseOutput(out);
    // Without a single group written there is no range to return. The test stands in the video
    // pass alone, as missing sound is no error here.
    if (call_.result == 0 && scan_.streamId == 0xE0 && !call_.haveRealFirst)
        Fail(kBadStream, "No MPEG video of the range was found in \"" + source + "\".");
    // The second report, marked true, gives the final range. GroupDecision made the first, marked
    // false, when the real first frame became known.
    if (call_.result == 0 && scan_.streamId == 0xE0 && observe_ && !out_.demux)
        observe_(call_.realFirst, call_.realLast, true);
    return call_.result;
}

// Sound, video and padding packets are skipped by their length. Others are walked byte by byte, so
// that a wrong length cannot swallow the next pack: the reader then stays on the pack start and
// the scan goes on from there.
bool MpegStreamSplitter::SkipPacket(int length, int id)
{
    if (id == 0xBE || id == 0xC0 || id == 0xE0)
        return SkipBytes(reader_, length);
    int64_t start = reader_.Tell();
    for (int i = 0; i < length && !reader_.AtEnd(); ++i) {
        if (reader_.PeekBits(32) == 0x1BA) {
            int place = id == 0xBC || id == 0xBE || id == 0xBF || id >= 0xF0
                            ? kPackFoundSkipping
                            : (scan_.mpeg2 ? kPackFoundMpeg2Packet : kPackFoundMpeg1Packet);
            job_->Message(MpegFormat("PACK found time = %.2f pos = %d,stream=%x,src line = %d  "
                                     "file=%llX",
                                     scan_.currentTs, i, id, place,
                                     static_cast<unsigned long long>(start)));
            return true;
        }
        reader_.AdvanceByte();
    }
    return !reader_.AtEnd();
}

// Looks for a packet of the stream whose time stamp is within the tolerance of the target, by
// halving a range of byte positions. This supposes that time stamps rise with the position. On
// success the reader stands behind that packet's header and the current time is set; false means
// that no such packet was reached.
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
            // Packets of other streams are passed over, and so are packets of this one without a
            // time stamp. The limit keeps one probe from reading through the rest of a long file.
            while (!found && reader_.Tell() < limit && NextStartCode(reader_, code)) {
                if (code != wanted)
                    continue;
                int length = static_cast<int>(reader_.GetBits(16));
                MpegPesHeader h;
                if (!ReadPesHeader(reader_, scan_.mpeg2, length, h))
                    break;
                if (h.hasPts) {
                    // A probe can land far from the last packet read, so the start of the stream
                    // is preferred as the reference here, while ExtractStream prefers the latest
                    // stamp.
                    int64_t ref = scan_.haveStartTs ? scan_.startTsTicks
                                                    : (scan_.havePts ? scan_.ptsTicks : h.pts);
                    ticks = UnwrapPts(h.pts, ref);
                    found = true;
                }
            }
        }
        // With no stamp near the probe, as close to the end of the file, the upper bound comes
        // down to the probe and the next try lies halfway to the lower bound.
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
            scan_.ptsTicks = ticks;
            scan_.havePts = true;
            scan_.currentTs = t;
            return true;
        }
        // The half that cannot hold the target is dropped. In a file of 1000 MB with the first
        // probe at 500 MB, a stamp that is too early moves the lower bound there, and the next
        // probe is at 750 MB.
        if (t < target)
            lo = probe;
        else
            hi = probe;
        int64_t mid = (lo + hi) / 2;
        // The same position again means that the bounds have met, so further probes would find
        // nothing new.
        if (mid == probe)
            return false;
        probe = mid;
    }
    return false;
}

// Reports where the pass stands inside its share of the whole, at most ten times a second.
// Positions before or after the range are not reported.
void MpegStreamSplitter::Progress()
{
    // The clock is read at every 64th step of the scan: a step is a packet or a start code.
    if (++scan_.progressCalls % 64 != 0)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - scan_.lastProgress < std::chrono::milliseconds(100))
        return;
    scan_.lastProgress = now;
    double span = call_.progressEnd - call_.progressStart;
    if (scan_.streamId == 0xE0) {
        if (video_.curStart < call_.first || video_.curStart > call_.last)
            return;
        // A one-frame range has no width to divide by: it is done once its group is reached.
        uint32_t width = call_.last - call_.first;
        // The division is cut to a whole number. In the range 1000 to 2000 with a share from 0 to
        // 70, frame 1500 gives 70 * 500 / 1000 = 35.
        double v = width == 0
                       ? call_.progressEnd
                       : call_.progressStart +
                             static_cast<uint32_t>(span * (video_.curStart - call_.first) / width);
        job_->ReportProgress(v);
    } else {
        if (audio_.curTime < audio_.rangeStart || audio_.curTime > audio_.rangeEnd)
            return;
        double width = audio_.rangeEnd - audio_.rangeStart;
        double v = width <= 0 ? call_.progressEnd
                              : std::floor(call_.progressStart +
                                           span * (audio_.curTime - audio_.rangeStart) / width);
        job_->ReportProgress(v);
    }
}

// ---- video ----

// The payload bytes that follow in the reader's block, at most `limit` (n of them); null when
// none do.
const uint8_t* MpegStreamSplitter::PayloadRun(int limit, uint32_t& n)
{
    // The limit has to be zero or more: it is converted to unsigned, where a negative number would
    // become a huge one.
    uint32_t avail = 0;
    const uint8_t* p = reader_.Contiguous(avail);
    n = p ? std::min<uint32_t>(avail, static_cast<uint32_t>(limit)) : 0;
    return p;
}

// Takes the first k bytes of a run in one step: into the group buffer (when `keep`), into the
// four-byte window and the byte count, as one byte after another would.
bool MpegStreamSplitter::TakeRun(const uint8_t* p, uint32_t k, bool keep, uint32_t& window,
                                 int64_t& count)
{
    // The copy comes first. When it fails, neither the reader nor the byte count has moved, so
    // both still agree.
    if (keep && !cursor_.Append(p, static_cast<int32_t>(k)))
        return false;
    // The window holds four bytes, so only the last four of a run matter. A shorter run pushes out
    // just as many old bytes: after 2 bytes the older half of the window is what was its newer
    // half.
    for (uint32_t i = k > 4 ? k - 4 : 0; i < k; ++i)
        window = window << 8 | p[i];
    reader_.Consume(k);
    count += k;
    return true;
}

// The bytes before the next 00 00 01 go to the group buffer in one copy (zero stuffing
// included); start codes, the bytes next to them and the temporal reference of a picture go
// through the state machine.
int MpegStreamSplitter::CopyVideoRun(int limit)
{
    // A result of 0 means that the caller must feed one byte to VideoByte. It does so before the
    // first sequence header and while the two bytes of a temporal reference are being read, since
    // those have to be looked at one by one.
    if (!video_.collecting || video_.pictureBytes == 0 || video_.pictureBytes == 1)
        return 0;
    uint32_t n = 0;
    const uint8_t* p = PayloadRun(limit, n);
    if (!p || n == 0 || static_cast<int64_t>(cursor_.pos) + n >= kMaxGroupBytes)
        return 0;  // the byte-wise path reports the bound
    // The next byte ends a start code begun before the run: it goes through the state machine.
    if ((video_.window & 0xFFFFFFu) == 1 || ((video_.window & 0xFFFFu) == 0 && p[0] == 1) ||
        ((video_.window & 0xFFu) == 0 && n >= 2 && p[0] == 0 && p[1] == 1))
        return 0;
    // A prefix split over two runs is not seen here: its zeros are copied and stay in the window,
    // and the test above notices the 01 at the start of the next run.
    uint32_t j = static_cast<uint32_t>(FindStartCodePrefix(p, n));
    if (j == 0)
        return 0;
    // Both positions are taken before TakeRun moves them, as NoteOrigin needs the place where the
    // run began in the source and in the buffer.
    const int64_t from = reader_.Tell();
    const int32_t at = cursor_.pos;
    if (!TakeRun(p, j, true, video_.window, video_.bytes)) {
        Fail(kBadStream, "Out of memory for the video group.");
        return 0;
    }
    NoteOrigin(at, from, static_cast<int32_t>(j));
    // Once the temporal reference is read the exact count no longer matters; it must only stay
    // above 2, so that VideoByte does not read the reference again.
    if (video_.pictureBytes >= 2)
        video_.pictureBytes = 3;
    return static_cast<int>(j);
}

// Takes one video byte: recognises start codes, collects the group and, with the second byte after
// a picture start code, learns the picture's display number. `from` is the byte's position in the
// source, kept for the pieces.
void MpegStreamSplitter::VideoByte(uint8_t b, int64_t from)
{
    ++video_.bytes;
    video_.window = video_.window << 8 | b;
    if ((video_.window & 0xFFFFFF00u) == 0x100u) {
        // Nothing is kept before the first sequence header, since without it the pictures cannot
        // be decoded.
        if (!video_.collecting) {
            if (b == 0xB3) {
                // The first three bytes of this start code have gone by without being kept, so all
                // four are put in by hand. They get no origin and go to the pieces as plain bytes.
                static const uint8_t sc[4] = {0, 0, 1, 0xB3};
                cursor_.pos = 0;
                cursor_.Append(sc, 4);
                video_.origins.clear();
                video_.collecting = true;
                video_.groupSeen = false;
                video_.pictureCount = 0;
                video_.highestTref = 0;
            }
            return;
        }
        if (!cursor_.Append(b)) {
            Fail(kBadStream, "Out of memory for the video group.");
            return;
        }
        NoteOrigin(cursor_.pos - 1, from, 1);
        // An end code in the middle of the output would stop a player there, so all four bytes are
        // taken out again. WriteSequenceEnd puts one at the very end of a file.
        if (b == 0xB7) {
            cursor_.Back(4);
            video_.sequenceEnded = true;
        } else if (b == 0xB8) {
            video_.groupSeen = true;
            video_.groupHeaderPos = cursor_.pos - 4;
        } else if (b == 0x00) {
            if (video_.groupSeen) {
                // The count so far is that of the group just finished, which GroupDecision needs
                // to number the next one. The picture beginning here is the first of its group and
                // gets count 1.
                video_.prevGroupPictures = video_.pictureCount;
                video_.pictureCount = 1;
                video_.groupSeen = false;
            } else {
                // Pictures before any group header never start a group of their own.
                video_.pictureCount = video_.pictureCount == 0 ? 2 : video_.pictureCount + 1;
            }
            video_.pictureBytes = 0;
            // The byte count already includes this start code, so the picture began four bytes
            // earlier.
            video_.picStartPos = video_.bytes - 4;
            video_.sequenceEnded = false;
        }
        return;
    }
    if (!video_.collecting)
        return;
    // The bound keeps a stream without group headers from filling the memory, as the buffer is
    // emptied only at a group.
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
    NoteOrigin(cursor_.pos - 1, from, 1);
    if (video_.pictureBytes < 0)
        return;
    if (++video_.pictureBytes != 2)
        return;
    // The temporal reference has ten bits, eight in the first byte and two at the top of the
    // second: 01 80 gives 1 * 4 + 2 = 6.
    const uint8_t* d = buffer_.data + cursor_.pos - 2;
    int tref = d[0] * 4 + (d[1] >> 6);
    // A stamp belongs to the first picture whose start code begins in its packet: a picture
    // begun before (its start code cut by the packet boundary) is not it.
    if (video_.picStartPos >= video_.stampFrom)
        ++video_.picturesSinceTs;
    if (video_.pictureCount != 1) {
        video_.lastTref = tref;
        if (tref > video_.highestTref)
            video_.highestTref = tref;
        // Exactly 1 means that this picture is the first to begin since the stamp, so the stamp is
        // its own. A later picture in the same packet has none.
        if (video_.picturesSinceTs == 1) {
            video_.tsGroup = video_.groupIndex;
            video_.tsTref = tref;
            // The first I picture carried no time stamp: the first picture that does, counted
            // from it, tells where it is shown.
            if (!scan_.haveStartTs && scan_.havePts && !video_.firstSeqPending)
                TakeStartFromCount(static_cast<double>(video_.curStart) + tref -
                                   video_.groupFirstTref);
            // The stamps are kept in seconds from the start of the stream, next to the picture's
            // display number; AddAnchor turns them into places in the output.
            if (scan_.haveStartTs && scan_.havePts)
                video_.groupStamps.push_back({tref, scan_.currentTs - scan_.startTs});
        }
        return;
    }
    // First picture of a group.
    if (video_.firstSeqPending) {
        // The headers in front of the first group are read before anything is counted, because the
        // frame rate needed for that comes from them.
        StartFirstGroup();
        video_.groupFirstTref = video_.lastTref = video_.highestTref = tref;
        scan_.startTs = scan_.currentTs;
        scan_.startTsTicks = scan_.ptsTicks;
        // The start time counts as known only when the stamp belongs to this very picture. If not,
        // TakeStartFromCount works it out from a later one.
        scan_.haveStartTs = scan_.havePts && video_.picturesSinceTs == 1;
        video_.groupStamps.clear();
        if (scan_.haveStartTs)
            video_.groupStamps.push_back({tref, 0.0});
        video_.tsGroup = video_.groupIndex;
        video_.tsTref = tref;
        return;
    }
    GroupDecision(tref);
}

// Only reports the jump and leaves the frame number as counted. The true it returns becomes the
// mark on the group, which AddAnchor hands on for the sound.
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
    // A source without stream 0xC0 gets no report here; one whose only sound is AC-3 or LPCM has
    // already been refused in Split.
    if (!scan_.sawMpegAudio)
        return;
    if (scan_.sawPrivateAudio)
        job_->Log("The AC-3 or LPCM sound of \"" + source +
                  "\" (private stream 1) is left out: a split by stream copy carries only MPEG "
                  "audio.");
    for (int k = 1; k < 32; ++k)
        if (scan_.otherMpegAudio & (1u << k))
            job_->Log(MpegFormat("The MPEG sound stream 0x%02X of \"%s\" is left out: a part "
                                 "carries one sound track, the first (0xC0).",
                                 0xC0 + k, source.c_str()));
}

// Works back from a stamped picture to the start of the stream. A picture 50 frames in, stamped 10
// s at 25 frames per second, puts the start at 8 s, or 900000 - 180000 = 720000 ticks. Requires a
// time stamp, which the callers check.
void MpegStreamSplitter::TakeStartFromCount(double frames)
{
    scan_.startTs = scan_.currentTs - frames / Fps();
    scan_.startTsTicks =
        scan_.ptsTicks - static_cast<int64_t>(std::llround(frames * 90000.0 / Fps()));
    scan_.haveStartTs = true;
}

// Before the call the buffer holds the sequence header from its first byte and, from
// groupHeaderPos on, the first group. The stream's parameters are read, the headers written, and
// the group is moved to the front.
void MpegStreamSplitter::StartFirstGroup()
{
    const uint8_t* d = buffer_.data;
    int32_t end = video_.groupHeaderPos;
    // All fields read here lie in the first 12 bytes. When a group header comes sooner, the values
    // stay as they were.
    if (end >= 12) {
        // Width and height have 12 bits each and share the middle byte: 16 00 F0 is 0x160 = 352 by
        // 0x0F0 = 240.
        sequence_.horizontal = d[4] << 4 | d[5] >> 4;
        sequence_.vertical = (d[5] & 15) << 8 | d[6];
        sequence_.aspectCode = d[7] >> 4;
        sequence_.frameRateCode = d[7] & 15;
        // The bit rate has 18 bits and counts in steps of 400 bits per second; 2875 gives the
        // 1150000 that is tested below for a Video CD.
        sequence_.bitRate =
            static_cast<int64_t>(uint32_t(d[8]) << 10 | d[9] << 2 | d[10] >> 6) * 400;
    }
    video_.curStart = 0;
    sequence_.profile = sequence_.level = 0;
    if (scan_.esVideo) {
        // No pack tells the form: an MPEG-2 stream has a sequence extension.
        scan_.mpeg2 = false;
        for (int32_t i = 4; i + 4 <= end && !scan_.mpeg2; ++i)
            scan_.mpeg2 = d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB5;
    }
    if (!scan_.mpeg2) {
        call_.kind = 0;
        if (sequence_.bitRate == 1150000 && sequence_.horizontal == 352 &&
            ((sequence_.vertical == 240 && sequence_.frameRateCode == 4) ||
             (sequence_.vertical == 288 && sequence_.frameRateCode == 3)))
            call_.kind = 1;
    } else {
        call_.kind = 2;
        // Several extensions share the start code B5. The upper half of the next byte tells them
        // apart, and 1 is the sequence extension, which carries profile and level.
        for (int32_t i = 4; i + 6 <= end; ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB5 &&
                (d[i + 4] >> 4) == 1) {
                sequence_.profile = d[i + 4] & 15;
                sequence_.level = d[i + 5] >> 4;
                break;
            }
        }
    }
    // The sequence header is written even when the range begins much later, as a decoder needs it
    // first. In demux mode the later calls add to a stream that has it already.
    if (!out_.demux || call_.firstCall) {
        if (!WriteVideo(d, end))
            return;
    }
    KeepPendingGroup();
    video_.firstSeqPending = false;
    video_.firstGroupPending = false;
    video_.groupIndex = 0;
}

// Moves the bytes from the group header on to the front and drops what lies before. Afterwards the
// group starts at offset 0, where RestampGroup and WriteFirstGroup expect it.
void MpegStreamSplitter::KeepPendingGroup()
{
    int32_t n = cursor_.pos - video_.groupHeaderPos;
    if (video_.groupHeaderPos > 0 && n > 0)
        std::memmove(buffer_.data, buffer_.data + video_.groupHeaderPos, static_cast<size_t>(n));
    if (KeptAsPieces() && video_.groupHeaderPos > 0) {
        // The origins move with the bytes; those of the bytes left behind go.
        const int32_t by = video_.groupHeaderPos;
        std::vector<VideoCut::Origin> kept;
        // An origin that straddles the cut is shortened from the front. Moving by 100, one at 80
        // with 50 bytes from source position 5000 becomes one at 0 with 30 bytes from 5020.
        for (VideoCut::Origin o : video_.origins) {
            int32_t end = o.at + o.length;
            if (end <= by)
                continue;
            if (o.at < by) {
                o.from += by - o.at;
                o.at = by;
            }
            o.length = end - o.at;
            o.at -= by;
            kept.push_back(o);
        }
        video_.origins.swap(kept);
    }
    cursor_.pos = n > 0 ? n : 0;
    video_.groupHeaderPos = 0;
}

// Called with the first picture of a new group, whose header and first bytes are already in the
// buffer. It fixes the new group's number, then decides about the group before it, which is
// complete only now.
void MpegStreamSplitter::GroupDecision(int tref)
{
    // The start frame of a group is the display number of its first coded (I) picture. The
    // pictures are counted: the group before showed its pictures from (its I picture - its
    // leading pictures) on. Time stamps place the first group after a jump, and show where
    // the source's clock jumps.
    int64_t counted = static_cast<int64_t>(video_.curStart) - video_.groupFirstTref +
                      std::max(video_.prevGroupPictures, video_.highestTref + 1) + tref;
    int64_t start = counted;
    bool ownStamp = scan_.havePts && video_.picturesSinceTs == 1;
    bool jumped = false;
    if (scan_.haveStartTs && (video_.firstGroupPending || ownStamp)) {
        double f = (scan_.currentTs - scan_.startTs) * Fps();
        if (f < 0)
            f = 0;
        double whole = std::floor(f);
        // Rounds to the nearest frame, since stamps seldom fall exactly on one: 16.98 becomes 17.
        int64_t stamped = static_cast<int64_t>(whole) + (f - whole >= 0.5 ? 1 : 0);
        if (!ownStamp) {
            // The stamp is carried on from its own picture to this one. If reference 5 of a group
            // of 15 was shown at frame 20, the next group's picture with reference 2 is 20 + 15 -
            // 5 + 2 = 32.
            if (video_.tsGroup == video_.groupIndex)  // time stamp of a picture of the group before
                stamped += std::max(video_.prevGroupPictures, video_.highestTref + 1) -
                           video_.tsTref + tref;
            else
                stamped += (tref - video_.lastTref) + video_.highestTref + 1;
        }
        // The stamp decides the number only after a jump. Otherwise the count stands, and a stamp
        // more than about one second away from it is taken as a jump of the source's clock.
        if (video_.firstGroupPending)
            start = stamped;
        else if (std::llabs(stamped - counted) > std::llround(Fps()))
            jumped = ClockJump(counted, stamped);
    } else if (!scan_.haveStartTs && ownStamp) {
        TakeStartFromCount(static_cast<double>(counted));
    }
    if (start < 0)
        start = 0;
    // The stamps and the jump mark of the finished group move to the prev fields, where AddAnchor
    // looks for them when that group is written.
    video_.prevGroupStamps.swap(video_.groupStamps);
    video_.groupStamps.clear();
    video_.prevGroupJumped = video_.groupJumped;
    video_.groupJumped = jumped;
    if (ownStamp && scan_.haveStartTs)
        video_.groupStamps.push_back({tref, scan_.currentTs - scan_.startTs});
    ++video_.groupIndex;
    if (video_.picturesSinceTs == 1) {
        video_.tsGroup = video_.groupIndex;
        video_.tsTref = tref;
    }

    if (video_.firstGroupPending) {
        // After a jump: the bytes before this group are a partial group and are dropped.
        video_.firstGroupPending = false;
        video_.curStart = static_cast<uint32_t>(start);
        video_.groupFirstTref = video_.lastTref = video_.highestTref = tref;
        KeepPendingGroup();
        return;
    }
    // From here on the prev fields describe the group that is decided on, and the cur fields the
    // new one.
    video_.prevStart = video_.curStart;
    video_.prevGroupFirstTref = video_.groupFirstTref;
    video_.curStart = static_cast<uint32_t>(start);
    video_.groupFirstTref = video_.lastTref = video_.highestTref = tref;

    bool write = false, complete = false;
    if (call_.cutMode == 1) {
        write = call_.first < video_.curStart && call_.last >= video_.prevStart;
        complete = call_.last < video_.prevStart;
    } else {
        write = (call_.first == 0 && video_.prevStart == 0) ||
                (call_.first < video_.prevStart && call_.last >= video_.curStart);
        complete = call_.last < video_.curStart;
    }
    if (write) {
        bool ok;
        if (!call_.haveRealFirst) {
            call_.haveRealFirst = true;
            // The real first frame must be set before writing, since RestampGroup counts from it.
            // A group at frame 0 is written whole; a later one loses the leading B pictures that
            // need the group before.
            call_.realFirst = video_.prevStart;
            ok = call_.realFirst != 0 ? WriteFirstGroup(video_.groupHeaderPos)
                                      : WriteGroup(video_.groupHeaderPos);
            if (ok && observe_ && !out_.demux)
                observe_(call_.realFirst, 0, false);
        } else {
            ok = WriteGroup(video_.groupHeaderPos);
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
    int64_t lastFrame = static_cast<int64_t>(video_.prevStart) - video_.prevGroupFirstTref - 1;
    if (!call_.haveRealFirst) {
        call_.realLast = call_.realFirst - 1;
    } else {
        // The last frame is held at one before the first or later, so the number of frames added
        // to the total cannot become negative.
        if (lastFrame < static_cast<int64_t>(call_.realFirst) - 1)
            lastFrame = static_cast<int64_t>(call_.realFirst) - 1;
        call_.realLast = static_cast<uint32_t>(lastFrame);
        out_.runningTotal += call_.realLast - call_.realFirst + 1;
    }
    scan_.rangeOpen = false;
    scan_.passDone = true;
    // A group is written up to the next group header, and this includes a sequence header that
    // belongs to the next group. For profile 4 and level 8 such a header left at the end is cut
    // off.
    bool trim = call_.kind == 2 && sequence_.profile == 4 && sequence_.level == 8;
    if (!out_.demux) {
        // The end code comes after the trim, which would otherwise cut it away with the header. It
        // waits for the last call, because earlier ones are still to be continued.
        if (call_.lastCall) {
            if ((trim && !TrimTrailingSequenceHeader(out_.videoOut)) ||
                !WriteSequenceEnd(out_.videoOut))
                Fail(kWriteFailed, "Cannot write the video stream.");
        }
    } else if (trim && !TrimDemuxVideo()) {
        Fail(kWriteFailed, "Cannot write the video stream.");
    }
}

// No further group header came, so the group still in the buffer was not decided on by
// GroupDecision. It becomes the previous group here and is then tested in the same way.
void MpegStreamSplitter::EndOfVideoPass()
{
    if (video_.firstSeqPending || video_.firstGroupPending)
        return;  // no complete group seen
    // The group in the buffer is the last one of the source.
    video_.prevStart = video_.curStart;
    video_.prevGroupFirstTref = video_.groupFirstTref;
    video_.prevGroupStamps = video_.groupStamps;
    video_.prevGroupJumped = video_.groupJumped;
    if (!DropIncompleteLastPicture())
        return;
    // The last group of the source: written when it reaches into the range.
    int64_t groupEnd =
        static_cast<int64_t>(video_.prevStart) - video_.groupFirstTref + video_.pictureCount - 1;
    // Cut mode 0 takes only groups inside the range, the source's last group as well: a range
    // that ends inside it ends before it.
    bool inRange =
        call_.cutMode == 1
            ? call_.last >= video_.prevStart && groupEnd >= static_cast<int64_t>(call_.first)
            : ((call_.first == 0 && video_.prevStart == 0) || call_.first < video_.prevStart) &&
                  groupEnd <= static_cast<int64_t>(call_.last);
    if (inRange) {
        bool ok;
        // With no next group behind it, the group reaches to the end of the buffer.
        int32_t end = cursor_.pos;
        if (!call_.haveRealFirst) {
            call_.haveRealFirst = true;
            call_.realFirst = video_.prevStart;
            ok = call_.realFirst != 0 ? WriteFirstGroup(end) : WriteGroup(end);
        } else {
            ok = WriteGroup(end);
        }
        if (!ok)
            return;
        int64_t lastFrame = static_cast<int64_t>(video_.prevStart) - video_.groupFirstTref +
                            video_.pictureCount - 1;
        if (lastFrame < static_cast<int64_t>(call_.realFirst))
            lastFrame = call_.realFirst;
        call_.realLast = static_cast<uint32_t>(lastFrame);
        out_.runningTotal += call_.realLast - call_.realFirst + 1;
    } else if (call_.haveRealFirst) {
        // The source's last group is not taken, so the range ends in front of its first shown
        // picture, as in CompleteRange.
        int64_t lastFrame = static_cast<int64_t>(video_.prevStart) - video_.groupFirstTref - 1;
        if (lastFrame < static_cast<int64_t>(call_.realFirst) - 1)
            lastFrame = static_cast<int64_t>(call_.realFirst) - 1;
        call_.realLast = static_cast<uint32_t>(lastFrame);
        out_.runningTotal += call_.realLast - call_.realFirst + 1;
    }
    scan_.rangeOpen = false;
    bool trim = call_.kind == 2 && sequence_.profile == 4 && sequence_.level == 8;
    if (!out_.demux) {
        if (trim && !TrimTrailingSequenceHeader(out_.videoOut))
            Fail(kWriteFailed, "Cannot write the video stream.");
        else if (call_.lastCall && !WriteSequenceEnd(out_.videoOut))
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
    // Notes where each picture starts and the last slice of the newest one. A slice start code, 01
    // to AF, is the number of its row, counted from 1.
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
    // A row is 16 lines high and a part of one counts as full: 240 lines make 15 rows, 1080 lines
    // make 68.
    int rows = (sequence_.vertical + 15) / 16;
    bool complete =
        !scan_.cutShort && (scan_.programEnd || video_.sequenceEnded || lastSlice >= rows);
    if (complete)
        return true;
    size_t cut = pics.size() - 1;
    // The picture type follows the ten bits of the temporal reference: 1 is I, 2 is P, 3 is B. A
    // header cut off before it gives 0, which is treated like a reference picture.
    auto type = [&](size_t k) { return pics[k] + 6 <= n ? (d[pics[k] + 5] >> 3) & 7 : 0; };
    // In I B B P B B with the last B broken, the search goes back to the P. It is shown after both
    // B pictures, so keeping it would leave a gap in front of it; I B B stay.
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
        video_.pictureCount = 0;
        return true;
    }
    // Buffer and picture count are cut together, because the caller takes the last frame from the
    // count.
    cursor_.pos = pics[cut];
    video_.pictureCount = static_cast<int>(cut);
    return true;
}

// Writes the group's place in the output into the time code of its header. Without a group header
// at `at` the bytes stay as they are.
void MpegStreamSplitter::RestampGroup(int32_t at)
{
    uint8_t* d = buffer_.data;
    int32_t n = cursor_.pos;
    // Step over repeated group start codes.
    while (at + 12 <= n && d[at + 4] == 0 && d[at + 5] == 0 && d[at + 6] == 1 && d[at + 7] == 0xB8)
        at += 4;
    if (at + 8 > n || !(d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1 && d[at + 3] == 0xB8))
        return;
    // The place is counted in source frames plus what earlier calls added: a group at 115 in a
    // range from 100, after 300 frames, gets 115 - 100 + 300 = 315.
    int64_t frames = static_cast<int64_t>(video_.prevStart) - call_.realFirst + out_.runningTotal;
    // From the origin: the pictures written before this group count, as a joiner counts them.
    if (haveTimeCodeOrigin_ && !out_.demux)
        frames = static_cast<int64_t>(call_.realFirst) - timeCodeOrigin_ + video_.outPictures;
    if (frames < 0)
        frames = 0;
    uint32_t tc = FrameToTimeCode(static_cast<uint32_t>(frames), sequence_.frameRateCode);
    // The 25 bits of the time code fill the top of the four bytes. The low seven bits hold the
    // closed and broken link flags, among others, and are kept.
    uint32_t v = tc << 7 | (d[at + 7] & 0x7Fu);
    // Once changed, these bytes are no longer the source's, so they must be taken from the buffer
    // when the pieces are written.
    ForgetOrigins(at + 4, 4);
    d[at + 4] = static_cast<uint8_t>(v >> 24);
    d[at + 5] = static_cast<uint8_t>(v >> 16);
    d[at + 6] = static_cast<uint8_t>(v >> 8);
    d[at + 7] = static_cast<uint8_t>(v);
}

// Has to run after RestampGroup, which needs the number of pictures written before this group; the
// last step here raises it.
void MpegStreamSplitter::AddAnchor(int shownBeforeI, int pictures, int dropped)
{
    // Where the group's time-stamped pictures are on the source's clock, and where they are
    // shown in the part (without stamps: where its I picture is by the count).
    double fps = Fps();
    std::vector<Anchor> group;
    // A reference below `dropped` belongs to a picture that was left out. With 30 pictures written
    // and 2 dropped, reference 5 is shown as picture 33, at 1.32 s for 25 frames per second.
    for (const auto& [tref, time] : video_.prevGroupStamps)
        if (tref - dropped >= 0)
            group.push_back({time, (video_.outPictures + tref - dropped) / fps, false});
    if (group.empty()) {
        // No stamp of its own: the clock runs on from the group before.
        double part = (video_.outPictures + shownBeforeI) / fps;
        double source = video_.anchors.empty()
                            ? video_.prevStart / fps
                            : video_.anchors.back().source + (part - video_.anchors.back().part);
        group.push_back({source, part, false});
    }
    // The stamps come in coded order, where a reference picture stands before the B pictures shown
    // ahead of it; the anchors are wanted in order of time.
    std::sort(group.begin(), group.end(),
              [](const Anchor& a, const Anchor& b) { return a.source < b.source; });
    // The source's clock jumps at this group: the sound crosses it when it jumps as well.
    group.front().jump = video_.prevGroupJumped && !video_.anchors.empty();
    video_.anchors.insert(video_.anchors.end(), group.begin(), group.end());
    video_.outPictures += static_cast<uint32_t>(pictures);
}

bool MpegStreamSplitter::WriteGroup(int32_t end)
{
    RestampGroup(0);
    int pictures = 0;
    const uint8_t* d = buffer_.data;
    // The buffer may already hold the start of the next group; counting ends at `end`, so its
    // first picture is not included.
    ForEachStartCode(d, end > 0 ? static_cast<size_t>(end) : 0, [&](size_t, uint8_t code) {
        pictures += code == 0;
        return true;
    });
    out_.pictureTotal += pictures;
    AddAnchor(video_.prevGroupFirstTref, pictures, 0);
    return WriteVideo(d, end);
}

bool MpegStreamSplitter::WriteFirstGroup(int32_t end)
{
    RestampGroup(0);
    uint8_t* d = buffer_.data;
    // The leading B pictures refer to the group before, which is not written: the group is
    // marked closed.
    if (end >= 8 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xB8) {
        ForgetOrigins(7, 1);
        // This bit stands right behind the time code in the header and tells a decoder that no
        // picture needs the group before.
        d[7] |= 0x40;
    }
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
    // The end is added as if it were a picture, so each picture reaches to the next entry. Bytes
    // from `stop` on are not written here.
    pics.push_back(stop);
    size_t k = 1;
    while (k + 1 < pics.size()) {
        int32_t p = pics[k];
        if (p + 6 > stop || ((d[p + 5] >> 3) & 7) != 3)
            break;
        ++video_.dropped;
        job_->Message("Skip B");
        ++k;
    }
    int pictures = 0;
    auto writePicture = [&](size_t idx) {
        int32_t p = pics[idx], q = pics[idx + 1];
        if (p + 6 <= q) {
            int tref = d[p + 4] * 4 + (d[p + 5] >> 6) - video_.dropped;
            if (tref < 0)
                tref = 0;
            ForgetOrigins(p + 4, 2);
            d[p + 4] = static_cast<uint8_t>(tref >> 2);
            // The reference's low two bits share this byte with the picture type and the start of
            // the next field, which are kept.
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
    out_.pictureTotal += pictures;
    AddAnchor(std::max(0, video_.prevGroupFirstTref - video_.dropped), pictures, video_.dropped);
    return true;
}

// Returns false only after a failure has been recorded, so callers can simply return. Nothing to
// write counts as success.
bool MpegStreamSplitter::WriteVideo(const uint8_t* data, int32_t n)
{
    if (n <= 0)
        return true;
    if (out_.demux)
        return WriteDemux(data, n, 0xE0);
    DWORD written = 0;
    if (out_.videoOut == INVALID_HANDLE_VALUE ||
        !WriteFile(out_.videoOut, data, static_cast<DWORD>(n), &written, nullptr)) {
        Fail(kWriteFailed, "Cannot write the video stream (is the disk full?).");
        return false;
    }
    return true;
}

bool MpegStreamSplitter::WriteAudio(const uint8_t* data, int32_t n)
{
    if (n <= 0)
        return true;
    if (out_.demux)
        return WriteDemux(data, n, 0xC0);
    // A missing sound file means that none was asked for, and the bytes are passed over. In
    // WriteVideo a missing file is a failure.
    if (out_.audioOut == INVALID_HANDLE_VALUE)
        return true;  // video only
    DWORD written = 0;
    if (!WriteFile(out_.audioOut, data, static_cast<DWORD>(n), &written, nullptr)) {
        Fail(kWriteFailed, "Cannot write the audio stream (is the disk full?).");
        return false;
    }
    return true;
}

// Cuts the file at the last sequence header within its final 255 bytes, with all that follows.
// Finding none is a success too. The file position is left at the end, so that WriteSequenceEnd
// goes on from there.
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
    // Searching backwards finds the last header first. With fewer than four bytes the loop does
    // not run.
    for (int32_t i = n - 4; i >= 0; --i) {
        if (tail[i] == 0 && tail[i + 1] == 0 && tail[i + 2] == 1 && tail[i + 3] == 0xB3) {
            cut = from + i;
            break;
        }
    }
    // Reading the tail has moved the file position, so it is set again even when nothing is cut.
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

// ---- the video kept as pieces of the source ----

// Bytes [at, at + n) of the group buffer are the source's from `from` on. Appends come at the
// buffer's end: origins reaching past `at` belong to bytes cut off before and go.
void MpegStreamSplitter::NoteOrigin(int32_t at, int64_t from, int32_t n)
{
    // Origins are kept only while the output is held as pieces; with plain files this costs
    // nothing more than the test.
    if (!KeptAsPieces() || n <= 0)
        return;
    std::vector<VideoCut::Origin>& o = video_.origins;
    while (!o.empty() && o.back().at + o.back().length > at) {
        if (o.back().at >= at)
            o.pop_back();
        else
            o.back().length = at - o.back().at;
    }
    // Bytes that follow on both in the buffer and in the source lengthen the last origin, so
    // noting single bytes does not grow the list. A packet header between two payloads breaks the
    // run and begins a new one.
    if (!o.empty() && o.back().at + o.back().length == at && o.back().from + o.back().length == from)
        o.back().length += n;
    else
        o.push_back({at, n, from});
}

// Bytes [at, at + n) of the group buffer are about to change: they are kept as they will be.
void MpegStreamSplitter::ForgetOrigins(int32_t at, int32_t n)
{
    if (!KeptAsPieces() || n <= 0)
        return;
    const int32_t end = at + n;
    std::vector<VideoCut::Origin> kept;
    kept.reserve(video_.origins.size() + 1);
    // An origin around the changed bytes is split in two. For 100 bytes from source position 1000,
    // changing 4 bytes at 4 leaves 4 bytes from 1000 and 92 bytes from 1008.
    for (const VideoCut::Origin& x : video_.origins) {
        const int32_t s = x.at, e = x.at + x.length;
        if (e <= at || s >= end) {
            kept.push_back(x);
            continue;
        }
        if (s < at)
            kept.push_back({s, at - s, x.from});
        if (e > end)
            kept.push_back({end, e - end, x.from + (end - s)});
    }
    video_.origins.swap(kept);
}

// The written bytes of the group buffer go to the pieces: where they came from the source, as
// pieces of it, the rest as they are.
void MpegStreamSplitter::AppendPieces(const uint8_t* data, int32_t n)
{
    PieceStream& pieces = *out_.pieces;
    const uint8_t* base = buffer_.data;
    if (n <= 0)
        return;
    // Data from outside the group buffer has no origins to look up and is stored as plain bytes.
    if (data < base || data + n > base + buffer_.size) {
        pieces.AppendBytes(data, static_cast<uint32_t>(n));
        return;
    }
    const int32_t a = static_cast<int32_t>(data - base), b = a + n;
    const std::vector<VideoCut::Origin>& o = video_.origins;
    // The origins are in buffer order and do not overlap, so a binary search finds the first one
    // that ends after the start of the data.
    auto k = std::upper_bound(o.begin(), o.end(), a, [](int32_t v, const VideoCut::Origin& x) {
        return v < x.at + x.length;
    });
    int32_t cur = a;
    for (; k != o.end() && k->at < b; ++k) {
        // A gap between origins holds bytes that were changed or put in by hand; they are taken
        // from the buffer.
        if (k->at > cur) {
            pieces.AppendBytes(base + cur, static_cast<uint32_t>(k->at - cur));
            cur = k->at;
        }
        const int32_t e = std::min(b, k->at + k->length);
        if (e > cur) {
            // The data may begin in the middle of an origin, so the source position moves on by
            // the same distance.
            pieces.AppendSource(out_.pieceSource, k->from + (cur - k->at),
                                static_cast<uint32_t>(e - cur));
            cur = e;
        }
    }
    if (cur < b)
        pieces.AppendBytes(base + cur, static_cast<uint32_t>(b - cur));
}

// Does for demux output what is done for a file, either on the file itself or on the pieces. False
// means that reading or cutting failed, and not that no header was found.
bool MpegStreamSplitter::TrimDemuxVideo()
{
    if (!out_.pieces)
        return TrimTrailingSequenceHeader(out_.demuxVideo);
    // As for the file: a sequence header in the last 255 bytes is cut off with all after it.
    PieceStream& pieces = *out_.pieces;
    const int64_t size = pieces.Length();
    const int64_t from = size > 255 ? size - 255 : 0;
    uint8_t tail[255];
    const int32_t n = static_cast<int32_t>(size - from);
    if (n > 0 && !pieces.ReadAt(from, tail, static_cast<uint32_t>(n)))
        return false;
    for (int32_t i = n - 4; i >= 0; --i) {
        if (tail[i] == 0 && tail[i + 1] == 0 && tail[i + 2] == 1 && tail[i + 3] == 0xB3) {
            if (!pieces.Truncate(from + i))
                return false;
            // What the tap has received is cut at the same length, so that it ends where the
            // pieces end.
            if (out_.tap)
                out_.tap->Truncate(from + i);
            return true;
        }
    }
    return true;
}
