#pragma once
// Reads the beginning of an MPEG file and learns its kind, picture and audio parameters.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mpeg/ByteBuffer.h"
#include "mpeg/ByteSource.h"
#include "mpeg/MpegBitReader.h"

class MpegScanner {
public:
    MpegScanner();
    ~MpegScanner();

    // Scans a local file. Always 0; the results below are set.
    int Scan(const std::string& path, int* hasVideo, int* hasAudio);
    // The same over sources made by `open` (called again for a bare elementary stream).
    int Scan(const std::function<std::unique_ptr<ByteSource>()>& open, int* hasVideo,
             int* hasAudio);

    // Results.
    int32_t programStream = 1;
    int32_t mpeg2 = 0;
    int32_t kind = 0;
    int32_t vbr = 0;
    int32_t bitRate = 0;
    int32_t frameRateCode = 4;
    int32_t verticalSize = 0;
    int32_t horizontalSize = 0;
    int32_t profile = 0;
    int32_t level = 0;
    int32_t aspectCode = 1;
    int32_t audioLayer = 0;
    int32_t audioBitRateIndex = 0;
    int32_t audioMode = 0;
    int32_t audioFrequencyIndex = 0;
    // Counts of what the scan met.
    int32_t packs = 0, systemHeaders = 0, groups = 0, strayCodes = 0;

private:
    void VideoByte(uint8_t b);
    void AudioByte(uint8_t b);
    void Ac3Byte(uint8_t b);
    void ParseSequenceHeader();
    bool ScanProgram(const std::function<std::unique_ptr<ByteSource>()>& open);
    void ScanElementary(const std::function<std::unique_ptr<ByteSource>()>& open);

    MpegBitReader reader_;
    ByteBuffer buffer_;
    ByteBufferCursor cursor_;
    uint32_t videoWindow_ = 0xFFFFFFFF;
    uint8_t audioBytes_[5] = {};
    int videoState_ = 0;
    int audioState_ = 0;
    bool sawPackOrSystem_ = false;
};
