// The input analysis: the elementary streams checked and scanned into unit records for the
// packing phase.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/mux/MuxBitReader.h"
#include "mpeg/mux/MuxVideoScanner.h"

namespace {

// Checks the elementary streams and turns them into the unit records that the packing reads.
// CheckInputs comes first, since it finds where the sound begins and ScanAudio starts from that
// offset. ScanVideo reads the sequence header, then feeds the stream block by block to a scanner
// that hands back one record at a time. ScanAudio steps from frame to frame by the length each
// header gives, writes a record for each frame it accepts and keeps the frame's offset in
// audioOffsets_. Both scans write through a buffer that must be flushed before the file is closed.
const int kLayer2Rates[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
const int kLayer1Rates[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
const int kLayer3Rates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
// The 0 in the last place marks the reserved index; callers test for it before dividing.
const double kFrequencyKhz[4] = {44.1, 48, 32, 0};

// `layer` is the two-bit code from the frame header, which counts backwards: 3 is Layer I, 2 is
// Layer II, and other values take the Layer III row. Layer code 2 with index 8 gives 128 kbit/s.
// Indexes 0 and 15 give 0, meaning no usable rate.
int BitRateKbps(int layer, int index)
{
    index &= 15;
    return layer == 3 ? kLayer1Rates[index] : layer == 2 ? kLayer2Rates[index] : kLayer3Rates[index];
}


// The size in bytes of the MPEG-1 audio frame whose header is at h, 0 when h holds none.
uint32_t AudioFrameBytes(int layer, int bitRateIndex, int frequencyIndex, int padding)
{
    double khz = kFrequencyKhz[frequencyIndex & 3];
    int kbps = BitRateKbps(layer, bitRateIndex);
    if (khz == 0 || kbps == 0 || bitRateIndex == 15)
        return 0;
    // A Layer II frame holds 1152 samples, and 1152 / 8 = 144. At 128 kbit/s and 44.1 kHz this is
    // 417.96, cut to 417 bytes, or 418 with padding.
    if (layer == 2)
        return static_cast<uint32_t>(kbps / khz * 144) + static_cast<uint32_t>(padding);
    if (layer == 3)
        return static_cast<uint32_t>(kbps / khz * 12) + static_cast<uint32_t>(padding);
    return 0;  // Layer III is not packed
}

// Needs three readable bytes at h. For FF FD 80 the layer code is 2, the rate index 8, the
// frequency index 0 and the padding 0, which gives 417 bytes.
uint32_t HeaderFrameBytes(const uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xF8) != 0xF8)  // sync and the MPEG-1 ID bit
        return 0;
    return AudioFrameBytes((h[1] >> 1) & 3, h[2] >> 4, (h[2] >> 2) & 3, (h[2] >> 1) & 1);
}

// An AC-3 sync frame header at h (sync word, a sampling code and a frame-size code that exist).
bool Ac3Header(const uint8_t* h) { return h[0] == 0x0B && h[1] == 0x77 && (h[4] >> 6) != 3 && (h[4] & 0x3F) < 38; }

}  // namespace

