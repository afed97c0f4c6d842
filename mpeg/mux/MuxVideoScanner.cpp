#include "mpeg/mux/MuxVideoScanner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mpeg/StartCodeSearch.h"

namespace {

const double kFrameRates[9] = {0,  24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                               60000.0 / 1001, 60};
const int kRoundedRates[9] = {25, 24, 24, 25, 30, 30, 50, 60, 60};

// A byte offset for a 16-bit field of a unit record; 0xFFFF (never a real one) when too large.
uint16_t Offset16(int64_t v) { return v >= 0 && v < 0xFFFF ? static_cast<uint16_t>(v) : 0xFFFF; }

}  // namespace

MuxVideoScanner::MuxVideoScanner(int type, MuxVideoInfo& info, UnitSink sink)
    : type_(type), info_(info), sink_(std::move(sink))
{
    MuxPreset preset{};
    scanOffsets_ = MpegMultiplexer::PresetFor(type, false, preset) && preset.svcdScanOffsets;
}

// The stream's first sequence header, at its very beginning: the picture size, rates and buffer.
void MuxVideoScanner::SequenceHeader(const uint8_t* b)
{
    if (b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xB3) {
        Fail();
        return;
    }
    info_.sequenceHeaders = 1;
    info_.horizontalSize = static_cast<uint32_t>(b[4] << 4 | b[5] >> 4);
    info_.verticalSize = static_cast<uint32_t>((b[5] & 15) << 8 | b[6]);
    info_.aspectCode = b[7] >> 4;
    info_.frameRateCode = b[7] & 15;
    uint32_t rate = static_cast<uint32_t>(b[8] << 10 | b[9] << 2 | b[10] >> 6);
    if (((b[10] >> 5) & 1) != 1) {
        Fail();
        return;
    }
    info_.vbvBufferSize = static_cast<uint32_t>((b[10] & 31) << 5 | b[11] >> 3);
    info_.constrained = (b[11] >> 2) & 1;
    if (rate == 0 || rate >= 0x3FFFF)
        rate = static_cast<uint32_t>(static_cast<int64_t>(info_.verticalSize / 240.0 *
                                                          (info_.horizontalSize / 352.0) *
                                                          1150000.0) /
                                     400);
    info_.bitRate = rate;
    const bool known = info_.frameRateCode >= 1 && info_.frameRateCode <= 8;
    spf_ = 1.0 / (known ? kFrameRates[info_.frameRateCode] : 25.0);
    window_ = known ? kRoundedRates[info_.frameRateCode] : 25;
    headerRead_ = true;
    resume_ = 12;  // the header's fields end in its twelfth byte
    state_ = kMain;
}

void MuxVideoScanner::Feed(const uint8_t* p, size_t n)
{
    if (state_ == kInit) {
        const size_t take = std::min(n, kLook - carry_.size());
        carry_.insert(carry_.end(), p, p + take);
        fed_ += static_cast<int64_t>(take);
        p += take;
        n -= take;
        if (carry_.size() < kLook)
            return;
        SequenceHeader(carry_.data());
    }
    fed_ += static_cast<int64_t>(n);
    if (state_ == kFailed || state_ == kFinished)
        return;
    // Every start code is looked at with kLook bytes after it: those in the carried bytes with
    // the first bytes of p behind them, then those in p, and the last bytes are carried on.
    if (carry_.size() + n < 2 * kLook) {
        carry_.insert(carry_.end(), p, p + n);
        const size_t m = carry_.size() >= kLook ? carry_.size() - kLook + 1 : 0;
        Scan(carry_.data(), scanned_, m);
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(m));
        scanned_ += static_cast<int64_t>(m);
        return;
    }
    const size_t k = carry_.size();
    if (k > 0) {
        carry_.insert(carry_.end(), p, p + kLook);
        Scan(carry_.data(), scanned_, k);
    }
    const size_t m = n - kLook + 1;
    Scan(p, scanned_ + static_cast<int64_t>(k), m);
    scanned_ += static_cast<int64_t>(k + m);
    carry_.assign(p + m, p + n);
}

