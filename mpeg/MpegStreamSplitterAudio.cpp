// The audio side of the splitter: whole MPEG audio frames over the video's span of time.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/l2audenc/l2audenc.h"
#include "mpeg/MpegStreamSplitter.h"

namespace {

const int kBitRates[4][16] = {
    {0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},    // Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},   // Layer II
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}, // Layer I
};
const double kFrequencies[4] = {44.1, 48.0, 32.0, 0};
const uint32_t kFrequencyHz[4] = {44100, 48000, 32000, 0};

// A frame buffer past this size holds no header at all: it is dropped.
constexpr int32_t kMaxAudioFrame = 65536;

void CloseOutput(HANDLE& h)
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
}

}  // namespace

void MpegStreamSplitter::AudioFrameMeasures(int bitRateIndex, int frequencyIndex)
{
    int br = kBitRates[audio_.layer & 3][bitRateIndex & 15];
    double f = kFrequencies[frequencyIndex & 3];
    if (br == 0 || f == 0) {
        audio_.frameSize = 0;
        audio_.secPerFrame = 0;
        return;
    }
    if (audio_.layer == 3) {
        audio_.frameSize = 4 * static_cast<int32_t>(std::floor(br * 12 / f + 0.5));
        audio_.secPerFrame = 384 / (f * 1000);
    } else {
        audio_.frameSize = static_cast<int32_t>(std::floor(br * 144 / f + 0.5));
        audio_.secPerFrame = 1152 / (f * 1000);
    }
}

void MpegStreamSplitter::AudioByte(uint8_t b)
{
    ++audio_.bytes;
    audio_.window = audio_.window << 8 | b;
    if (audio_.frameStarted) {
        if (cursor_.pos >= kMaxAudioFrame) {
            cursor_.pos = 0;
            audio_.frameStarted = false;
            audio_.resyncPending = !audio_.firstFramePending;
        } else if (!cursor_.Append(b)) {
            Fail(kBadStream, "Out of memory for the audio frame.");
            return;
        }
    }
    switch (audio_.syncState) {
    case 0:
        if (b == 0xFF && (audio_.firstFramePending || !audio_.frameStarted ||
                          cursor_.pos - 1 >= audio_.frameSize - 1))
            audio_.syncState = 1;
        break;
    case 1:
        if (b < 0xF8) {
            audio_.syncState = 0;
        } else if (audio_.firstFramePending || ((b >> 1) & 3) == audio_.layer) {
            audio_.syncState = 2;
        } else {
            job_->Message(MpegFormat("bad audio stream: FF %02X found", b));
            audio_.syncState = b == 0xFF ? 1 : 0;
        }
        break;
    case 2:
        audio_.syncState = 3;
        break;
    default: {
        audio_.syncState = 0;
        uint32_t h1 = (audio_.window >> 16) & 0xFF, h2 = (audio_.window >> 8) & 0xFF;
        int layer = (h1 >> 1) & 3, bri = h2 >> 4, sri = (h2 >> 2) & 3;
        if (layer == 0 || bri == 0 || bri == 15 || sri == 3)
            break;  // not a usable header
        if (!audio_.frameStarted) {
            audio_.frameStarted = true;
            uint8_t head[4] = {static_cast<uint8_t>(audio_.window >> 24), static_cast<uint8_t>(h1),
                               static_cast<uint8_t>(h2), b};
            cursor_.pos = 0;
            cursor_.Append(head, 4);
        }
        AudioBoundary();
        break;
    }
    }
}

