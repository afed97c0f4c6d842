/*
 * Reads a byte source sequentially through one block of memory. Opening takes ownership of the
 * source and loads the first block; ReadByte refills the block when it runs out, and ReadBE32 is
 * built on it. After a load, offset_ is the source position behind the block, so the next byte to
 * be read lies at offset_ - inBlock_ + index_.
 */
#include "mpeg/BufferedFileReader.h"

#include <cstdlib>

BufferedFileReader::BufferedFileReader(ByteSourceResolver* resolver, uint32_t blockSize)
    : resolver_(resolver), blockSize_(blockSize ? blockSize : 1024)
{
    block_ = static_cast<uint8_t*>(std::malloc(blockSize_));
}

BufferedFileReader::~BufferedFileReader()
{
    Close();
    std::free(block_);
}

int BufferedFileReader::Open(const std::string& name)
{
    Close();
    std::unique_ptr<ByteSource> s =
        resolver_ ? resolver_->OpenByteSource(name) : OpenFileByteSource(name);
    if (!Open(std::move(s)))
        return 0;
    // Set last, because the inner Open calls Close, which clears the name.
    name_ = name;
    return 1;
}

int BufferedFileReader::Open(std::unique_ptr<ByteSource> source)
{
    Close();
    // block_ is null when the constructor's malloc failed.
    if (!source || !block_)
        return 0;
    int64_t len = source->Length();
    if (len < 0 || source->Seek(0) != 0)
        return 0;
    source_ = std::move(source);
    length_ = len;
    offset_ = 0;
    // An empty source still opens: the result is not looked at, and ReadByte then returns -1.
    ReadBlock();
    return 1;
}

void BufferedFileReader::Close()
{
    source_.reset();
    name_.clear();
    inBlock_ = index_ = 0;
    offset_ = 0;
    length_ = 0;
}

bool BufferedFileReader::ReadBlock()
{
    inBlock_ = index_ = 0;
    if (!source_)
        return false;
    int64_t got = source_->Read(block_, blockSize_);
    if (got <= 0)
        return false;
    inBlock_ = static_cast<uint32_t>(got);
    offset_ += got;
    return true;
}

int BufferedFileReader::ReadByte()
{
    if (index_ >= inBlock_ && !ReadBlock())
        return -1;
    return block_[index_++];
}

int64_t BufferedFileReader::ReadBE32()
{
    int64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int b = ReadByte();
        if (b < 0)
            return -1;
        v = (v << 8) | b;
    }
    // Bytes 00 00 01 B3 give 435. The value 0xFFFFFFFF is returned as -1, just like the end of the
    // data.
    return v == 0xFFFFFFFF ? -1 : v;
}

int BufferedFileReader::Seek(int64_t offset)
{
    int64_t r = source_ ? source_->Seek(offset) : -1;
    if (r < 0) {
        offset_ = 0;
        inBlock_ = index_ = 0;
        return 0;
    }
    offset_ = r;
    ReadBlock();
    return 1;
}