// Looks for start codes at the first `positions` offsets of view (which holds kLook - 1 more
// bytes), view[0] being the stream's byte `base`.
void MuxVideoScanner::Scan(const uint8_t* view, int64_t base, size_t positions)
{
    size_t i = 0;
    if (resume_ > base)
        i = static_cast<size_t>(std::min<int64_t>(resume_ - base, static_cast<int64_t>(positions)));
    while (i < positions && (state_ != kFailed && state_ != kFinished)) {
        i += FindStartCodePrefix(view + i, positions - i + 2);
        if (i >= positions)
            break;
        Event(base + static_cast<int64_t>(i), view + i);
        const int64_t next = resume_ - base;
        i = next > static_cast<int64_t>(i) ? static_cast<size_t>(next) : i + 1;
    }
}

// A start code at `at` (b[0..kLook) are the bytes from there), not inside anything read before.
void MuxVideoScanner::Event(int64_t at, const uint8_t* b)
{
    const uint8_t code = b[3];
    if (state_ == kPictureExtension) {
        state_ = kMain;
        if (code != 0xB5) {
            MainCode(at, b);  // no picture coding extension: no picture of its own
            return;
        }
        resume_ = at + 7;
        if ((b[4] >> 4) != 8) {
            Fail();
            return;
        }
        const int structure = b[6] & 3;
        if (structure != 3) {
            if (firstFieldStructure_ < 0)
                firstFieldStructure_ = structure;
            else if (structure != firstFieldStructure_)
                return;  // the second field of a field pair
        }
        PictureUnit();
        return;
    }
    if (state_ == kScanInformation) {
        // An I picture of an SVCD: where its scan information goes, unless it has some.
        if (code == 0xB2) {
            resume_ = at + 6;
            if ((b[4] << 8 | b[5]) != 0x100E) {
                pending_.svcdInsert = Offset16((at * 8 - pendingStart_ + 7) / 8);
                pendingExtra_ = 18;
            }
            state_ = kMain;
            EndUnit();
            return;
        }
        if (code == 0x01) {
            resume_ = at + 4;
            pending_.svcdInsert = Offset16((at * 8 - pendingStart_ + 7) / 8);
            pendingExtra_ = 18;
            state_ = kMain;
            EndUnit();
            return;
        }
        if (code == 0x00 || code == 0xB3 || code == 0xB8 || code == 0xB7) {
            state_ = kMain;
            EndUnit();
            if (state_ == kMain)
                MainCode(at, b);
            return;
        }
        resume_ = at + 4;
        return;
    }
    MainCode(at, b);
}

void MuxVideoScanner::MainCode(int64_t at, const uint8_t* b)
{
    const uint8_t code = b[3];
    const int64_t codePos = at * 8;
    resume_ = at + 4;
    if (code == 0xB3) {
        ++info_.sequenceHeaders;
        seqPos_ = codePos;
        seqSeen_ = true;
    } else if (code == 0xB5) {
        mpeg2_ = true;
    } else if (code == 0xB8) {
        ++info_.groups;
        gopIndex_ = 0;
        if (seqPos_ < 0)
            gopPos_ = codePos;
        gopSeen_ = true;
    } else if (code == 0xB7) {
        if (haveUnit_) {
            if (!WriteUnit(codePos + 32)) {
                Fail();
                return;
            }
            haveUnit_ = false;
        }
        lastEnd_ = codePos + 32;
        ++info_.sequenceEnds;
        seqPos_ = -1;
        gopPos_ = -1;
    } else if (code == 0x00) {
        picPos_ = codePos;
        tref_ = b[4] << 2 | b[5] >> 6;
        ptype_ = (b[5] >> 3) & 7;
        resume_ = at + 6;  // the 13 bits read end in the sixth byte
        if (mpeg2_) {
            state_ = kPictureExtension;
            return;
        }
        PictureUnit();
    }
}