// The bytes up to the next 0xFF that may begin a header (while no header is being read) are
// taken in one step: they only join the frame being collected.
int MpegStreamSplitter::CopyAudioRun(int limit)
{
    if (audio_.syncState != 0)
        return 0;
    uint32_t n = 0;
    const uint8_t* p = PayloadRun(limit, n);
    if (!p)
        return 0;
    if (audio_.frameStarted) {
        if (cursor_.pos >= kMaxAudioFrame)
            return 0;
        n = std::min<uint32_t>(n, static_cast<uint32_t>(kMaxAudioFrame - cursor_.pos));
    }
    // Inside a frame's data a 0xFF starts no header before the frame's size is reached.
    uint32_t from = 0;
    if (audio_.frameStarted && !audio_.firstFramePending && audio_.frameSize - 1 > cursor_.pos)
        from = std::min<uint32_t>(n, static_cast<uint32_t>(audio_.frameSize - 1 - cursor_.pos));
    const void* ff = std::memchr(p + from, 0xFF, n - from);
    uint32_t k = ff ? static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - p) : n;
    if (k == 0)
        return 0;
    if (!TakeRun(p, k, audio_.frameStarted, audio_.window, audio_.bytes)) {
        Fail(kBadStream, "Out of memory for the audio frame.");
        return 0;
    }
    return static_cast<int>(k);
}

void MpegStreamSplitter::AudioBoundary()
{
    uint32_t h1 = (audio_.window >> 16) & 0xFF, h2 = (audio_.window >> 8) & 0xFF,
             h3 = audio_.window & 0xFF;
    if (audio_.firstFramePending || audio_.resyncPending) {
        bool firstFrame = audio_.firstFramePending;
        if (firstFrame) {
            audio_.firstFramePending = false;
            audio_.firstTs = scan_.currentTs;
            audio_.layer = (h1 >> 1) & 3;
            audio_.bitRateIndex = h2 >> 4;
            audio_.frequencyIndex = (h2 >> 2) & 3;
            audio_.mode = h3 >> 6;
            AudioFrameMeasures(audio_.bitRateIndex, audio_.frequencyIndex);
            if (out_.firstAudioFrameSize == 0)
                out_.firstAudioFrameSize = audio_.frameSize;
        } else {
            audio_.resyncPending = false;
        }
        audio_.curTime = AudioClock(scan_.currentTs);
        audio_.lastTsUsed = scan_.currentTs;
        audio_.stampFresh = false;
        if (firstFrame) {
            double fps = Fps();
            // The part's clock: 0 where its first picture is shown, its end after its last.
            audio_.rangeStart = 0;
            audio_.rangeEnd = video_.outPictures / fps;
            job_->Message(MpegFormat(" FR(%.3f) Video(%d,%d)=> Audio(%.3f,%.3f) ", fps,
                                     static_cast<int>(call_.realFirst),
                                     static_cast<int>(call_.realLast), audio_.rangeStart,
                                     audio_.rangeEnd));
            if (audio_.errorSum != 0) {
                double floor = std::min(0.0, audio_.rangeStart);
                job_->Message(MpegFormat("Audio ErrorSum = %.3f", audio_.errorSum));
                audio_.rangeStart -= audio_.errorSum;
                audio_.errorSum = 0;
                if (audio_.rangeStart < floor) {
                    job_->Message(MpegFormat("Left boundary over %.3f", audio_.rangeStart));
                    audio_.errorSum = floor - audio_.rangeStart;
                    audio_.rangeStart = floor;
                }
            }
        }
    }
    int32_t bytes = cursor_.pos - 4;
    if (audio_.frameSize > 0 && bytes >= audio_.frameSize - 1) {
        if (AudioFrame(bytes)) {
            scan_.passDone = true;
            return;
        }
    }
    if (scan_.passDone)
        return;
    // The new header starts the next frame.
    if (cursor_.pos >= 4) {
        std::memmove(buffer_.data, buffer_.data + cursor_.pos - 4, 4);
        cursor_.pos = 4;
    }
    int bri = h2 >> 4, sri = (h2 >> 2) & 3;
    if (bri != audio_.bitRateIndex || sri != audio_.frequencyIndex) {
        AudioFrameMeasures(bri, sri);
        job_->Message(MpegFormat("Audio info changed ! : bitRate = %d,freq = %f",
                                 kBitRates[audio_.layer & 3][bri], kFrequencies[sri]));
    } else {
        AudioFrameMeasures(audio_.bitRateIndex, audio_.frequencyIndex);
    }
}