// Where the sound of an audio elementary stream begins: past an ID3v2 tag and any junk, at the
// first MPEG audio frame that is followed by another (or ends the file). AC-3 is told apart the
// same way. Decides from the first 1 MB.
MpegMultiplexer::AudioStart MpegMultiplexer::FindAudioStart(MuxBitReader& r)
{
    const int64_t length = r.Length();
    // A negative length counts as zero, so the buffer is then empty and the search finds nothing.
    const size_t limit = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(length, 1 << 20)));
    std::vector<uint8_t> b(limit, 0);
    const size_t got = r.ReadBytes(b.data(), static_cast<uint32_t>(limit));
    // A source shorter than its length: what it gave, and a zero where only one byte is missing.
    if (got + 1 < limit)
        b.resize(got);
    AudioStart found{};
    size_t p = 0;
    if (b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
        // The tag size is stored with seven bits to a byte: 00 00 02 01 means 2 x 128 + 1 = 257.
        // The 10-byte tag header is not part of it, nor is the 10-byte footer that flag 0x10
        // announces.
        size_t tag = (size_t(b[6] & 0x7F) << 21 | size_t(b[7] & 0x7F) << 14 |
                      size_t(b[8] & 0x7F) << 7 | size_t(b[9] & 0x7F)) +
                     10 + ((b[5] & 0x10) ? 10 : 0);
        // A tag that reaches past the bytes read leaves nothing to search, and the result is kind
        // 0.
        p = tag;
    }
    for (; p + 6 <= b.size(); ++p) {
        uint32_t n = HeaderFrameBytes(&b[p]);
        if (n >= 8) {
            size_t q = p + n;
            bool ends = static_cast<int64_t>(q) == length;
            // The next frame must agree in layer and sampling frequency, but its bit rate and
            // padding may differ. This rejects most chance sync patterns inside junk.
            bool followed = q + 4 <= b.size() && HeaderFrameBytes(&b[q]) != 0 &&
                            ((b[q + 1] >> 1) & 3) == ((b[p + 1] >> 1) & 3) &&
                            ((b[q + 2] >> 2) & 3) == ((b[p + 2] >> 2) & 3);
            // A frame that runs past the bytes read cannot be checked against a successor and is
            // accepted on its header alone.
            if (ends || followed || q > b.size()) {
                found.kind = 1;
                found.offset = static_cast<int64_t>(p);
                return found;
            }
        }
        if (Ac3Header(&b[p])) {
            // The frame size is not worked out for AC-3: a second header with the same sampling
            // code, 128 to 3840 bytes further on, confirms the first.
            for (size_t q = p + 128; q + 6 <= b.size() && q <= p + 3840; ++q)
                if (Ac3Header(&b[q]) && (b[q + 4] >> 6) == (b[p + 4] >> 6)) {
                    found.kind = 2;
                    found.offset = static_cast<int64_t>(p);
                    return found;
                }
        }
    }
    return found;
}

std::unique_ptr<ByteSource> MpegMultiplexer::OpenSource(const std::string& path)
{
    // The pieces go before a given opener, and only for a path equal to the video path, so the
    // audio path normally still goes to the opener or the local file.
    if (!videoPieces_.empty() && path == videoPath_)
        return OpenChainedFileByteSource(videoPieces_);
    return open_ ? open_(path) : OpenFileByteSource(path);
}

bool MpegMultiplexer::OpenReader(MuxBitReader& r, const std::string& path)
{
    return r.Open(OpenSource(path));
}

bool MpegMultiplexer::CheckInputs(bool audio, double& videoLength, double& audioLength)
{
    videoLength = audioLength = 0;
    MuxBitReader r;
    // The order of the tests matters: the length is asked for only once the source is open, and
    // the first 32 bits are read only when there are bytes. The stream must start with the
    // sequence header code 00 00 01 B3 itself.
    if (!OpenReader(r, videoPath_) || (videoLength = static_cast<double>(r.Length())) <= 0 ||
        r.GetBits(32) != 0x1B3) {
        job_->Error("The video stream \"" + videoPath_ + "\" is missing or does not begin with a "
                    "sequence header.");
        return false;
    }
    r.Close();
    if (!audio)
        return true;
    if (!OpenReader(r, audioPath_) || (audioLength = static_cast<double>(r.Length())) <= 0) {
        job_->Error("The audio stream \"" + audioPath_ + "\" cannot be read.");
        return false;
    }
    AudioStart start = FindAudioStart(r);
    // Kept for ScanAudio, which trusts this offset instead of searching for the first frame again.
    audioByteStart_ = start.offset;
    if (start.kind == 1)
        return true;
    if (start.kind == 2) {
        // An AC-3 stream would be dropped by the packing: say so instead of writing a file
        // without its sound.
        job_->Error("The audio stream is AC-3, which this multiplexer cannot carry.");
        return false;
    }
    job_->Error("The audio stream \"" + audioPath_ + "\" is not MPEG audio.");
    return false;
}

