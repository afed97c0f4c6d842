#pragma once
// The multiplexer's scan of a video elementary stream, fed with the stream's bytes in pieces of
// any size: it finds the sequence, group and picture headers, describes every coded picture as
// a unit record for the packing and sums up the stream. The multiplexer feeds it with the file
// it reads; the splitter feeds it with the cut video as it keeps it (MuxVideoScanTap), so that
// the cut need not be read again.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mpeg/ByteTap.h"
#include "mpeg/mux/MpegMultiplexer.h"

class MuxVideoScanner {
public:
    using UnitSink = std::function<bool(const VideoAccessUnit&)>;

    // `type` is the multiplex type (0..4): it decides the time stamps' form and whether SVCD
    // scan information is looked for. Units go to `sink` in coding order; the fields of `info`
    // that the scan finds are added to it (the caller clears it).
    MuxVideoScanner(int type, MuxVideoInfo& info, UnitSink sink);

    void Feed(const uint8_t* p, size_t n);
    // The stream ended: `length` bytes long (the last unit runs to there). False when the stream
    // cannot be multiplexed (Error() says why when it is more than a broken stream).
    bool Finish(int64_t length);

    bool Failed() const { return state_ == kFailed; }
    // The first sequence header was read (its fields are in the info).
    bool HeaderRead() const { return headerRead_; }
    const std::string& Error() const { return error_; }
    uint32_t Records() const { return records_; }
    double EarliestPts() const { return earliestPts_; }
    int64_t Fed() const { return fed_; }

private:
    // Bytes after a start code that an event may look at (at most 12 are needed).
    static constexpr size_t kLook = 16;
    enum State { kInit, kMain, kPictureExtension, kScanInformation, kFailed, kFinished };

    void SequenceHeader(const uint8_t* b);
    void Scan(const uint8_t* view, int64_t base, size_t positions);
    void Event(int64_t at, const uint8_t* b);
    void MainCode(int64_t at, const uint8_t* b);
    void PictureUnit();
    void EndUnit();
    bool WriteUnit(int64_t endBits);
    void Fail() { state_ = kFailed; }

    int type_;
    bool scanOffsets_;
    MuxVideoInfo& info_;
    UnitSink sink_;
    State state_ = kInit;
    bool headerRead_ = false;
    std::string error_;
    std::vector<uint8_t> carry_;  // fed bytes from scanned_ on, not yet looked at
    int64_t scanned_ = 0;         // the next offset to look for a start code at
    int64_t fed_ = 0;
    int64_t resume_ = 0;          // start codes before this offset are inside what was read

    double spf_ = 0.04;
    int window_ = 25;
    double earliestPts_ = 8589934591.0;
    uint32_t records_ = 0;
    int64_t seqPos_ = 0, gopPos_ = -1;  // pending header positions (bits), -1 none
    bool seqSeen_ = true, gopSeen_ = false;
    bool mpeg2_ = false;
    int firstFieldStructure_ = -1;
    bool haveUnit_ = false;
    VideoAccessUnit unit_{};
    int64_t unitStart_ = 0;
    uint32_t unitExtra_ = 0;
    uint32_t decodeIndex_ = 0, gopIndex_ = 0;
    int64_t mark_ = 0, peakBits_ = 0;
    uint32_t sinceMark_ = 0;
    int64_t lastEnd_ = 0;
    // The picture being described.
    int64_t picPos_ = 0;
    int tref_ = 0, ptype_ = 0;
    VideoAccessUnit pending_{};
    int64_t pendingStart_ = 0;
    uint32_t pendingExtra_ = 0;
};

// Scans the splitter's cut video as the splitter keeps it. The last bytes are held back until
// more follow, because the splitter may cut a trailing sequence header off the end. The units
// go to a file the caller makes (and deletes).
class MuxVideoScanTap : public ByteTap {
public:
    // Bytes at the end that a cut can take back.
    static constexpr size_t kHold = 255;

    MuxVideoScanTap(int type, const std::string& unitsPath);
    ~MuxVideoScanTap() override;

    void Append(const uint8_t* p, size_t n) override;
    void Truncate(int64_t length) override;
    void Clear() override;
    // The stream is complete: true when the scan can stand for the multiplexer's own.
    bool Finish();

    bool Usable() const { return usable_; }
    int Type() const { return type_; }
    int64_t Length() const { return length_; }
    const MuxVideoInfo& Info() const { return info_; }
    double EarliestPts() const { return scanner_.EarliestPts(); }
    uint32_t Records() const { return scanner_.Records(); }
    const std::string& UnitsPath() const { return unitsPath_; }

private:
    int type_;
    std::string unitsPath_;
    HANDLE units_ = INVALID_HANDLE_VALUE;
    MuxFileWriter* writer_ = nullptr;
    bool writeFailed_ = false;
    MuxVideoInfo info_{};
    MuxVideoScanner scanner_;
    std::vector<uint8_t> held_;
    int64_t passed_ = 0;  // bytes given to the scanner
    int64_t length_ = 0;
    bool broken_ = false, usable_ = false;
};
