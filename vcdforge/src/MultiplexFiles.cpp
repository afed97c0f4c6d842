#include "vcdforge/src/MultiplexFiles.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "mpeg/MpegJob.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "vcdforge/src/Cells.h"
#include "vcdforge/src/WorkFolder.h"

namespace vcdf {
namespace {

// The multiplexer's reporting in this library: no texts, phases and percents into the cells,
// temporary files in the conversion's private folder.
class CellsJob final : public MpegJob {
public:
    CellsJob(uint32_t* state, uint32_t* progress, WorkFolder& folder)
        : state_(state), progress_(progress), folder_(folder)
    {
    }
    void Message(const std::string&) override {}
    void Log(const std::string&) override {}
    void Error(const std::string&) override {}
    void LogString(int) override {}
    void ReportProgress(double percent) override
    {
        SetProgress(progress_, static_cast<uint32_t>(std::floor(percent < 0 ? 0 : percent)));
    }
    void SetProgressSubStep(int index) override
    {
        if (!EnterStep(state_, kScanVideo + static_cast<uint32_t>(index)))
            cancelled_ = true;
        else
            SetProgress(progress_, 0);
    }
    bool ShouldContinue() override { return !cancelled_ && !Cancelled(state_); }
    std::string MakeTempFile(const std::string& base) override { return folder_.File(base); }
    bool DeleteTempFile(const std::string& path) override
    {
        WorkFolder::Remove(path);
        return true;
    }

private:
    uint32_t* state_;
    uint32_t* progress_;
    WorkFolder& folder_;
    bool cancelled_ = false;
};

// Bytes per second that the streams ask for, from the video sequence header's bit rate and the
// first audio frame header; 0 when a header cannot be read.
double StreamBytesPerSecond(const char* video, const char* audio)
{
    uint8_t v[12] = {};
    FILE* f = std::fopen(video, "rb");
    if (!f)
        return 0;
    size_t n = std::fread(v, 1, sizeof v, f);
    std::fclose(f);
    if (n < 12 || v[0] || v[1] || v[2] != 1 || v[3] != 0xB3)
        return 0;
    double rate = ((v[8] << 10 | v[9] << 2 | v[10] >> 6) & 0x3FFFF) * 400.0 / 8.0;
    if (audio && *audio) {
        uint8_t a[4] = {};
        f = std::fopen(audio, "rb");
        if (f) {
            n = std::fread(a, 1, sizeof a, f);
            std::fclose(f);
            static const int kLayer2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
            if (n == 4 && a[0] == 0xFF && (a[1] & 0xE0) == 0xE0)
                rate += kLayer2[a[2] >> 4] * 125.0;
        }
    }
    return rate;
}

}  // namespace

int MultiplexFiles(const char* video, const char* audio, const char* output, uint32_t type, uint32_t vbr,
                   uint32_t* state, uint32_t* progress)
{
    try {
        if (!video || !*video || !output || !*output || type > 4)
            return 1;
        std::unique_ptr<WorkFolder> own;
        WorkFolder* folder = WorkFolder::Current();
        if (!folder) {
            own = std::make_unique<WorkFolder>();
            folder = own.get();
        }
        if (!folder->Ok())
            return 1;
        // A kind with a fixed mux rate cannot carry streams faster than it: their decoders' buffers
        // would run dry. Such streams are refused rather than written as a broken disc.
        MuxPreset preset{};
        if (MpegMultiplexer::PresetFor(static_cast<int>(type), vbr != 0, preset) && preset.userMuxRate > 0) {
            int capacity = preset.sectorSize - (type >= 2 ? 36 : 30);
            double needed = std::ceil(std::ceil(double(preset.sectorSize) / capacity *
                                                StreamBytesPerSecond(video, audio)) *
                                      0.02);
            if (needed > preset.userMuxRate)
                return 1;
        }
        OutputFile out(output);
        if (!out.Ok())
            return 1;
        CellsJob job(state, progress, *folder);
        MpegMultiplexer mux(&job);
        int written = mux.Multiplex(video, audio && *audio ? audio : nullptr, out.Working().c_str(),
                                    static_cast<int>(type), vbr ? 1 : 0);
        if (!written || !job.ShouldContinue())
            return 1;
        return out.Commit() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace vcdf
