#pragma once
// Block reader over a named byte source (a local file, or whatever the resolver maps the name to).
#include <cstdint>
#include <memory>
#include <string>

#include "mpeg/ByteSource.h"

class BufferedFileReader {
public:
    // `resolver` may be null: names are then local paths. Block size 1024 when 0 is given.
    BufferedFileReader(ByteSourceResolver* resolver, uint32_t blockSize);
    virtual ~BufferedFileReader();
    BufferedFileReader(const BufferedFileReader&) = delete;
    BufferedFileReader& operator=(const BufferedFileReader&) = delete;

    // Closes first, then opens `name` and reads the first block. 1 on success, 0 on failure.
    int Open(const std::string& name);
    // Reads from a source handed in directly (tests, fuzzers). 1 on success, 0 on failure.
    int Open(std::unique_ptr<ByteSource> source);
    void Close();
    // The next byte as 0..255, or -1 at the end or on a read failure.
    int ReadByte();
    // Four bytes big-endian; -1 when any is missing (a stored FF FF FF FF also reads as -1).
    int64_t ReadBE32();
    // Moves to `offset` and reads the block there: 1, or 0 (offset 0) on failure.
    int Seek(int64_t offset);
    int64_t Tell() const { return offset_ - inBlock_ + index_; }
    int64_t Length() const { return length_; }
    const std::string& Name() const { return name_; }

private:
    bool ReadBlock();

    ByteSourceResolver* resolver_;
    std::string name_;
    std::unique_ptr<ByteSource> source_;
    int64_t length_ = 0;
    uint8_t* block_ = nullptr;
    uint32_t blockSize_;
    uint32_t inBlock_ = 0;
    uint32_t index_ = 0;
    int64_t offset_ = 0;  // file offset just past the current block
};
