#include "mpeg/ByteSource.h"

#include <cstring>

#include "platform/win/WinFile.h"

namespace {

class FileByteSource : public ByteSource {
public:
    explicit FileByteSource(HANDLE h) : h_(h) {}
    ~FileByteSource() override { CloseHandle(h_); }
    int64_t Read(void* buffer, uint32_t count) override
    {
        DWORD got = 0;
        if (!ReadFile(h_, buffer, count, &got, nullptr))
            return -1;
        return got;
    }
    int64_t Seek(int64_t offset) override
    {
        if (offset < 0)
            return -1;
        LARGE_INTEGER d{}, n{};
        d.QuadPart = offset;
        if (!SetFilePointerEx(h_, d, &n, FILE_BEGIN))
            return -1;
        return n.QuadPart;
    }
    int64_t Length() override
    {
        LARGE_INTEGER s{};
        if (!GetFileSizeEx(h_, &s))
            return -1;
        return s.QuadPart;
    }

private:
    HANDLE h_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::make_unique<FileByteSource>(h);
}

MemoryByteSource::MemoryByteSource(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(size)
{
}

int64_t MemoryByteSource::Read(void* buffer, uint32_t count)
{
    size_t n = pos_ < size_ ? size_ - pos_ : 0;
    if (n > count)
        n = count;
    if (n)
        std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
}

int64_t MemoryByteSource::Seek(int64_t offset)
{
    if (offset < 0)
        return -1;
    pos_ = static_cast<size_t>(offset);
    return offset;
}

int64_t MemoryByteSource::Length() { return static_cast<int64_t>(size_); }
