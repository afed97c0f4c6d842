// The multiplexer over elementary streams cut by the splitter, checked by the independent
// verifier, ffmpeg and the authoring tools.
#include <gtest/gtest.h>

#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "mpeg/tests/TestJob.h"

namespace {

struct Streams {
    std::string video, audio;
    uint32_t first = 0, last = 0;
};

Streams Demux(TestJob& job, const std::string& fixture, uint32_t first, uint32_t last)
{
    Streams s;
    s.video = job.Dir() + "/v.es";
    s.audio = job.Dir() + "/a.es";
    MpegStreamSplitter sp(&job);
    s.first = first;
    s.last = last;
    int kind = 0, second = 0;
    EXPECT_EQ(sp.Split(cwtest::Fixture(fixture), s.video, s.audio, &s.first, &s.last, 1, &kind,
                       &second, true, true, false),
              0);
    return s;
}

int SectorSize(int type) { return type == 1 || type == 3 ? 2324 : 2048; }

}  // namespace

TEST(Multiplexer, EveryTypeWritesAVerifiedStream)
{
    struct Case {
        const char* fixture;
        int type;
    } cases[] = {{"mpeg_ps1.mpg", 0},      {"mpeg_vcd_pal.mpg", 1}, {"mpeg_vcd_ntsc.mpg", 1},
                 {"mpeg_ps2_closed.mpg", 2}, {"mpeg_svcd.mpg", 3},   {"mpeg_dvd_mp2.mpg", 4}};
    for (const Case& c : cases) {
        for (int vbr = 0; vbr < 2; ++vbr) {
            SCOPED_TRACE(std::string(c.fixture) + " type " + std::to_string(c.type) +
                         (vbr ? " vbr" : " cbr"));
            TestJob job;
            Streams s = Demux(job, c.fixture, 12, 80);
            std::string out = job.Dir() + "/out.mpg";
            MpegMultiplexer m(&job);
            ASSERT_NE(m.Multiplex(s.video.c_str(), s.audio.c_str(), out.c_str(), c.type, vbr), 0)
                << (job.errors.empty() ? "" : job.errors[0]);
            peer::PsReport r = peer::VerifyProgramStream(out, SectorSize(c.type), c.type == 0 || c.type == 2);
            for (auto& f : r.faults)
                ADD_FAILURE() << f;
            if (getenv("CW_VERBOSE"))
                for (auto& m : job.messages)
                    printf("%s\n", m.c_str());
            EXPECT_EQ(r.mpeg2, c.type >= 2);
            EXPECT_GT(r.audioPackets, 0u);
            EXPECT_EQ(r.navPacks > 0, c.type == 4);
            EXPECT_EQ(peer::DecodeErrors(out), "");
            EXPECT_EQ(peer::CountFrames(out), int(s.last - s.first + 1));
            // Only the temporary files of the job remain: units files are gone.
            for (auto& t : job.temps)
                EXPECT_NE(std::find(job.deleted.begin(), job.deleted.end(), t), job.deleted.end());
        }
    }
}