// Audio times are on the video's clock: 0 is the display time of the first picture of the pass,
// so that audio keeps the place its time stamps give it against the pictures.
double MpegStreamSplitter::AudioClock(double ts) const
{
    return ts - (scan_.haveStartTs ? scan_.startTs : audio_.firstTs);
}

// A source time of the sound on the part's clock: from the group whose I picture is shown
// last before it, so that the sound follows the pictures as they were written.
double MpegStreamSplitter::PartTime(double t)
{
    if (video_.anchors.empty())
        return t - call_.realFirst / Fps();
    while (audio_.anchorAt + 1 < video_.anchors.size()) {
        const Anchor& next = video_.anchors[audio_.anchorAt + 1];
        bool cross = next.jump ? std::fabs(t - next.source) <
                                     std::fabs(t - video_.anchors[audio_.anchorAt].source)
                               : next.source <= t;
        if (!cross)
            break;
        ++audio_.anchorAt;
    }
    // Sound whose clock went back past the written pictures, with no jump of the pictures
    // left to follow: it belongs to pictures after the part.
    if (t < video_.anchors[audio_.anchorAt].source - 1.0 &&
        audio_.anchorAt + 1 == video_.anchors.size())
        return audio_.rangeEnd + 1.0;
    return video_.anchors[audio_.anchorAt].part + (t - video_.anchors[audio_.anchorAt].source);
}

bool MpegStreamSplitter::FillSilence(double& error, bool first)
{
    const double half = audio_.secPerFrame * 0.5;
    if (!(error > half) || audio_.secPerFrame <= 0)
        return true;
    if (first)
        job_->Message(
            MpegFormat("Audio error = %.3f,SecPerFrame = %.3f", error, audio_.secPerFrame));
    int added = 0;
    bool haveSilent = MakeSilentFrame();
    // A gap is filled up to the end of the range at most.
    while (error > half && audio_.outPos + half < audio_.rangeEnd) {
        if (haveSilent && !WriteAudio(audio_.silent, static_cast<int32_t>(audio_.silentLength)))
            return false;
        error -= audio_.secPerFrame;
        audio_.outPos += audio_.secPerFrame;
        ++added;
    }
    job_->Message(MpegFormat("%d frame of dummy sound added", added));
    return true;
}

bool MpegStreamSplitter::AudioFrame(int32_t bytes)
{
    double start = PartTime(audio_.curTime);
    // A whole frame lasts its samples' time, whatever its padding; only a frame cut short
    // lasts its share of it.
    double duration = audio_.frameSize <= 0        ? 0
                      : bytes >= audio_.frameSize - 1 ? audio_.secPerFrame
                                                : bytes * audio_.secPerFrame / audio_.frameSize;
    // The next frame takes the latest stamp when its header is the first to begin in the
    // stamped packet, also when the stamp steps back (pieces joined with overlapping sound):
    // the overlap is then left out below.
    if (audio_.stampFresh && audio_.bytes - 4 >= audio_.stampFrom) {
        audio_.stampFresh = false;
        audio_.lastTsUsed = scan_.currentTs;
        audio_.curTime = AudioClock(scan_.currentTs);
    } else {
        audio_.curTime += duration;
    }
    double middle = start + duration / 2;
    if (middle >= audio_.rangeEnd) {
        if (!audio_.firstInRange) {
            audio_.firstInRange = true;
            audio_.errorSum = audio_.rangeEnd - audio_.outPos;
        }
        scan_.rangeOpen = false;
        return true;
    }
    if (audio_.firstInRange) {
        if (middle < audio_.rangeStart)
            return false;
        // The output's sound begins where the carried error puts it.
        audio_.outPos = audio_.rangeStart - audio_.errorSum;
        double error = start - audio_.outPos;
        if (!FillSilence(error, true))
            return true;
        audio_.firstInRange = false;
    } else {
        // Frames are placed by their time stamps: a frame that overlaps the sound already
        // written by more than a frame is left out, a gap of more than a frame is filled with
        // silent frames (a frame's leeway keeps the jitter of the stamps from doing either).
        double error = start - audio_.outPos;
        if (error < -audio_.secPerFrame) {
            job_->Message(MpegFormat("Audio overlap of %.3f s: one frame left out", -error));
            return false;
        }
        if (error > audio_.secPerFrame) {
            job_->Message(MpegFormat("Audio gap of %.3f s", error));
            if (!FillSilence(error, false))
                return true;
        }
    }
    audio_.outPos += duration;
    audio_.remainder = audio_.rangeEnd - audio_.outPos;
    if (!WriteAudio(buffer_.data, bytes))
        return true;
    return false;
}

