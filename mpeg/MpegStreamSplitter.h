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

class MpegStreamSplitter {
public:
    // Results of Split besides 0 (the pass ended normally).
    static constexpr int kStopped = 999;       // source cannot be opened, or the job stops
    static constexpr int kWriteFailed = 998;   // an output could not be created or written
    static constexpr int kBadStream = 997;     // a group past the buffer bound
    static constexpr int kAudioNotCopied = 996;  // the source's audio is of a kind not copied
    // The group buffer's bound: a real 300-picture DVD group is about 20 MB.
    static constexpr int32_t kMaxGroupBytes = 96 * 1024 * 1024;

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

    // Sources are normally local files; tests and fuzzers may open their own.
    void SetSourceOpener(std::function<std::unique_ptr<ByteSource>(const std::string&)> open)
    {
        open_ = std::move(open);
    }

    // 25-bit group time code of a frame count.
    static uint32_t FrameToTimeCode(uint32_t frames, int frameRateCode);
    static double FramesPerSecond(int frameRateCode);

    // Results of the latest pass, for callers and tests.
    int Profile() const { return profile_; }
    int Level() const { return level_; }
    int DroppedPictures() const { return dropped_; }
    uint32_t RunningTotal() const { return runningTotal_; }

private:
    int ExtractStream(const std::string& source, const std::string& outPath, int streamId);
    bool SeekToTime(int streamId, double target, double tolerance, double startFraction);
    bool SkipPacket(int length, int streamId);
    void VideoByte(uint8_t b);
    int CopyVideoRun(int limit);
    void AudioByte(uint8_t b);
    int CopyAudioRun(int limit);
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
    bool TrimTrailingSequenceHeader(HANDLE file);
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
    double Fps() const { return FramesPerSecond(frameRateCode_); }
    bool TimeStampKnown() const { return havePts_; }

    MpegJob* job_;
    std::function<std::unique_ptr<ByteSource>(const std::string&)> open_;
    MpegBitReader reader_;
    ByteBuffer buffer_;
    ByteBufferCursor cursor_;

    // Call parameters and results
    uint32_t first_ = 0, last_ = 0;
    int cutMode_ = 1;
    bool firstCall_ = true, lastCall_ = true;
    int progressStart_ = 0, progressEnd_ = 100;
    uint32_t realFirst_ = 0, realLast_ = 0;
    bool haveRealFirst_ = false;
    // Each written group: its I picture's time on the source's clock and in the part (s).
    struct Anchor {
        double source, part;
        bool jump;  // the first after a jump of the source's clock
    };
    std::vector<Anchor> anchors_;
    size_t anchorAt_ = 0;
    uint32_t outPictures_ = 0;  // pictures written by this call
    // Time-stamped pictures of the group being read and of the one before: (temporal
    // reference, time on the source's clock).
    std::vector<std::pair<int, double>> groupStamps_, prevGroupStamps_;
    bool groupJumped_ = false, prevGroupJumped_ = false;
    int kind_ = 0;
    int streamId_ = 0xE0;
    int result_ = 0;

    // Sequence data
    int horizontal_ = 0, vertical_ = 0, aspectCode_ = 1, frameRateCode_ = 4;
    int64_t bitRate_ = 0;
    int profile_ = 0, level_ = 0;
    bool mpeg2_ = false;
    bool firstPack_ = true;

    // Video scan
    uint32_t window_ = 0xFFFFFFFF;
    bool collecting_ = false;
    bool groupSeen_ = false;
    int32_t groupHeaderPos_ = 0;
    int pictureBytes_ = -1;
    int pictureCount_ = 0;
    int highestTref_ = 0, lastTref_ = 0, groupFirstTref_ = 0, prevGroupFirstTref_ = 0;
    int picturesSinceTs_ = 0;
    int64_t videoBytes_ = 0, stampFrom_ = 0, picStartPos_ = 0;  // video payload byte counts
    bool esVideo_ = false;  // the source is a bare video stream
    bool programEnd_ = false, sequenceEnded_ = false, cutShort_ = false;  // how the source ended
    int64_t ptsTicks_ = 0;  // unwrapped
    bool havePts_ = false;
    double currentTs_ = 0, startTs_ = 0;
    int64_t startTsTicks_ = 0;
    bool haveStartTs_ = false;
    uint32_t curStart_ = 0, prevStart_ = 0;
    bool firstGroupPending_ = true;
    bool firstSeqPending_ = true;
    bool rangeOpen_ = true;
    bool passDone_ = false;
    bool jumped_ = false;
    int dropped_ = 0;
    int groupPictures_ = 0, prevGroupPictures_ = 0;
    int groupIndex_ = 0, tsGroup_ = -10, tsTref_ = 0;
    bool sawPrivateAudio_ = false;
    bool sawMpegAudio_ = false;
    uint32_t otherMpegAudio_ = 0;  // MPEG sound streams other than 0xC0 (bit = id - 0xC0)
    std::chrono::steady_clock::time_point lastProgress_{};

    // Audio
    int layer_ = 0, bitRateIndex_ = 0, frequencyIndex_ = 0, mode_ = 0;
    int32_t frameSize_ = 0;
    double secPerFrame_ = 0;
    int syncState_ = 0;
    bool frameStarted_ = false, firstFramePending_ = true, resyncPending_ = false;
    uint32_t audioWindow_ = 0;
    double firstAudioTs_ = 0, lastAudioTsUsed_ = 0, curAudioTime_ = 0;
    int64_t audioBytes_ = 0, audioStampFrom_ = 0;  // audio payload byte counts
    bool audioStampFresh_ = false;  // a stamp not yet given to a frame
    double rangeStart_ = 0, rangeEnd_ = 9999999.0;
    double errorSum_ = 0, remainder_ = 0;
    double outPos_ = 0;  // where the written sound ends, on the clock of the range
    bool firstInRange_ = true;
    uint8_t* silent_ = nullptr;
    uint32_t silentLength_ = 0;

    // Outputs
    HANDLE videoOut_ = INVALID_HANDLE_VALUE;
    HANDLE audioOut_ = INVALID_HANDLE_VALUE;
    bool demux_ = false;
    std::string demuxVideoPath_, demuxAudioPath_;
    HANDLE demuxVideo_ = INVALID_HANDLE_VALUE;
    HANDLE demuxAudio_ = INVALID_HANDLE_VALUE;
    uint32_t runningTotal_ = 0;
    int videoWrites_ = 0, pictureTotal_ = 0, audioBlocks_ = 0, writeCount_ = 0;
    int64_t byteTotal_ = 0;
    int64_t lastVideoPos_ = 0;
    int32_t firstAudioFrameSize_ = 0;
};
