/*
 * Keeps a long byte stream as a table of pieces, each a range of a named source or of bytes held
 * in memory, so source data is not copied until it is read. Appending lengthens the last piece
 * where the bytes join on, and otherwise starts a new one, which may first push a full table out
 * to the spill file. The table is thus spilled blocks followed by a tail in memory, ordered by
 * stream position without gaps. A reader refers to the stream, which must outlive it and stay
 * unchanged while it reads.
 */
#include "mpeg/PieceStream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

// Reads the pieces in order through one window of the source they come from: the pieces of a
// cut lie close together in their source, so a window read once serves many of them.
class PieceStream::Reader : public ByteSource {
public:
    static constexpr uint32_t kWindow = 1 << 20;

    // Makes one empty slot for each source known now, so a reader has to be opened after the last
    // source is named.
    explicit Reader(const PieceStream& s) : s_(s), sources_(s.sources_.size()) {}

    // A failure after some bytes returns the short count; -1 comes only when nothing was copied.
    // The position moves by what was copied, so the next call meets the failure again.
    int64_t Read(void* buffer, uint32_t count) override
    {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        while (done < count && pos_ < s_.length_) {
            const Piece* current = Current();
            if (!current)
                return done ? static_cast<int64_t>(done) : -1;
            const Piece& p = *current;
            const int64_t inside = pos_ - p.start;
            // A step stops at the end of the piece: with a piece at 1000 of length 500, position
            // 1400 and 300 bytes wanted, it takes 100 and the loop goes on at 1500.
            const uint32_t take =
                static_cast<uint32_t>(std::min<int64_t>(count - done, p.length - inside));
            if (take == 0 || inside < 0)
                return done ? static_cast<int64_t>(done) : -1;  // a table read back wrong
            if (p.source < 0) {
                std::memcpy(out + done, s_.own_.data() + p.from + inside, take);
            } else if (!FromSource(p.source, p.from + inside, out + done, take)) {
                return done ? static_cast<int64_t>(done) : -1;
            }
            done += take;
            pos_ += take;
            if (inside + take == p.length)
                ++at_;  // the next piece follows
        }
        return done;
    }

    // The bytes of the current piece as they lie in its source's window or among the own bytes.
    bool CanLend() const override { return true; }
    // May lend less than asked, since a loan ends with the piece or the window; only 0 means the
    // end. The pointer holds until the window is next filled.
    int64_t Lend(const uint8_t** data, uint32_t count) override
    {
        if (pos_ >= s_.length_ || count == 0)
            return 0;
        const Piece* p = Current();
        if (!p)
            return -1;
        const int64_t inside = pos_ - p->start;
        uint32_t take = static_cast<uint32_t>(std::min<int64_t>(count, p->length - inside));
        if (p->source < 0) {
            *data = s_.own_.data() + p->from + inside;
        } else {
            const int64_t offset = p->from + inside;
            if (!Window(p->source, offset))
                return -1;
            take = static_cast<uint32_t>(std::min<int64_t>(take, windowStart_ + windowLength_ - offset));
            *data = window_.data() + (offset - windowStart_);
        }
        pos_ += take;
        if (inside + take == p->length)
            ++at_;  // the next piece follows
        return take;
    }

    // Only the position changes; the piece is looked up again by the next read. An offset past the
    // end is accepted and reads as 0 bytes.
    int64_t Seek(int64_t offset) override
    {
        if (offset < 0)
            return -1;
        pos_ = offset;
        return offset;
    }

    int64_t Length() override { return s_.length_; }

private:
    // The piece that holds the current position; null when the table cannot be read back.
    const Piece* Current()
    {
        // This comes before at_ is used, because a change of block sets at_ back to 0.
        const std::vector<Piece>* table = Table();
        if (!table)
            return nullptr;
        const std::vector<Piece>& pieces = *table;
        // at_ is only a guess that holds for reading straight on. After a seek the search finds
        // the first piece starting past the position and steps back one: with starts 0, 100 and
        // 250, position 120 gives piece 1.
        if (at_ >= pieces.size() || pos_ < pieces[at_].start ||
            pos_ >= pieces[at_].start + pieces[at_].length) {
            auto next = std::upper_bound(pieces.begin(), pieces.end(), pos_,
                                         [](int64_t v, const Piece& p) { return v < p.start; });
            if (next == pieces.begin())
                return nullptr;  // a table read back wrong
            at_ = static_cast<size_t>(next - pieces.begin()) - 1;
        }
        return &pieces[at_];
    }

