/*
 * Joins a video file and a sound file into one program stream. The caller fills the shared Mux()
 * input first; RunMultiplex reads it in place, codes the sound again if needed, and has the
 * multiplexer write to a working path that is committed at the end. QueueJob links the multiplexer
 * to the dialog: its texts and percents go to the queues, and the abort flag is its stop signal.
 */
#include "vcdpress/src/Multiplex.h"

#include <cmath>

#include "mpeg/MpegJob.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "vcdforge/src/WorkFolder.h"
#include "vcdpress/src/AudioStep.h"
#include "vcdpress/src/Strings.h"
#include "vcdpress/src/TextQueues.h"

namespace vcdp {
namespace {

// The multiplexer's reporting in this library: errors and status lines into the dialog's
// queues, percents on its bar, the abort flag as the stop request.
class QueueJob final : public MpegJob {
public:
    explicit QueueJob(vcdf::WorkFolder& folder) : folder_(folder) {}
    void Message(const std::string&) override {}
    void Log(const std::string& text) override { PostStatusMessage(text); }
    void Error(const std::string& text) override { PostErrorMessage(text); }
    void LogString(int id) override
    {
        switch (id) {
        case 1030:
            PostStatusMessage(LoadText(129));
            break;
        case 1031:
            PostStatusMessage(LoadText(126));
            break;
        case 1032: {
            MuxPreset preset{};
            MpegMultiplexer::PresetFor(1, false, preset);
            PostStatusMessage(MpegFormat(LoadText(124).c_str(), preset.userMuxRate * 50));
            PostStatusMessage(LoadText(125));
            break;
        }
        default:
            break;
        }
    }
    void ReportProgress(double percent) override
    {
        // Clamped to 0..100 and cut to whole percents, then posted only on a change: 41.2 followed
        // by 41.9 causes one post of 41. A post waits for the dialog's answer, so repeats would
        // hold up the multiplexer.
        int p = static_cast<int>(std::floor(percent < 0 ? 0 : percent > 100 ? 100 : percent));
        if (p != last_)
            PostProgress(last_ = p);
    }
    // A new step forgets the last percent, so its first report goes out even when the number is
    // the same.
    void SetProgressSubStep(int) override { last_ = -1; }
    bool ShouldContinue() override { return g_abortFlag.load() == 0; }
    std::string MakeTempFile(const std::string& base) override { return folder_.File(base); }
    bool DeleteTempFile(const std::string& path) override
    {
        vcdf::WorkFolder::Remove(path);
        return true;
    }

private:
    vcdf::WorkFolder& folder_;
    int last_ = -1;
};

}  // namespace

MuxInput& Mux()
{
    static MuxInput input;
    return input;
}

int PrepareMultiplex() { return 1; }

int RunMultiplex(bool video, bool audio)
{
    try {
        MuxInput& in = Mux();
        // A copy, so a re-encoded path can replace it without changing Mux(). The lead limit below
        // is half a Layer II frame, 0.5 * 1152 / 44100 or about 0.0131 s: 0.010 s is accepted,
        // while 0.020 s either way leads to a re-encode.
        std::string sound = in.audio;
        // A sound that is not a VideoCD's, or that does not start with the pictures, is coded again.
        if (audio && (!IsVideoCdAudio(sound) || std::fabs(in.audioLead) > 0.5 * 1152 / 44100.0)) {
            PostStatusMessage("      Encoding audio to 44.1 kHz Layer II...");
            if (!ReencodeAudio(sound, in.reencodedAudio, in.audioLead, in.seconds,
                               [](int p) { PostProgress(p); }))
                return g_abortFlag.load() ? 1 : 0;
            sound = in.reencodedAudio;
        }
        if (g_abortFlag.load())
            return 1;
        // Declared before the job, which keeps a reference to it, so it is destroyed after the
        // job.
        vcdf::WorkFolder folder;
        if (!folder.Ok()) {
            PostErrorMessage("Unable to make a folder for temporary files.");
            return 0;
        }
        vcdf::OutputFile out(in.output);
        if (!out.Ok()) {
            PostErrorMessage(MpegFormat("Unable to open program file %s.", in.output.c_str()));
            return 0;
        }
        QueueJob job(folder);
        MpegMultiplexer mux(&job);
        int written = mux.Multiplex(video ? in.video.c_str() : nullptr, audio ? sound.c_str() : nullptr,
                                    out.Working().c_str(), 1, 0);
        // Checked before the result so that a stopped run returns 1 whatever the multiplexer
        // reports; returning ahead of Commit keeps an unfinished stream from its final name.
        if (g_abortFlag.load())
            return 1;
        if (!written)
            return 0;
        if (!out.Commit()) {
            PostErrorMessage(MpegFormat("Unable to open program file %s.", in.output.c_str()));
            return 0;
        }
        PostProgress(100);
        return 1;
    } catch (...) {
        PostErrorMessage("Multiplexing ran out of memory.");
        return 0;
    }
}

}  // namespace vcdp
