#pragma once
// Cuts a frame range out of an MPEG-1 or MPEG-2 program stream without decoding: video
// group-exact, audio by whole frames over the same span of time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mpeg/ByteBuffer.h"
#include "mpeg/ByteSource.h"
#include "mpeg/MpegBitReader.h"
#include "mpeg/MpegJob.h"
#include "mpeg/ByteTap.h"
#include "mpeg/PieceStream.h"

class MpegStreamSplitter {
public:
    // Results of Split besides 0 (the pass ended normally).
    static constexpr int kStopped = 999;       // source cannot be opened, or the job stops
    static constexpr int kWriteFailed = 998;   // an output could not be created or written
    static constexpr int kBadStream = 997;     // a group past the buffer bound
    static constexpr int kAudioNotCopied = 996;  // the source's audio is of a kind not copied
    // The group buffer's bound: a real 300-picture DVD group is about 20 MB.
    static constexpr int32_t kMaxGroupBytes = 96 * 1024 * 1024;
    // The bound of the sound packets the video pass notes for the sound pass (a day of DVD
    // sound); the sound after them is read in order.
    static constexpr size_t kMaxNotedAudioPackets = 1 << 20;

    explicit MpegStreamSplitter(MpegJob* job);
    virtual ~MpegStreamSplitter();
    MpegStreamSplitter(const MpegStreamSplitter&) = delete;
    MpegStreamSplitter& operator=(const MpegStreamSplitter&) = delete;

    // Cuts [first, last] (widened to whole groups and written back). Plain mode writes to the
    // two paths (audio path empty: none); demultiplex mode ignores them.
    int Split(const std::string& source, const std::string& videoPath,
              const std::string& audioPath, uint32_t* first, uint32_t* last, int cutMode,
              int* kind, int* second, bool firstCall, bool lastCall, bool videoOnly);

    // Demultiplex output: ranges of many Split calls collected into two files.
    int OpenDemuxOutput(const std::string& videoPath, const std::string& audioPath);
    int CloseDemuxOutput();
    // The demultiplexed video kept as pieces of the sources instead of written to its file (set
    // before OpenDemuxOutput; the pieces must outlive the output).
    void SetDemuxVideoPieces(PieceStream* pieces) { out_.pieces = pieces; }
    // Also hands every byte kept in the pieces to `tap`, in order, with the cuts made at the end
    // (the multiplexer's video scan: it then need not read the pieces back for it).
    void SetDemuxVideoTap(ByteTap* tap) { out_.tap = tap; }

    // Sources are normally local files; tests and fuzzers may open their own.
    void SetSourceOpener(std::function<std::unique_ptr<ByteSource>(const std::string&)> open)
    {
        open_ = std::move(open);
    }

    // Told where the cut stands while a plain-mode Split runs, on the splitting thread: once the
    // first group is written (first picture known, `lastKnown` false), and once more when the
    // video pass has ended with its file closed (both bounds known).  A caller may start work
    // that depends on the bounds before the sound pass is done.
    void SetRangeObserver(std::function<void(uint32_t first, uint32_t last, bool lastKnown)> observe)
    {
        observe_ = std::move(observe);
    }

    // Plain mode: group time codes count from source frame `frame` (which may lie before the
    // source's start), so that the cut can follow other pieces of a stream without its time
    // codes being rewritten.  Without it they count from the first copied picture.
    void SetTimeCodeOrigin(int64_t frame)
    {
        timeCodeOrigin_ = frame;
        haveTimeCodeOrigin_ = true;
    }

    // 25-bit group time code of a frame count.
    static uint32_t FrameToTimeCode(uint32_t frames, int frameRateCode);
    static double FramesPerSecond(int frameRateCode);

