#include "mpeg/PieceStream.h"

#include <algorithm>
#include <cstring>

// Reads the pieces in order through one window of the source they come from: the pieces of a
// cut lie close together in their source, so a window read once serves many of them.
class PieceStream::Reader : public ByteSource {
public:
    static constexpr uint32_t kWindow = 1 << 20;

    explicit Reader(const PieceStream& s) : s_(s), sources_(s.sources_.size()) {}

    int64_t Read(void* buffer, uint32_t count) override
    {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        const std::vector<Piece>& pieces = s_.pieces_;
        while (done < count && pos_ < s_.length_) {
            if (at_ >= pieces.size() || pos_ < pieces[at_].start ||
                pos_ >= pieces[at_].start + pieces[at_].length) {
                auto next = std::upper_bound(pieces.begin(), pieces.end(), pos_,
                                             [](int64_t v, const Piece& p) { return v < p.start; });
                at_ = static_cast<size_t>(next - pieces.begin()) - 1;
            }
            const Piece& p = pieces[at_];
            const int64_t inside = pos_ - p.start;
            const uint32_t take =
                static_cast<uint32_t>(std::min<int64_t>(count - done, p.length - inside));
            if (p.source < 0) {
                std::memcpy(out + done, s_.own_.data() + p.from + inside, take);
            } else if (!FromSource(p.source, p.from + inside, out + done, take)) {
                return done ? static_cast<int64_t>(done) : -1;
            }
            done += take;
            pos_ += take;
        }
        return done;
    }

    int64_t Seek(int64_t offset) override
    {
        if (offset < 0)
            return -1;
        pos_ = offset;
        return offset;
    }

    int64_t Length() override { return s_.length_; }

private:
    bool FromSource(int source, int64_t offset, uint8_t* out, uint32_t n)
    {
        while (n > 0) {
            if (source != windowSource_ || offset < windowStart_ ||
                offset >= windowStart_ + windowLength_) {
                std::unique_ptr<ByteSource>& src = sources_[static_cast<size_t>(source)];
                if (!src)
                    src = s_.open_ ? s_.open_(s_.sources_[static_cast<size_t>(source)])
                                   : OpenFileByteSource(s_.sources_[static_cast<size_t>(source)]);
                if (!src || src->Seek(offset) != offset)
                    return false;
                if (window_.empty())
                    window_.resize(kWindow);
                int64_t got = src->Read(window_.data(), kWindow);
                windowSource_ = source;
                windowStart_ = offset;
                windowLength_ = got > 0 ? got : 0;
                if (got <= 0)
                    return false;  // the source is shorter than when it was cut
            }
            const uint32_t take = static_cast<uint32_t>(
                std::min<int64_t>(n, windowStart_ + windowLength_ - offset));
            std::memcpy(out, window_.data() + (offset - windowStart_), take);
            out += take;
            offset += take;
            n -= take;
        }
        return true;
    }

    const PieceStream& s_;
    std::vector<std::unique_ptr<ByteSource>> sources_;
    std::vector<uint8_t> window_;
    int windowSource_ = -1;
    int64_t windowStart_ = 0, windowLength_ = 0;
    int64_t pos_ = 0;
    size_t at_ = 0;
};

PieceStream::PieceStream(Opener open) : open_(std::move(open)) {}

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
        if (last.source == source && last.from + last.length == offset &&
            last.length <= UINT32_MAX - n) {
            last.length += n;
            length_ += n;
            return;
        }
    }
    pieces_.push_back({length_, offset, n, source});
    length_ += n;
}

void PieceStream::AppendBytes(const uint8_t* p, uint32_t n)
{
    if (n == 0)
        return;
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        if (last.source < 0 && last.from + last.length == static_cast<int64_t>(own_.size()) &&
            last.length <= UINT32_MAX - n) {
            last.length += n;
            own_.insert(own_.end(), p, p + n);
            length_ += n;
            return;
        }
    }
    pieces_.push_back({length_, static_cast<int64_t>(own_.size()), n, -1});
    own_.insert(own_.end(), p, p + n);
    length_ += n;
}

void PieceStream::Truncate(int64_t length)
{
    if (length < 0 || length >= length_)
        return;
    while (!pieces_.empty() && pieces_.back().start >= length)
        pieces_.pop_back();
    if (!pieces_.empty())
        pieces_.back().length = static_cast<uint32_t>(length - pieces_.back().start);
    length_ = length;
}

void PieceStream::Clear()
{
    pieces_.clear();
    own_.clear();
    length_ = 0;
}

std::unique_ptr<ByteSource> PieceStream::Open() const
{
    if (length_ <= 0)
        return nullptr;
    return std::make_unique<Reader>(*this);
}

bool PieceStream::ReadAt(int64_t at, uint8_t* p, uint32_t n) const
{
    if (at < 0 || at + n > length_)
        return false;
    Reader r(*this);
    r.Seek(at);
    return r.Read(p, n) == static_cast<int64_t>(n);
}
