/*
 * Supplies bytes from a Windows file handle, from memory, or from several files strung together,
 * behind one interface. A chained source keeps its opened parts beside the lengths measured at
 * opening; Seek uses those lengths to pick a part and the offset in it, and Read works on from
 * there, moving to the next part when one gives no more. Failures come back as -1 from the methods
 * and as null from the open functions.
 */
#include "mpeg/ByteSource.h"

#include <cstring>

#include "platform/win/WinFile.h"

namespace {

// Owns the handle: it is closed with the object, so nobody else may close it.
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

// Several sources as one: a read that reaches the end of one part goes on in the next.
class ChainedByteSource : public ByteSource {
public:
    ChainedByteSource(std::vector<std::unique_ptr<ByteSource>> parts, std::vector<int64_t> lengths)
        : parts_(std::move(parts)), lengths_(std::move(lengths))
    {
        for (int64_t n : lengths_)
            total_ += n;
    }
    int64_t Read(void* buffer, uint32_t count) override
    {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        while (done < count && part_ < parts_.size()) {
            const int64_t got = parts_[part_]->Read(out + done, static_cast<uint32_t>(count - done));
            if (got < 0)
                return -1;
            // Only a read of 0 ends a part; a short read just goes round the loop again. After the
            // last part part_ equals parts_.size(), and reads give 0 until a Seek.
            if (got == 0) {
                // The next part from its beginning.
                if (++part_ < parts_.size() && parts_[part_]->Seek(0) != 0)
                    return -1;
                continue;
            }
            done += got;
        }
        return done;
    }
    int64_t Seek(int64_t offset) override
    {
        if (offset < 0)
            return -1;
        int64_t base = 0;
        for (size_t i = 0; i < parts_.size(); ++i) {
            // With lengths 100 and 50, offset 120 fails 120 < 100, then passes 120 < 150 and lands
            // at 20 in the second part. Offset 100 is the start of the second part. The last part
            // also takes offsets past the total.
            if (offset < base + lengths_[i] || i + 1 == parts_.size()) {
                if (parts_[i]->Seek(offset - base) != offset - base)
                    return -1;
                part_ = i;
                return offset;
            }
            base += lengths_[i];
        }
        return -1;
    }
    int64_t Length() override { return total_; }

private:
    std::vector<std::unique_ptr<ByteSource>> parts_;
    std::vector<int64_t> lengths_;
    int64_t total_ = 0;
    size_t part_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> OpenChainedFileByteSource(const std::vector<std::string>& paths)
{
    std::vector<std::unique_ptr<ByteSource>> parts;
    std::vector<int64_t> lengths;
    for (const std::string& p : paths) {
        std::unique_ptr<ByteSource> s = OpenFileByteSource(p);
        const int64_t n = s ? s->Length() : -1;
        // One part that fails drops the whole chain; the parts opened so far are closed with the
        // vector.
        if (!s || n < 0)
            return nullptr;
        parts.push_back(std::move(s));
        lengths.push_back(n);
    }
    if (parts.empty())
        return nullptr;
    return std::make_unique<ChainedByteSource>(std::move(parts), std::move(lengths));
}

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
    // pos_ may lie past the end after a Seek; the test keeps the unsigned difference from
    // wrapping.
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