void MpegStreamSplitter::EndOfAudioPass()
{
    // A frame cut short by the end of the source is not copied.
    if (audio_.frameStarted && !audio_.firstFramePending && audio_.frameSize > 0 &&
        cursor_.pos >= audio_.frameSize - 1)
        AudioFrame(cursor_.pos);
    if (!audio_.firstInRange) {
        audio_.firstInRange = true;
        audio_.errorSum = audio_.rangeEnd - audio_.outPos;
    }
    scan_.rangeOpen = false;
}

bool MpegStreamSplitter::MakeSilentFrame()
{
    if (audio_.silent)
        return audio_.silentLength > 0;
    MP2ENC_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.value[0] = 1;
    config.value[1] = 128;
    config.value[2] = kFrequencyHz[audio_.frequencyIndex & 3];
    config.value[3] = static_cast<uint32_t>(audio_.mode & 3);
    config.value[4] = static_cast<uint32_t>(kBitRates[audio_.layer & 3][audio_.bitRateIndex & 15]);
    config.value[12] = 1;
    uint32_t samples = 0, size = 0, handle = 0;
    if (kv_MP2EncOpen(&config, &samples, &size, &handle) != 0) {
        job_->Message("The silent audio frame cannot be made.");
        audio_.silent = static_cast<uint8_t*>(std::malloc(1));
        audio_.silentLength = 0;
        return false;
    }
    std::vector<int16_t> pcm(samples, 0);
    audio_.silent = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    uint32_t length = 0;
    if (audio_.silent)
        kv_MP2EncEncodeFrame(handle, samples, pcm.data(), audio_.silent, &length);
    kv_MP2EncClose(handle);
    audio_.silentLength = audio_.silent ? length : 0;
    return audio_.silentLength > 0;
}

// ---- demultiplex output ----

