#pragma once
// Big-endian bit reader over a byte source, in blocks of 256 KB.
#include <cstdint>
#include <memory>
#include <string>

#include "mpeg/ByteSource.h"

class MpegBitReader {
public:
    static constexpr uint32_t kBlockSize = 262144;

    MpegBitReader();
    ~MpegBitReader();
    MpegBitReader(const MpegBitReader&) = delete;
    MpegBitReader& operator=(const MpegBitReader&) = delete;

    // Opens a local file and reads the first block. 0 when it cannot be opened or is empty.
    int Open(const std::string& path);
    // The same over a source handed in (tests, fuzzers, engine streams).
    int Open(std::unique_ptr<ByteSource> source);
    void Close();
    // Reads the next block at the current file position; false when it brings nothing.
    bool Refill();

    // The next n bits (1..32), most significant first, consumed. Values read once AtEnd() is
    // set must not be used.
    uint32_t GetBits(int n);
    // The next n bits (1..32) without consuming them; bits past the end of the file read as 0.
    uint32_t PeekBits(int n);
    // Moves one byte on (to the next byte boundary when inside a byte); false once no byte is
    // left.
    bool AdvanceByte();
    bool AtEnd() const { return end_; }
    // From a byte boundary: the next byte (0..255) consumed, or -1 once the data has ended.
    int ReadByte()
    {
        if (end_)
            return -1;
        if (bit_ == 8 && index_ + 1 < inBlock_)
            return block_[index_++];
        return static_cast<int>(GetBits(8));
    }
    // At a byte boundary: the current byte and how many follow it inside the block (the last
    // byte of a block is left to the byte-wise reads, which refill). Null when none.
    const uint8_t* Contiguous(uint32_t& count) const
    {
        count = 0;
        if (end_ || bit_ != 8 || index_ + 1 >= inBlock_)
            return nullptr;
        count = inBlock_ - index_ - 1;
        return block_ + index_;
    }
    // Consumes n bytes that Contiguous() handed out.
    void Consume(uint32_t n) { index_ += n; }
    // Skips n bytes from the current one (whole blocks at a time); false once the data ends.
    bool Skip(int64_t n);

    // Byte offset of the current byte in the file, the offset at which the current block
    // starts, and the bit index inside the current byte (8 at a byte boundary, down to 1).
    int64_t Tell() const { return blockOffset_ + index_; }
    int64_t BlockOffset() const { return blockOffset_; }
    int BitIndex() const { return bit_; }
    int64_t Length() const { return length_; }
    // Repositions at a byte offset and reads the block there; false when it brings nothing.
    bool SeekTo(int64_t offset);
    // Moves on to a byte offset at or after the current byte, for reads of packets that lie far
    // apart: inside the current block it reads nothing, past it a small block (which grows again
    // while the reads go on from there). False when nothing is there.
    bool JumpTo(int64_t offset);

private:
    // The first read after a jump.
    static constexpr uint32_t kJumpRead = 4096;

    void NextByte();
    bool ReadAt(int64_t offset);

    std::unique_ptr<ByteSource> source_;
    uint8_t* block_;
    uint32_t inBlock_ = 0;
    uint32_t index_ = 0;
    int bit_ = 8;
    bool end_ = true;
    int64_t blockOffset_ = 0;
    int64_t filePos_ = 0;  // source position just past the current block
    uint32_t asked_ = 0;   // bytes the current block was read for: one shorter is the last block
    uint32_t nextRead_ = kBlockSize;
    int64_t length_ = 0;
};