    // Results of the latest pass, for callers and tests.
    int Profile() const { return sequence_.profile; }
    int Level() const { return sequence_.level; }
    int DroppedPictures() const { return video_.dropped; }
    uint32_t RunningTotal() const { return out_.runningTotal; }

private:
    int ExtractStream(const std::string& source, const std::string& outPath, int streamId);
    bool SeekToTime(int streamId, double target, double tolerance, double startFraction);
    bool SkipPacket(int length, int streamId);
    void VideoByte(uint8_t b, int64_t from);
    int CopyVideoRun(int limit);
    void AudioByte(uint8_t b);
    int CopyAudioRun(int limit);
    const uint8_t* PayloadRun(int limit, uint32_t& n);
    bool TakeRun(const uint8_t* p, uint32_t k, bool keep, uint32_t& window, int64_t& count);
    void StartFirstGroup();
    void TakeStartFromCount(double frames);
    void ReportLeftOutSound(const std::string& source);
    bool ClockJump(int64_t counted, int64_t stamped);
    void GroupDecision(int tref);
    void KeepPendingGroup();
    bool WriteGroup(int32_t end);
    void AddAnchor(int shownBeforeI, int pictures, int dropped);
    double PartTime(double sourceTime);
    bool WriteFirstGroup(int32_t end);
    void RestampGroup(int32_t at);
    bool WriteVideo(const uint8_t* data, int32_t n);
    bool WriteAudio(const uint8_t* data, int32_t n);
    bool WriteDemux(const uint8_t* data, int32_t n, int streamId);
    bool FlushDemuxAudio();
    bool TrimTrailingSequenceHeader(HANDLE file);
    bool TrimDemuxVideo();
    bool KeptAsPieces() const { return out_.demux && out_.pieces; }
    void NoteOrigin(int32_t at, int64_t from, int32_t n);
    void ForgetOrigins(int32_t at, int32_t n);
    void AppendPieces(const uint8_t* data, int32_t n);
    bool WriteSequenceEnd(HANDLE file);
    void CompleteRange();
    void EndOfVideoPass();
    bool DropIncompleteLastPicture();
    // Audio
    void AudioBoundary();
    void EndOfAudioPass();
    bool AudioFrame(int32_t bytes);  // true when the range is complete
    bool FillSilence(double& error, bool first);
    double AudioClock(double ts) const;
    void AudioFrameMeasures(int bitRateIndex, int frequencyIndex);
    bool MakeSilentFrame();
    void Progress();
    void Fail(int code, const std::string& text);
    double Fps() const { return FramesPerSecond(sequence_.frameRateCode); }
    bool TimeStampKnown() const { return scan_.havePts; }

    MpegJob* job_;
    std::function<std::unique_ptr<ByteSource>(const std::string&)> open_;
    std::function<void(uint32_t, uint32_t, bool)> observe_;
    int64_t timeCodeOrigin_ = 0;
    bool haveTimeCodeOrigin_ = false;
    MpegBitReader reader_;
    ByteBuffer buffer_;  // the group being read, or the audio frame
    ByteBufferCursor cursor_;

    // Each written group: its I picture's time on the source's clock and in the part (s).
    struct Anchor {
        double source, part;
        bool jump;  // the first after a jump of the source's clock
    };

    // The call: the range asked for, how it is cut, and what was found.
    struct CallRange {
        uint32_t first = 0, last = 0;
        int cutMode = 1;
        bool firstCall = true, lastCall = true;
        int progressStart = 0, progressEnd = 100;
        uint32_t realFirst = 0, realLast = 0;
        bool haveRealFirst = false;
        int kind = 0;
        int result = 0;
    };

    // The source's sequence header, as the first group of the pass gives it.
    struct SequenceInfo {
        int horizontal = 0, vertical = 0, aspectCode = 1, frameRateCode = 4;
        int64_t bitRate = 0;
        int profile = 0, level = 0;
    };

    // The scan position: the stream a pass reads, the packets around it and the source's clock.
    struct ScanPosition {
        int streamId = 0xE0;
        bool mpeg2 = false;
        bool firstPack = true;
        bool esVideo = false;  // the source is a bare video stream
        bool programEnd = false, cutShort = false;  // how the source ended
        int64_t ptsTicks = 0;  // unwrapped
        bool havePts = false;
        double currentTs = 0, startTs = 0;
        int64_t startTsTicks = 0;
        bool haveStartTs = false;
        bool rangeOpen = true;
        bool passDone = false;
        bool jumped = false;
        bool sawPrivateAudio = false;
        bool sawMpegAudio = false;
        uint32_t otherMpegAudio = 0;  // MPEG sound streams other than 0xC0 (bit = id - 0xC0)
        std::chrono::steady_clock::time_point lastProgress{};
        uint32_t progressCalls = 0;
        // The MPEG sound packets (0xC0) the video pass walked past since its jump, by the
        // offsets of their start codes. The walk from a packet on is the same in both passes:
        // once the sound pass meets one of them, it goes from each straight to the next,
        // without reading the video between.
        std::vector<int64_t> audioPackets;
        size_t audioPacketAt = 0;  // the first the sound pass has not passed yet
        bool toNextAudioPacket = false;
    };

