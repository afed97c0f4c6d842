#pragma once
// A seekable source of bytes for the MPEG readers: a local file, memory, or anything a test or a
// fuzzer wants to feed in (lengths and offsets are 64-bit).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `count` bytes at the current position. Returns the number read (0 at the end),
    // or -1 when the read fails.
    virtual int64_t Read(void* buffer, uint32_t count) = 0;
    // Moves to `offset` from the beginning. Returns the new offset, or -1 on failure.
    virtual int64_t Seek(int64_t offset) = 0;
    // Length in bytes, or -1 when unknown.
    virtual int64_t Length() = 0;
    // Sources that hold their bytes in memory anyway can hand them out without a copy: up to
    // `count` bytes at the current position, *data pointing at them until the next call on the
    // source. Returns the number (0 at the end) or -1 when the read fails. Only when CanLend().
    virtual bool CanLend() const { return false; }
    virtual int64_t Lend(const uint8_t** data, uint32_t count)
    {
        (void)data;
        (void)count;
        return -1;
    }
};

// Opens a local file for reading (shared for reading and writing). Null when it cannot be opened.
std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path);

// The local files read one after the other as one source. Null when one cannot be opened.
std::unique_ptr<ByteSource> OpenChainedFileByteSource(const std::vector<std::string>& paths);

// A source over bytes held by the caller (not copied; they must outlive the source).
class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const void* data, size_t size);
    int64_t Read(void* buffer, uint32_t count) override;
    int64_t Seek(int64_t offset) override;
    int64_t Length() override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Turns a name into a byte source (the engine's resolver maps its virtual names to streams).
class ByteSourceResolver {
public:
    virtual ~ByteSourceResolver() = default;
    virtual std::unique_ptr<ByteSource> OpenByteSource(const std::string& name) = 0;
};
