// The packing phase: sectors of packs and packets under a model of the decoder's buffers.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mpeg/mux/MpegMultiplexer.h"

namespace {

// Turns a video and an optional audio elementary stream, with lists of their access units, into
// one file of fixed-size sectors. WriteOutput derives mux rate, sector duration and start delays,
// then runs a loop in which the 27 MHz clock scr_ moves on a sector time per turn and the buffer
// models vbuf_ and abuf_ help decide whether audio, video or nothing goes out. The current units
// vu_ and au_, with the bytes done of each, carry over between sectors. A sector is built between
// SectorSpace and WriteSector. WriteEnd adds the end code, flushes, lets FillScanOffsets patch the
// written file and closes it.
const int kLayer2Rates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
// Kilobits per second by the 4-bit index of a frame header; indexes 0 and 15 name no fixed rate
// and give 0 here.
const int kLayer1Rates[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
const double kFrequencyKhz[4] = {44.1, 48, 32, 0};
// Indexed by the MPEG frame rate code, 1 to 8. Entry 0 only fills the place of the unused code,
// and FillScanOffsets checks the range before it looks here.
const double kFrameRates[9] = {0,  24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                               60000.0 / 1001, 60};

// Clock ticks per second. Times in this code are doubles in these ticks, so 27000 is a
// millisecond, 2700000 is 0.1 s and 18900000 is 0.7 s.
constexpr double kTicks = 27000000.0;

HANDLE OpenRead(const std::string& path)
{
    // Sharing for writing matters: FillScanOffsets opens the output through here while out_ still
    // holds it open for writing, and the open would fail without that flag.
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void Close(HANDLE& h)
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    // Marking the handle as closed lets Close run twice on it, as happens when discard follows a
    // WriteEnd that has already closed out_.
    h = INVALID_HANDLE_VALUE;
}

// Two decimal digits in one byte, for v from 0 to 99: 42 gives 4 << 4 | 2 = 0x42. From 100 on the
// tens no longer fit their four bits.
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

}  // namespace

void MuxFileReader::Attach(std::unique_ptr<ByteSource> source)
{
    // The handle overload clears the old source and all positions. It has to run before the new
    // source is stored, because it resets source_.
    Attach(INVALID_HANDLE_VALUE);
    source_ = std::move(source);
}

// Takes a handle that stands at offset 0 and does not take over closing it; WriteOutput closes it.
// Zero counts make the next Read fetch a new block.
void MuxFileReader::Attach(HANDLE h)
{
    h_ = h;
    source_.reset();
    blockStart_ = 0;
    have_ = at_ = 0;
    data_ = nullptr;
}

// Moves the read position, inside the loaded block when possible. The rule kept throughout is that
// the file or source stands at blockStart_ + have_, the end of the loaded block.
bool MuxFileReader::Seek(int64_t offset)
{
    // The end of the block counts as inside: at_ then equals have_, and the next Read refills from
    // exactly that offset without a seek.
    if (offset >= blockStart_ && offset <= blockStart_ + have_) {
        at_ = static_cast<uint32_t>(offset - blockStart_);
        return true;
    }
    if (source_) {
        if (source_->Seek(offset) != offset)
            return false;
    } else {
        LARGE_INTEGER to{};
        to.QuadPart = offset;
        if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN))
            return false;
    }
    // The loaded bytes belong to another place now, so the block is emptied and the next Read
    // loads from the new offset.
    blockStart_ = offset;
    have_ = at_ = 0;
    return true;
}

// Copies n bytes to p, refilling the block as often as needed. False means a failed read or too
// few bytes; for a unit list, the callers take that as the end of the list.
bool MuxFileReader::Read(uint8_t* p, uint32_t n)
{
    while (n > 0) {
        if (at_ == have_) {
            DWORD got = 0;
            // The private block is allocated on first need, and not at all for a source that lends
            // its own memory.
            if (block_.empty() && !(source_ && source_->CanLend()))
                block_.resize(kBlockSize);
            if (source_ && source_->CanLend()) {
                // The source's own memory serves as the block: no copy into it.
                const int64_t n = source_->Lend(&data_, kBlockSize);
                if (n < 0)
                    return false;
                got = static_cast<DWORD>(n);
            } else if (source_) {
                const int64_t n = source_->Read(block_.data(), kBlockSize);
                if (n < 0)
                    return false;
                got = static_cast<DWORD>(n);
                data_ = block_.data();
            } else if (!ReadFile(h_, block_.data(), kBlockSize, &got, nullptr)) {
                return false;
            } else {
                data_ = block_.data();
            }
            // The start moves by the old have_ before have_ is replaced. In the other order
            // blockStart_ would be wrong and a later Seek would pick bytes from the wrong place.
            blockStart_ += have_;
            have_ = got;
            at_ = 0;
            if (got == 0) {
                std::memset(p, 0, n);  // a stream shorter than its units: zeros, reported
                return false;
            }
        }
        uint32_t take = std::min(n, have_ - at_);
        std::memcpy(p, data_ + at_, take);
        at_ += take;
        p += take;
        n -= take;
    }
    return true;
}

// Gathers small writes and passes them on once 65536 bytes are waiting. Less than that stays in
// memory until a later Write or an explicit Flush, so a failure can show up on a call after the
// one that supplied the bytes.
bool MuxFileWriter::Write(const void* p, uint32_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    block_.insert(block_.end(), b, b + n);
    return block_.size() < 65536 || Flush();
}

bool MuxFileWriter::Flush()
{
    if (block_.empty())
        return true;
    DWORD w = 0;
    bool ok = WriteFile(h_, block_.data(), static_cast<DWORD>(block_.size()), &w, nullptr) &&
              w == static_cast<DWORD>(block_.size());
    // Emptied after a failure too: the bytes are not tried again, and the returned false is the
    // only trace of their loss.
    block_.clear();
    return ok;
}

// Loads the next picture into vu_ and resets the progress fields for it. A record of length 0 ends
// the list just as its end does; vPending_ then turns false and the main loop sends no more video.
bool MpegMultiplexer::ReadVideoRecord()
{
    VideoAccessUnit u;
    if (!videoUnitsIn_.Read(reinterpret_cast<uint8_t*>(&u), sizeof u) || u.length == 0) {
        vPending_ = false;
        return false;
    }
    // The list holds times that count from the start of the stream; adding videoStart_ puts them
    // on the scale of scr_. The start delay must therefore be final before the first call.
    MpegClockFromDouble(MpegClockToDouble(u.dts) + videoStart_, u.dts);
    MpegClockFromDouble(MpegClockToDouble(u.pts) + videoStart_, u.pts);
    vu_ = u;
    vPending_ = true;
    vFresh_ = true;
    vDone_ = 0;
    vSeqInsert_ = false;
    vSeqInserted_ = false;
    ++videoTaken_;
    if (vbr_ || preset_.vbrMultiplex) {
        // Idle time the clock may skip: what lies between now and half a second before this
        // picture is decoded. With scr_ at 27000000 and a dts of 54000000 that is 13500000 ticks.
        // The largest value found is kept until the main loop uses it up.
        double s = MpegClockToDouble(vu_.dts) - scr_ - 13500000.0;
        if (s > slack_)
            slack_ = s;
        if (slack_ < 0)
            slack_ = 0;
    }
    return true;
}