    // The video cut: the start-code machine, the group being read and the one before, and
    // the groups written.
    struct VideoCut {
        uint32_t window = 0xFFFFFFFF;
        bool collecting = false;
        bool groupSeen = false;
        int32_t groupHeaderPos = 0;
        int pictureBytes = -1;
        int pictureCount = 0;
        int highestTref = 0, lastTref = 0, groupFirstTref = 0, prevGroupFirstTref = 0;
        int picturesSinceTs = 0;
        int64_t bytes = 0, stampFrom = 0, picStartPos = 0;  // video payload byte counts
        bool sequenceEnded = false;
        uint32_t curStart = 0, prevStart = 0;
        bool firstGroupPending = true;
        bool firstSeqPending = true;
        int dropped = 0;
        int groupPictures = 0, prevGroupPictures = 0;
        int groupIndex = 0, tsGroup = -10, tsTref = 0;
        // Time-stamped pictures of the group being read and of the one before: (temporal
        // reference, time on the source's clock).
        std::vector<std::pair<int, double>> groupStamps, prevGroupStamps;
        bool groupJumped = false, prevGroupJumped = false;
        std::vector<Anchor> anchors;
        uint32_t outPictures = 0;  // pictures written by this call
        // While the video is kept as pieces: where the group buffer's bytes lie in the source,
        // as spans of the buffer in order. Bytes outside them (changed, or made here) are kept
        // as they are in the buffer.
        struct Origin {
            int32_t at, length;
            int64_t from;
        };
        std::vector<Origin> origins;
    };

    // The audio cut: the frame machine and where the written sound stands against the range.
    struct AudioCut {
        int layer = 0, bitRateIndex = 0, frequencyIndex = 0, mode = 0;
        int32_t frameSize = 0;
        double secPerFrame = 0;
        int syncState = 0;
        bool frameStarted = false, firstFramePending = true, resyncPending = false;
        uint32_t window = 0;
        double firstTs = 0, lastTsUsed = 0, curTime = 0;
        int64_t bytes = 0, stampFrom = 0;  // audio payload byte counts
        bool stampFresh = false;  // a stamp not yet given to a frame
        double rangeStart = 0, rangeEnd = 9999999.0;
        double errorSum = 0, remainder = 0;
        double outPos = 0;  // where the written sound ends, on the clock of the range
        bool firstInRange = true;
        uint8_t* silent = nullptr;
        uint32_t silentLength = 0;
        size_t anchorAt = 0;  // the video's anchor the sound is placed by
    };

    // The output files: one call's two streams, or the demultiplex output of many calls.
    struct OutputFiles {
        HANDLE videoOut = INVALID_HANDLE_VALUE;
        HANDLE audioOut = INVALID_HANDLE_VALUE;
        bool demux = false;
        std::string demuxVideoPath, demuxAudioPath;
        HANDLE demuxVideo = INVALID_HANDLE_VALUE;
        HANDLE demuxAudio = INVALID_HANDLE_VALUE;
        std::vector<uint8_t> demuxAudioBlock;  // audio frames not yet written to demuxAudio
        uint32_t runningTotal = 0;
        int videoWrites = 0, pictureTotal = 0, audioBlocks = 0, writeCount = 0;
        int64_t byteTotal = 0;
        int32_t firstAudioFrameSize = 0;
        PieceStream* pieces = nullptr;  // the demultiplexed video, when kept as pieces
        ByteTap* tap = nullptr;         // sees the bytes kept in the pieces
        int pieceSource = -1;           // this call's source among them
    };

    CallRange call_;
    SequenceInfo sequence_;
    ScanPosition scan_;
    VideoCut video_;
    AudioCut audio_;
    OutputFiles out_;
};
