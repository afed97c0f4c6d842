/*
 * Joins one elementary stream onto the end of another in place, the first file being the output.
 * Append chooses by the first file's opening bytes: audio is copied as it is, while video passes
 * through a buffer in which repeated sequence headers are dropped and group time codes rewritten.
 * That loop needs the header units and the frame count found by two scans of the first file, so
 * both run before it is opened for writing. ChainPiece and AdoptSequenceHeaders use none of this
 * state; they prepare a single piece file and report to the job handed in.
 */
#include "mpeg/MpegFileJoiner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mpeg/MpegStreamSplitter.h"
#include "platform/win/WinFile.h"

namespace {

constexpr uint32_t kChunk = 256 * 1024;
constexpr int64_t kStopCheckBytes = 8 * 1024 * 1024;

// The sequence header and sequence extensions among the units of [p, p + n): each unit from its
// start code up to the next start code.  User data and other units are left out, so two header
// sets compare equal when they describe the same stream.
std::vector<uint8_t> HeaderUnits(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    auto next = [&](size_t from) {
        for (size_t k = from; k + 3 < n; ++k)
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1)
                return k;
        return n;
    };
    i = next(0);
    while (i < n) {
        // Searching from i + 4 steps over the unit's own start code; from i it would be found
        // again and the loop would not move.
        size_t j = next(i + 4);
        const uint8_t code = i + 3 < n ? p[i + 3] : 0;
        if (code == 0xB3 || code == 0xB5) {
            // Zero stuffing before the next start code belongs to nobody.
            size_t e = j;
            while (e > i + 4 && p[e - 1] == 0)
                --e;
            out.insert(out.end(), p + i, p + e);
        }
        i = j;
    }
    return out;
}

HANDLE AsHandle(void* h) { return static_cast<HANDLE>(h); }

// *ok turns true when the end or the limit is reached. When the file cannot be opened or a read
// fails it stays false, and the bytes gathered so far are returned all the same.
std::vector<uint8_t> ReadWhole(const std::string& path, size_t limit, bool* ok)
{
    std::vector<uint8_t> data;
    *ok = false;
    std::unique_ptr<ByteSource> src = OpenFileByteSource(path);
    if (!src)
        return data;
    std::vector<uint8_t> block(kChunk);
    for (;;) {
        const int64_t got = src->Read(block.data(), kChunk);
        if (got < 0)
            return data;
        if (got == 0)
            break;
        data.insert(data.end(), block.begin(), block.begin() + got);
        // The limit is tested after a whole block has been added, so a limit of 64 KiB can still
        // return up to 256 KiB.
        if (data.size() >= limit)
            break;
    }
    *ok = true;
    return data;
}

// Start of the next start code at or after `from`, or `n`.
size_t NextStartCode(const std::vector<uint8_t>& d, size_t from)
{
    // A hit has k + 3 inside the data, so callers may read the code byte at k + 3 as soon as they
    // know the result is below the size. A start code whose fourth byte is missing is not found.
    for (size_t k = from; k + 3 < d.size(); ++k)
        if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1)
            return k;
    return d.size();
}

// What of a sequence header and its sequence extension decides how pictures decode: size,
// frame rate, and (MPEG-2) chroma format, size and rate extensions and the progressive flag.
struct DecodeShape {
    uint32_t width = 0, height = 0, rate = 0;
    bool mpeg2 = false;
    uint32_t chroma = 0, sizeExt = 0, rateExt = 0;
    bool progressive = true;
};

bool ShapeOf(const std::vector<uint8_t>& units, DecodeShape* s)
{
    size_t i = NextStartCode(units, 0);
    bool seq = false;
    while (i < units.size()) {
        const size_t j = NextStartCode(units, i + 4);
        const uint8_t* p = units.data() + i;
        const size_t n = j - i;
        if (p[3] == 0xB3 && n >= 12) {
            // Width and height are 12 bits each and share the middle byte: 2D 01 E0 gives 0x2D0 =
            // 720 and 0x1E0 = 480.
            s->width = uint32_t(p[4]) << 4 | p[5] >> 4;
            s->height = uint32_t(p[5] & 0x0F) << 8 | p[6];
            s->rate = p[7] & 0x0F;
            seq = true;
        } else if (p[3] == 0xB5 && n >= 10 && (p[4] >> 4) == 1) {
            s->mpeg2 = true;
            s->progressive = (p[5] >> 3) & 1;
            s->chroma = (p[5] >> 1) & 3;
            s->sizeExt = uint32_t(p[5] & 1) << 3 | p[6] >> 5;
            s->rateExt = p[9] & 0x7F;
        }
        i = j;
    }
    return seq;
}

}  // namespace

