#include "mpeg/MpegBitReader.h"

#include <cstdlib>

MpegBitReader::MpegBitReader()
{
    block_ = static_cast<uint8_t*>(std::malloc(kBlockSize + 4));
}

MpegBitReader::~MpegBitReader() { std::free(block_); }

int MpegBitReader::Open(const std::string& path) { return Open(OpenFileByteSource(path)); }

int MpegBitReader::Open(std::unique_ptr<ByteSource> source)
{
    Close();
    if (!source || !block_ || source->Seek(0) != 0)
        return 0;
    source_ = std::move(source);
    length_ = source_->Length();
    index_ = 0;
    bit_ = 8;
    end_ = false;
    blockOffset_ = filePos_ = 0;
    nextRead_ = kBlockSize;
    if (!Refill()) {
        end_ = true;
        return 0;
    }
    return 1;
}

void MpegBitReader::Close()
{
    source_.reset();
    inBlock_ = index_ = 0;
    bit_ = 8;
    end_ = true;
}

bool MpegBitReader::Refill()
{
    blockOffset_ = filePos_;
    inBlock_ = 0;
    asked_ = nextRead_;
    // After a jump the blocks grow back to full size while the reads go on in order.
    nextRead_ = nextRead_ >= kBlockSize / 4 ? kBlockSize : nextRead_ * 4;
    if (!source_)
        return false;
    int64_t got = source_->Read(block_, asked_);
    if (got <= 0)
        return false;
    inBlock_ = static_cast<uint32_t>(got);
    filePos_ += got;
    return true;
}

bool MpegBitReader::SeekTo(int64_t offset)
{
    nextRead_ = kBlockSize;
    return ReadAt(offset);
}

bool MpegBitReader::JumpTo(int64_t offset)
{
    if (!end_ && bit_ == 8 && offset >= blockOffset_ + index_ && offset < blockOffset_ + inBlock_) {
        index_ = static_cast<uint32_t>(offset - blockOffset_);
        return true;
    }
    nextRead_ = kJumpRead;
    return ReadAt(offset);
}

bool MpegBitReader::ReadAt(int64_t offset)
{
    if (!source_ || offset < 0 || source_->Seek(offset) != offset) {
        end_ = true;
        return false;
    }
    filePos_ = offset;
    index_ = 0;
    bit_ = 8;
    end_ = !Refill();
    return !end_;
}

void MpegBitReader::NextByte()
{
    if (end_)
        return;
    bit_ = 8;
    if (index_ + 1 < inBlock_) {
        ++index_;
        return;
    }
    bool full = inBlock_ == asked_;
    index_ = 0;
    if (!full || !Refill()) {
        index_ = inBlock_;  // past the last byte
        end_ = true;
    }
}

bool MpegBitReader::AdvanceByte()
{
    NextByte();
    return !end_;
}

uint32_t MpegBitReader::GetBits(int n)
{
    // Bits that lie well inside the block come from five bytes at once; near the block's end
    // (and at the end of the data) bit after bit, with the refills.
    if (!end_ && n > 0 && n <= 32 && index_ + 5 < inBlock_) {
        const uint8_t* p = block_ + index_;
        uint64_t all = uint64_t(p[0]) << 32 | uint64_t(p[1]) << 24 | uint64_t(p[2]) << 16 |
                       uint64_t(p[3]) << 8 | p[4];
        const int taken = 8 - bit_ + n;  // bits from the start of the current byte
        uint32_t v = static_cast<uint32_t>((all >> (40 - taken)) & (0xFFFFFFFFull >> (32 - n)));
        index_ += static_cast<uint32_t>(taken / 8);
        bit_ = 8 - taken % 8;
        return v;
    }
    uint32_t v = 0;
    while (n > 0) {
        if (end_)
            return n >= 32 ? 0 : v << n;
        uint8_t b = block_[index_];
        if (bit_ == 8 && n >= 8) {
            v = (v << 8) | b;
            n -= 8;
            NextByte();
            continue;
        }
        v = (v << 1) | ((b >> (bit_ - 1)) & 1u);
        --n;
        if (--bit_ == 0)
            NextByte();
    }
    return v;
}

uint32_t MpegBitReader::PeekBits(int n)
{
    if (end_ || n <= 0)
        return 0;
    // Up to five bytes from the current one; bytes past a full block come from the file.
    uint8_t bytes[5] = {0, 0, 0, 0, 0};
    uint32_t have = 0;
    for (uint32_t i = index_; i < inBlock_ && have < 5; ++i)
        bytes[have++] = block_[i];
    if (have < 5 && inBlock_ == asked_ && source_) {
        uint8_t* spare = block_ + kBlockSize;
        int64_t got = source_->Read(spare, 4);
        if (got > 0) {
            for (int64_t i = 0; i < got && have < 5; ++i)
                bytes[have++] = spare[i];
        }
        source_->Seek(filePos_);
    }
    uint64_t all = 0;
    for (int i = 0; i < 5; ++i)
        all = (all << 8) | bytes[i];
    // `all` holds 40 bits; the current bit is bit (32 + bit_ - 1).
    int shift = 40 - (8 - bit_) - n;
    return static_cast<uint32_t>((all >> shift) & ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)));
}

bool MpegBitReader::Skip(int64_t n)
{
    if (bit_ != 8 && n > 0) {
        NextByte();
        --n;
    }
    while (n > 0 && !end_) {
        int64_t left = static_cast<int64_t>(inBlock_) - index_ - 1;  // bytes after the current
        if (n <= left) {
            index_ += static_cast<uint32_t>(n);
            return true;
        }
        index_ = inBlock_ - 1;
        n -= left;
        NextByte();  // onto the first byte of the next block, or the end
        --n;
    }
    return !end_;
}