// A picture that is a unit of its own: the unit before it ends where its headers begin.
void MuxVideoScanner::PictureUnit()
{
    const int64_t start = seqPos_ >= 0 ? seqPos_ : (gopPos_ >= 0 ? gopPos_ : picPos_);
    if (++sinceMark_ > static_cast<uint32_t>(window_)) {
        if (start - mark_ > peakBits_)
            peakBits_ = start - mark_;
        mark_ = start;
        sinceMark_ = 0;
    }
    if (haveUnit_ && !WriteUnit(start)) {
        Fail();
        return;
    }
    VideoAccessUnit u{};
    u.pictureType = static_cast<uint16_t>(ptype_);
    u.flags = static_cast<uint16_t>((seqSeen_ ? kUnitSequenceHeader : 0) |
                                    (gopSeen_ ? kUnitGopHeader : 0));
    pending_ = u;
    pendingStart_ = start;
    pendingExtra_ = 0;
    if (scanOffsets_ && ptype_ == 1) {
        state_ = kScanInformation;
        return;
    }
    EndUnit();
}

void MuxVideoScanner::EndUnit()
{
    VideoAccessUnit u = pending_;
    const int64_t start = pendingStart_;
    int64_t pictureOffset = (seqPos_ >= 0 || gopPos_ >= 0) ? (picPos_ - start + 7) / 8 : 0;
    if (pictureOffset > 0xFFFF - 256 || u.svcdInsert == 0xFFFF) {
        // The unit's offsets are 16-bit fields: headers this long cannot be described.
        error_ = MpegFormat("A picture of the video stream has %lld bytes of headers in front of "
                            "it; it cannot be multiplexed.",
                            static_cast<long long>(pictureOffset));
        Fail();
        return;
    }
    u.pictureOffset = static_cast<uint16_t>(pictureOffset);
    double dts = decodeIndex_ * spf_ * 27000000.0;
    double pts = (static_cast<double>(tref_) - gopIndex_ + decodeIndex_ + 1) * spf_ * 27000000.0;
    if (gopIndex_ == 0)
        u.gopTrefTicks = static_cast<uint32_t>(tref_ * static_cast<uint32_t>(27000000.0 * spf_));
    const bool mpeg2 = MpegTypeIsMpeg2(type_);
    MpegClockFromDouble(dts, u.dts, mpeg2);
    MpegClockFromDouble(pts, u.pts, mpeg2);
    if (pts < earliestPts_)
        earliestPts_ = pts;
    if (pts > MpegClockToDouble(info_.latestPts))
        info_.latestPts = u.pts;
    unit_ = u;
    unitStart_ = start;
    unitExtra_ = pendingExtra_;
    haveUnit_ = true;
    seqPos_ = gopPos_ = -1;
    seqSeen_ = gopSeen_ = false;
    if (ptype_ >= 1 && ptype_ <= 4)
        ++info_.typeCount[ptype_ - 1];
    ++info_.pictures;
    ++gopIndex_;
    ++decodeIndex_;
}

bool MuxVideoScanner::WriteUnit(int64_t endBits)
{
    unit_.length = static_cast<uint32_t>((endBits - unitStart_ + 7) / 8) + unitExtra_;
    if (!sink_ || !sink_(unit_))
        return false;
    int t = unit_.pictureType >= 1 && unit_.pictureType <= 4 ? unit_.pictureType - 1 : 0;
    info_.typeTotal[t] += unit_.length;
    ++records_;
    return true;
}

