#pragma once
// Big-endian bit reader of the multiplexer's scans, over a byte source in blocks of 1 MB.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/ByteSource.h"

class MuxBitReader {
public:
    static constexpr uint32_t kBlockSize = 1 << 20;

    // Opens a file (or a source) and reads the first block; an empty file fails.
    bool Open(const std::string& path);
    bool Open(std::unique_ptr<ByteSource> source);
    void Close();
    // Bits consumed since the start of the file.
    int64_t Tell() const { return bit_; }
    uint32_t GetBit();
    // n bits (1..32), most significant first; false (through AtEnd) when the file ends first.
    uint32_t GetBits(int n);
    bool AtEnd() const { return end_; }
    // Reads until the last `width` bits equal `value` (byte-aligned search). False at the end.
    bool SeekSync(uint32_t value, int width);
    // Searches the 32-bit start code `code`; stops at any other start code 0x100..0x1FF and
    // hands it back in `other` (0 when `code` itself was found). False at the end.
    bool SeekSyncOrStop(uint32_t code, uint32_t& other);
    // Reads up to n bytes as n GetBits(8) would; the number read before the end.
    uint32_t ReadBytes(uint8_t* out, uint32_t n);
    void UngetBit();
    // Moves to an absolute bit position.
    bool SetPosition(int64_t bit);
    int64_t Length() const { return length_; }

private:
    bool Load(int64_t byte);

    std::unique_ptr<ByteSource> source_;
    std::vector<uint8_t> block_ = std::vector<uint8_t>(kBlockSize);
    int64_t blockStart_ = 0;  // byte offset of block_[0]
    int64_t sourceAt_ = -1;   // the source's position after the last read (-1 unknown)
    uint32_t valid_ = 0;
    int64_t bit_ = 0;
    int64_t length_ = 0;
    bool end_ = true;
};

// Length of a file in bytes as a double; false when it cannot be read.
bool GetFileLength(const std::string& path, double& length);