MpegFileJoiner::MpegFileJoiner(MpegJob* job, int frameRateCode, int bitRate, ByteSourceResolver* resolver)
    : job_(job), frameRateCode_(frameRateCode), bitRate_(bitRate), resolver_(resolver)
{
}

MpegFileJoiner::~MpegFileJoiner()
{
    // out_ is set only from OpenFirst until CloseFirst or Restore, both of which null it, so a
    // handle is not closed twice.
    if (out_)
        CloseHandle(AsHandle(out_));
}

uint32_t MpegFileJoiner::FrameToTimeCode(uint32_t frames, int frameRateCode)
{
    return MpegStreamSplitter::FrameToTimeCode(frames, frameRateCode);
}

uint32_t MpegFileJoiner::RoundedRate() const
{
    // Whole frames per second by frame rate code, fractional rates rounded up (29.97 counts as
    // 30), because time codes number the frames within a second in whole steps. Entry 0 is never
    // read: codes outside 1..8 take the 25 at the end of the next line.
    static const uint32_t kRates[9] = {25, 24, 24, 25, 30, 30, 50, 60, 60};
    return frameRateCode_ >= 1 && frameRateCode_ <= 8 ? kRates[frameRateCode_] : 25;
}

void MpegFileJoiner::Fail(const std::string& text)
{
    if (job_)
        job_->Error(text);
}

std::unique_ptr<ByteSource> MpegFileJoiner::OpenSource(const std::string& name)
{
    if (name.empty())
        return nullptr;
    // With a resolver set, its answer is final: a name it cannot open is not tried as a local
    // path.
    if (resolver_)
        return resolver_->OpenByteSource(name);
    return OpenFileByteSource(name);
}

MpegFileJoiner::Kind MpegFileJoiner::KindOf(ByteSource& src)
{
    uint8_t b[4] = {};
    src.Seek(0);
    const int64_t n = src.Read(b, 4);
    // Back to the start, because AppendVideo goes on to read the same source from its first byte
    // after asking for its kind.
    src.Seek(0);
    if (n < 0)
        return Kind::Unknown;
    // With fewer than four bytes the value is all ones, which the audio test below accepts, so
    // such a first file takes the raw copy.
    const uint32_t v = n < 4 ? 0xFFFFFFFFu : (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    if (v == 0x000001BA)
        return Kind::Program;
    if (v == 0x000001B3)
        return Kind::Video;
    // The top 13 bits must all be set: FF FB and FF FD pass, FF F3 does not.
    if ((v & 0xFFF80000u) == 0xFFF80000u)
        return Kind::Audio;
    return Kind::Unknown;
}

bool MpegFileJoiner::Write(const uint8_t* data, size_t n)
{
    while (n > 0) {
        // WriteFile takes a 32-bit count, so larger data goes out in parts of at most 1 GiB. A
        // part written short counts as a failure, like an error from the call.
        DWORD part = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(AsHandle(out_), data, part, &written, nullptr) || written != part) {
            Fail(MpegFormat("The joined file \"%s\" could not be written (disk full?).", firstName_.c_str()));
            return false;
        }
        data += part;
        n -= part;
    }
    return true;
}

int MpegFileJoiner::Append(const std::string& first, const std::string& second, int)
{
    // Counts and headers belong to one join; clearing them lets the same object append again.
    // firstName_ is kept for the error texts of Write and CloseFirst.
    frames_ = 0;
    keptHeaders_ = 0;
    firstHeaders_.clear();
    firstName_ = first;
    std::unique_ptr<ByteSource> src = OpenSource(first);
    if (!src) {
        Fail(MpegFormat("\"%s\" could not be opened for the join.", first.c_str()));
        return 0;
    }
    const Kind kind = KindOf(*src);
    src.reset();
    switch (kind) {
    case Kind::Video:
        return AppendVideo(first, second);
    case Kind::Audio:
        return AppendRaw(first, second);
    case Kind::Program:
        // Whole program streams would need their clocks moved to follow the first file's;
        // the smart targets join elementary streams and multiplex afterwards.
        Fail(MpegFormat("\"%s\" is a program stream: only elementary streams are joined.", first.c_str()));
        return 0;
    case Kind::Unknown:
        break;
    }
    return 1;
}

