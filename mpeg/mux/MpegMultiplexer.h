#pragma once
// Turns one MPEG video elementary stream and optionally one MPEG audio elementary stream into
// an MPEG-1 system stream or MPEG-2 program stream of one of five kinds.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/ByteSource.h"
#include "mpeg/MpegClock.h"
#include "mpeg/MpegJob.h"
#include "mpeg/VideoAccessUnit.h"
#include "platform/win/WinFile.h"

struct MuxVideoInfo {
    uint32_t streamLength;
    uint32_t sequenceHeaders, sequenceEnds, pictures, groups;
    uint32_t typeCount[4];
    double typeTotal[4];
    double typeAverage[4];
    uint32_t horizontalSize, verticalSize, aspectCode, frameRateCode;
    uint32_t bitRate;  // units of 400 bit/s
    uint32_t averageBitRate, peakBitRate;
    uint32_t vbvBufferSize, constrained;
    uint32_t repeatFirstField;  // 0 none, 1 a frame picture has it, 2 the picture with tref 0
    uint32_t sequenceHeaderLength;
    uint8_t sequenceHeader[256];
    MpegClock latestPts;
};

struct MuxAudioInfo {
    uint32_t streamLength;
    uint32_t syncWords;
    uint32_t framesUnpadded, framesPadded;
    uint32_t frameSize, frameSizePadded;
    uint32_t layer, protection, bitRateIndex, frequencyIndex, mode, modeExtension, copyright,
        original, emphasis;
};

// The decoder buffer model: bytes that leave the buffer at their removal time.
class StdBufferQueue {
public:
    void SetCapacity(int64_t bytes) { capacity_ = bytes; }
    void Clean(double scr);
    int64_t Space() const { return capacity_ - used_; }
    void Queue(int64_t bytes, double removal);
    void Free()
    {
        entries_.clear();
        used_ = 0;
    }

private:
    struct Entry {
        int64_t bytes;
        double removal;
    };
    std::deque<Entry> entries_;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
};

// Reads an input file through a large block: many small reads cost one system call, and a
// seek into the block costs none.
class MuxFileReader {
public:
    static constexpr uint32_t kBlockSize = 1 << 20;

    void Attach(HANDLE h);
    // Reads from a source instead of a file (the reader owns it).
    void Attach(std::unique_ptr<ByteSource> source);
    // Moves to `offset` from the beginning; false when the file cannot be positioned.
    bool Seek(int64_t offset);
    // Reads n bytes. False when a read fails, or when fewer bytes are left (the rest is zeros).
    bool Read(uint8_t* p, uint32_t n);

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<ByteSource> source_;
    std::vector<uint8_t> block_;
    const uint8_t* data_ = nullptr;  // the block's bytes: block_, or lent by the source
    int64_t blockStart_ = 0;         // file offset of data_[0]
    uint32_t have_ = 0, at_ = 0;
};

// Collects small writes (the records of a units file) into blocks of 64 KB.
class MuxFileWriter {
public:
    explicit MuxFileWriter(HANDLE h) : h_(h) {}
    // False when a block could not be written.
    bool Write(const void* p, uint32_t n);
    bool Flush();

private:
    HANDLE h_;
    std::vector<uint8_t> block_;
};

// The cells of one stream type's preset.
struct MuxPreset {
    int sectorSize;
    int userMuxRate;
    int comp;  // 0 none, 1 avg, 2 max
    int vbrMultiplex;
    int videoBufferSize, audioBufferSize;  // KB
    int videoDelayMs, audioDelayMs, extraDelayMs;
    int audioZeroFill;
    int repeatSequenceHeader;
    int timestampMode;
    int svcdScanOffsets;
    int writeEndCode;
};

class MpegMultiplexer {
public:
    explicit MpegMultiplexer(MpegJob* job);
    ~MpegMultiplexer();

    // Non-zero when the program stream was written. `type` 0 MPEG-1, 1 VCD, 2 MPEG-2, 3 SVCD,
    // 4 DVD.
    int Multiplex(const char* videoPath, const char* audioPath, const char* outputPath, int type,
                  int vbr);
    int MultiplexCbr(const char* videoPath, const char* audioPath, const char* outputPath, int type);
    int MultiplexVbr(const char* videoPath, const char* audioPath, const char* outputPath, int type);
    int Run(int videoFlag, int audioFlag);

    static bool PresetFor(int type, bool vbr, MuxPreset& preset);
    const MuxPreset& Preset() const { return preset_; }

    // The phases, also reachable by tests.
    bool CheckInputs(bool audio, double& videoLength, double& audioLength);
    bool ReadSequenceHeader(const std::string& videoPath, MuxVideoInfo& info);
    bool ScanVideo(const std::string& videoPath, const std::string& unitsPath, MuxVideoInfo& info,
                   double& earliestPts, uint32_t& records, double videoLength);
    bool ScanAudio(const std::string& audioPath, const std::string& unitsPath, MuxAudioInfo& info,
                   double startTime, uint32_t& records, double audioLength);
    bool WriteOutput(const MuxVideoInfo& vi, const std::string& videoUnits, const MuxAudioInfo& ai,
                     const std::string& audioUnits, uint32_t videoRecords, uint32_t audioRecords,
                     bool audio);
    static void ScanOffsetCode(uint32_t sector, uint8_t out[3]);

