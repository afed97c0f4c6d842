#include "vcdforge/src/MultiplexFiles.h"

#include <cmath>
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