// The frame number after the first file's last picture, from its last group header and the
// pictures behind it, and the place of its sequence end code.  The tail read grows until it
// holds a group header (or is the whole file), whatever the bit rate says.
bool MpegFileJoiner::ScanTail(ByteSource& src, int64_t* endCode)
{
    *endCode = -1;
    const int64_t length = src.Length();
    if (length < 0)
        return false;
    // Twice the bytes of one second at the given bit rate, but at least 64 KiB: 6,000,000 bits per
    // second start with 1,500,000 bytes. A missing or negative rate just means starting at the
    // minimum.
    int64_t window = std::max<int64_t>(2 * (int64_t(bitRate_ > 0 ? bitRate_ : 0) / 8), 64 * 1024);
    const uint32_t n = RoundedRate();
    std::vector<uint8_t> block(kChunk);
    for (;;) {
        const int64_t start = std::max<int64_t>(0, length - window);
        if (src.Seek(start) != start)
            return false;
        // Starting from all ones keeps bytes that were never read from completing a start code;
        // from zero, a window beginning with 01 B8 would pass for a group header.
        uint32_t win = 0xFFFFFFFF;
        int tcNeeded = 0;
        uint8_t tc[4] = {};
        bool group = false, ended = false;
        uint32_t pictures = 0;
        int64_t pos = start, end = -1;
        while (!ended) {
            const int64_t got = src.Read(block.data(), kChunk);
            if (got < 0)
                return false;
            if (got == 0)
                break;
            for (int64_t k = 0; k < got && !ended; ++k, ++pos) {
                const uint8_t b = block[static_cast<size_t>(k)];
                if (tcNeeded > 0) {
                    tc[4 - tcNeeded] = b;
                    if (--tcNeeded == 0) {
                        const uint32_t v = uint32_t(tc[0]) << 24 | uint32_t(tc[1]) << 16 | uint32_t(tc[2]) << 8 | tc[3];
                        const uint32_t code = v >> 7;
                        const uint32_t hours = (code >> 19) & 0x1F, minutes = (code >> 13) & 0x3F;
                        const uint32_t seconds = (code >> 6) & 0x3F, pics = code & 0x3F;
                        // This replaces the count, so pictures seen before the group do not add to
                        // it and the last group decides. At 25 frames per second 00:01:02:03 gives
                        // 3 + 25 * 62 = 1553, and ten pictures behind it make 1563, the number of
                        // the next frame.
                        pictures = pics + n * (seconds + 60 * minutes + 3600 * hours);
                        group = true;
                    }
                }
                // The time code bytes pass through the window as well, so a start code that begins
                // among them is still noticed.
                win = win << 8 | b;
                if ((win & 0xFFFFFF00u) != 0x00000100u)
                    continue;
                switch (b) {
                case 0x00:
                    ++pictures;
                    break;
                case 0xB8:
                    tcNeeded = 4;
                    break;
                case 0xB7:
                    // pos is at the code byte, the fourth of the start code, so the code begins
                    // three bytes earlier.
                    end = pos - 3;
                    break;
                case 0xB9:
                    ended = true;
                    break;
                default:
                    break;
                }
            }
        }
        // Without a group header the count is right only if the scan began at the first byte.
        // Otherwise the window doubles and the tail is read afresh, until start reaches 0 at the
        // latest.
        if (group || start == 0) {
            frames_ = pictures;
            *endCode = end;
            return true;
        }
        window *= 2;
    }
}