// Loads the next audio frame into au_, as ReadVideoRecord does for pictures, and also places
// audioIn_ at the frame. It may run only after all bytes of the frame before have been read.
bool MpegMultiplexer::ReadAudioRecord()
{
    AudioAccessUnit u;
    if (audioUnits_ == INVALID_HANDLE_VALUE ||
        !audioUnitsIn_.Read(reinterpret_cast<uint8_t*>(&u), sizeof u) || u.length == 0) {
        aPending_ = false;
        return false;
    }
    MpegClockFromDouble(MpegClockToDouble(u.pts) + audioStart_, u.pts);
    au_ = u;
    aPending_ = true;
    aFresh_ = true;
    aDone_ = 0;
    // Junk between frames is not packed: each unit is read from where it begins.
    if (audioTaken_ < audioOffsets_.size()) {
        // audioTaken_ still is the index of the record just read, since it goes up only below.
        // Frames past the end of audioOffsets_ are read from where the last one stopped.
        if (!audioIn_.Seek(audioOffsets_[audioTaken_])) {
            aPending_ = false;
            return false;
        }
    }
    ++audioTaken_;
    return true;
}

// Writes the pack header for the current scr_ and returns its length: 12 bytes for MPEG-1, 14 for
// MPEG-2. videoDataSize_, WriteNavPack and FillScanOffsets count on these lengths.
int MpegMultiplexer::BuildPackHeader(uint8_t* p)
{
    uint8_t* q = p;
    *q++ = 0;
    *q++ = 0;
    *q++ = 1;
    *q++ = 0xBA;
    MpegClock c;
    MpegClockFromDouble(scr_, c);
    // The rate is in units of 50 bytes per second and fills 22 bits, with marker bits around it
    // that differ between the two formats. For MPEG-1 a rate of 3528 gives the bytes 80 1B 91.
    uint32_t rate = static_cast<uint32_t>(muxRate_);
    if (!MpegTypeIsMpeg2(type_)) {
        WriteTimeStamp(c, 2, q);
        *q++ = static_cast<uint8_t>(0x80 | (rate >> 15));
        *q++ = static_cast<uint8_t>(rate >> 7);
        *q++ = static_cast<uint8_t>((rate << 1) | 1);
    } else {
        WriteTimeStamp(c, 1, q);
        *q++ = static_cast<uint8_t>(rate >> 14);
        *q++ = static_cast<uint8_t>(rate >> 6);
        *q++ = static_cast<uint8_t>((rate << 2) | 3);
        *q++ = 0xF8;
    }
    return static_cast<int>(q - p);
}

// Writes a system header listing the streams asked for and returns its length, 12 bytes plus 3 for
// each stream.
int MpegMultiplexer::BuildSystemHeader(uint8_t* p, bool video, bool audio)
{
    int streams = (video ? 1 : 0) + (audio ? 1 : 0);
    // Counts the bytes after the length field: three of rate, three of bounds and flags, and three
    // per stream. Both streams give 12.
    int len = 6 + 3 * streams;
    uint8_t* q = p;
    *q++ = 0;
    *q++ = 0;
    *q++ = 1;
    *q++ = 0xBB;
    *q++ = static_cast<uint8_t>(len >> 8);
    *q++ = static_cast<uint8_t>(len);
    uint32_t rate = static_cast<uint32_t>(muxRate_);
    *q++ = static_cast<uint8_t>(0x80 | (rate >> 15));
    *q++ = static_cast<uint8_t>(rate >> 7);
    *q++ = static_cast<uint8_t>((rate << 1) | 1);
    bool mpeg1 = !MpegTypeIsMpeg2(type_);
    int csps = mpeg1 ? 1 : 0;
    // Says that audio and video sampling are locked to the system clock. The stream counts beside
    // it come from haveVideo_ and haveAudio_, not from the arguments, so a header listing one
    // stream still declares both.
    int locks = (mpeg1 || type_ == 3) ? 1 : 0;
    *q++ = static_cast<uint8_t>((haveAudio_ ? 1 : 0) << 2 | 0 << 1 | csps);
    *q++ = static_cast<uint8_t>(locks << 7 | locks << 6 | 1 << 5 | (haveVideo_ ? 1 : 0));
    *q++ = mpeg1 ? 0xFF : 0x7F;
    if (video) {
        // With the scale bit set the bound counts units of 1024 bytes, so the preset's figure goes
        // in as it is. It has 13 bits and must stay below 8192.
        uint32_t bound = static_cast<uint32_t>(preset_.videoBufferSize);
        *q++ = 0xE0;
        *q++ = static_cast<uint8_t>(0xC0 | 1 << 5 | (bound >> 8));
        *q++ = static_cast<uint8_t>(bound);
    }
    if (audio) {
        // Without the scale bit the unit is 128 bytes: an audio buffer of 4 KiB is written as 32.
        uint32_t bound = static_cast<uint32_t>(preset_.audioBufferSize * 1024 / 128);
        *q++ = 0xC0;
        *q++ = static_cast<uint8_t>(0xC0 | 0 << 5 | (bound >> 8));
        *q++ = static_cast<uint8_t>(bound);
    }
    return static_cast<int>(q - p);
}

static int PaddingPacket(uint8_t* p, int total, bool mpeg1)
{
    // `total` bytes in all (at least 7 for MPEG-1, 6 for MPEG-2).
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBE;
    // The length field leaves out the six bytes of start code and length, so a total of 20 is
    // stored as 14.
    int len = total - 6;
    p[4] = static_cast<uint8_t>(len >> 8);
    p[5] = static_cast<uint8_t>(len);
    if (mpeg1 && len > 0) {
        // In MPEG-1 the byte 0x0F stands where time stamps would be and says there are none; the
        // fill follows it. An MPEG-2 padding packet has no such byte.
        p[6] = 0x0F;
        std::memset(p + 7, 0xFF, static_cast<size_t>(len - 1));
    } else if (len > 0) {
        std::memset(p + 6, 0xFF, static_cast<size_t>(len));
    }
    return total;
}

// Sectors are collected into one block and written a block at a time.
bool MpegMultiplexer::WriteOut(const uint8_t* p, uint32_t n)
{
    if (!out_ || out_ == INVALID_HANDLE_VALUE)
        return false;
    if (outBlock_.empty())
        outBlock_.resize(kOutBlockBytes + kSectorSlack);
    // Flushing before the block would overflow keeps file order: an oversized piece, written
    // directly below, also gets here only after the waiting bytes have gone out.
    if (outFill_ + n > kOutBlockBytes && !FlushOut())
        return false;
    if (n > kOutBlockBytes) {
        DWORD w = 0;
        return WriteFile(out_, p, n, &w, nullptr) && w == n;
    }
    std::memcpy(outBlock_.data() + outFill_, p, n);
    outFill_ += n;
    return true;
}

