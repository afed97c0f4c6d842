// The conversion library's entry to the multiplexer: VideoCD output that vcdimager accepts,
// the cells it reports through, and a cancel that leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "tests/harness/TestEnv.h"
#include "vcdforge/src/Cells.h"
#include "vcdforge/src/MultiplexFiles.h"

namespace {

// Runs the multiplexer on elementary stream fixtures and judges the result by its return code, its
// state cell, the files left in the folder and outside tools. Each test points TMPDIR at its own
// output folder, so one directory listing shows both the output and any leftover temporary file.
// The cancel test adds a second thread that plays the host and writes to the state cell while the
// multiplexer runs. Complaints() filters a tool's log down to its warnings and errors.
std::string Complaints(const std::string& log)
{
    std::string r;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        // The last line may lack a newline; find then gives npos, the rest of the log is taken and
        // the loop ends below.
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos)
            r += line + "\n";
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return r;
}

}  // namespace

TEST(VcdforgeMultiplex, VideoCdFromElementaryStreamsPassesVcdimagerAndAgreesWithMplex)
{
    std::string dir = cwtest::MakeTempDir("vcdforge-mux");
    setenv("TMPDIR", dir.c_str(), 1);
    std::string out = dir + "/out.mpg";
    uint32_t state = 0, progress = 0;
    ASSERT_EQ(vcdf::MultiplexFiles(cwtest::Fixture("vf_vcd.m1v").c_str(), cwtest::Fixture("vf_vcd.mp2").c_str(),
                                       out.c_str(), 1, 0, &state, &progress),
              0);
    // The cell keeps the last phase after a successful run; it is not reset.
    EXPECT_EQ(state, vcdf::kWriteProgram);
    // This has to come before vcdimager and mplex run, since they write their own files into the
    // same folder.
    EXPECT_EQ(peer::FolderEntries(dir), std::vector<std::string>{"out.mpg"}) << "no temporary file is left";
    peer::PsReport rep = peer::VerifyProgramStream(out, 2324, false);
    std::string faults;
    for (auto& f : rep.faults)
        faults += f + "\n";
    EXPECT_EQ(faults, "");
    // The rate counts units of 50 bytes per second, so 3528 means 176400 bytes per second.
    EXPECT_EQ(rep.muxRate, 3528u);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    std::string log;
    // Changing into the folder keeps disc.cue and disc.bin there, and 2>&1 puts error output into
    // the log that Complaints() reads.
    EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && vcdimager -t vcd2 -c disc.cue -b disc.bin " +
                                     peer::Quote(out) + " 2>&1",
                                 &log),
              0)
        << log;
    // An exit code of 0 does not rule out warnings, so the log is searched as well.
    EXPECT_EQ(Complaints(log), "") << log;
    // mplex on the same elementary streams: its buffer checks pass too, and ours on its output.
    std::string mlog;
    std::string theirs = dir + "/mplex.mpg";
    EXPECT_EQ(cwtest::RunCommand("mplex -f 1 -v 1 -o " + peer::Quote(theirs) + " " +
                                     peer::Quote(cwtest::Fixture("vf_vcd.m1v")) + " " +
                                     peer::Quote(cwtest::Fixture("vf_vcd.mp2")) + " 2>&1",
                                 &mlog),
              0)
        << mlog;
    EXPECT_EQ(mlog.find("underflow"), std::string::npos) << mlog;
    peer::PsReport mrep = peer::VerifyProgramStream(theirs, 2324, false);
    EXPECT_EQ(mrep.faults.size(), 0u) << (mrep.faults.empty() ? "" : mrep.faults[0]);
    // Every byte of both streams is carried.
    struct stat v, a;
    ASSERT_EQ(stat(cwtest::Fixture("vf_vcd.m1v").c_str(), &v), 0);
    ASSERT_EQ(stat(cwtest::Fixture("vf_vcd.mp2").c_str(), &a), 0);
    // The payload counted in the packets must equal the input file sizes, so a dropped tail or a
    // doubled packet shows up here.
    EXPECT_EQ(rep.videoBytes, v.st_size);
    EXPECT_EQ(rep.audioBytes, a.st_size);
}

TEST(VcdforgeMultiplex, ACancelInEveryPhaseFailsAndLeavesNoFile)
{
    std::string dir = cwtest::MakeTempDir("vcdforge-mux-cancel");
    setenv("TMPDIR", dir.c_str(), 1);
    // Counts phases, not attempts: the break after a successful cancel limits it to one per phase.
    int cancelled = 0;
    for (uint32_t phase : {vcdf::kScanVideo, vcdf::kScanAudio, vcdf::kWriteProgram}) {
        SCOPED_TRACE(phase);
        std::string out = dir + "/out.mpg";
        // The host thread may be descheduled for the whole of a short phase: then try again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            uint32_t state = 0, progress = 0;
            // An attempt that missed its phase may have finished normally and left an output file,
            // which would spoil the checks of the next one.
            std::remove(out.c_str());
            std::atomic<bool> stop{false};
            std::thread host([&] {
                // `state` is a plain integer shared by two threads, so the host reads and writes
                // it through an atomic_ref.
                std::atomic_ref<uint32_t> cell(state);
                while (!stop.load()) {
                    if (cell.load() == phase) {
                        cell.store(vcdf::kCancel);
                        return;
                    }
                }
            });
            int r = vcdf::MultiplexFiles(cwtest::Fixture("vf_vcd.m1v").c_str(),
                                         cwtest::Fixture("vf_vcd.mp2").c_str(), out.c_str(), 1, 0, &state,
                                         &progress);
            // Ends the host's loop if it never saw the phase. The join must come before the cell
            // is read, so that no late store can change the outcome.
            stop = true;
            host.join();
            // No cancel was stored, so this attempt proves nothing and the next one starts with
            // fresh cells.
            if (std::atomic_ref<uint32_t>(state).load() != vcdf::kCancel)
                continue;
            ++cancelled;
            EXPECT_EQ(r, 1);
            EXPECT_FALSE(peer::PathExists(out));
            EXPECT_TRUE(peer::FolderEntries(dir).empty());
            break;
        }
    }
    // One of the three phases may be missed in all eight attempts without failing the test.
    EXPECT_GE(cancelled, 2);
}

TEST(VcdforgeMultiplex, RefusesABadTypeAndBadInputWithoutOutput)
{
    std::string dir = cwtest::MakeTempDir("vcdforge-mux-bad");
    setenv("TMPDIR", dir.c_str(), 1);
    std::string out = dir + "/out.mpg";
    uint32_t state = 0, progress = 0;
    EXPECT_EQ(vcdf::MultiplexFiles(cwtest::Fixture("vf_vcd.m1v").c_str(), nullptr, out.c_str(), 5, 0, &state,
                                       &progress),
              1);
    // An audio file in the place of the video must be refused too, with a valid type this time.
    EXPECT_EQ(vcdf::MultiplexFiles(cwtest::Fixture("vf_vcd.mp2").c_str(), nullptr, out.c_str(), 1, 0, &state,
                                       &progress),
              1);
    // Checked before the next call, which succeeds and does write to the same path.
    EXPECT_TRUE(peer::FolderEntries(dir).empty());
    // Video alone.
    EXPECT_EQ(vcdf::MultiplexFiles(cwtest::Fixture("vf_vcd.m1v").c_str(), "", out.c_str(), 1, 0, &state,
                                       &progress),
              0);
    EXPECT_EQ(peer::DecodeErrors(out), "");
}
