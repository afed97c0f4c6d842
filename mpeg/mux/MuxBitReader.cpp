/*
 * Serves bits, whole bytes and start-code searches from a byte source through one cached block.
 * The absolute position bit_ drives everything: a read checks whether its byte lies in the loaded
 * window, from blockStart_ for valid_ bytes, and calls Load when it does not. A Load that fails
 * during a read sets end_, which stops further reads until Open, SetPosition or UngetBit clears
 * it. A failed read leaves bit_ after the last bit really consumed.
 */
#include "mpeg/mux/MuxBitReader.h"

#include <algorithm>
#include <cstring>

#include "mpeg/StartCodeSearch.h"

bool MuxBitReader::Open(const std::string& path) { return Open(OpenFileByteSource(path)); }

bool MuxBitReader::Open(std::unique_ptr<ByteSource> source)
{
    Close();
    if (!source)
        return false;
    source_ = std::move(source);
    // No byte offset equals -1, so the first Load has to seek.
    sourceAt_ = -1;
    length_ = source_->Length();
    bit_ = 0;
    end_ = false;
    if (length_ <= 0 || !Load(0)) {
        end_ = true;
        return false;
    }
    return true;
}

void MuxBitReader::Close()
{
    source_.reset();
    valid_ = 0;
    end_ = true;
}

// The block starts at the requested byte, not at a multiple of kBlockSize. valid_ is zeroed first,
// so a failure leaves an empty window and the next access tries to load again.
bool MuxBitReader::Load(int64_t byte)
{
    valid_ = 0;
    blockStart_ = byte;
    // The next block of a sequential read needs no seek.
    if (!source_ || (byte != sourceAt_ && source_->Seek(byte) != byte)) {
        sourceAt_ = -1;
        return false;
    }
    int64_t got = source_->Read(block_.data(), kBlockSize);
    if (got <= 0) {
        sourceAt_ = -1;
        return false;
    }
    valid_ = static_cast<uint32_t>(got);
    // Counts the bytes really read, since a read may return fewer than kBlockSize.
    sourceAt_ = byte + got;
    return true;
}

// A failed load still leaves bit_ at the new position, with end_ set.
bool MuxBitReader::SetPosition(int64_t bit)
{
    if (bit < 0 || !source_)
        return false;
    bit_ = bit;
    int64_t byte = bit >> 3;
    end_ = false;
    if (byte < blockStart_ || byte >= blockStart_ + valid_) {
        if (!Load(byte)) {
            end_ = true;
            return false;
        }
    }
    return true;
}

uint32_t MuxBitReader::GetBit()
{
    if (end_)
        return 0;
    int64_t byte = bit_ >> 3;
    if (byte >= blockStart_ + valid_ || byte < blockStart_) {
        if (!Load(byte)) {
            end_ = true;
            return 0;
        }
    }
    // Bit 0 is the top bit of byte 0: position 10 is in byte 1, shifted right by 5.
    uint32_t b = (block_[byte - blockStart_] >> (7 - (bit_ & 7))) & 1u;
    ++bit_;
    return b;
}

// Takes whole bytes when aligned and single bits otherwise: 12 bits from position 4 are four
// GetBit calls, then one byte.
uint32_t MuxBitReader::GetBits(int n)
{
    uint32_t v = 0;
    while (n > 0 && !end_) {
        if ((bit_ & 7) == 0 && n >= 8) {
            int64_t byte = bit_ >> 3;
            if (byte >= blockStart_ + valid_ || byte < blockStart_) {
                if (!Load(byte)) {
                    end_ = true;
                    break;
                }
            }
            v = (v << 8) | block_[byte - blockStart_];
            bit_ += 8;
            n -= 8;
        } else {
            uint32_t b = GetBit();
            if (end_)
                break;
            v = (v << 1) | b;
            --n;
        }
    }
    // Bits missing at the end read as zeros: 12 wanted and 8 read gives v << 4. With all 32
    // missing, the shift would be undefined, hence the separate case.
    return n >= 32 ? 0 : (n > 0 ? v << n : v);
}

void MuxBitReader::UngetBit()
{
    if (bit_ > 0) {
        --bit_;
        end_ = false;
    }
}