    void MpegClockFromDouble(double ticks, MpegClock& out) const
    {
        ::MpegClockFromDouble(ticks, out, MpegTypeIsMpeg2(type_));
    }
    void WriteTimeStamp(const MpegClock& c, int prefix, uint8_t*& cursor) const
    {
        MpegWriteTimeStamp(c, prefix, type_, cursor);
    }
    int Type() const { return type_; }
    // The scans and the packing's video read local files normally; tests, fuzzers and the
    // splitter's video kept as pieces hand in their own sources.
    void SetSourceOpener(std::function<std::unique_ptr<ByteSource>(const std::string&)> open)
    {
        open_ = std::move(open);
    }
    void SetType(int type) { type_ = type; }
    // The video stream is these files one after the other, read as one (the video path given to
    // Multiplex names the first, for texts): pieces that already form one stream are packed
    // without being joined into one file first.
    void SetVideoPieces(std::vector<std::string> pieces) { videoPieces_ = std::move(pieces); }
    // The video was scanned as it was made (the splitter's cut): when that scan is complete,
    // for this type and of a stream as long as the video read now, the packing uses it instead
    // of reading the video once more for a scan of its own.
    void SetVideoScan(const class MuxVideoScanTap* scan) { videoScan_ = scan; }

private:
    struct Input;
    int Setup(int type, bool vbr, const char* videoPath, const char* audioPath,
              const char* outputPath);

    // The input analysis (MpegMultiplexerInput.cpp), with CheckInputs, ReadSequenceHeader,
    // ScanVideo and ScanAudio above.
    std::unique_ptr<ByteSource> OpenSource(const std::string& path);
    bool OpenReader(class MuxBitReader& r, const std::string& path);
    struct AudioStart {
        int kind = 0;  // 0 none, 1 MPEG audio, 2 AC-3
        int64_t offset = 0;
    };
    AudioStart FindAudioStart(class MuxBitReader& r);

    // The packing (MpegMultiplexerOutput.cpp), with WriteOutput above.
    uint8_t* SectorSpace();
    bool WriteSector();
    bool WriteOut(const uint8_t* p, uint32_t n);
    bool FlushOut();
    int BuildPackHeader(uint8_t* p);
    int BuildSystemHeader(uint8_t* p, bool video, bool audio);
    bool WritePaddingSector(bool video, bool audio, bool zeroFill);
    bool WriteNavPack();
    bool WriteVideoSector();
    bool WriteAudioSector();
    int VideoTimeStamps(double pts, double dts, int type);
    bool ReadVideoRecord();
    bool ReadAudioRecord();
    bool WriteEnd();
    bool FillScanOffsets(const MuxVideoInfo& vi);
    int LayoutPacket(int streamId, const uint8_t* payload, int payloadBytes, int capacity,
                     int tsKind, double pts, double dts, bool bufferField, int scale, int size,
                     uint8_t* out);

    MpegJob* job_;
    std::function<std::unique_ptr<ByteSource>(const std::string&)> open_;
    std::string videoPath_, audioPath_, outputPath_;
    std::vector<std::string> videoPieces_;
    const class MuxVideoScanTap* videoScan_ = nullptr;
    MuxPreset preset_{};
    int type_ = 0;
    bool vbr_ = false;

    // packing state
    HANDLE out_ = INVALID_HANDLE_VALUE;
    HANDLE videoEs_ = INVALID_HANDLE_VALUE, audioEs_ = INVALID_HANDLE_VALUE;
    HANDLE videoUnits_ = INVALID_HANDLE_VALUE, audioUnits_ = INVALID_HANDLE_VALUE;
    MuxFileReader videoIn_, audioIn_, videoUnitsIn_, audioUnitsIn_;
    // The output block: 512 VCD sectors; a sector built at its end may use kSectorSlack more.
    static constexpr size_t kOutBlockBytes = 512 * 2324;
    static constexpr size_t kSectorSlack = 64;
    std::vector<uint8_t> sector_;    // a sector built when the output block cannot take it
    bool sectorLost_ = false;        // the sector being built is in sector_: it is not written
    std::vector<uint8_t> payload_;   // the payload of the packet being built
    std::vector<uint8_t> outBlock_;  // sectors not yet written to out_
    size_t outFill_ = 0;
    int64_t outWritten_ = 0;  // bytes of out_ written by the blocks
    int sectorBytes_ = 0;
    uint32_t sectorCount_ = 0;
    double scr_ = 0, sectorTime_ = 0, slack_ = 0;
    int muxRate_ = 0;
    int videoDataSize_ = 0, audioDataSize_ = 0;
    double videoStart_ = 0, audioStart_ = 0, audioFrameTicks_ = 0;
    bool haveVideo_ = false, haveAudio_ = false;
    VideoAccessUnit vu_{};
    AudioAccessUnit au_{};
    bool vPending_ = false, aPending_ = false, vFresh_ = true, aFresh_ = true;
    uint32_t vDone_ = 0, aDone_ = 0;  // bytes of the current unit already packed
    bool vSeqInserted_ = false;
    bool vSeqInsert_ = false;
    StdBufferQueue vbuf_, abuf_;
    bool firstSector_ = true, secondVcdSector_ = false;
    bool vStdPending_ = true, aStdPending_ = true;
    bool audioAllowance_ = true;
    bool nonISinceNav_ = false;
    uint32_t underflows_ = 0;
    double lastVideoStamp_ = -1e30;  // decoding time of the last time-stamped picture
    uint32_t videoTaken_ = 0, audioTaken_ = 0, totalUnits_ = 0;
    const MuxVideoInfo* vi_ = nullptr;
    bool failed_ = false;
    int64_t audioByteStart_ = 0;          // where the first audio frame begins
    std::vector<int64_t> audioOffsets_;   // where each audio unit begins
};