    // The block of the table that holds the current position, read back when it was spilled.
    const std::vector<Piece>* Table()
    {
        if (s_.spilled_.empty() || (!s_.pieces_.empty() && pos_ >= s_.pieces_.front().start)) {
            if (block_ != kTail) {
                block_ = kTail;
                at_ = 0;
            }
            return &s_.pieces_;
        }
        auto next = std::upper_bound(s_.spilled_.begin(), s_.spilled_.end(), pos_,
                                     [](int64_t v, const Block& b) { return v < b.start; });
        // The first spilled block starts at 0 and the position is never negative, so the
        // subtraction cannot go below zero.
        const size_t k = static_cast<size_t>(next - s_.spilled_.begin()) - 1;
        if (block_ != k) {
            if (!s_.LoadBlock(s_.spilled_[k], cache_))
                return nullptr;
            block_ = k;
            at_ = 0;
        }
        return &cache_;
    }

    // The window holds the byte of `source` at `offset` (read from there when it does not).
    bool Window(int source, int64_t offset)
    {
        if (source == windowSource_ && offset >= windowStart_ && offset < windowStart_ + windowLength_)
            return true;
        std::unique_ptr<ByteSource>& src = sources_[static_cast<size_t>(source)];
        if (!src)
            src = s_.open_ ? s_.open_(s_.sources_[static_cast<size_t>(source)])
                           : OpenFileByteSource(s_.sources_[static_cast<size_t>(source)]);
        if (!src || src->Seek(offset) != offset)
            return false;
        if (window_.empty())
            window_.resize(kWindow);
        // The window starts exactly at the wanted offset, so a short read still serves it as long
        // as one byte comes. On failure the length becomes 0 and the next call tries again.
        int64_t got = src->Read(window_.data(), kWindow);
        windowSource_ = source;
        windowStart_ = offset;
        windowLength_ = got > 0 ? got : 0;
        return got > 0;  // else the source is shorter than when it was cut
    }

    bool FromSource(int source, int64_t offset, uint8_t* out, uint32_t n)
    {
        while (n > 0) {
            if (!Window(source, offset))
                return false;
            const uint32_t take = static_cast<uint32_t>(
                std::min<int64_t>(n, windowStart_ + windowLength_ - offset));
            std::memcpy(out, window_.data() + (offset - windowStart_), take);
            out += take;
            offset += take;
            n -= take;
        }
        return true;
    }

    // Marks the tail in memory, apart from the indices into the spilled blocks.
    static constexpr size_t kTail = SIZE_MAX;

    const PieceStream& s_;
    std::vector<Piece> cache_;  // a spilled block read back
    size_t block_ = kTail;      // the block at_ counts in
    std::vector<std::unique_ptr<ByteSource>> sources_;
    std::vector<uint8_t> window_;
    int windowSource_ = -1;
    int64_t windowStart_ = 0, windowLength_ = 0;
    int64_t pos_ = 0;
    size_t at_ = 0;
};

// A block size of 0 becomes 1, as NewPiece would otherwise take the front of an empty table.
PieceStream::PieceStream(Opener open, uint32_t blockPieces)
    : open_(std::move(open)), blockPieces_(blockPieces ? blockPieces : 1)
{
}

PieceStream::~PieceStream()
{
    if (spill_ != INVALID_HANDLE_VALUE)
        CloseHandle(spill_);
}

// Call it while no block is spilled: the file starts empty, and spilled blocks are found by their
// offsets in it.
bool PieceStream::SpillTo(const std::string& path)
{
    if (spill_ != INVALID_HANDLE_VALUE)
        CloseHandle(spill_);
    spill_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    spillEnd_ = 0;
    return spill_ != INVALID_HANDLE_VALUE;
}

// A piece that does not join the one before: a full block goes to the spill file first.
void PieceStream::NewPiece(const Piece& p)
{
    // Spilling waits until another piece is needed, so the last piece stays in memory where
    // appending can lengthen it. With blocks of 4, the fifth piece writes out the first four.
    if (pieces_.size() >= blockPieces_ && spill_ != INVALID_HANDLE_VALUE) {
        const size_t bytes = pieces_.size() * sizeof(Piece);
        const int fd = win::FileDescriptor(spill_);
        if (fd >= 0 && pwrite(fd, pieces_.data(), bytes, spillEnd_) == static_cast<ssize_t>(bytes)) {
            spilled_.push_back({pieces_.front().start, spillEnd_, static_cast<uint32_t>(pieces_.size())});
            spillEnd_ += static_cast<int64_t>(bytes);
            pieces_.clear();
        } else {
            CloseHandle(spill_);  // the table stays in memory from here on
            spill_ = INVALID_HANDLE_VALUE;
        }
    }
    pieces_.push_back(p);
}

