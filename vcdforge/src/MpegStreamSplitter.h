#pragma once
// The conversion library's splitter: the video (stream 0xE0) and MPEG audio (stream 0xC0) of a
// program stream into two elementary-stream files, cut to whole groups of pictures, the groups'
// time codes counted from zero; a bare video elementary stream is only measured. It learns the
// stream parameters on the way and reports through the host's cells.
#include <cstdint>
#include <string>
#include <vector>

class MpegBitReader;

namespace vcdf {

class MpegStreamSplitter {
public:
    static constexpr int kBareVideo = -2;
    static constexpr int kFailed = -1;
    // Bounds of what one group of pictures, and the bytes between two audio frames, may take.
    static constexpr size_t kMaxGroupBytes = 96u * 1024 * 1024;
    static constexpr size_t kMaxAudioGap = 1000000;

    MpegStreamSplitter() = default;
    virtual ~MpegStreamSplitter() = default;

    // Cuts frames [*first, *last] (widened to whole groups). 0 done (also after a cancel, which
    // the caller sees in the state cell), -1 failed, -2 the source is a bare video stream. After
    // 0: *first = the first frame copied, *last = one past the last frame copied, minus 1.
    int Split(const char* source, const char* videoOut, const char* audioOut, uint32_t* first, uint32_t* last,
              int* videoKind, uint32_t* state, uint32_t* progress);
    // The first pack is a VideoCD pack (mux rate 3528) and the next one starts 2,324 bytes on.
    static bool IsVcdPackLayout(const char* path);

    // What the split learned.
    int FrameRateCode() const { return frameRateCode_; }
    double FramesPerSecond() const;
    int Width() const { return width_; }
    int Height() const { return height_; }
    int VideoBitRate() const { return videoBitRate_; }  // bit/s of the sequence header
    int AudioLayer() const { return audioLayer_; }       // 3 Layer I, 2 Layer II, 1 Layer III, 0 none
    int AudioBitRate() const { return audioBitRate_; }   // bit/s, 0 without audio
    int AudioBitRateIndex() const { return audioBitRateIndex_; }
    int AudioSamplingIndex() const { return audioSamplingIndex_; }
    int AudioSampleRate() const { return audioSampleRate_; }
    bool AudioIsMpeg1() const { return audioMpeg1_; }
    int AudioChannels() const { return audioChannels_; }
    bool Mpeg2Packs() const { return mpeg2_; }
    // The video carries MPEG-2 extensions; its aspect_ratio_information / pel_aspect_ratio code.
    bool VideoIsMpeg2() const { return videoMpeg2_; }
    int AspectCode() const { return aspectCode_; }
    // Pictures of the copied groups (of the bare stream in bare mode).
    uint32_t Pictures() const { return pictures_; }
    // Seconds by which the first copied audio frame starts after the first copied picture.
    double AudioLead() const { return audioLead_; }
    // Audio frames of the copied audio.
    uint32_t AudioFrames() const { return audioFramesWritten_; }

private:
    int VideoPass(const std::string& source, const std::string& out);
    int AudioPass(const std::string& source, const std::string& out);
    int BareStream(MpegBitReader& r);
    bool ReadSequenceHeader(const uint8_t* p, size_t n);
    bool EndGroup(size_t end);
    bool WriteVideo(const uint8_t* p, size_t n);
    void Progress(MpegBitReader& r);
    // Walks the packets of `id`; `payload` gets each packet's bytes and time stamp.
    template <class F>
    int Packets(MpegBitReader& r, int id, F&& payload);

    uint32_t* state_ = nullptr;
    uint32_t* progress_ = nullptr;
    int64_t sourceSize_ = 0;
    uint32_t first_ = 0, last_ = 0;

    int frameRateCode_ = 4, width_ = 0, height_ = 0, videoBitRate_ = 0;
    int audioLayer_ = 0, audioBitRate_ = 0, audioBitRateIndex_ = 0, audioSamplingIndex_ = 0;
    int audioSampleRate_ = 0, audioChannels_ = 0;
    bool audioMpeg1_ = true;
    bool mpeg2_ = false, videoMpeg2_ = false;
    int aspectCode_ = 0;
    bool haveSequence_ = false;

    // Video pass.
    FILE* vout_ = nullptr;
    std::vector<uint8_t> group_;
    size_t scan_ = 0;               // bytes of group_ already looked at for start codes
    std::vector<size_t> groupStarts_;  // offsets of group start codes in group_
    uint32_t picturesInGroup_ = 0, framesBefore_ = 0;
    bool seenGroup_ = false, started_ = false, ended_ = false, writeFailed_ = false;
    uint32_t startFrame_ = 0, endFrame_ = 0, pictures_ = 0;
    int64_t groupPts_ = 0, videoStartPts_ = 0;

    // Audio pass.
    double audioLead_ = 0;
    uint32_t audioFramesWritten_ = 0;
};

}  // namespace vcdf