// Copies the bytes from the sequence header up to the first group header, extensions included,
// then looks for repeat_first_field in the pictures of that first group. It still returns true
// when no group header turns up, with a header length of 0.
bool MpegMultiplexer::ReadSequenceHeader(const std::string& videoPath, MuxVideoInfo& info)
{
    MuxBitReader r;
    if (!OpenReader(r, videoPath) || r.GetBits(32) != 0x1B3)
        return false;
    uint8_t copy[260] = {0, 0, 1, 0xB3};
    uint32_t n = 4;
    // Holds the last four bytes read. Starting from all ones keeps a match from forming out of
    // bytes never read: from zero, the two bytes 01 B8 alone would look like a group header.
    uint32_t w = 0xFFFFFFFF;
    bool found = false;
    // The bound is the size of `copy`, so a stream without a group header cannot write past it.
    while (n < 256 + 4) {
        uint32_t b = r.GetBits(8);
        if (r.AtEnd())
            break;
        copy[n++] = static_cast<uint8_t>(b);
        w = w << 8 | b;
        if (w == 0x1B8) {
            found = true;
            // Takes the four bytes of the group start code off again, so the copy ends where the
            // group begins.
            n -= 4;
            break;
        }
    }
    info.sequenceHeaderLength = 0;
    // A longer header is not kept and its length stays 0, but the MPEG-2 test below still uses the
    // copy.
    if (found && n <= 253) {
        info.sequenceHeaderLength = n;
        std::memcpy(info.sequenceHeader, copy, n);
    }
    bool mpeg2 = false;
    // An extension start code (00 00 01 B5) ahead of the first group marks the stream as MPEG-2.
    // The search starts at 4, past the sequence header's own start code.
    for (uint32_t i = 4; found && i + 4 <= n; ++i)
        if (copy[i] == 0 && copy[i + 1] == 0 && copy[i + 2] == 1 && copy[i + 3] == 0xB5)
            mpeg2 = true;
    info.repeatFirstField = 0;
    if (!mpeg2)
        return true;
    // The pictures of the first group: their repeat_first_field flags.
    uint32_t other = 0;
    for (;;) {
        if (!r.SeekSyncOrStop(0x100, other))
            break;
        // The next sequence or group header ends the first group, and with it the search.
        if (other == 0x1B3 || other == 0x1B8)
            break;
        if (other != 0 && other != 0x100)
            continue;
        // The temporal reference is the first field after the picture start code.
        int tref = static_cast<int>(r.GetBits(10));
        if (!r.SeekSync(0x1B5, 32))
            break;
        // Extension number 8 is the picture coding extension, the one that carries the flag.
        if (r.GetBits(4) != 8)
            break;
        // Skips the four motion vector range codes (16 bits) and the DC precision (2 bits) to
        // reach the picture structure. A value other than 3 is a field picture, which ends the
        // search with what was found so far.
        r.GetBits(18);
        if (r.GetBits(2) != 3)
            break;
        // repeat_first_field is the last of these seven bits, hence the test of bit 0.
        uint32_t flags = r.GetBits(7);
        // The value 2 outranks 1 whatever the coding order: a flagged picture with tref 2 sets 1,
        // a flagged one with tref 0 then raises it to 2, and later pictures cannot lower it.
        if (flags & 1) {
            if (tref == 0)
                info.repeatFirstField = 2;
            else if (info.repeatFirstField == 0)
                info.repeatFirstField = 1;
        }
    }
    return true;
}