bool MpegFileJoiner::ReadFirstHeaders(ByteSource& src)
{
    std::vector<uint8_t> head;
    std::vector<uint8_t> block(kChunk);
    if (src.Seek(0) != 0)
        return false;
    // Up to the first group or picture: the sequence header with its extensions.
    for (;;) {
        const int64_t got = src.Read(block.data(), kChunk);
        if (got <= 0)
            break;
        // The last three bytes of the earlier data are looked at again, since a start code may be
        // split between two reads.
        const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        head.insert(head.end(), block.begin(), block.begin() + got);
        for (size_t k = from; k + 3 < head.size(); ++k)
            if (head[k] == 0 && head[k + 1] == 0 && head[k + 2] == 1 && k > 0 &&
                (head[k + 3] == 0xB8 || head[k + 3] == 0x00)) {
                // Only the k bytes ahead of the group or picture are passed on, so extensions that
                // belong to a picture do not get into the set that later headers are compared
                // with.
                firstHeaders_ = HeaderUnits(head.data(), k);
                return true;
            }
        if (head.size() > 16 * 1024 * 1024)
            break;
    }
    firstHeaders_ = HeaderUnits(head.data(), head.size());
    return true;
}

// Gives 1 when `piece` was rewritten, 0 when it was left alone (a sequence header is missing on
// either side, or the two do not match), and -1 on an error, which is reported if there is a job.
int MpegFileJoiner::AdoptSequenceHeaders(MpegJob* job, const std::string& piece, const std::string& reference)
{
    bool ok = false;
    std::vector<uint8_t> ref = ReadWhole(reference, 64 * 1024, &ok);
    if (!ok) {
        if (job)
            job->Error(MpegFormat("\"%s\" could not be read for its sequence header.", reference.c_str()));
        return -1;
    }
    std::vector<uint8_t> data = ReadWhole(piece, SIZE_MAX, &ok);
    if (!ok) {
        if (job)
            job->Error(MpegFormat("\"%s\" could not be read for its sequence header.", piece.c_str()));
        return -1;
    }
    // The reference's own header set: from its first sequence header to its first group or picture.
    size_t at = NextStartCode(ref, 0);
    while (at < ref.size() && ref[at + 3] != 0xB3)
        at = NextStartCode(ref, at + 4);
    size_t stop = at;
    while (stop < ref.size() && ref[stop + 3] != 0xB8 && ref[stop + 3] != 0x00)
        stop = NextStartCode(ref, stop + 4);
    if (at >= ref.size())
        return 0;
    const std::vector<uint8_t> wanted = HeaderUnits(ref.data() + at, stop - at);
    DecodeShape want, have;
    if (!ShapeOf(wanted, &want))
        return 0;

    std::vector<uint8_t> out;
    out.reserve(data.size() + 4096);
    size_t i = NextStartCode(data, 0);
    // Bytes ahead of the first start code belong to no unit and are carried over; without any
    // start code that is the whole piece, and the function ends with 0 further down.
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(i));
    bool first = true;
    while (i < data.size()) {
        if (data[i + 3] != 0xB3) {
            const size_t j = NextStartCode(data, i + 4);
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
            continue;
        }
        // One header set: the sequence header up to the next group or picture.
        size_t end = i;
        while (end < data.size() && (end == i || (data[end + 3] != 0xB8 && data[end + 3] != 0x00)))
            end = NextStartCode(data, end + 4);
        std::vector<uint8_t> block(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(end));
        // Only the first header set of the piece is compared. The result is still only in memory
        // here, so a mismatch can return with the file untouched.
        if (first) {
            if (!ShapeOf(HeaderUnits(block.data(), block.size()), &have))
                return 0;
            // The pictures must decode alike; a progressive piece may sit in an interlaced sequence.
            if (have.width != want.width || have.height != want.height || have.rate != want.rate ||
                have.mpeg2 != want.mpeg2 || have.chroma != want.chroma || have.sizeExt != want.sizeExt ||
                have.rateExt != want.rateExt || (!have.progressive && want.progressive))
                return 0;
            first = false;
        }
        out.insert(out.end(), wanted.begin(), wanted.end());
        // What follows the headers in the set (user data) stays.
        size_t k = NextStartCode(block, 0);
        // The old sequence header and all B5 units of the set are passed over, so that headers of
        // two origins do not mix; the other units follow in their old order.
        while (k < block.size()) {
            const size_t n = NextStartCode(block, k + 4);
            if (block[k + 3] != 0xB3 && block[k + 3] != 0xB5)
                out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(k), block.begin() + static_cast<std::ptrdiff_t>(n));
            k = n;
        }
        i = end;
    }
    if (first)
        return 0;  // no sequence header at all
    // CREATE_ALWAYS empties the piece, so each way out that leaves it alone has to come before
    // this line. Opening without sharing works because ReadWhole has already closed its own
    // handle.
    HANDLE h = CreateFileA(piece.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool wrote = h != INVALID_HANDLE_VALUE &&
                       WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
                       written == out.size();
    const bool closed = h != INVALID_HANDLE_VALUE && CloseHandle(h);
    if (!wrote || !closed) {
        if (job)
            job->Error(MpegFormat("\"%s\" could not be written (disk full?).", piece.c_str()));
        return -1;
    }
    return 1;
}