bool MuxVideoScanner::Finish(int64_t length)
{
    if (state_ == kFinished)
        return false;
    // The carried bytes, with zeros after the end (what a read past it gives).
    const size_t real = carry_.size();
    carry_.resize(real + kLook, 0);
    if (state_ == kInit)
        SequenceHeader(carry_.data());
    if (state_ != kFailed) {
        // A start code counts when its code byte is there.
        Scan(carry_.data(), scanned_, real >= 4 ? real - 3 : 0);
    }
    carry_.clear();
    if (state_ == kScanInformation) {
        state_ = kMain;
        EndUnit();
    } else if (state_ == kPictureExtension) {
        state_ = kMain;  // the stream ends before the picture's extension: no unit
    }
    if (state_ == kFailed)
        return false;
    state_ = kFinished;
    // A stream that does not end with a sequence end code: its last unit runs to the end.
    if (haveUnit_) {
        const int64_t endBits = length * 8;
        if (!WriteUnit(endBits)) {
            state_ = kFailed;
            return false;
        }
        lastEnd_ = endBits;
    }
    info_.streamLength = static_cast<uint32_t>(lastEnd_ / 8);
    for (int t = 0; t < 4; ++t)
        info_.typeAverage[t] = info_.typeCount[t] ? info_.typeTotal[t] / info_.typeCount[t] : 0;
    if (info_.pictures)
        info_.averageBitRate = static_cast<uint32_t>(std::ceil(info_.streamLength / double(info_.pictures) /
                                                                spf_ * 0.0008)) *
                               25;
    info_.peakBitRate = static_cast<uint32_t>(std::ceil(peakBits_ * 0.0025));
    // A stream shorter than the measuring window has no peak of its own: its average stands in,
    // so that the computed mux rate never starves the video.
    if (info_.peakBitRate < info_.averageBitRate)
        info_.peakBitRate = info_.averageBitRate;
    return true;
}

// ---- MuxVideoScanTap ----

MuxVideoScanTap::MuxVideoScanTap(int type, const std::string& unitsPath)
    : type_(type),
      unitsPath_(unitsPath),
      scanner_(type, info_, [this](const VideoAccessUnit& u) {
          if (!writer_ || !writer_->Write(&u, sizeof u))
              writeFailed_ = true;
          return !writeFailed_;
      })
{
    if (!unitsPath_.empty())
        units_ = CreateFileA(unitsPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (units_ != INVALID_HANDLE_VALUE)
        writer_ = new MuxFileWriter(units_);
    else
        broken_ = true;
}

MuxVideoScanTap::~MuxVideoScanTap()
{
    delete writer_;
    if (units_ != INVALID_HANDLE_VALUE)
        CloseHandle(units_);
}

void MuxVideoScanTap::Append(const uint8_t* p, size_t n)
{
    if (broken_ || n == 0)
        return;
    if (held_.size() + n <= kHold) {
        held_.insert(held_.end(), p, p + n);
        return;
    }
    // All but the last kHold bytes go on, the oldest first.
    const size_t pass = held_.size() + n - kHold;
    const size_t fromHeld = std::min(pass, held_.size());
    scanner_.Feed(held_.data(), fromHeld);
    scanner_.Feed(p, pass - fromHeld);
    passed_ += static_cast<int64_t>(pass);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(fromHeld));
    held_.insert(held_.end(), p + (pass - fromHeld), p + n);
}

void MuxVideoScanTap::Truncate(int64_t length)
{
    if (broken_)
        return;
    // A cut into bytes already scanned cannot be taken back: the multiplexer scans for itself.
    if (length < passed_ || length > passed_ + static_cast<int64_t>(held_.size())) {
        broken_ = true;
        return;
    }
    held_.resize(static_cast<size_t>(length - passed_));
}

void MuxVideoScanTap::Clear()
{
    if (passed_ > 0 || !held_.empty())
        broken_ = true;
}

bool MuxVideoScanTap::Finish()
{
    usable_ = false;
    if (broken_ || !writer_)
        return false;
    scanner_.Feed(held_.data(), held_.size());
    passed_ += static_cast<int64_t>(held_.size());
    held_.clear();
    length_ = passed_;
    bool ok = scanner_.Finish(length_) && !writeFailed_ && writer_->Flush();
    delete writer_;
    writer_ = nullptr;
    if (!CloseHandle(units_))
        ok = false;
    units_ = INVALID_HANDLE_VALUE;
    broken_ = true;  // nothing more can be added
    usable_ = ok && scanner_.Records() > 0;
    return usable_;
}