// Leaves the position just after the pattern. The search starts with fresh bits, so a pattern
// partly consumed before the call is not found.
bool MuxBitReader::SeekSync(uint32_t value, int width)
{
    while ((bit_ & 7) && !end_)
        GetBit();
    uint64_t mask = width >= 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
    uint64_t w = GetBits(width);
    // A start code (00 00 01, or 00 00 01 xx) is looked for sixteen bytes at a time.
    const bool startCode = (width == 24 && value == 1) || (width == 32 && (value >> 8) == 1);
    const uint32_t patternBytes = static_cast<uint32_t>(width) / 8;
    while (!end_ && (w & mask) != value) {
        // Whole bytes of the block at a time.
        int64_t byte = bit_ >> 3;
        if (byte >= blockStart_ && byte < blockStart_ + valid_) {
            const uint8_t* p = block_.data() + (byte - blockStart_);
            const uint8_t* e = block_.data() + valid_;
            // A match that began in the bytes before this block ends within its first bytes.
            const uint8_t* head = startCode ? std::min(e, p + (patternBytes - 1)) : e;
            bool found = false;
            while (p < head) {
                w = (w << 8) | *p++;
                if ((w & mask) == value) {
                    found = true;
                    break;
                }
            }
            if (!found && p < e) {
                // Every later match lies wholly inside the block from p - (patternBytes - 1) on.
                const uint8_t* from = p - (patternBytes - 1);
                const size_t len = static_cast<size_t>(e - from);
                size_t at = len;
                if (width == 24)
                    at = FindStartCodePrefix(from, len);
                else
                    ForEachStartCode(from, len, [&](size_t i, uint8_t code) {
                        if (code != (value & 0xFF))
                            return true;
                        at = i;
                        return false;
                    });
                p = at < len ? from + at + patternBytes : e;
                // Rebuilds w from the bytes before p. After a hit this ends the outer loop; after
                // a miss it carries the block's tail into the next block. It cannot reach before
                // the block, because the head loop has already passed patternBytes - 1 bytes and
                // at least one more followed.
                w = 0;
                for (const uint8_t* q = p - patternBytes; q < p; ++q)
                    w = (w << 8) | *q;
            }
            bit_ = (blockStart_ + (p - block_.data())) * 8;
            continue;
        }
        // Outside the window, GetBits loads the next block and takes its first byte; the next
        // round scans the rest.
        w = (w << 8) | GetBits(8);
    }
    return !end_;
}

bool MuxBitReader::SeekSyncOrStop(uint32_t code, uint32_t& other)
{
    other = 0;
    // The next start code whole, found by the prefix search.
    if (!SeekSync(0x000001, 24))
        return false;
    const uint32_t w = 0x100u | GetBits(8);
    if (end_)
        return false;
    // True is returned for either outcome, so callers must test other: searching for 0x1B3 and
    // meeting 0x1B8 sets it to 0x1B8.
    if (w != code)
        other = w;
    return true;
}

uint32_t MuxBitReader::ReadBytes(uint8_t* out, uint32_t n)
{
    uint32_t done = 0;
    while (done < n && !end_) {
        const int64_t byte = bit_ >> 3;
        if ((bit_ & 7) != 0) {
            const uint32_t v = GetBits(8);
            if (end_)
                break;
            out[done++] = static_cast<uint8_t>(v);
            continue;
        }
        if (byte >= blockStart_ + valid_ || byte < blockStart_) {
            if (!Load(byte)) {
                end_ = true;
                break;
            }
        }
        // Stops at the block's end: 100 bytes wanted with 30 left copies 30, and the next round
        // loads more.
        const uint32_t take =
            static_cast<uint32_t>(std::min<int64_t>(n - done, blockStart_ + valid_ - byte));
        std::memcpy(out + done, block_.data() + (byte - blockStart_), take);
        bit_ += static_cast<int64_t>(take) * 8;
        done += take;
    }
    return done;
}

// An empty file succeeds with 0, unlike Open; on failure length is left untouched.
bool GetFileLength(const std::string& path, double& length)
{
    auto s = OpenFileByteSource(path);
    if (!s)
        return false;
    int64_t n = s->Length();
    if (n < 0)
        return false;
    length = static_cast<double>(n);
    return true;
}