bool MpegMultiplexer::ScanVideo(const std::string& videoPath, const std::string& unitsPath,
                                MuxVideoInfo& info, double& earliestPts, uint32_t& records,
                                double videoLength)
{
    records = 0;
    if (!ReadSequenceHeader(videoPath, info))
        return false;
    HANDLE units = CreateFileA(unitsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (units == INVALID_HANDLE_VALUE)
        return false;
    // The handle is closed before the file is deleted, because Windows refuses to delete a file
    // held open without delete sharing.
    auto fail = [&] {
        CloseHandle(units);
        DeleteFileA(unitsPath.c_str());
        return false;
    };
    std::unique_ptr<ByteSource> source = OpenSource(videoPath);
    if (!source)
        return fail();
    MuxFileWriter unitsOut(units);
    // The lambda's result tells the scanner whether the record was written.
    MuxVideoScanner scanner(type_, info, [&](const VideoAccessUnit& u) { return unitsOut.Write(&u, sizeof u); });
    std::vector<uint8_t> block(MuxBitReader::kBlockSize);
    bool logged = false;
    int lastPercent = -1;
    for (;;) {
        if (!job_->ShouldContinue())
            break;
        int percent = videoLength > 0 ? static_cast<int>(static_cast<double>(scanner.Fed()) / videoLength * 100) : 0;
        // Progress is reported only when the whole percentage changes, not for every block.
        if (percent != lastPercent) {
            lastPercent = percent;
            job_->ReportProgress(percent);
        }
        const int64_t got = source->Read(block.data(), static_cast<uint32_t>(block.size()));
        if (got <= 0)
            break;  // the end, or a read that fails: the stream ends there
        scanner.Feed(block.data(), static_cast<size_t>(got));
        if (!logged && scanner.HeaderRead()) {
            job_->LogString(1030);
            logged = true;
        }
        if (scanner.Failed())
            break;
    }
    const bool finished = scanner.Finish(static_cast<int64_t>(videoLength));
    // A short stream may have its header recognised only in Finish, so the message is given here
    // if the loop did not give it.
    if (!logged && scanner.HeaderRead())
        job_->LogString(1030);
    if (!finished) {
        if (!scanner.Error().empty())
            job_->Error(scanner.Error());
        return fail();
    }
    earliestPts = std::min(earliestPts, scanner.EarliestPts());
    records = scanner.Records();
    // The last records may still be in the writer's memory, so they must go out before the handle
    // is closed.
    bool written = unitsOut.Flush();
    // CloseHandle stands first so that the handle is closed even when the flush failed. fail() is
    // not used here, since it would close the handle a second time. A scan without records counts
    // as a failure.
    if (!CloseHandle(units) || !written || records == 0) {
        DeleteFileA(unitsPath.c_str());
        return false;
    }
    return true;
}

bool MpegMultiplexer::ScanAudio(const std::string& audioPath, const std::string& unitsPath,
                                MuxAudioInfo& info, double startTime, uint32_t& records,
                                double audioLength)
{
    records = 0;
    HANDLE units = CreateFileA(unitsPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (units == INVALID_HANDLE_VALUE)
        return false;
    auto fail = [&] {
        CloseHandle(units);
        DeleteFileA(unitsPath.c_str());
        return false;
    };
    MuxBitReader r;
    audioOffsets_.clear();
    if (!OpenReader(r, audioPath) || !r.SetPosition(audioByteStart_ * 8))
        return fail();
    // No sync at the start is not an error: the scan succeeds with no records.
    if (r.GetBits(12) != 0xFFF) {
        CloseHandle(units);
        return true;
    }
    // The ID bit must be 1, which means MPEG-1 audio.
    if (r.GetBits(1) != 1)
        return fail();
    info.layer = r.GetBits(2);
    info.protection = r.GetBits(1);
    info.bitRateIndex = r.GetBits(4);
    info.frequencyIndex = r.GetBits(2);
    uint32_t padding = r.GetBits(1);
    r.GetBits(1);
    info.mode = r.GetBits(2);
    info.modeExtension = r.GetBits(2);
    info.copyright = r.GetBits(1);
    info.original = r.GetBits(1);
    info.emphasis = r.GetBits(2);
    ++info.syncWords;
    double khz = kFrequencyKhz[info.frequencyIndex & 3];
    int kbps = BitRateKbps(static_cast<int>(info.layer), static_cast<int>(info.bitRateIndex));
    // Layer code 0 is reserved and needs its own test, because BitRateKbps would answer it from
    // the Layer III row.
    if (khz == 0 || kbps == 0 || info.layer == 0)
        return fail();
    uint32_t size = 0;
    double samples = 0;
    if (info.layer == 2) {
        size = static_cast<uint32_t>(kbps / khz * 144);
        samples = 1152;
    } else if (info.layer == 3) {
        size = static_cast<uint32_t>(kbps / khz * 12);
        samples = 384;
    }
    if (size < 8)
        return fail();  // Layer III, or a size that cannot hold a frame
    info.frameSize = size;
    info.frameSizePadded = size + 1;
    AudioAccessUnit u{};
    u.length = padding ? size + 1 : size;
    // The first frame is presented at startTime, which Run sets to the video's earliest
    // presentation time, so sound and picture begin together.
    MpegClockFromDouble(startTime, u.pts);
    audioOffsets_.push_back(audioByteStart_);
    MuxFileWriter unitsOut(units);
    if (!unitsOut.Write(&u, sizeof u))
        return fail();
    ++records;
    (padding ? info.framesPadded : info.framesUnpadded)++;
    job_->LogString(1031);
    int64_t frameStart = audioByteStart_;
    int64_t endOfStream = frameStart + u.length;
    // The reader's positions are in bits, while the frame offsets are in bytes.
    int64_t searchFrom = endOfStream * 8;
    // Each frame's length and duration come from its own header: a change of bit rate or
    // junk between frames shifts nothing after it.
    double elapsed = samples / khz * 27000.0;
    int lastPercent = -1;
    while (job_->ShouldContinue()) {
        int percent = audioLength > 0 ? static_cast<int>(r.Tell() / 8 / audioLength * 100) : 0;
        if (percent != lastPercent) {
            lastPercent = percent;
            job_->ReportProgress(percent);
        }
        // Jumps straight to the end of the last accepted frame, so sync patterns inside its data
        // are never looked at.
        if (!r.SetPosition(searchFrom))
            break;
        uint32_t sync = r.GetBits(12);
        bool found = false;
        while (!r.AtEnd()) {
            // The reader stands 12 bits past the start of the pattern, so this accepts only a sync
            // that begins on a byte boundary.
            if (sync == 0xFFF && ((r.Tell() - 12) & 7) == 0) {
                if (r.GetBits(1) == 1) {
                    found = true;
                    break;
                }
                // Thirteen bits were read, so giving back nine moves the search on by four. The
                // other branch read twelve and gives back eight, for the same step.
                for (int i = 0; i < 9; ++i)
                    r.UngetBit();
            } else {
                for (int i = 0; i < 8; ++i)
                    r.UngetBit();
            }
            sync = r.GetBits(12);
        }
        if (!found || r.AtEnd())
            break;
        // Steps back over the 12 sync bits and the ID bit to the start of the header.
        int64_t headerStart = r.Tell() - 13;
        int layer = static_cast<int>(r.GetBits(2));
        r.GetBits(1);
        int bri = static_cast<int>(r.GetBits(4));
        int sri = static_cast<int>(r.GetBits(2));
        padding = r.GetBits(1);
        r.GetBits(9);
        if (r.AtEnd())
            break;
        uint32_t bytes = AudioFrameBytes(layer, bri, sri, static_cast<int>(padding));
        // Layer and sampling frequency must match the first frame, as the duration of a frame was
        // worked out once from them. The bit rate may change.
        if (layer != static_cast<int>(info.layer) || sri != static_cast<int>(info.frequencyIndex) ||
            bytes < 8) {
            searchFrom = headerStart + 8;  // not a frame of this stream: search on
            continue;
        }
        ++info.syncWords;
        frameStart = headerStart / 8;
        u.length = bytes;
        if (frameStart + u.length > static_cast<int64_t>(audioLength))
            break;  // a frame cut short at the end is not packed
        // The stamp is made before the duration is added, so it marks the start of the frame: the
        // second frame gets startTime plus one duration.
        MpegClockFromDouble(startTime + elapsed, u.pts);
        // Samples divided by kHz gives milliseconds, and a millisecond has 27000 ticks. A Layer II
        // frame at 44.1 kHz lasts 1152 / 44.1 = 26.12 ms, about 705306 ticks.
        elapsed += samples / khz * 27000.0;
        if (!unitsOut.Write(&u, sizeof u))
            return fail();
        // Keeps one offset for each record, in the same order. Junk between frames means that the
        // offsets cannot be had by adding up the lengths.
        audioOffsets_.push_back(frameStart);
        ++records;
        (padding ? info.framesPadded : info.framesUnpadded)++;
        endOfStream = frameStart + u.length;
        searchFrom = endOfStream * 8;
    }
    // The end of the last accepted frame counted from the start of the file, so a tag or junk
    // before the sound is included.
    info.streamLength = static_cast<uint32_t>(endOfStream);
    job_->Message(MpegFormat("checked audio size = %d", static_cast<int>(size * records)));
    if (!unitsOut.Flush())
        return fail();
    if (!CloseHandle(units))
        return fail();
    return true;
}