int MpegFileJoiner::AppendVideo(const std::string& first, const std::string& second)
{
    int64_t endCode = -1;
    {
        // The inner block closes this reader before OpenFirst opens the same file for writing.
        // Each of the two scans seeks for itself, so they do not depend on each other's position.
        std::unique_ptr<ByteSource> src = OpenSource(first);
        if (!src || !ReadFirstHeaders(*src) || !ScanTail(*src, &endCode)) {
            Fail(MpegFormat("\"%s\" could not be read for the join.", first.c_str()));
            return 0;
        }
    }
    // The second stream is opened and its kind checked before the first file is opened for
    // writing, so a wrong or missing second file leaves the first as it was.
    std::unique_ptr<ByteSource> in = OpenSource(second);
    if (!in) {
        Fail(MpegFormat("\"%s\" could not be opened for the join.", second.c_str()));
        return 0;
    }
    if (KindOf(*in) != Kind::Video) {
        Fail(MpegFormat("\"%s\" is no MPEG video stream like \"%s\"; it cannot be joined to it.", second.c_str(),
                        first.c_str()));
        return 0;
    }
    int64_t originalLength = 0;
    if (!OpenFirst(first, &originalLength))
        return 0;
    static const uint8_t kBlot[4] = {0, 0, 0, 0};
    bool blotted = false;
    // On any failure the first file gets back its old length and end code.
    auto restore = [&]() { return Restore(originalLength, blotted ? endCode : -1); };
    // The old end code is overwritten with zeros, which are plain stuffing between units; left in
    // place, it would tell a decoder that the stream ends before the appended pictures.
    // Overwriting keeps all offsets, so Restore can put the code back at the same place.
    if (endCode > 0) {
        LARGE_INTEGER at{};
        at.QuadPart = endCode;
        if (!SetFilePointerEx(AsHandle(out_), at, nullptr, FILE_BEGIN) || !Write(kBlot, 4))
            return restore();
        blotted = true;
    }
    if (!SeekToEnd())
        return restore();

    // Holds what has been read but not yet written. i, seqPos and endPos are indices into it, so
    // whenever bytes leave the buffer they have to move along.
    std::vector<uint8_t> buf;
    std::vector<uint8_t> block(kChunk);
    size_t i = 0;
    int64_t seqPos = -1;   // a sequence header not yet known to be kept
    int64_t endPos = -1;   // a sequence end code, kept only when nothing follows it
    bool firstGroup = true, eof = false, stop = false;
    int64_t sinceCheck = 0;
    // `j` is the start code the caller is working on; it moves back when the removed bytes lie
    // before it. endPos needs no such care, because the loop clears a pending end code before any
    // header is resolved.
    auto erase = [&](size_t at, size_t count, size_t& j) {
        buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + static_cast<std::ptrdiff_t>(at + count));
        if (j >= at + count)
            j -= count;
        if (seqPos > static_cast<int64_t>(at))
            seqPos -= static_cast<int64_t>(count);
    };
    // Called when a group or picture at j closes the header set begun at seqPos. A set with the
    // same header units as the first file is removed whole, along with any user data in it; a
    // different one stays and is counted.
    auto resolveHeader = [&](size_t& j) {
        if (seqPos < 0)
            return;
        const size_t at = static_cast<size_t>(seqPos);
        seqPos = -1;
        if (HeaderUnits(buf.data() + at, j - at) == firstHeaders_) {
            erase(at, j - at, j);
        } else {
            ++keptHeaders_;
        }
    };
    while (!stop) {
        if (!eof) {
            const int64_t got = in->Read(block.data(), kChunk);
            if (got < 0) {
                Fail(MpegFormat("\"%s\" could not be read for the join.", second.c_str()));
                return restore();
            }
            if (got == 0)
                eof = true;
            else
                buf.insert(buf.end(), block.begin(), block.begin() + got);
            sinceCheck += got;
            if (sinceCheck >= kStopCheckBytes) {
                sinceCheck = 0;
                // Being told to stop also undoes the join and gives 0, but without an error text
                // of its own.
                if (job_ && !job_->ShouldContinue())
                    return restore();
            }
        }
        // Start codes in what was read.
        for (;;) {
            const size_t size = buf.size();
            if (i + 3 >= size) {
                break;
            }
            // Looks for the 01 of a start code and then checks the two zeros before it, which
            // passes over most data quickly. Starting at i + 2 keeps both of those bytes inside
            // the buffer.
            const void* q = std::memchr(buf.data() + i + 2, 1, size - (i + 2));
            if (!q) {
                // The last two bytes may be the zeros of a start code whose 01 comes with the next
                // block, so the scan resumes on them.
                i = size - 2;
                break;
            }
            const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(q) - buf.data());
            if (buf[one - 1] != 0 || buf[one - 2] != 0) {
                // The next search begins two further on, at one + 1, just behind the 01 that was
                // refused.
                i = one - 1;
                continue;
            }
            size_t j = one - 2;
            if (one + 1 >= size) {  // the code byte is still to come
                i = j;
                break;
            }
            const uint8_t code = buf[one + 1];
            // A group header is changed only when its four time code bytes are there. The wait
            // comes before any pending header or end code is touched, so the same code can be
            // handled from the beginning after the next read.
            if (code == 0xB8 && j + 8 > size && !eof) {
                i = j;
                break;
            }
            if (endPos >= 0 && code != 0xB7) {
                erase(static_cast<size_t>(endPos), 4, j);
                endPos = -1;
            }
            if (code == 0xB3) {
                // A second sequence header before any group or picture belongs to the same set, so
                // the first position is kept.
                if (seqPos < 0)
                    seqPos = static_cast<int64_t>(j);
                i = j + 4;
            } else if (code == 0xB8) {
                resolveHeader(j);
                // Tested again against the current size, because resolving the header may have
                // shortened the buffer and moved j. It holds only at the end of the input, as the
                // wait above covers all other cases.
                if (j + 8 > buf.size()) {  // no time code: the stream ends here
                    stop = true;
                    i = buf.size();
                    break;
                }
                // Another group start code stands where the time code belongs. Writing a time code
                // would destroy it, so this header is left as it is and the scan goes on at the
                // second one.
                if (buf[j + 4] == 0 && buf[j + 5] == 0 && buf[j + 6] == 1 && buf[j + 7] == 0xB8) {
                    i = j + 4;
                    continue;
                }
                // The 25-bit time code fills the upper bits and the low seven keep their old
                // flags. frames_ already counts the first file and the pictures copied so far, so
                // it is the number of the group's first frame.
                uint32_t v = FrameToTimeCode(frames_, frameRateCode_) << 7 | (buf[j + 7] & 0x7Fu);
                if (firstGroup)
                    v |= 0x40;
                firstGroup = false;
                buf[j + 4] = static_cast<uint8_t>(v >> 24);
                buf[j + 5] = static_cast<uint8_t>(v >> 16);
                buf[j + 6] = static_cast<uint8_t>(v >> 8);
                buf[j + 7] = static_cast<uint8_t>(v);
                i = j + 8;
            } else if (code == 0x00) {
                resolveHeader(j);
                ++frames_;
                i = j + 4;
            } else if (code == 0xB7) {
                endPos = static_cast<int64_t>(j);
                i = j + 4;
            } else if (code == 0xB9) {
                // The code itself is kept, but what was read behind it is cut off and nothing more
                // is read.
                buf.resize(j + 4);
                stop = true;
                i = buf.size();
                break;
            } else {
                i = j + 4;
            }
        }
        if (eof)
            stop = true;
        // Everything before the scan position, a pending header and a pending end code is final.
        size_t safe = stop ? buf.size() : std::min(i, buf.size());
        if (!stop) {
            if (seqPos >= 0)
                safe = std::min(safe, static_cast<size_t>(seqPos));
            if (endPos >= 0)
                safe = std::min(safe, static_cast<size_t>(endPos));
        }
        // Smaller amounts wait for more input, since each write also shifts the rest of the buffer
        // to the front. The indices then drop by the same amount: a header pending at 300000 with
        // 300000 bytes written is at 0.
        if (safe > 0 && (stop || safe >= kChunk)) {
            if (!Write(buf.data(), safe))
                return restore();
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(safe));
            i -= std::min(i, safe);
            if (seqPos >= 0)
                seqPos -= static_cast<int64_t>(safe);
            if (endPos >= 0)
                endPos -= static_cast<int64_t>(safe);
        }
    }
    return CloseFirst();
}