// Writes the collected block and empties it, whatever the outcome. After a failure the bytes are
// gone, so callers must treat false as the loss of the file.
bool MpegMultiplexer::FlushOut()
{
    if (outFill_ == 0)
        return true;
    DWORD w = 0;
    bool ok = out_ && out_ != INVALID_HANDLE_VALUE &&
              WriteFile(out_, outBlock_.data(), static_cast<DWORD>(outFill_), &w, nullptr) &&
              w == static_cast<DWORD>(outFill_);
    // The disk can take the block now rather than all at once when the finished stream is
    // flushed to it (failures show there).
    if (ok) {
        int fd = win::FileDescriptor(out_);
        if (fd >= 0)
            sync_file_range(fd, outWritten_, static_cast<off_t>(outFill_), SYNC_FILE_RANGE_WRITE);
        outWritten_ += static_cast<int64_t>(outFill_);
    }
    outFill_ = 0;
    return ok;
}

// The next sector is built where it is written, at the end of the output block (with room
// behind it); when the block cannot be written, in a buffer of its own, and WriteSector fails.
uint8_t* MpegMultiplexer::SectorSpace()
{
    // Starts afresh for each sector; WriteSector reads the flag to learn whether the sector was
    // built in the output block or in the spare buffer.
    sectorLost_ = false;
    // Callers clear sector_.size() bytes, which is 64 more than the sector. kSectorSlack has to
    // cover that excess when the sector ends right at kOutBlockBytes.
    const uint32_t n = static_cast<uint32_t>(preset_.sectorSize);
    if (out_ && out_ != INVALID_HANDLE_VALUE) {
        if (outBlock_.empty())
            outBlock_.resize(kOutBlockBytes + kSectorSlack);
        if (outFill_ + n <= kOutBlockBytes || FlushOut())
            return outBlock_.data() + outFill_;
    }
    sectorLost_ = true;
    return sector_.data();
}

// Accepts the sector built at the address from SectorSpace by moving outFill_ past it; no bytes
// are copied. Nothing may flush or add to the block between the two calls, or the sector would be
// lost or misplaced.
bool MpegMultiplexer::WriteSector()
{
    if (sectorLost_) {
        failed_ = true;
        return false;
    }
    outFill_ += static_cast<size_t>(preset_.sectorSize);
    ++sectorCount_;
    return true;
}

// Builds a sector of pack header, system header and one padding packet that takes up the rest.
// With 2324-byte MPEG-1 sectors and one stream, 12 + 15 bytes of headers leave a packet of 2297.
bool MpegMultiplexer::WritePaddingSector(bool video, bool audio, bool zeroFill)
{
    uint8_t* p = SectorSpace();
    std::memset(p, 0, sector_.size());
    int n = BuildPackHeader(p);
    n += BuildSystemHeader(p + n, video, audio);
    // With zeroFill the last 20 bytes stay as the memset left them, the same tail that audio
    // sectors of type 1 have.
    int end = preset_.sectorSize - (zeroFill ? 20 : 0);
    PaddingPacket(p + n, end - n, !MpegTypeIsMpeg2(type_));
    return WriteSector();
}

