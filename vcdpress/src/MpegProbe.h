#pragma once
// The first headers of an MPEG file: picture size, frame rate, bit rate and a few audio and
// system values, enough to tell an NTSC VideoCD stream from anything else.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vcdp {

class MpegProbeReader {
public:
    explicit MpegProbeReader(size_t bufferSize = 1024) : buffer_(bufferSize ? bufferSize : 1024) {}
    virtual ~MpegProbeReader() { Close(); }
    bool Open(const std::string& path);
    // 0..255, or -1 at the end of the file.
    int ReadByte();
    // The next four bytes big-endian, or -1 when any of them is missing.
    int64_t ReadBE32();
    void Rewind();
    void Close();

private:
    bool Fill();
    FILE* file_ = nullptr;
    std::vector<uint8_t> buffer_;
    size_t valid_ = 0, next_ = 0;
    bool end_ = false;
};

class MpegProbe {
public:
    virtual ~MpegProbe() = default;
    // Fills the fields from the file's first headers; false when the file cannot be opened or a
    // header check fails (the fields found so far stay).
    bool Probe(const std::string& path);

    int width = 0, height = 0, aspect = 0, frameRateCode = 0, bitRate = 0;
    int audioLayer = 0, protection = 0, bitRateIndex = 0, samplingIndex = 0, padding = 0, privateBit = 0,
        mode = 0, modeExtension = 0, copyright = 0, original = 0, emphasis = 0;
    int mpegKind = 0;  // 0 unknown, 1 MPEG-1 packet header read, 2 MPEG-2 PES header seen
    bool videoFound = false, audioFound = false;
    int muxRate = 0;  // bytes/s
    std::string path;

private:
    int NextStartCode();
    bool SequenceHeader();
    bool AudioHeader();
    bool PacketHeader(int first);
    bool PackWalk();
    MpegProbeReader reader_;
};

}  // namespace vcdp