bool MpegFileJoiner::OpenFirst(const std::string& first, int64_t* length)
{
    out_ = CreateFileA(first.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (AsHandle(out_) == INVALID_HANDLE_VALUE) {
        // A failed open gives INVALID_HANDLE_VALUE, not null; it is turned into null because the
        // destructor closes any handle that is not null.
        out_ = nullptr;
        Fail("open error");
        return false;
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(AsHandle(out_), &size);
    *length = size.QuadPart;
    return true;
}

bool MpegFileJoiner::SeekToEnd()
{
    LARGE_INTEGER zero{};
    return SetFilePointerEx(AsHandle(out_), zero, nullptr, FILE_END);
}

// The appended bytes are cut off first, then the end code is put back at its old place within the
// remaining length; an endCode of -1 means there is none to put back. The result is 0 throughout,
// so callers can return it directly as their own failure.
int MpegFileJoiner::Restore(int64_t length, int64_t endCode)
{
    static const uint8_t kEnd[4] = {0, 0, 1, 0xB7};
    LARGE_INTEGER at{};
    at.QuadPart = length;
    SetFilePointerEx(AsHandle(out_), at, nullptr, FILE_BEGIN);
    SetEndOfFile(AsHandle(out_));
    if (endCode >= 0) {
        at.QuadPart = endCode;
        DWORD w = 0;
        SetFilePointerEx(AsHandle(out_), at, nullptr, FILE_BEGIN);
        WriteFile(AsHandle(out_), kEnd, 4, &w, nullptr);
    }
    CloseHandle(AsHandle(out_));
    out_ = nullptr;
    return 0;
}

int MpegFileJoiner::CloseFirst()
{
    const bool closed = CloseHandle(AsHandle(out_));
    out_ = nullptr;
    if (!closed) {
        Fail(MpegFormat("The joined file \"%s\" could not be written (disk full?).", firstName_.c_str()));
        return 0;
    }
    return 1;
}

int MpegFileJoiner::AppendRaw(const std::string& first, const std::string& second)
{
    // Opened ahead of the first file, so a missing second file changes nothing.
    std::unique_ptr<ByteSource> in = OpenSource(second);
    if (!in) {
        Fail(MpegFormat("\"%s\" could not be opened for the join.", second.c_str()));
        return 0;
    }
    int64_t originalLength = 0;
    if (!OpenFirst(first, &originalLength))
        return 0;
    // No end code was blotted here, so undoing means only going back to the old length.
    auto restore = [&]() { return Restore(originalLength, -1); };
    if (!SeekToEnd())
        return restore();
    std::vector<uint8_t> block(kChunk);
    for (;;) {
        const int64_t got = in->Read(block.data(), kChunk);
        if (got < 0) {
            Fail(MpegFormat("\"%s\" could not be read for the join.", second.c_str()));
            return restore();
        }
        if (got == 0)
            break;
        if (!Write(block.data(), static_cast<size_t>(got)))
            return restore();
    }
    return CloseFirst();
}

// Prepares `piece` in place to stand in a row of pieces. A negative firstFrame leaves its time
// codes alone, and `last` keeps its end code. Gives 1, or 0 after a failure, which is reported if
// there is a job.
int MpegFileJoiner::ChainPiece(MpegJob* job, const std::string& piece, int64_t firstFrame, int frameRateCode,
                               bool last)
{
    auto fail = [&](const char* what) {
        if (job)
            job->Error(MpegFormat(what, piece.c_str()));
        return 0;
    };
    HANDLE h = CreateFileA(piece.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail("\"%s\" could not be opened for the join.");
    auto closeFail = [&](const char* what) {
        CloseHandle(h);
        return fail(what);
    };
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size))
        return closeFail("\"%s\" could not be read for the join.");
    // The group headers' time codes: found in one pass, written where they are.
    if (firstFrame >= 0) {
        struct Patch {
            int64_t at;
            uint8_t bytes[4];
        };
        // Patches are collected and written only after the reading is done, because reads and
        // writes share the handle's one file position and a write in between would move the next
        // read.
        std::vector<Patch> patches;
        std::vector<uint8_t> block(kChunk);
        // The window, the bytes still needed and the time code outlive each block, so a start code
        // or time code split between two reads is handled like any other.
        uint32_t window = 0xFFFFFFFF;
        int need = 0;  // time-code bytes still to come
        uint8_t tc[4] = {};
        int64_t pos = 0, tcAt = 0, pictures = 0;
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(h, block.data(), static_cast<DWORD>(block.size()), &got, nullptr))
                return closeFail("\"%s\" could not be read for the join.");
            if (got == 0)
                break;
            for (DWORD k = 0; k < got; ++k, ++pos) {
                const uint8_t b = block[k];
                if (need > 0) {
                    tc[4 - need] = b;
                    if (--need == 0) {
                        // The pictures counted so far lie before this group: with firstFrame 100
                        // and 12 pictures passed, the group is numbered from frame 112.
                        const uint32_t code = FrameToTimeCode(static_cast<uint32_t>(firstFrame + pictures),
                                                              frameRateCode);
                        uint32_t v = code << 7 | (tc[3] & 0x7Fu);
                        if (patches.empty())
                            v |= 0x40;  // nothing before it belongs to its pictures
                        patches.push_back({tcAt, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}});
                    }
                }
                window = window << 8 | b;
                if ((window & 0xFFFFFF00u) != 0x00000100u)
                    continue;
                if (b == 0x00) {
                    ++pictures;
                } else if (b == 0xB8) {
                    need = 4;
                    // pos is at the B8 byte, so the time code starts one byte further on; the
                    // patch later overwrites exactly those four bytes.
                    tcAt = pos + 1;
                }
            }
        }
        for (const Patch& p : patches) {
            LARGE_INTEGER at{};
            at.QuadPart = p.at;
            DWORD written = 0;
            if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !WriteFile(h, p.bytes, 4, &written, nullptr) ||
                written != 4)
                return closeFail("\"%s\" could not be written (disk full?).");
        }
    }
    // A piece that others follow ends without a sequence end code (and the zero stuffing that
    // may come after it): a decoder or the multiplexer would take the stream to end there.
    if (!last && size.QuadPart >= 4) {
        // The size taken at the start still holds, since the patches overwrite without adding
        // bytes. Only the last 256 bytes are searched, so an end code followed by more zeros than
        // fit there stays.
        const int64_t from = std::max<int64_t>(0, size.QuadPart - 256);
        std::vector<uint8_t> tail(static_cast<size_t>(size.QuadPart - from));
        LARGE_INTEGER at{};
        at.QuadPart = from;
        DWORD got = 0;
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
            !ReadFile(h, tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr) || got != tail.size())
            return closeFail("\"%s\" could not be read for the join.");
        size_t n = tail.size();
        while (n > 0 && tail[n - 1] == 0)
            --n;
        if (n >= 4 && tail[n - 4] == 0 && tail[n - 3] == 0 && tail[n - 2] == 1 && tail[n - 1] == 0xB7) {
            // In a file of 1000 bytes the tail starts at 744. With two zeros behind the end code n
            // is 254, so the file is cut at 744 + 254 - 4 = 994, the first byte of the code.
            at.QuadPart = from + static_cast<int64_t>(n) - 4;
            if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
                return closeFail("\"%s\" could not be written (disk full?).");
        }
    }
    if (!CloseHandle(h))
        return fail("\"%s\" could not be written (disk full?).");
    return 1;
}
