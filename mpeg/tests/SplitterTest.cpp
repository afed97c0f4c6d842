// The stream splitter against real program streams made by ffmpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/TestJob.h"

namespace {

struct Cut {
    uint32_t first, last;
    uint32_t realFirst, realLast;
    int result;
};

Cut SplitPlain(TestJob& job, const std::string& src, const std::string& v, const std::string& a,
               uint32_t first, uint32_t last)
{
    MpegStreamSplitter s(&job);
    Cut c{first, last, first, last, 0};
    int kind = 0, second = 0;
    c.result = s.Split(src, v, a, &c.realFirst, &c.realLast, 1, &kind, &second, true, true, a.empty());
    return c;
}

}  // namespace

TEST(Splitter, PlainCutsKeepTheFramesTheyReport)
{
    struct Case {
        const char* file;
        uint32_t first, last;
    } cases[] = {
        {"mpeg_ps2_open.mpg", 0, 40},     {"mpeg_ps2_open.mpg", 100, 200},
        {"mpeg_ps2_open.mpg", 105, 105},  {"mpeg_ps2_open.mpg", 420, 500},
        {"mpeg_ps2_open.mpg", 700, 9999}, {"mpeg_ps2_closed.mpg", 24, 60},
        {"mpeg_ps1.mpg", 30, 90},         {"mpeg_ts_wrap.mpg", 60, 150},
        {"mpeg_ts_high.mpg", 30, 170},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.file) + " " + std::to_string(k.first) + ".." + std::to_string(k.last));
        TestJob job;
        std::string v = job.Dir() + "/v.m2v", a = job.Dir() + "/a.mp2";
        Cut c = SplitPlain(job, cwtest::Fixture(k.file), v, a, k.first, k.last);
        ASSERT_EQ(c.result, 0) << (job.errors.empty() ? "" : job.errors[0]);
        EXPECT_LE(c.realFirst, k.first);
        EXPECT_EQ(peer::DecodeErrors(v, "mpegvideo"), "");
        int frames = peer::CountFrames(v, "mpegvideo");
        EXPECT_EQ(frames, int(c.realLast - c.realFirst + 1));
        if (getenv("CW_VERBOSE"))
            printf("%s %u..%u -> %u..%u frames %d audio %.3f msgs %zu\n", k.file, k.first, k.last,
                   c.realFirst, c.realLast, frames, peer::AudioSeconds(a, "mp3"), job.messages.size());
        double vs = frames / 25.0, as = peer::AudioSeconds(a, "mp3");
        EXPECT_NEAR(as, vs, 0.0241) << "audio " << as << " video " << vs;
    }
}
