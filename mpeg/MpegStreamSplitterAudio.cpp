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
    int br = kBitRates[layer_ & 3][bitRateIndex & 15];
    double f = kFrequencies[frequencyIndex & 3];
    if (br == 0 || f == 0) {
        frameSize_ = 0;
        secPerFrame_ = 0;
        return;
    }
    if (layer_ == 3) {
        frameSize_ = 4 * static_cast<int32_t>(std::floor(br * 12 / f + 0.5));
        secPerFrame_ = 384 / (f * 1000);
    } else {
        frameSize_ = static_cast<int32_t>(std::floor(br * 144 / f + 0.5));
        secPerFrame_ = 1152 / (f * 1000);
    }
}

void MpegStreamSplitter::AudioByte(uint8_t b)
{
    ++audioBytes_;
    audioWindow_ = audioWindow_ << 8 | b;
    if (frameStarted_) {
        if (cursor_.pos >= kMaxAudioFrame) {
            cursor_.pos = 0;
            frameStarted_ = false;
            resyncPending_ = !firstFramePending_;
        } else if (!cursor_.Append(b)) {
            Fail(kBadStream, "Out of memory for the audio frame.");
            return;
        }
    }
    switch (syncState_) {
    case 0:
        if (b == 0xFF &&
            (firstFramePending_ || !frameStarted_ || cursor_.pos - 1 >= frameSize_ - 1))
            syncState_ = 1;
        break;
    case 1:
        if (b < 0xF8) {
            syncState_ = 0;
        } else if (firstFramePending_ || ((b >> 1) & 3) == layer_) {
            syncState_ = 2;
        } else {
            job_->Message(MpegFormat("bad audio stream: FF %02X found", b));
            syncState_ = b == 0xFF ? 1 : 0;
        }
        break;
    case 2:
        syncState_ = 3;
        break;
    default: {
        syncState_ = 0;
        uint32_t h1 = (audioWindow_ >> 16) & 0xFF, h2 = (audioWindow_ >> 8) & 0xFF;
        int layer = (h1 >> 1) & 3, bri = h2 >> 4, sri = (h2 >> 2) & 3;
        if (layer == 0 || bri == 0 || bri == 15 || sri == 3)
            break;  // not a usable header
        if (!frameStarted_) {
            frameStarted_ = true;
            uint8_t head[4] = {static_cast<uint8_t>(audioWindow_ >> 24), static_cast<uint8_t>(h1),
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
    if (syncState_ != 0)
        return 0;
    uint32_t avail = 0;
    const uint8_t* p = reader_.Contiguous(avail);
    if (!p)
        return 0;
    uint32_t n = std::min<uint32_t>(avail, static_cast<uint32_t>(limit));
    if (frameStarted_) {
        if (cursor_.pos >= kMaxAudioFrame)
            return 0;
        n = std::min<uint32_t>(n, static_cast<uint32_t>(kMaxAudioFrame - cursor_.pos));
    }
    // Inside a frame's data a 0xFF starts no header before the frame's size is reached.
    uint32_t from = 0;
    if (frameStarted_ && !firstFramePending_ && frameSize_ - 1 > cursor_.pos)
        from = std::min<uint32_t>(n, static_cast<uint32_t>(frameSize_ - 1 - cursor_.pos));
    const void* ff = std::memchr(p + from, 0xFF, n - from);
    uint32_t k = ff ? static_cast<uint32_t>(static_cast<const uint8_t*>(ff) - p) : n;
    if (k == 0)
        return 0;
    if (frameStarted_ && !cursor_.Append(p, static_cast<int32_t>(k))) {
        Fail(kBadStream, "Out of memory for the audio frame.");
        return 0;
    }
    for (uint32_t i = k > 4 ? k - 4 : 0; i < k; ++i)
        audioWindow_ = audioWindow_ << 8 | p[i];
    audioBytes_ += k;
    reader_.Consume(k);
    return static_cast<int>(k);
}

void MpegStreamSplitter::AudioBoundary()
{
    uint32_t h1 = (audioWindow_ >> 16) & 0xFF, h2 = (audioWindow_ >> 8) & 0xFF,
             h3 = audioWindow_ & 0xFF;
    if (firstFramePending_ || resyncPending_) {
        bool firstFrame = firstFramePending_;
        if (firstFrame) {
            firstFramePending_ = false;
            firstAudioTs_ = currentTs_;
            layer_ = (h1 >> 1) & 3;
            bitRateIndex_ = h2 >> 4;
            frequencyIndex_ = (h2 >> 2) & 3;
            mode_ = h3 >> 6;
            AudioFrameMeasures(bitRateIndex_, frequencyIndex_);
            if (firstAudioFrameSize_ == 0)
                firstAudioFrameSize_ = frameSize_;
        } else {
            resyncPending_ = false;
        }
        curAudioTime_ = AudioClock(currentTs_);
        lastAudioTsUsed_ = currentTs_;
        audioStampFresh_ = false;
        if (firstFrame) {
            double fps = Fps();
            // The part's clock: 0 where its first picture is shown, its end after its last.
            rangeStart_ = 0;
            rangeEnd_ = outPictures_ / fps;
            job_->Message(MpegFormat(" FR(%.3f) Video(%d,%d)=> Audio(%.3f,%.3f) ", fps,
                                     static_cast<int>(realFirst_), static_cast<int>(realLast_),
                                     rangeStart_, rangeEnd_));
            if (errorSum_ != 0) {
                double floor = std::min(0.0, rangeStart_);
                job_->Message(MpegFormat("Audio ErrorSum = %.3f", errorSum_));
                rangeStart_ -= errorSum_;
                errorSum_ = 0;
                if (rangeStart_ < floor) {
                    job_->Message(MpegFormat("Left boundary over %.3f", rangeStart_));
                    errorSum_ = floor - rangeStart_;
                    rangeStart_ = floor;
                }
            }
        }
    }
    int32_t bytes = cursor_.pos - 4;
    if (frameSize_ > 0 && bytes >= frameSize_ - 1) {
        if (AudioFrame(bytes)) {
            passDone_ = true;
            return;
        }
    }
    if (passDone_)
        return;
    // The new header starts the next frame.
    if (cursor_.pos >= 4) {
        std::memmove(buffer_.data, buffer_.data + cursor_.pos - 4, 4);
        cursor_.pos = 4;
    }
    int bri = h2 >> 4, sri = (h2 >> 2) & 3;
    if (bri != bitRateIndex_ || sri != frequencyIndex_) {
        AudioFrameMeasures(bri, sri);
        job_->Message(MpegFormat("Audio info changed ! : bitRate = %d,freq = %f",
                                 kBitRates[layer_ & 3][bri], kFrequencies[sri]));
    } else {
        AudioFrameMeasures(bitRateIndex_, frequencyIndex_);
    }
}

// Audio times are on the video's clock: 0 is the display time of the first picture of the pass,
// so that audio keeps the place its time stamps give it against the pictures.
double MpegStreamSplitter::AudioClock(double ts) const
{
    return ts - (haveStartTs_ ? startTs_ : firstAudioTs_);
}

// A source time of the sound on the part's clock: from the group whose I picture is shown
// last before it, so that the sound follows the pictures as they were written.
double MpegStreamSplitter::PartTime(double t)
{
    if (anchors_.empty())
        return t - realFirst_ / Fps();
    while (anchorAt_ + 1 < anchors_.size()) {
        const Anchor& next = anchors_[anchorAt_ + 1];
        bool cross = next.jump ? std::fabs(t - next.source) < std::fabs(t - anchors_[anchorAt_].source)
                               : next.source <= t;
        if (!cross)
            break;
        ++anchorAt_;
    }
    // Sound whose clock went back past the written pictures, with no jump of the pictures
    // left to follow: it belongs to pictures after the part.
    if (t < anchors_[anchorAt_].source - 1.0 && anchorAt_ + 1 == anchors_.size())
        return rangeEnd_ + 1.0;
    return anchors_[anchorAt_].part + (t - anchors_[anchorAt_].source);
}

bool MpegStreamSplitter::FillSilence(double& error, bool first)
{
    const double half = secPerFrame_ * 0.5;
    if (!(error > half) || secPerFrame_ <= 0)
        return true;
    if (first)
        job_->Message(
            MpegFormat("Audio error = %.3f,SecPerFrame = %.3f", error, secPerFrame_));
    int added = 0;
    bool haveSilent = MakeSilentFrame();
    // A gap is filled up to the end of the range at most.
    while (error > half && outPos_ + half < rangeEnd_) {
        if (haveSilent && !WriteAudio(silent_, static_cast<int32_t>(silentLength_)))
            return false;
        error -= secPerFrame_;
        outPos_ += secPerFrame_;
        ++added;
    }
    job_->Message(MpegFormat("%d frame of dummy sound added", added));
    return true;
}

bool MpegStreamSplitter::AudioFrame(int32_t bytes)
{
    double start = PartTime(curAudioTime_);
    // A whole frame lasts its samples' time, whatever its padding; only a frame cut short
    // lasts its share of it.
    double duration = frameSize_ <= 0        ? 0
                      : bytes >= frameSize_ - 1 ? secPerFrame_
                                                : bytes * secPerFrame_ / frameSize_;
    // The next frame takes the latest stamp when its header is the first to begin in the
    // stamped packet, also when the stamp steps back (pieces joined with overlapping sound):
    // the overlap is then left out below.
    if (audioStampFresh_ && audioBytes_ - 4 >= audioStampFrom_) {
        audioStampFresh_ = false;
        lastAudioTsUsed_ = currentTs_;
        curAudioTime_ = AudioClock(currentTs_);
    } else {
        curAudioTime_ += duration;
    }
    double middle = start + duration / 2;
    if (middle >= rangeEnd_) {
        if (!firstInRange_) {
            firstInRange_ = true;
            errorSum_ = rangeEnd_ - outPos_;
        }
        rangeOpen_ = false;
        return true;
    }
    if (firstInRange_) {
        if (middle < rangeStart_)
            return false;
        // The output's sound begins where the carried error puts it.
        outPos_ = rangeStart_ - errorSum_;
        double error = start - outPos_;
        if (!FillSilence(error, true))
            return true;
        firstInRange_ = false;
    } else {
        // Frames are placed by their time stamps: a frame that overlaps the sound already
        // written by more than a frame is left out, a gap of more than a frame is filled with
        // silent frames (a frame's leeway keeps the jitter of the stamps from doing either).
        double error = start - outPos_;
        if (error < -secPerFrame_) {
            job_->Message(MpegFormat("Audio overlap of %.3f s: one frame left out", -error));
            return false;
        }
        if (error > secPerFrame_) {
            job_->Message(MpegFormat("Audio gap of %.3f s", error));
            if (!FillSilence(error, false))
                return true;
        }
    }
    outPos_ += duration;
    remainder_ = rangeEnd_ - outPos_;
    if (!WriteAudio(buffer_.data, bytes))
        return true;
    return false;
}

void MpegStreamSplitter::EndOfAudioPass()
{
    // A frame cut short by the end of the source is not copied.
    if (frameStarted_ && !firstFramePending_ && frameSize_ > 0 && cursor_.pos >= frameSize_ - 1)
        AudioFrame(cursor_.pos);
    if (!firstInRange_) {
        firstInRange_ = true;
        errorSum_ = rangeEnd_ - outPos_;
    }
    rangeOpen_ = false;
}

bool MpegStreamSplitter::MakeSilentFrame()
{
    if (silent_)
        return silentLength_ > 0;
    MP2ENC_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.value[0] = 1;
    config.value[1] = 128;
    config.value[2] = kFrequencyHz[frequencyIndex_ & 3];
    config.value[3] = static_cast<uint32_t>(mode_ & 3);
    config.value[4] = static_cast<uint32_t>(kBitRates[layer_ & 3][bitRateIndex_ & 15]);
    config.value[12] = 1;
    uint32_t samples = 0, size = 0, handle = 0;
    if (kv_MP2EncOpen(&config, &samples, &size, &handle) != 0) {
        job_->Message("The silent audio frame cannot be made.");
        silent_ = static_cast<uint8_t*>(std::malloc(1));
        silentLength_ = 0;
        return false;
    }
    std::vector<int16_t> pcm(samples, 0);
    silent_ = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    uint32_t length = 0;
    if (silent_)
        kv_MP2EncEncodeFrame(handle, samples, pcm.data(), silent_, &length);
    kv_MP2EncClose(handle);
    silentLength_ = silent_ ? length : 0;
    return silentLength_ > 0;
}

// ---- demultiplex output ----

int MpegStreamSplitter::OpenDemuxOutput(const std::string& videoPath, const std::string& audioPath)
{
    CloseOutput(demuxVideo_);
    CloseOutput(demuxAudio_);
    demux_ = true;
    writeCount_ = 0;
    runningTotal_ = 0;
    videoWrites_ = 0;
    audioBlocks_ = 0;
    pictureTotal_ = 0;
    errorSum_ = 0;
    remainder_ = 0;
    byteTotal_ = 0;
    firstAudioFrameSize_ = 0;
    demuxVideoPath_ = videoPath;
    demuxAudioPath_ = audioPath;
    demuxVideo_ = CreateFileA(videoPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    demuxAudio_ = CreateFileA(audioPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (demuxVideo_ == INVALID_HANDLE_VALUE || demuxAudio_ == INVALID_HANDLE_VALUE) {
        job_->Error("Cannot create the temporary stream files \"" + videoPath + "\" and \"" +
                    audioPath + "\".");
        return 0;
    }
    return 1;
}

bool MpegStreamSplitter::WriteDemux(const uint8_t* data, int32_t n, int streamId)
{
    HANDLE h = streamId == 0xC0 ? demuxAudio_ : demuxVideo_;
    if (streamId == 0xE0) {
        lastVideoPos_ = win::FileTell(h);
        ++videoWrites_;
    } else if (firstAudioFrameSize_ > 0) {
        audioBlocks_ += n / firstAudioFrameSize_;
    }
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE || !WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr)) {
        Fail(kWriteFailed, streamId == 0xC0 ? "Cannot write the audio stream (is the disk full?)."
                                            : "Cannot write the video stream (is the disk full?).");
        return false;
    }
    ++writeCount_;
    byteTotal_ += n;
    return true;
}

int MpegStreamSplitter::CloseDemuxOutput()
{
    int ok = 1;
    if (demuxVideo_ != INVALID_HANDLE_VALUE) {
        if (kind_ == 2 && profile_ == 4 && level_ == 8 && !TrimTrailingSequenceHeader(demuxVideo_))
            ok = 0;
        if (!WriteSequenceEnd(demuxVideo_))
            ok = 0;
    } else {
        ok = 0;
    }
    if (demuxVideo_ != INVALID_HANDLE_VALUE && !CloseHandle(demuxVideo_))
        ok = 0;
    demuxVideo_ = INVALID_HANDLE_VALUE;
    if (demuxAudio_ != INVALID_HANDLE_VALUE && !CloseHandle(demuxAudio_))
        ok = 0;
    demuxAudio_ = INVALID_HANDLE_VALUE;
    job_->Message(MpegFormat("Demux : video gop count = %d, picture count = %d", videoWrites_,
                             pictureTotal_));
    job_->Message(MpegFormat("Demux : audio block count = %d", audioBlocks_));
    if (!ok)
        job_->Error("Cannot finish the temporary video stream (is the disk full?).");
    videoWrites_ = audioBlocks_ = writeCount_ = 0;
    runningTotal_ = 0;
    demux_ = false;
    return ok;
}