int MpegStreamSplitter::OpenDemuxOutput(const std::string& videoPath, const std::string& audioPath)
{
    CloseOutput(out_.demuxVideo);
    CloseOutput(out_.demuxAudio);
    out_.demuxAudioBlock.clear();
    out_.demux = true;
    out_.writeCount = 0;
    out_.runningTotal = 0;
    out_.videoWrites = 0;
    out_.audioBlocks = 0;
    out_.pictureTotal = 0;
    audio_.errorSum = 0;
    audio_.remainder = 0;
    out_.byteTotal = 0;
    out_.firstAudioFrameSize = 0;
    out_.demuxVideoPath = videoPath;
    out_.demuxAudioPath = audioPath;
    if (out_.pieces) {
        out_.pieces->Clear();  // the video is kept as pieces: its file stays as it is
        if (out_.tap)
            out_.tap->Clear();
    } else {
        out_.demuxVideo = CreateFileA(videoPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    out_.demuxAudio = CreateFileA(audioPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if ((!out_.pieces && out_.demuxVideo == INVALID_HANDLE_VALUE) ||
        out_.demuxAudio == INVALID_HANDLE_VALUE) {
        job_->Error("Cannot create the temporary stream files \"" + videoPath + "\" and \"" +
                    audioPath + "\".");
        return 0;
    }
    return 1;
}

bool MpegStreamSplitter::WriteDemux(const uint8_t* data, int32_t n, int streamId)
{
    HANDLE h = streamId == 0xC0 ? out_.demuxAudio : out_.demuxVideo;
    if (streamId == 0xE0) {
        ++out_.videoWrites;
    } else if (out_.firstAudioFrameSize > 0) {
        out_.audioBlocks += n / out_.firstAudioFrameSize;
    }
    bool ok = h != INVALID_HANDLE_VALUE;
    if (streamId == 0xE0 && out_.pieces) {
        AppendPieces(data, n);
        if (out_.tap && n > 0)
            out_.tap->Append(data, static_cast<size_t>(n));
        ok = true;
    } else if (ok && streamId == 0xC0) {
        // Audio frames are small: they are written in blocks.
        out_.demuxAudioBlock.insert(out_.demuxAudioBlock.end(), data, data + n);
        if (out_.demuxAudioBlock.size() >= 262144)
            ok = FlushDemuxAudio();
    } else if (ok) {
        DWORD written = 0;
        ok = WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr) != 0;
    }
    if (!ok) {
        Fail(kWriteFailed, streamId == 0xC0 ? "Cannot write the audio stream (is the disk full?)."
                                            : "Cannot write the video stream (is the disk full?).");
        return false;
    }
    ++out_.writeCount;
    out_.byteTotal += n;
    return true;
}

bool MpegStreamSplitter::FlushDemuxAudio()
{
    std::vector<uint8_t>& block = out_.demuxAudioBlock;
    if (block.empty())
        return true;
    DWORD written = 0;
    bool ok = out_.demuxAudio != INVALID_HANDLE_VALUE &&
              WriteFile(out_.demuxAudio, block.data(), static_cast<DWORD>(block.size()), &written,
                        nullptr) &&
              written == block.size();
    block.clear();
    return ok;
}

int MpegStreamSplitter::CloseDemuxOutput()
{
    int ok = 1;
    if (out_.pieces) {
        static const uint8_t end[4] = {0, 0, 1, 0xB7};
        if (call_.kind == 2 && sequence_.profile == 4 && sequence_.level == 8 && !TrimDemuxVideo())
            ok = 0;
        out_.pieces->AppendBytes(end, 4);
        if (out_.tap)
            out_.tap->Append(end, 4);
    } else if (out_.demuxVideo != INVALID_HANDLE_VALUE) {
        if (call_.kind == 2 && sequence_.profile == 4 && sequence_.level == 8 &&
            !TrimTrailingSequenceHeader(out_.demuxVideo))
            ok = 0;
        if (!WriteSequenceEnd(out_.demuxVideo))
            ok = 0;
    } else {
        ok = 0;
    }
    if (out_.demuxVideo != INVALID_HANDLE_VALUE && !CloseHandle(out_.demuxVideo))
        ok = 0;
    out_.demuxVideo = INVALID_HANDLE_VALUE;
    bool audioWritten = FlushDemuxAudio();
    if (out_.demuxAudio != INVALID_HANDLE_VALUE && !CloseHandle(out_.demuxAudio))
        ok = 0;
    out_.demuxAudio = INVALID_HANDLE_VALUE;
    job_->Message(MpegFormat("Demux : video gop count = %d, picture count = %d", out_.videoWrites,
                             out_.pictureTotal));
    job_->Message(MpegFormat("Demux : audio block count = %d", out_.audioBlocks));
    if (!ok)
        job_->Error("Cannot finish the temporary video stream (is the disk full?).");
    if (!audioWritten) {
        job_->Error("Cannot write the audio stream (is the disk full?).");
        ok = 0;
    }
    out_.videoWrites = out_.audioBlocks = out_.writeCount = 0;
    out_.runningTotal = 0;
    out_.demux = false;
    return ok;
}