bool PieceStream::LoadBlock(const Block& b, std::vector<Piece>& out) const
{
    const int fd = win::FileDescriptor(spill_);
    out.resize(b.count);
    const size_t bytes = b.count * sizeof(Piece);
    return fd >= 0 && pread(fd, out.data(), bytes, b.fileAt) == static_cast<ssize_t>(bytes);
}

// The index stays valid for the stream's life, since Clear and Truncate leave the names alone. One
// name gives one index, which lets neighbouring ranges join.
int PieceStream::Source(const std::string& name)
{
    for (size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i] == name)
            return static_cast<int>(i);
    sources_.push_back(name);
    return static_cast<int>(sources_.size() - 1);
}

void PieceStream::AppendSource(int source, int64_t offset, uint32_t n)
{
    if (n == 0)
        return;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        // Joins only ranges that touch in the same source: 500 bytes from 1000 plus 200 from 1500
        // become one piece of 700. The last test keeps the 32-bit length from overflowing.
        if (last.source == source && last.from + last.length == offset &&
            last.length <= UINT32_MAX - n) {
            last.length += n;
            length_ += n;
            return;
        }
    }
    NewPiece({length_, offset, n, source});
    length_ += n;
}

void PieceStream::AppendBytes(const uint8_t* p, uint32_t n)
{
    if (n == 0)
        return;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        // Truncate leaves cut bytes in own_, so the last piece may end before own_ does; new bytes
        // then need a piece of their own.
        if (last.source < 0 && last.from + last.length == static_cast<int64_t>(own_.size()) &&
            last.length <= UINT32_MAX - n) {
            last.length += n;
            own_.insert(own_.end(), p, p + n);
            length_ += n;
            return;
        }
    }
    // The piece is made before the bytes are added, while the size of own_ is still their starting
    // offset.
    NewPiece({length_, static_cast<int64_t>(own_.size()), n, -1});
    own_.insert(own_.end(), p, p + n);
    length_ += n;
}

bool PieceStream::Truncate(int64_t length)
{
    if (length < 0 || length >= length_)
        return true;
    while (!pieces_.empty() && pieces_.back().start >= length)
        pieces_.pop_back();
    if (pieces_.empty()) {
        // The cut lies in a spilled block: that block comes back into memory.
        while (!spilled_.empty() && spilled_.back().start >= length) {
            // The dropped block's room in the spill file is used again by the next one.
            spillEnd_ = spilled_.back().fileAt;
            spilled_.pop_back();
        }
        if (!spilled_.empty()) {
            if (!LoadBlock(spilled_.back(), pieces_))
                return false;
            spillEnd_ = spilled_.back().fileAt;
            spilled_.pop_back();
            while (!pieces_.empty() && pieces_.back().start >= length)
                pieces_.pop_back();
        }
    }
    // The remaining last piece starts before the cut, so its new length is at least 1: start 1000
    // cut at 1200 leaves 200.
    if (!pieces_.empty())
        pieces_.back().length = static_cast<uint32_t>(length - pieces_.back().start);
    length_ = length;
    return true;
}

// The source names and the open spill file are kept, so indices handed out earlier still work.
void PieceStream::Clear()
{
    pieces_.clear();
    spilled_.clear();
    spillEnd_ = 0;
    own_.clear();
    length_ = 0;
}

std::unique_ptr<ByteSource> PieceStream::Open() const
{
    if (length_ <= 0)
        return nullptr;
    return std::make_unique<Reader>(*this);
}

// All or nothing: a range reaching past the end fails. Each call makes its own reader, which opens
// sources and fills a window afresh, so long runs are better read through Open.
bool PieceStream::ReadAt(int64_t at, uint8_t* p, uint32_t n) const
{
    if (at < 0 || at + n > length_)
        return false;
    Reader r(*this);
    r.Seek(at);
    return r.Read(p, n) == static_cast<int64_t>(n);
}