bool MpegMultiplexer::WriteNavPack()
{
    uint8_t* p = SectorSpace();
    std::memset(p, 0, sector_.size());
    int n = BuildPackHeader(p);
    // The length 0x12 is 18: the three rate bytes and the 15 fixed bytes that follow them.
    static const uint8_t head[6] = {0, 0, 1, 0xBB, 0x00, 0x12};
    std::memcpy(p + n, head, 6);
    n += 6;
    uint32_t rate = static_cast<uint32_t>(muxRate_);
    p[n++] = static_cast<uint8_t>(0x80 | (rate >> 15));
    p[n++] = static_cast<uint8_t>(rate >> 7);
    p[n++] = static_cast<uint8_t>((rate << 1) | 1);
    static const uint8_t rest[15] = {0x04, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xB8, 0xC0,
                                     0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
    std::memcpy(p + n, rest, 15);
    n += 15;
    static const uint8_t pci[6] = {0, 0, 1, 0xBF, 0x03, 0xD4};
    std::memcpy(p + n, pci, 6);
    // Steps over the packet header and its 980 bytes of content, 0x03D4 in the length field.
    n += 6 + 980;
    // 1030 is what precedes the second packet's content: 14 for the pack header, 24 for the system
    // header, 986 for the first packet and 6 for this one's own header. A 2048-byte sector leaves
    // 1018.
    int dsiLen = preset_.sectorSize - 1030;
    p[n++] = 0;
    p[n++] = 0;
    p[n++] = 1;
    p[n++] = 0xBF;
    p[n++] = static_cast<uint8_t>(dsiLen >> 8);
    p[n++] = static_cast<uint8_t>(dsiLen);
    firstSector_ = false;
    nonISinceNav_ = false;
    return WriteSector();
}

// Chooses the stamps for a picture: 3 for PTS and DTS, 2 for PTS alone, 0 for none. Types 1, 2 and
// 3 are I, P and B pictures. timestampMode 0 stamps them all, 1 leaves out B pictures and 2 leaves
// out P pictures as well.
int MpegMultiplexer::VideoTimeStamps(double pts, double dts, int type)
{
    int kind = 0;
    if (type == 1)
        kind = 3;
    else if (type == 2)
        kind = preset_.timestampMode == 2 ? 0 : 3;
    else if (type == 3)
        kind = preset_.timestampMode == 0 ? 2 : 0;
    // A program stream needs a time stamp at least every 0.7 s: where the I pictures lie
    // further apart, the pictures between them are stamped too.
    if (kind == 0 && type >= 1 && type <= 3 && dts - lastVideoStamp_ >= 0.6 * kTicks)
        kind = type == 3 ? 2 : 3;
    // Starts at -1e30, so the 0.6 s test is also met by the first picture.
    if (kind != 0)
        lastVideoStamp_ = dts;
    // The clock has already passed the time at which the picture is due, so its data arrives too
    // late. That is counted and reported, but packing goes on.
    if (kind == 3 && scr_ > dts) {
        ++underflows_;
        job_->Message(MpegFormat("video DTS (%.02fms) underflow at pack %u by %.02fms", dts / 27000,
                                 sectorCount_, (scr_ - dts) / 27000));
    } else if (kind == 2 && scr_ > pts) {
        ++underflows_;
        job_->Message(MpegFormat("video PTS (%.02fms) underflow at pack %u by %.02fms", pts / 27000,
                                 sectorCount_, (scr_ - pts) / 27000));
    }
    return kind;
}

// Writes one packet with its header, time stamps and n payload bytes, and fills up what is missing
// to capacity. The result has the same length for any n from 0 to capacity, which is what makes
// each sector come out at its exact size.
int MpegMultiplexer::LayoutPacket(int id, const uint8_t* payload, int n, int capacity, int tsKind,
                                  double pts, double dts, bool bufferField, int scale, int size,
                                  uint8_t* out)
{
    bool video = id == 0xE0;
    bool mpeg1 = !MpegTypeIsMpeg2(type_);
    int l = capacity - n;
    // A gap of up to 6 bytes is too small for a padding packet and becomes stuffing in the header.
    // With a capacity of 2294, 2290 bytes give 4 stuffing bytes, while 2000 bytes give a padding
    // packet of 294.
    int stuff = l <= 6 ? l : 0;
    MpegClock cp, cd;
    MpegClockFromDouble(pts, cp);
    MpegClockFromDouble(dts, cd);
    uint8_t* q = out;
    *q++ = 0;
    *q++ = 0;
    *q++ = 1;
    *q++ = static_cast<uint8_t>(id);
    uint8_t* lenAt = q;
    q += 2;
    if (mpeg1) {
        // Room for the largest header: 2 bytes of buffer field plus 10 of time stamps for video,
        // or 5 for audio. What a packet does not use turns into stuffing: a video packet with only
        // a PTS uses 5 of 12 and gets 7 bytes of 0xFF.
        int fixed = video ? 12 : 7;
        int content = (bufferField ? 2 : 0) + (tsKind == 3 ? 10 : tsKind == 2 ? 5 : 1);
        int stuffing = fixed - content + stuff;
        std::memset(q, 0xFF, static_cast<size_t>(stuffing));
        q += stuffing;
        if (bufferField) {
            *q++ = static_cast<uint8_t>(0x40 | scale << 5 | (size >> 8));
            *q++ = static_cast<uint8_t>(size);
        }
        if (tsKind == 3) {
            WriteTimeStamp(cp, 3, q);
            WriteTimeStamp(cd, 1, q);
        } else if (tsKind == 2) {
            WriteTimeStamp(cp, 2, q);
        } else {
            *q++ = 0x0F;
        }
    } else {
        // The same idea for MPEG-2: 3 bytes of extension for the buffer field plus 10 or 5 of time
        // stamps. The header length byte covers the stuffing, so a reader can jump straight to the
        // payload.
        int hdl = (video ? 13 : 8) + stuff;
        *q++ = type_ == 3 ? 0x81 : 0x80;
        *q++ = static_cast<uint8_t>((tsKind == 3 ? 0xC0 : tsKind == 2 ? 0x80 : 0) |
                                    (bufferField ? 1 : 0));
        *q++ = static_cast<uint8_t>(hdl);
        uint8_t* start = q;
        if (tsKind == 3) {
            WriteTimeStamp(cp, 3, q);
            WriteTimeStamp(cd, 4, q);
        } else if (tsKind == 2) {
            WriteTimeStamp(cp, 2, q);
        }
        if (bufferField) {
            *q++ = 0x1E;
            *q++ = static_cast<uint8_t>(0x40 | scale << 5 | (size >> 8));
            *q++ = static_cast<uint8_t>(size);
        }
        int stuffing = hdl - static_cast<int>(q - start);
        std::memset(q, 0xFF, static_cast<size_t>(stuffing));
        q += stuffing;
    }
    std::memcpy(q, payload, static_cast<size_t>(n));
    q += n;
    // Counts from behind the length field to the end of the payload. A padding packet added below
    // has its own length and is not part of it.
    int len = static_cast<int>(q - lenAt) - 2;
    lenAt[0] = static_cast<uint8_t>(len >> 8);
    lenAt[1] = static_cast<uint8_t>(len);
    if (l > 6)
        q += PaddingPacket(q, l, mpeg1);
    return static_cast<int>(q - out);
}

// Fills one packet with the rest of the current picture and as many following ones as fit, then
// writes the sector. Progress lives in vu_ and vDone_, so a picture may spread over many calls.
bool MpegMultiplexer::WriteVideoSector()
{
    uint8_t* p = SectorSpace();
    std::memset(p, 0, sector_.size());
    int n = BuildPackHeader(p);
    const int capacity = videoDataSize_;
    std::vector<uint8_t>& payload = payload_;
    if (payload.size() < static_cast<size_t>(capacity))
        payload.resize(static_cast<size_t>(capacity));
    int used = 0;
    int tsKind = 0;
    double pts = 0, dts = 0;
    const uint32_t copyLen = vi_->sequenceHeaderLength;
    bool first = true;
    while (used < capacity && vPending_) {
        // Runs once per picture, before its first byte is packed.
        if (vFresh_) {
            if (!first && preset_.repeatSequenceHeader && vu_.pictureType == 1)
                break;  // an I picture starts its own packet
            if (preset_.repeatSequenceHeader && vu_.pictureType == 1 &&
                !(vu_.flags & kUnitSequenceHeader) && copyLen > 0 && !vSeqInserted_) {
                // The copied header becomes part of the unit: its length grows and the picture
                // start code moves back by the same amount. The flags keep this from being done
                // twice.
                vu_.length += copyLen;
                vu_.pictureOffset = static_cast<uint16_t>(vu_.pictureOffset + copyLen);
                vSeqInsert_ = vSeqInserted_ = true;
            }
            vFresh_ = false;
        }
        // A packet's time stamps are those of the first picture whose start code begins in
        // it: a picture whose headers filled the packet before is stamped in the next one.
        if (tsKind == 0 && vDone_ <= vu_.pictureOffset &&
            static_cast<int64_t>(vu_.pictureOffset - vDone_) + used + 1 <= capacity) {
            pts = MpegClockToDouble(vu_.pts);
            dts = MpegClockToDouble(vu_.dts);
            tsKind = VideoTimeStamps(pts, dts, vu_.pictureType);
            if (tsKind == 2)
                dts = pts;
        }
        if (vu_.pictureType != 1)
            nonISinceNav_ = true;
        first = false;
        uint32_t take = std::min<uint32_t>(vu_.length - vDone_, static_cast<uint32_t>(capacity - used));
        // Unit space: [sequence header copy][stream bytes up to the scan point][18][rest]
        uint32_t c = vSeqInsert_ ? copyLen : 0;
        // A svcdInsert of 0 means no insertion, and the huge value then keeps pos below the
        // insertion point. The unit's length must already count the 18 bytes, since nothing is
        // added for them here.
        uint32_t ins = vu_.svcdInsert ? c + vu_.svcdInsert : UINT32_MAX;
        uint32_t pos = vDone_, endPos = vDone_ + take;
        uint8_t* dst = payload.data() + used;
        // Copies the bytes from pos to endPos piece by piece, each from its own origin. A piece
        // can be cut by the end of a packet: if 10 of the 18 scan bytes fit, the next call goes on
        // at scan + 10.
        while (pos < endPos) {
            uint32_t segEnd;
            if (pos < c) {
                segEnd = std::min(endPos, c);
                std::memcpy(dst, vi_->sequenceHeader + pos, segEnd - pos);
            } else if (pos >= ins && pos < ins + 18) {
                // User data start code, two fixed bytes, then four empty 3-byte entries.
                // FillScanOffsets later searches for the first six bytes and overwrites the other
                // twelve.
                static const uint8_t scan[18] = {0,    0,    1,    0xB2, 0x10, 0x0E, 0,    0x80, 0x80,
                                                 0,    0x80, 0x80, 0,    0x80, 0x80, 0,    0x80, 0x80};
                segEnd = std::min(endPos, ins + 18);
                std::memcpy(dst, scan + (pos - ins), segEnd - pos);
            } else {
                segEnd = pos < ins ? std::min(endPos, ins) : endPos;
                if (!videoIn_.Read(dst, segEnd - pos)) {
                    job_->Error("The video stream ends before its last picture.");
                    failed_ = true;
                    return false;
                }
            }
            dst += segEnd - pos;
            pos = segEnd;
        }
        vDone_ += take;
        used += static_cast<int>(take);
        // The model is told how many bytes enter the buffer and the decoding time they belong to;
        // the main loop checks it against scr_ before it asks for space.
        vbuf_.Queue(take, MpegClockToDouble(vu_.dts));
        // The picture is not finished, so the packet is full. Otherwise the next picture is loaded
        // and may share this packet.
        if (vDone_ < vu_.length)
            break;
        ReadVideoRecord();
    }
    bool bufferField = vStdPending_;
    n += LayoutPacket(0xE0, payload.data(), used, capacity, tsKind, pts, dts, bufferField, 1,
                      preset_.videoBufferSize, p + n);
    // Types 1 and 3 repeat the buffer size field in each video packet; the other types carry it in
    // the first one only.
    if (!(type_ == 1 || type_ == 3))
        vStdPending_ = false;
    return WriteSector();
}

// The audio counterpart of WriteVideoSector: whole or partial frames fill one packet, with aDone_
// holding the place between calls.
bool MpegMultiplexer::WriteAudioSector()
{
    uint8_t* p = SectorSpace();
    std::memset(p, 0, sector_.size());
    int n = BuildPackHeader(p);
    const int capacity = audioDataSize_;
    std::vector<uint8_t>& payload = payload_;
    if (payload.size() < static_cast<size_t>(capacity))
        payload.resize(static_cast<size_t>(capacity));
    int used = 0;
    int tsKind = 0;
    double pts = 0;
    while (used < capacity && aPending_) {
        if (aFresh_) {
            // The packet is stamped with the first frame that begins in it. A frame carried over
            // from the packet before is no longer fresh and gives no stamp.
            if (tsKind == 0) {
                tsKind = 2;
                pts = MpegClockToDouble(au_.pts);
            }
            aFresh_ = false;
        }
        uint32_t take = std::min<uint32_t>(au_.length - aDone_, static_cast<uint32_t>(capacity - used));
        if (!audioIn_.Read(payload.data() + used, take)) {
            job_->Error("The audio stream ends before its last frame.");
            failed_ = true;
            return false;
        }
        aDone_ += take;
        used += static_cast<int>(take);
        abuf_.Queue(take, MpegClockToDouble(au_.pts));
        if (aDone_ < au_.length)
            break;
        // Called only once the frame is used up, because it moves audioIn_ to the start of the
        // next one.
        ReadAudioRecord();
    }
    int size = preset_.audioBufferSize * 1024 / 128;
    n += LayoutPacket(0xC0, payload.data(), used, capacity, tsKind, pts, pts, aStdPending_, 0, size,
                      p + n);
    if (!(type_ == 1 || type_ == 3))
        aStdPending_ = false;
    return WriteSector();
}

// Runs the whole packing. It returns true only when the output is complete and closed; once the
// file has been created, any failure or stop goes through discard, which deletes it.
bool MpegMultiplexer::WriteOutput(const MuxVideoInfo& vi, const std::string& videoUnits,
                                  const MuxAudioInfo& ai, const std::string& audioUnits,
                                  uint32_t videoRecords, uint32_t audioRecords, bool audio)
{
    vi_ = &vi;
    failed_ = false;
    auto closeAll = [&] {
        videoIn_.Attach(INVALID_HANDLE_VALUE);  // lets the pieces go
        Close(videoEs_);
        Close(audioEs_);
        Close(videoUnits_);
        Close(audioUnits_);
    };
    // A stream that was not written to its end is closed and deleted: nothing half written
    // stays behind looking like a finished file.
    bool created = false;
    auto discard = [&] {
        closeAll();
        // Drops sectors still waiting in memory, since the file they were meant for is about to be
        // removed.
        outFill_ = 0;
        Close(out_);
        if (created)
            DeleteFileA(outputPath_.c_str());
        return false;
    };
    // The video from its pieces, or through the opener when one is set (it may be no file at all).
    std::unique_ptr<ByteSource> videoSource;
    const bool videoFromSource = !videoPieces_.empty() || open_;
    if (!videoPieces_.empty())
        videoSource = OpenChainedFileByteSource(videoPieces_);
    else if (open_)
        videoSource = open_(videoPath_);
    else
        videoEs_ = OpenRead(videoPath_);
    videoUnits_ = OpenRead(videoUnits);
    if (audio) {
        audioEs_ = OpenRead(audioPath_);
        audioUnits_ = OpenRead(audioUnits);
    }
    // Inputs are checked before the output is created, so a missing input leaves an existing file
    // at the output path untouched.
    if ((videoFromSource ? !videoSource : videoEs_ == INVALID_HANDLE_VALUE) || videoUnits_ == INVALID_HANDLE_VALUE ||
        (audio && (audioEs_ == INVALID_HANDLE_VALUE || audioUnits_ == INVALID_HANDLE_VALUE))) {
        closeAll();
        return false;
    }
    out_ = CreateFileA(outputPath_.c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out_ == INVALID_HANDLE_VALUE) {
        job_->Error("Cannot create the output file \"" + outputPath_ + "\".");
        closeAll();
        return false;
    }
    created = true;
    outFill_ = 0;
    outWritten_ = 0;
    if (videoSource)
        videoIn_.Attach(std::move(videoSource));
    else
        videoIn_.Attach(videoEs_);
    videoUnitsIn_.Attach(videoUnits_);
    if (audio) {
        audioIn_.Attach(audioEs_);
        audioUnitsIn_.Attach(audioUnits_);
    }
    haveVideo_ = true;
    haveAudio_ = audio;
    totalUnits_ = videoRecords + audioRecords;
    videoTaken_ = audioTaken_ = 0;
    // sector_ is the fallback buffer of SectorSpace, and its size also sets how much the sector
    // builders clear.
    sector_.assign(static_cast<size_t>(preset_.sectorSize) + 64, 0);
    sectorCount_ = 0;
    slack_ = 0;
    scr_ = 0;
    videoStart_ = audioStart_ = 0;
    firstSector_ = true;
    secondVcdSector_ = false;
    vStdPending_ = aStdPending_ = true;
    audioAllowance_ = true;
    nonISinceNav_ = false;
    underflows_ = 0;
    lastVideoStamp_ = -1e30;
    vbuf_.Free();
    abuf_.Free();
    vbuf_.SetCapacity(int64_t(preset_.videoBufferSize) * 1024);
    abuf_.SetCapacity(int64_t(preset_.audioBufferSize) * 1024);

    // First records, without the start offsets yet.
    VideoAccessUnit v0{};
    AudioAccessUnit a0{};
    // The first records are read only for their lengths, which the start delay needs; both lists
    // are then rewound, since ReadVideoRecord and ReadAudioRecord must see them again.
    if (!videoUnitsIn_.Read(reinterpret_cast<uint8_t*>(&v0), sizeof v0))
        return discard();
    if (audio && !audioUnitsIn_.Read(reinterpret_cast<uint8_t*>(&a0), sizeof a0))
        return discard();
    videoUnitsIn_.Seek(0);
    if (audio)
        audioUnitsIn_.Seek(0);

    uint32_t videoUnitsRate = preset_.comp == 1 ? vi.averageBitRate
                              : preset_.comp == 2 ? vi.peakBitRate
                                                  : (vi.bitRate ? vi.bitRate : vi.peakBitRate);
    // Rates in the stream information count 50 bytes per second; from here on they are in bytes
    // per second.
    double videoRate = videoUnitsRate * 50.0;
    double audioRate = 0;
    if (audio && ai.layer) {
        // The layer field is coded as in a frame header, where 3 means Layer I. Other values use
        // the Layer II table and 1152 samples per frame.
        int kbps = ai.layer == 3 ? kLayer1Rates[ai.bitRateIndex & 15] : kLayer2Rates[ai.bitRateIndex & 15];
        audioRate = kbps * 125.0;
        double khz = kFrequencyKhz[ai.frequencyIndex & 3];
        // Duration of a frame in ticks: 1152 samples at 44.1 kHz last 26.12 ms, about 705306
        // ticks.
        audioFrameTicks_ = (ai.layer == 3 ? 384 : 1152) / khz * 27000.0;
    }
    // Overhead of a video sector. MPEG-1: 12 for the pack header, 6 for start code and length, 12
    // for the fixed header. MPEG-2: 14, 6, 3 for the flags and 13. Any change to LayoutPacket's
    // header sizes must be matched here.
    videoDataSize_ = preset_.sectorSize - (MpegTypeIsMpeg2(type_) ? 36 : 30);
    // The audio header is 5 bytes shorter than the video one. Type 1 also gives up 20 bytes at the
    // end of the sector, hence 5 - 20 = -15.
    audioDataSize_ = type_ == 1 ? videoDataSize_ - 15 : videoDataSize_ + 5;
    if (preset_.userMuxRate == 0) {
        // Payload rate scaled up by the sector overhead, in units of 50 bytes per second. 143750
        // of video and 28000 of audio in 2324-byte sectors holding 2294 give 173997 bytes per
        // second, or 3480.
        muxRate_ = static_cast<int>(std::ceil(
            std::ceil(double(preset_.sectorSize) / videoDataSize_ * (videoRate + audioRate)) * 0.02));
        // The clock runs by whole sectors: a rate whose sectors per second, rounded down, carry
        // less than both streams (low-rate streams lose most by the rounding) would make the
        // video fall further behind its decoding times the longer the stream runs.
        double sectors = std::ceil(videoRate / videoDataSize_ +
                                   (audio && ai.layer ? audioRate / audioDataSize_ : 0)) +
                         2;
        // The clock's jumps over idle time land a sector past the point where the sound may go
        // (0.1 s before it is due), and the next sector is one more on: 0.1 s must span more
        // than two sectors, or the sound arrives after its time.
        if (preset_.vbrMultiplex)
            sectors = std::max(sectors, 24.0);
        // Rounding up makes sure that the division below gives back at least this many sectors. In
        // the example above, 75 + 2 = 77 sectors need 3579, and 3579 * 50 / 2324 rounds down to 77
        // again.
        muxRate_ = std::max(muxRate_,
                            static_cast<int>(std::ceil(sectors * preset_.sectorSize / 50.0)));
    } else {
        muxRate_ = preset_.userMuxRate;
    }
    if (muxRate_ <= 0)
        muxRate_ = 1;
    // 3528 units are 176400 bytes per second, the rate of a CD: 75 sectors of 2352 raw bytes,
    // whatever sectorSize says.
    double sectorsPerSecond = (type_ == 1 && muxRate_ == 3528)
                                  ? 75.0
                                  : std::floor(muxRate_ * 50.0 / preset_.sectorSize);
    if (sectorsPerSecond < 1)
        sectorsPerSecond = 1;
    sectorTime_ = kTicks / sectorsPerSecond;
    // Time to deliver the first picture and the first audio frame, in whole sectors, plus one
    // sector more. A picture of 20000 bytes and a frame of 731 need 10 sectors of about 2290
    // bytes.
    double computed = std::ceil(double(v0.length) / videoDataSize_ +
                                (audio ? double(a0.length) / audioDataSize_ : 0)) *
                          preset_.sectorSize / (muxRate_ * 50.0) * kTicks +
                      sectorTime_;
    // A preset delay of 0 means that none was chosen, and the computed one is used.
    videoStart_ = preset_.videoDelayMs ? preset_.videoDelayMs * 27000.0 : computed;
    audioStart_ = preset_.audioDelayMs ? preset_.audioDelayMs * 27000.0 : computed;
    // A start delay too short for the stream's first pictures at this mux rate would make the
    // video arrive after its decoding times: raise both delays alike so that it arrives in time.
    {
        double sectorsForAudio = audio && audioDataSize_ > 0 ? audioRate / audioDataSize_ : 0;
        // What is left for video each second once the audio sectors and one spare sector are taken
        // off, less 5 percent as a margin.
        double videoBytesPerSecond =
            (sectorsPerSecond - sectorsForAudio - 1) * videoDataSize_ * 0.95;
        double need = 0;
        if (videoBytesPerSecond > 0) {
            double bytes = 0;
            VideoAccessUnit u;
            uint32_t copy = preset_.repeatSequenceHeader ? vi.sequenceHeaderLength : 0;
            while (videoUnitsIn_.Read(reinterpret_cast<uint8_t*>(&u), sizeof u)) {
                // Runs through the whole list: all bytes up to and including a picture must have
                // arrived by its dts. At 130000 bytes per second a first picture of 26000 bytes
                // with dts 0 is 0.2 s late, so need becomes 5400000. Sequence headers that
                // WriteVideoSector will insert are counted too.
                bytes += u.length + ((u.pictureType == 1 && !(u.flags & kUnitSequenceHeader)) ? copy : 0);
                double late = bytes / videoBytesPerSecond * kTicks - MpegClockToDouble(u.dts);
                if (late > need)
                    need = late;
            }
            videoUnitsIn_.Seek(0);
        }
        need += 2 * sectorTime_;
        if (need > videoStart_) {
            double more = need - videoStart_;
            videoStart_ += more;
            audioStart_ += more;
            job_->Message(MpegFormat("start delay raised to %.0f ms so that the video arrives in time",
                                     videoStart_ / 27000.0));
        }
    }
    videoStart_ += preset_.extraDelayMs * 27000.0;
    audioStart_ += preset_.extraDelayMs * 27000.0;
    // The clock starts later by the same amount as both streams, so the extra delay moves all
    // times and leaves the distances between them as they are.
    scr_ = preset_.extraDelayMs * 27000.0;
    videoTaken_ = audioTaken_ = 0;
    // Comes after the delays and the clock are set, because loading a record uses them. The slack
    // this first call may produce is discarded below.
    ReadVideoRecord();
    if (audio)
        ReadAudioRecord();
    else
        aPending_ = false;
    slack_ = 0;
    job_->LogString(1032);
    if (!job_->ShouldContinue())
        return discard();

    bool firstIteration = true;
    int lastPercent = -1;
    bool stopped = false;
    while ((vPending_ || aPending_) && !failed_) {
        int percent = totalUnits_ ? static_cast<int>(100.0 * (videoTaken_ + audioTaken_) / totalUnits_) : 0;
        if (percent != lastPercent) {
            lastPercent = percent;
            job_->ReportProgress(percent);
        }
        if (!job_->ShouldContinue()) {
            stopped = true;
            break;
        }
        // The clock moves one sector time per turn whether or not a sector was written; a turn
        // without output is how a stream of lower rate waits.
        if (!firstIteration)
            scr_ += sectorTime_;
        firstIteration = false;
        if (slack_ > 0) {
            // Slack is kept in whole sectors and loses one per turn, as the clock has just moved
            // by one. A slack of 10.7 sectors becomes 9.
            double k = std::floor(slack_ / sectorTime_) - 1;
            slack_ = k > 0 ? k * sectorTime_ : 0;
        }
        // When part of a frame is already sent, the time that counts is that of the frame after
        // it.
        double audioTime = aPending_ ? MpegClockToDouble(au_.pts) + (aFresh_ ? 0 : audioFrameTicks_) : 0;
        double videoTime = vPending_ ? MpegClockToDouble(vu_.dts) : 0;
        (void)videoTime;
        if (preset_.vbrMultiplex && slack_ > 0) {
            double d = slack_;
            if (haveVideo_ && haveAudio_ && aPending_) {
                bool reduced = false;
                // Shortens the jump until it ends 0.1 s before the next sound, then gives one
                // sector back. With sectors of 360000 ticks, scr_ at 0, sound at 5400000 and slack
                // 7200000, d falls to 2520000 and ends at 2880000.
                while (d > 0 && scr_ + d > audioTime - 2700000.0) {
                    d -= sectorTime_;
                    reduced = true;
                }
                if (reduced)
                    d += sectorTime_;
            }
            if (d > 0) {
                scr_ += d;
                slack_ -= d;
            } else {
                slack_ = 0;
            }
        }
        // Must come before Space is asked: the room in the buffers depends on which data the
        // decoder has used up by the current clock.
        vbuf_.Clean(scr_);
        abuf_.Clean(scr_);
        // Video may go if a full packet fits in the decoder's buffer and the picture is due in
        // less than 0.7 s, so data does not sit there longer than that.
        bool videoMay = vbuf_.Space() >= videoDataSize_ && vPending_ &&
                        MpegClockToDouble(vu_.dts) - scr_ < 18900000.0;
        // Audio goes at most 0.1 s ahead of its time. One exception is allowed after the clock has
        // passed 0.1 s; it is used up the first time audioMay holds, even when a header sector
        // takes that turn.
        bool audioMay = abuf_.Space() >= audioDataSize_ && aPending_ &&
                        (audioTime - scr_ < 2700000.0 || (scr_ > 2700000.0 && audioAllowance_));
        if (audioMay)
            audioAllowance_ = false;
        bool ok = true;
        // Header sectors go out before any stream data. WriteNavPack clears firstSector_ itself;
        // the other branches do it here.
        if (firstSector_) {
            if (type_ == 4) {
                ok = WriteNavPack();
            } else if (type_ == 1 && haveAudio_) {
                // Two system-header sectors, one per stream, each at its own clock value.
                if (!secondVcdSector_) {
                    ok = WritePaddingSector(true, false, false);
                    secondVcdSector_ = true;
                } else {
                    ok = WritePaddingSector(false, true, true);
                    firstSector_ = false;
                }
            } else {
                ok = WritePaddingSector(true, haveAudio_, false);
                firstSector_ = false;
            }
        } else if (audioMay) {
            ok = WriteAudioSector();
        } else if (type_ == 1 && sectorCount_ == 3 && aPending_ && abuf_.Space() >= audioDataSize_) {
            ok = WriteAudioSector();
        } else if (videoMay) {
            if (type_ == 4 && vFresh_ && vu_.pictureType == 1 && nonISinceNav_)
                ok = WriteNavPack();
            else
                ok = WriteVideoSector();
        }
        if (!ok) {
            failed_ = true;
            break;
        }
    }
    // A stopped stream gets no end code: it is not finished.
    if (stopped)
        return discard();
    if (failed_ || !WriteEnd()) {
        job_->Error("The program stream could not be written to \"" + outputPath_ +
                    "\" (is the disk full?).");
        return discard();
    }
    closeAll();
    return true;
}

// Ends the stream, patches the scan information if asked, and closes out_ in all cases. Each
// step's failure is kept in ok, so that closing still happens after an earlier error.
bool MpegMultiplexer::WriteEnd()
{
    scr_ = scr_ + slack_ + sectorTime_;
    bool ok = true;
    if (type_ == 1 || type_ == 3 || type_ == 4) {
        uint8_t* p = SectorSpace();
        std::memset(p, 0, sector_.size());
        int n = BuildPackHeader(p);
        // Sized so that pack header and padding packet end 4 bytes short of the sector. For
        // MPEG-1: 12 + (sectorSize - 30 + 14) = sectorSize - 4. The end code takes those 4, and
        // the test below confirms the sum.
        int pad = videoDataSize_ + (MpegTypeIsMpeg2(type_) ? 12 : 8) + 6;
        n += PaddingPacket(p + n, pad, !MpegTypeIsMpeg2(type_));
        p[n++] = 0;
        p[n++] = 0;
        p[n++] = 1;
        p[n++] = 0xB9;
        ok = n == preset_.sectorSize && WriteSector();
    } else {
        static const uint8_t end[4] = {0, 0, 1, 0xB9};
        ok = WriteOut(end, 4);
    }
    // The last sectors must be in the file before FillScanOffsets reads it back.
    if (!FlushOut())
        ok = false;
    if (ok && preset_.svcdScanOffsets)
        ok = FillScanOffsets(*vi_);
    if (!FlushFileBuffers(out_))
        ok = false;
    if (!CloseHandle(out_))
        ok = false;
    out_ = INVALID_HANDLE_VALUE;
    return ok;
}

// Turns a sector number into minutes, seconds and frames in BCD at 75 sectors per second, with the
// top bit of the last two bytes set as a marker. Sector 5000 is 1 minute, 6 seconds and 50 frames:
// 01 86 D0.
void MpegMultiplexer::ScanOffsetCode(uint32_t s, uint8_t out[3])
{
    out[0] = 0;
    if (s >= 4500) {
        out[0] = Bcd(s / 4500);
        s %= 4500;
    }
    out[1] = 0x80;
    if (s >= 75) {
        out[1] = static_cast<uint8_t>(0x80 | Bcd(s / 75));
        s %= 75;
    }
    out[2] = static_cast<uint8_t>(0x80 | Bcd(s));
}

bool MpegMultiplexer::FillScanOffsets(const MuxVideoInfo& vi)
{
    if (vi.frameRateCode < 1 || vi.frameRateCode > 8 || vi.groups == 0)
        return true;
    uint32_t gop = static_cast<uint32_t>(std::floor(double(vi.pictures) / vi.groups + 0.5));
    if (gop == 0)
        gop = 1;
    double f = vi.repeatFirstField ? 168 : kFrameRates[vi.frameRateCode] * 7;
    int64_t span = static_cast<int64_t>(std::ceil(f / gop));
    if (!FlushFileBuffers(out_))
        return false;
    HANDLE in = OpenRead(outputPath_);
    if (in == INVALID_HANDLE_VALUE)
        return false;
    // Walk the video packets of the written stream: every scan-information field of every
    // picture gets the sectors of the I pictures around it.
    struct Field {
        // A file offset for each byte, since the twelve bytes may be split over two packets with
        // headers between them.
        int64_t at[12];
        int filled;
        bool intra;
        int64_t iIndex;  // the I picture at or before it
        uint32_t sector;  // where its picture begins
    };
    std::vector<Field> fields;
    std::vector<uint32_t> iSectors;
    const int ss = preset_.sectorSize;
    std::vector<uint8_t> sec(static_cast<size_t>(ss));
    // The last six bytes of video payload. It is kept across packets and sectors, so start codes
    // cut by a packet boundary are still found.
    uint64_t window = 0;
    int typeCountdown = -1;
    uint32_t picStartSector = 0;
    bool currentIntra = false;
    Field* open = nullptr;
    bool ok = true;
    for (uint32_t sector = 0;; ++sector) {
        DWORD got = 0;
        if (!ReadFile(in, sec.data(), static_cast<DWORD>(ss), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got < static_cast<DWORD>(ss))
            break;
        const uint8_t* p = sec.data();
        if (p[0] || p[1] || p[2] != 1 || p[3] != 0xBA)
            continue;
        // Length of the pack header; the low three bits of byte 13 give the number of stuffing
        // bytes in MPEG-2.
        int q = MpegTypeIsMpeg2(type_) ? 14 + (p[13] & 7) : 12;
        while (q + 6 <= ss && p[q] == 0 && p[q + 1] == 0 && p[q + 2] == 1) {
            int id = p[q + 3];
            if (id == 0xB9)
                break;
            int len = p[q + 4] << 8 | p[q + 5];
            int next = q + 6 + len;
            if (next > ss)
                break;
            if (id == 0xE0) {
                int h = q + 6;
                if (MpegTypeIsMpeg2(type_)) {
                    // Two flag bytes and the length byte, then as many bytes as that length says.
                    h += 3 + p[h + 2];
                } else {
                    // MPEG-1 has no header length, so the parts are stepped over in order:
                    // stuffing, the 2-byte buffer field if its top bits are 01, then 10, 5 or 1
                    // bytes depending on the time stamps.
                    while (h < next && p[h] == 0xFF)
                        ++h;
                    if (h < next && (p[h] >> 6) == 1)
                        h += 2;
                    if (h < next)
                        h += (p[h] >> 4) == 3 ? 10 : (p[h] >> 4) == 2 ? 5 : 1;
                }
                for (int k = h; k < next; ++k) {
                    int64_t fileAt = int64_t(sector) * ss + k;
                    // Comes before the pattern test, so the first byte recorded is the one after
                    // the pattern, not its last one.
                    if (open) {
                        open->at[open->filled++] = fileAt;
                        if (open->filled == 12)
                            open = nullptr;
                    }
                    window = (window << 8 | p[k]) & 0xFFFFFFFFFFFFull;
                    // The picture type lies in bits 5 to 3 of the second byte after the start
                    // code, behind the ten bits of the temporal reference. The countdown of 2
                    // reaches 0 on that byte.
                    if (typeCountdown >= 0 && --typeCountdown == 0) {
                        currentIntra = ((p[k] >> 3) & 7) == 1;
                        if (currentIntra)
                            iSectors.push_back(picStartSector);
                    }
                    if ((window & 0xFFFFFFFFull) == 0x100) {
                        typeCountdown = 2;
                        picStartSector = sector;
                    }
                    if (window == 0x000001B2100Eull && !open) {
                        fields.push_back(Field{{}, 0, currentIntra, int64_t(iSectors.size()) - 1, picStartSector});
                        // The pointer leads into the vector and would be invalid once it grows.
                        // That cannot happen while it is in use, because a new field is added only
                        // when open is null.
                        open = &fields.back();
                    }
                }
            }
            q = next;
        }
    }
    CloseHandle(in);
    int64_t count = static_cast<int64_t>(iSectors.size());
    auto code = [&](int64_t i, uint8_t* o) {
        if (i < 0 || i >= count) {
            o[0] = o[1] = o[2] = 0xFF;
            return;
        }
        ScanOffsetCode(iSectors[static_cast<size_t>(i)], o);
    };
    for (const Field& fl : fields) {
        if (!ok)
            break;
        if (fl.filled < 12 || fl.iIndex < 0)
            continue;
        int64_t c = fl.iIndex;
        uint8_t e[12];
        code(fl.intra ? c - 1 : c, e);
        code(c + 1, e + 3);
        code(c < span ? 0 : c - span, e + 6);
        if (!fl.intra && c == count - 1)
            ScanOffsetCode(fl.sector, e + 9);  // past the last I picture: its own place
        else
            code(c + span >= count - 1 ? count - 1 : c + span, e + 9);
        // Bytes are written one at a time at their recorded offsets, which need not be adjacent.
        for (int k = 0; k < 12 && ok; ++k) {
            LARGE_INTEGER at{fl.at[k]}, np{};
            DWORD w = 0;
            if (!SetFilePointerEx(out_, at, &np, FILE_BEGIN) || !WriteFile(out_, e + k, 1, &w, nullptr))
                ok = false;
        }
    }
    LARGE_INTEGER zero{0}, np{};
    SetFilePointerEx(out_, zero, &np, FILE_END);
    return ok;
}
