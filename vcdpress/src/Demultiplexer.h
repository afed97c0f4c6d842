#pragma once
// Splits an MPEG-1 program stream into the payload of video stream 0xE0 and that of audio
// stream 0xC0, counting the coded pictures and taking the time stamps' span as the play time.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vcdp {

// Status codes of a failed split (texts 113 to 120, and 106 for a write failure).
enum DemuxStatus {
    kDemuxOk = 0,
    kDemuxNoSize = 1,
    kDemuxVideoOutput = 2,
    kDemuxAudioOutput = 3,
    kDemuxInvalidBits = 4,
    kDemuxPackFlag = 5,
    kDemuxNoVideo = 6,
    kDemuxNoAudio = 7,
    kDemuxMpeg2 = 8,
    kDemuxWriteFailed = 9,
};

// The string-table text of a status code.
int DemuxStatusText(int status);

class Demultiplexer {
public:
    // Called once per packet: the dialog keeps itself alive there. Progress in percent.
    std::function<void()> pump;
    std::function<void(int percent)> progress;

    // The play time in seconds, or 0 on failure with Status() set. An abort (g_abortFlag) leaves
    // the loop early with status 0.
    double Demultiplex(const std::string& source, const std::string& videoOut, const std::string& audioOut);

    int Status() const { return status_; }
    uint32_t Pictures() const { return pictures_; }
    // Seconds from the first video time stamp to the first audio time stamp (positive: the sound
    // starts later); 0 when either is missing.
    double AudioLead() const;

private:
    bool Fill();
    bool Need(size_t n);
    void Skip(uint64_t n);
    bool Append(int stream, const uint8_t* p, size_t n);
    bool Flush(int stream);
    void Finish();

    FILE* in_ = nullptr;
    FILE* out_[2] = {nullptr, nullptr};
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, valid_ = 0;
    bool eof_ = false;
    int64_t consumed_ = 0;  // bytes of the file before buf_[0]
    std::vector<uint8_t> staged_[2];
    int status_ = 0;
    uint32_t pictures_ = 0;
    uint32_t tail_ = 0xFFFFFFFF;  // the last video bytes, for picture start codes across packets
    bool writeFailed_ = false;
    bool haveFirst_ = false, haveVideoPts_ = false, haveAudioPts_ = false;
    uint64_t firstPts_ = 0, lastPts_ = 0, firstVideoPts_ = 0, firstAudioPts_ = 0;
    int64_t videoLow_ = 0, videoHigh_ = 0;  // the video stamps' range, from the first one
    int headerBytes_ = -1;                  // bytes seen after a sequence header's start code
    int frameRateCode_ = 0;
};

}  // namespace vcdp
