#pragma once
// Appends one MPEG file to another in place.  Video elementary streams become one continuous
// stream: the first file's sequence end code is blotted out, the second file's sequence headers
// are left out where they repeat the first file's, its group time codes continue the first
// file's count and its first group is marked closed.  MPEG audio files are appended byte for
// byte.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/ByteSource.h"
#include "mpeg/MpegJob.h"

class MpegFileJoiner {
public:
    // `resolver` may be null: names are then local paths.
    MpegFileJoiner(MpegJob* job, int frameRateCode, int bitRate, ByteSourceResolver* resolver = nullptr);
    virtual ~MpegFileJoiner();
    MpegFileJoiner(const MpegFileJoiner&) = delete;
    MpegFileJoiner& operator=(const MpegFileJoiner&) = delete;

    // Appends `second` to `first`.  1 when the join ran to its end (also when the first file is
    // of no kind that is joined, and nothing was appended), 0 when a file could not be read or
    // written or the second file is not of the first one's kind (with a text to the job).
    int Append(const std::string& first, const std::string& second, int unused);

    static uint32_t FrameToTimeCode(uint32_t frames, int frameRateCode);

    // Gives every sequence header of the video stream `piece` the sequence header and sequence
    // extension of `reference` (another stream of the same pictures: size, rate, chroma format
    // and scan), so that the two join without a change of headers.  1 when the piece now
    // carries them, 0 when the streams differ in what decodes the pictures (the piece is left as
    // it was), -1 when a file could not be read or written (with a text).
    static int AdoptSequenceHeaders(MpegJob* job, const std::string& piece, const std::string& reference);

    // Makes the video stream `piece` ready to follow other pieces in a stream that is read as
    // the pieces one after the other (the multiplexer's video pieces), in place: with
    // `firstFrame` >= 0 its group time codes count on from that frame and its first group is
    // marked closed; unless it is the `last` piece, a sequence end code at its end is cut off.
    // 1 when done, 0 when the file could not be read or written (with a text).
    static int ChainPiece(MpegJob* job, const std::string& piece, int64_t firstFrame, int frameRateCode, bool last);

    // Results of the latest Append, for callers and tests.
    uint32_t FrameCount() const { return frames_; }
    // Sequence headers of the second file that differed from the first file's and were kept.
    int KeptSequenceHeaders() const { return keptHeaders_; }

private:
    enum class Kind { Unknown, Program, Video, Audio };
    std::unique_ptr<ByteSource> OpenSource(const std::string& name);
    Kind KindOf(ByteSource& src);
    bool ScanTail(ByteSource& src, int64_t* endCode);
    bool ReadFirstHeaders(ByteSource& src);
    int AppendVideo(const std::string& first, const std::string& second);
    int AppendRaw(const std::string& first, const std::string& second);
    bool Write(const uint8_t* data, size_t n);
    // The first file, open for writing: opened ("open error" when it cannot be), moved to its
    // end, put back to `length` (and its end code at `endCode`, when not -1) after a failure,
    // closed after success.
    bool OpenFirst(const std::string& first, int64_t* length);
    bool SeekToEnd();
    int Restore(int64_t length, int64_t endCode);
    int CloseFirst();
    void Fail(const std::string& text);
    uint32_t RoundedRate() const;

    MpegJob* job_;
    int frameRateCode_;
    int bitRate_;
    ByteSourceResolver* resolver_;
    void* out_ = nullptr;  // HANDLE of the first file, open for writing
    std::string firstName_;
    uint32_t frames_ = 0;
    int keptHeaders_ = 0;
    std::vector<uint8_t> firstHeaders_;  // the first file's sequence header and its extensions
};
