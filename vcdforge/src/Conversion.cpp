/*
 * Turns an MPEG source into a VideoCD file, either by coding its streams anew or by multiplexing
 * them as they are, and tests whether a file already has that form. Both conversions run through
 * Convert, which opens the source once as a test, takes the lock, splits the source into a work
 * folder and passes the pieces to a callback. The callback makes the missing or unsuitable streams
 * and ends in Multiplex. Progress and cancelling go through the host's two cells, entered with
 * EnterStep before each stage. Past the open test the return value is 0 in any case, so the
 * outcome is read from the state cell, where kDone marks success.
 */
#include "vcdforge/src/Conversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "libs/audec/audec.h"
#include "libs/mvdec2/mvdec2.h"
#include "vcdforge/mp2enc/Mp2Encoder.h"
#include "vcdforge/src/Cells.h"
#include "vcdforge/src/FrameResize.h"
#include "vcdforge/src/MpegStreamSplitter.h"
#include "vcdforge/src/MultiplexFiles.h"
#include "vcdforge/src/StereoResampler.h"
#include "vcdforge/src/VideoEncoder.h"
#include "vcdforge/src/WorkFolder.h"

namespace vcdf {
namespace {

// Written by the conversion and read through LastFrameCount and LastFrameRate, possibly from
// another thread, hence atomic. Both are zero from the start of a conversion until its split has
// succeeded.
std::atomic<uint32_t> gFrameCount{0};
std::atomic<float> gFrameRate{0.0f};

// The encoders and the multiplexer keep their state per library: one conversion at a time. A
// second one that starts meanwhile waits for the first to end.
std::mutex& ConversionLock()
{
    static std::mutex m;
    return m;
}

// Closes the decoder on each way out of the scope. A handle of 0 stands for none.
struct Mpeg2Closer {
    Mpeg2Handle h = 0;
    ~Mpeg2Closer()
    {
        if (h)
            closeMpeg2(h);
    }
};

// Opens the source with the video decoder and closes it again at once. A null or empty path counts
// as not decodable and doesn't reach the decoder.
bool Decodable(const char* path)
{
    if (!path || !*path)
        return false;
    int w = 0, h = 0;
    uint32_t unused = 0;
    Mpeg2Handle d = openMpeg2(path, &w, &h, &unused);
    if (!d)
        return false;
    closeMpeg2(d);
    return true;
}

// Zero bytes count as success without a call, as an encoder may have nothing to hand over after a
// frame.
bool WriteAll(FILE* f, const uint8_t* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

struct FileCloser {
    FILE* f = nullptr;
    ~FileCloser()
    {
        if (f)
            std::fclose(f);
    }
    // Reports whether the last buffered bytes reached the file, which the destructor can't do.
    // Clearing f keeps the destructor from closing it a second time; a file that never opened
    // gives false.
    bool Close()
    {
        bool ok = f && std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }
};

// A Layer II output of 224 kbit/s, 44.1 kHz stereo: one frame of 1,152 sample pairs a call.
class Mp2Output {
public:
    explicit Mp2Output(const std::string& path)
    {
        f_.f = std::fopen(path.c_str(), "wb");
        uint32_t perCall = 0;
        // The encoder is opened only if the file is. 2304 is 1,152 samples for each of two
        // channels, the size Frame passes, so another value from the encoder counts as failure.
        open_ = f_.f && Mp2EncOpen(2, 224, 44100, 2, &perCall, nullptr) == 0 && perCall == 2304;
    }
    ~Mp2Output() { Mp2EncClose(); }
    bool Ok() const { return open_; }
    // Takes 2,304 interleaved values. The encoder's buffer is written out right after the call
    // that filled it, before the next frame can change it.
    bool Frame(const int16_t* samples)
    {
        return Mp2EncEncodeFrame(samples, 2304) == 0 && WriteAll(f_.f, Mp2EncGetBuffer(), Mp2EncGetSize());
    }
    bool Close() { return f_.Close(); }

private:
    FileCloser f_;
    bool open_ = false;
};

// The video step: decode, map the frame rate, resize, encode into `out`. False on failure or
// cancel (the state cell tells which).
bool EncodeVideo(const std::string& es, const std::string& out, bool ntsc, unsigned char keepAspect,
                 const MpegStreamSplitter& split, uint64_t outputFrames, double ratio, uint32_t* state,
                 uint32_t* progress, PreviewCallback preview)
{
    const int W = 352, H = ntsc ? 240 : 288;
    int w = 0, h = 0;
    uint32_t unused = 0;
    Mpeg2Closer dec;
    dec.h = openMpeg2(es.c_str(), &w, &h, &unused);
    if (!dec.h || w <= 0 || h <= 0)
        return false;
    BITMAPINFOHEADER decodedHeader = MakeBitmapHeader(w, h, 24);
    // At least one byte, so that data() is usable even if the decoder reports no size. The zeros
    // also serve as the picture if the very first decode fails.
    std::vector<uint8_t> decoded(static_cast<size_t>(std::max(getImageSpaceB2(dec.h), 1)), 0);
    FileCloser f;
    f.f = std::fopen(out.c_str(), "wb");
    if (!f.f)
        return false;
    if (VideoEncoderOpen(2, 4, 8, 15, 3, W, H, 1, 1150000, 2, ntsc ? 4 : 3, ntsc ? 12 : 8, ntsc ? 4 : 5,
                         ntsc ? 4 : 5, "") != 0) {
        VideoEncoderFree();
        return false;
    }
    bool resize = w != W || h != H;
    // The output pixels' shape: a 4:3 picture of 352 x H.
    double outPixel = (4.0 / 3.0) / (static_cast<double>(W) / H);
    // Shape of a source pixel relative to an output pixel; 1 means that no correction is needed.
    // With H = 240 outPixel is 1.3333 / 1.4667 = 0.909, with 288 it is 1.091.
    double pixelAspect = SourcePixelAspect(split.VideoIsMpeg2(), split.AspectCode(), w, h) / outPixel;
    BITMAPINFOHEADER resizedHeader{};
    std::vector<uint8_t> resized;
    std::vector<uint8_t> frame(VideoEncoderFrameBytes(), 0);
    bool ok = true;
    uint64_t decodedCount = 0;
    // Set once a picture has gone through the conversion below, so the frame buffer holds
    // something to repeat.
    bool havePicture = false;
    for (uint64_t i = 0; i < outputFrames && ok; ++i) {
        if (Cancelled(state))
            break;
        SetProgress(progress, static_cast<uint32_t>(static_cast<double>(i) / outputFrames * 100.0));
        // The source picture shown at output frame i; pictures in between are passed over (a
        // faster source) or the last one is coded again (a slower source).
        uint64_t wanted = static_cast<uint64_t>(std::floor(static_cast<double>(i) / ratio + 1e-6));
        bool fresh = false;
        // Decodes up to and including the wanted picture, since pictures come only in sequence.
        // The count also goes up when a decode fails, so the loop ends and the last good picture
        // stays in use.
        while (decodedCount <= wanted) {
            if (getNextRGB2(dec.h, decoded.data()) == 0)
                havePicture = fresh = true;
            ++decodedCount;
        }
        // With no new picture the frame buffer still holds the last one, and the conversion is
        // skipped. The second condition lets the zeroed buffer through once when nothing has been
        // decoded yet.
        if (fresh || !havePicture) {
            const BITMAPINFOHEADER* ph = &decodedHeader;
            uint8_t* pb = decoded.data();
            if (resize) {
                ResizeFrame(decodedHeader, decoded.data(), W, H, keepAspect, pixelAspect, resizedHeader, resized);
                ph = &resizedHeader;
                pb = resized.data();
            }
            // At most one preview in 30 output frames, and none when that frame repeats a picture.
            // The callback gets a copy of the header, so changing it doesn't disturb the
            // conversion.
            if (preview && i % 30 == 0) {
                BITMAPINFOHEADER copy = *ph;
                preview(&copy, pb);
            }
            std::fill(frame.begin(), frame.end(), 0);
            ConvertDibToEncoderFrame(ph, pb, frame.data());
            havePicture = true;
        }
        ok = VideoEncoderEncodeFrame(frame.data()) == 0 &&
             WriteAll(f.f, VideoEncoderOutput(), VideoEncoderTakeBytes());
    }
    // Runs after a cancel or an error too, so that the encoder is shut down. Closing can leave
    // more output, which has to be written before the file is closed.
    if (VideoEncoderClose() != 0)
        ok = false;
    if (!WriteAll(f.f, VideoEncoderOutput(), VideoEncoderTakeBytes()))
        ok = false;
    if (!f.Close())
        ok = false;
    return ok && !Cancelled(state);
}

// The audio step: decode, resample to 44.1 kHz stereo, code as Layer II at 224 kbit/s. The
// audio's lead or lag on the first picture is made up with silence or cut off.
bool EncodeAudio(const std::string& es, const std::string& out, const MpegStreamSplitter& split,
                 double videoSeconds, uint32_t* state, uint32_t* progress)
{
    KvmpaHandle a = kvmpa_openfile(es.c_str());
    if (!a)
        return false;
    // Declared right after the open, so the returns below and a cancel in the loop all close the
    // decoder.
    struct AudecCloser {
        KvmpaHandle h;
        ~AudecCloser() { kvmpa_close(h); }
    } closer{a};
    WAVEFORMATEX fmt{};
    if (kvmpa_getformat(a, &fmt) != 0 || fmt.nChannels < 1 || fmt.nChannels > 2 || fmt.nSamplesPerSec == 0)
        return false;
    // The lead in sample pairs at the output rate: a tenth of a second is 4,410, whatever the
    // source's rate.
    int64_t lead = static_cast<int64_t>(std::llround(split.AudioLead() * 44100.0));
    StereoResampler resampler;
    if (!resampler.Open(static_cast<int>(fmt.nSamplesPerSec), fmt.nChannels, lead))
        return false;
    Mp2Output mp2(out);
    if (!mp2.Ok())
        return false;

    // Length of the video in sample pairs, 441,000 for 10 seconds. The loop below stops once at
    // least one whole frame more than this is coded.
    const int64_t wantedSamples = static_cast<int64_t>(std::llround(videoSeconds * 44100.0));
    int64_t coded = 0;
    bool ok = true;
    std::vector<int16_t> frame;
    // Drains the resampler of the frames it can give. With final false an incomplete frame waits
    // for more input; with true the rest is asked for as well. It does nothing once ok is false.
    auto codeFrames = [&](bool final) {
        while (ok && resampler.TakeFrame(frame, final)) {
            ok = mp2.Frame(frame.data());
            coded += 1152;
        }
    };
    std::vector<uint8_t> pcm(kKvmpaMaxFrameBytes);
    int bytes = 0;
    // At least 1, because total is a divisor below.
    uint32_t frames = 0, total = std::max<uint32_t>(1, split.AudioFrames());
    auto push = [&](const uint8_t* in, int inSamples) {
        if (!resampler.Push(in, inSamples))
            ok = false;
    };
    for (int r = kvmpa_firstframe(a, 0, pcm.data(), &bytes); r == 0 && ok;
         r = kvmpa_nextframe(a, pcm.data(), &bytes)) {
        if (Cancelled(state))
            return false;
        SetProgress(progress, std::min<uint32_t>(99, static_cast<uint32_t>(100.0 * frames++ / total)));
        // Bytes to samples per channel at 2 bytes each: 4,608 bytes of stereo are 1,152.
        push(pcm.data(), bytes / (2 * fmt.nChannels));
        codeFrames(false);
        if (coded >= wantedSamples + 1152)
            break;  // the sound runs on past the last picture
    }
    // The empty push tells the resampler that the input has ended and must come before the final
    // drain, or the samples it still holds would be missing.
    push(nullptr, 0);
    codeFrames(true);
    if (!mp2.Close())
        ok = false;
    return ok && !Cancelled(state);
}

// A VideoCD player and authoring tools expect a sound track: a source without one gets
// silence as long as the video.
bool EncodeSilence(const std::string& out, double seconds, uint32_t* state)
{
    Mp2Output mp2(out);
    if (!mp2.Ok())
        return false;
    std::vector<int16_t> zeros(2304, 0);
    // Rounded up, so the silence is not shorter than the video: 10 seconds need 382.8 frames and
    // get 383.
    const int64_t frames = static_cast<int64_t>(std::ceil(seconds * 44100.0 / 1152.0));
    bool ok = true;
    for (int64_t k = 0; k < frames && ok; ++k) {
        if (Cancelled(state))
            return false;
        ok = mp2.Frame(zeros.data());
    }
    // The file is closed even if a frame failed, and both results count.
    return mp2.Close() && ok;
}

bool KeepAudioAsItIs(const MpegStreamSplitter& s)
{
    // Only Layer II of 44.1 kHz stereo at 224 kbit/s that starts with the first picture goes in
    // unchanged.
    double frame = 1152.0 / 44100.0;
    // Half a frame is 576 samples or about 13 ms. With a larger lead or lag the sound goes through
    // EncodeAudio, which can shift it.
    return s.AudioLayer() == 2 && s.AudioIsMpeg1() && s.AudioSampleRate() == 44100 && s.AudioChannels() == 2 &&
           s.AudioBitRate() == 224000 && std::fabs(s.AudioLead()) <= frame / 2;
}

// The split shared by both conversions: state 1 and 2. On success `video` names the video
// elementary stream (the source itself for a bare one) and `audio` the audio one ("" for none).
bool SplitSource(MpegStreamSplitter& split, const char* source, WorkFolder& folder, std::string& video,
                 std::string& audio, uint32_t& frames, uint32_t* state, uint32_t* progress)
{
    video = folder.File("tmp_v");
    audio = folder.File("tmp_a");
    // Start and end of the range to split; the largest value asks for everything.
    uint32_t first = 0, last = 0xFFFFFFFFu;
    int kind = 0;
    int r = split.Split(source, video.c_str(), audio.c_str(), &first, &last, &kind, state, progress);
    if (r == MpegStreamSplitter::kFailed)
        return false;
    // A bare video stream needs no copy: the source takes the place of the split file, and the two
    // work files are removed.
    if (r == MpegStreamSplitter::kBareVideo) {
        WorkFolder::Remove(video);
        WorkFolder::Remove(audio);
        video = source;
        audio.clear();
    } else if (split.AudioBitRate() == 0) {
        audio.clear();
    }
    // Published before the cancel test, so the host can read the count and rate even of a
    // conversion it stopped here.
    frames = split.Pictures();
    gFrameCount = frames;
    gFrameRate = static_cast<float>(split.FramesPerSecond());
    if (Cancelled(state))
        return false;
    return frames > 0;
}

bool Multiplex(const std::string& video, const std::string& audio, const char* output, uint32_t* state,
               uint32_t* progress)
{
    // A cancel is left in the cell, and the step is not entered.
    if (!EnterStep(state, kScanVideo))
        return false;
    SetProgress(progress, 0);
    if (MultiplexFiles(video.c_str(), audio.empty() ? nullptr : audio.c_str(), output, 1, 0, state, progress) != 0)
        return false;
    // kDone is written only after the multiplexer has succeeded. A cancel that arrives before this
    // point still wins and gives false.
    if (!EnterStep(state, kDone))
        return false;
    SetProgress(progress, 0);
    return true;
}

}  // namespace

uint32_t LastFrameCount() { return gFrameCount; }
float LastFrameRate() { return gFrameRate; }

namespace {

// What both conversions do first: the open test (-2), one conversion at a time, the private
// folder and the split; then `rest` with the split's results.
template <class Rest>
int Convert(const char* source, const char* output, uint32_t* state, uint32_t* progress, Rest&& rest)
{
    gFrameCount = 0;
    gFrameRate = 0.0f;
    // Tested before the lock, so an unusable path returns -2 at once instead of waiting for a
    // running conversion.
    if (!Decodable(source) || !output || !*output)
        return -2;
    // Locals are destroyed in reverse order, so the splitter and the folder are gone before the
    // lock lets the next conversion start.
    std::lock_guard<std::mutex> lock(ConversionLock());
    WorkFolder folder;
    WorkFolder::Scope scope(&folder);
    if (!folder.Ok()) {
        // Without a folder the state stays at the first step, and the host doesn't see kDone.
        EnterStep(state, kSplitVideo);
        return 0;
    }
    MpegStreamSplitter split;
    std::string video, audio;
    uint32_t frames = 0;
    // rest runs inside this scope, because the names it gets point into the folder. Its early
    // returns need no value, as the state cell keeps the last step entered.
    if (SplitSource(split, source, folder, video, audio, frames, state, progress))
        rest(split, folder, video, audio, frames);
    return 0;
}

}  // namespace

int ConvertToVcd(const char* source, const char* output, unsigned char ntsc, unsigned char keepAspect,
                 uint32_t* state, uint32_t* progress, PreviewCallback preview)
{
    return Convert(source, output, state, progress,
                   [&](MpegStreamSplitter& split, WorkFolder& folder, const std::string& video,
                       const std::string& audio, uint32_t frames) {
                       // Only 1 selects 29.97 pictures a second and 240 lines; any other value
                       // gives 25 and 288.
                       bool isNtsc = ntsc == 1;
                       const double outRate = isNtsc ? 30000.0 / 1001.0 : 25.0;
                       const double ratio = outRate / split.FramesPerSecond();
                       // 240 source pictures at a ratio of 1.25 give 300 output frames. Rounding
                       // down keeps the last wanted picture inside the source, and the minimum of
                       // 1 covers a source so short that the result would be 0.
                       const uint64_t outputFrames = std::max<uint64_t>(
                           1, static_cast<uint64_t>(std::floor(static_cast<double>(frames) * ratio + 1e-6)));
                       if (!EnterStep(state, kVideo))
                           return;
                       SetProgress(progress, 0);
                       std::string video2 = folder.File("tmp_v2");
                       if (!EncodeVideo(video, video2, isNtsc, keepAspect, split, outputFrames, ratio, state,
                                        progress, preview))
                           return;
                       if (!EnterStep(state, kAudio))
                           return;
                       SetProgress(progress, 0);
                       // Taken from the output frames, not from the source, so the sound is
                       // measured against the video as it was coded.
                       const double seconds = static_cast<double>(outputFrames) / outRate;
                       std::string audio2 = audio;
                       // Three cases: no sound gets silence, suitable sound keeps the split file,
                       // and the rest is coded again.
                       if (audio.empty()) {
                           audio2 = folder.File("tmp_a2");
                           if (!EncodeSilence(audio2, seconds, state))
                               return;
                       } else if (!KeepAudioAsItIs(split)) {
                           audio2 = folder.File("tmp_a2");
                           if (!EncodeAudio(audio, audio2, split, seconds, state, progress))
                               return;
                       }
                       Multiplex(video2, audio2, output, state, progress);
                   });
}

// The video goes in unchanged, and so does any sound, whatever its format. Only a missing track is
// made here, with its length taken from the source's own picture rate.
int RemultiplexToVcd(const char* source, const char* output, uint32_t* state, uint32_t* progress)
{
    return Convert(source, output, state, progress,
                   [&](MpegStreamSplitter& split, WorkFolder& folder, const std::string& video,
                       const std::string& audio, uint32_t frames) {
                       std::string sound = audio;
                       if (sound.empty()) {
                           sound = folder.File("tmp_a2");
                           if (!EncodeSilence(sound, frames / split.FramesPerSecond(), state))
                               return;
                       }
                       Multiplex(video, sound, output, state, progress);
                   });
}

// Gives 1 if the file can't be opened or split. Otherwise 2 and 3 stand for a VideoCD pack layout
// with and without matching streams, 4 and 5 for another layout with and without them.
int ProbeVcd(const char* path)
{
    if (!Decodable(path))
        return 1;
    WorkFolder folder;
    if (!folder.Ok())
        return 1;
    MpegStreamSplitter split;
    // The range ends at 30 instead of the largest value, so the test needn't split a long file.
    // The cells are local, so the host can neither follow nor cancel it.
    uint32_t first = 0, last = 30, state = 0, progress = 0;
    int kind = 0;
    std::string v = folder.File("tmp_v"), a = folder.File("tmp_a");
    int r = split.Split(path, v.c_str(), a.c_str(), &first, &last, &kind, &state, &progress);
    if (r == MpegStreamSplitter::kFailed)
        return 1;
    bool layout = MpegStreamSplitter::IsVcdPackLayout(path);
    // Rate code 4 is 30000/1001, so together with 352 x 240 only the NTSC form matches; a stream
    // of 25 pictures a second gives 3 or 5.
    bool streams = split.FrameRateCode() == 4 && split.Height() == 240 && split.Width() == 352 &&
                   split.VideoBitRate() <= 1151929 && split.AudioLayer() == 2 && split.AudioIsMpeg1() &&
                   split.AudioBitRate() == 224000 && split.AudioSampleRate() == 44100;
    return layout ? (streams ? 2 : 3) : (streams ? 4 : 5);
}

}  // namespace vcdf
