// Conversions through the shared library, run by the plain C host, judged by ffprobe, ffmpeg
// and vcdimager and by the flash and beep that the sources carry at 1.0 s.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace {

using peer::Quote;

// The start of every host command line: the host program, then the library it is to load. Callers
// append the mode and its arguments.
std::string Host() { return std::string(CW_VCDFORGE_HOST) + " " + Quote(CW_VCDFORGE_LIB); }

// "key: value" lines of the host's report.
std::map<std::string, std::string> Parse(const std::string& out)
{
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // "final: 99" is stored as "99" under "final", and a repeated key keeps its last value. A
        // "states:" line with nothing after it has no ": " to split at, so it is entered
        // separately as an empty list; other lines are ignored.
        size_t c = line.find(": ");
        if (c != std::string::npos)
            m[line.substr(0, c)] = line.substr(c + 2);
        else if (line.rfind("states:", 0) == 0)
            m["states"] = "";
    }
    return m;
}

// The state values seen are in the order 1, 2, 3, 4, 10, 11, 12, 99.
bool InOrder(const std::string& states)
{
    static const int order[] = {1, 2, 3, 4, 10, 11, 12, 99};
    std::istringstream in(states);
    // `at` only moves forward, so states may be skipped but not repeated or reversed. 1 2 10 99
    // passes; in 2 1 the search for 1 starts behind 2, runs to 8 and fails. An empty list passes.
    int v, at = 0;
    while (in >> v) {
        while (at < 8 && order[at] != v)
            ++at;
        if (at == 8)
            return false;
        ++at;
    }
    return true;
}

// The exit status is dropped, so callers have to judge a failed command by its output.
std::string Capture(const std::string& cmd)
{
    std::string out;
    cwtest::RunCommand(cmd, &out);
    return out;
}

// One row of the conversion table: the source, the arguments for the host, and which of
// CheckOutput's optional checks apply to it.
struct Case {
    const char* fixture;
    const char* mode;  // "convert" or "remux"
    // ntsc of 1 expects 240 rows at 30000/1001 frames a second, otherwise 288 rows at 25. keep is
    // only handed to the host; its visible effect is stated in `letterbox`.
    int ntsc, keep;
    // Whether the source has a beep to compare with the flash. The output must have an audio
    // stream in either case.
    bool audio;
    bool audioKept;   // the source's Layer II goes in unchanged
    bool letterbox;   // black rows at the top of the output
};

// The checks that every finished VideoCD stream has to pass, followed by those the case asks for.
// A failed ASSERT here leaves only this function, so the caller's loop goes on with the next case.
void CheckOutput(const Case& c, const std::string& dir, const std::string& out)
{
    bool ntsc = c.ntsc == 1;
    double fps = ntsc ? 30000.0 / 1001.0 : 25.0;
    std::string v = peer::StreamEntries(out, "v:0", "codec_name,width,height,r_frame_rate,bit_rate");
    EXPECT_EQ(v, std::string("codec_name=mpeg1video\nwidth=352\nheight=") + (ntsc ? "240" : "288") +
                     "\nr_frame_rate=" + (ntsc ? "30000/1001" : "25/1") + "\nbit_rate=1150000\n");
    EXPECT_EQ(peer::StreamEntries(out, "a:0", "codec_name,sample_rate,channels,bit_rate"),
              "codec_name=mp2\nsample_rate=44100\nchannels=2\nbit_rate=224000\n");
    EXPECT_EQ(peer::DecodeErrors(out), "");
    // The source lasts 3 s: as many frames at the output rate, within one frame.
    int frames = peer::CountFrames(out);
    // 3 s are 75 frames for PAL and about 89.9 for NTSC, so 74 to 76 or 89 to 90 frames pass.
    EXPECT_NEAR(frames, 3.0 * fps, 1.0);
    // vcdimager makes a VideoCD 2.0 image without a warning.
    std::string log, problems;
    EXPECT_EQ(peer::VcdImagerCheck(dir, out, &problems, &log), 0) << log;
    EXPECT_EQ(problems, "") << log;
    // Flash and beep: where they were in the source, within one frame of each other.
    double flash = peer::FlashTime(out, fps);
    // One frame is 0.04 s for PAL; the extra millionth keeps a flash exactly one frame off from
    // failing through rounding.
    EXPECT_NEAR(flash, 1.0, 1.0 / fps + 1e-6);
    if (c.audio) {
        double beep = peer::BeepTime(out);
        EXPECT_NEAR(beep - flash, 0.0, 1.0 / fps) << "flash " << flash << " beep " << beep;
    }
    if (c.letterbox) {
        // Four rows of 352 pixels at one gray byte each make 1,408 bytes.
        std::string top = Capture("ffmpeg -v error -ss 0.5 -i " + Quote(out) +
                                  " -frames:v 1 -vf crop=352:4:0:0,format=gray -f rawvideo -");
        // Without this check a failed ffmpeg would give an empty text, in which no pixel is
        // bright.
        ASSERT_EQ(top.size(), 352u * 4);
        int bright = 0;
        // The limit of 40 leaves room for coding noise above black. The cast matters where char is
        // signed: bytes from 128 up would turn negative and count as dark.
        for (char ch : top)
            bright += static_cast<unsigned char>(ch) > 40;
        EXPECT_EQ(bright, 0) << "the top rows are black";
    }
    if (c.audioKept) {
        // Both audio streams are taken out with -c copy, so equal bytes mean that the Layer II
        // frames were not encoded again. Only the first 10,000 bytes are compared, which allows
        // the two to end differently.
        std::string a = Capture("ffmpeg -v error -i " + Quote(out) + " -map 0:a -c copy -f mp2 -");
        std::string b = Capture("ffmpeg -v error -i " + Quote(cwtest::Fixture(c.fixture)) +
                                " -map 0:a -c copy -f mp2 -");
        ASSERT_GT(a.size(), 10000u);
        EXPECT_EQ(a.substr(0, 10000), b.substr(0, 10000)) << "the Layer II frames are copied";
    }
}

// Gives each test a fresh directory, with the host's temporary root as a subfolder of it, so that
// leftover temporary files can be told apart from output files.
class Conversions : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = cwtest::MakeTempDir("vcdforge-conv");
        tmp_ = dir_ + "/tmp";
        mkdir(tmp_.c_str(), 0700);
    }
    // Runs the host in dir_ with its own TMPDIR; returns its report.
    std::map<std::string, std::string> Run(const std::string& args, int* status = nullptr)
    {
        std::string out;
        // The cd makes a relative name such as out.mpg land in dir_, and TMPDIR sends the work
        // folders to tmp_. The host's error output is discarded.
        int rc = cwtest::RunCommand("cd " + Quote(dir_) + " && TMPDIR=" + Quote(tmp_) + " " + Host() + " " + args +
                                        " 2>/dev/null",
                                    &out);
        if (status)
            *status = rc;
        // The raw report is kept for the failure messages, since Parse drops the lines it does not
        // know.
        last_ = out;
        return Parse(out);
    }
    std::string dir_, tmp_, last_;
};

}  // namespace

TEST_F(Conversions, SourcesOfEveryKindBecomeVideoCds)
{
    const Case cases[] = {
        {"vf_dvd_43.mpg", "convert", 0, 0, true, false, false},
        {"vf_dvd_169.mpg", "convert", 0, 1, true, false, true},
        {"vf_dvd_169.mpg", "convert", 0, 0, true, false, false},
        {"vf_ntsc.mpg", "convert", 1, 0, true, false, false},
        {"vf_m1_30.mpg", "convert", 0, 0, true, true, false},
        {"vf_m1_300.mpg", "convert", 0, 1, true, false, false},
        {"vf_vcd.mpg", "remux", 0, 0, true, true, false},
        // No sound: the VideoCD gets silence.
        {"vf_bare.m2v", "convert", 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.mode + " ntsc " + std::to_string(c.ntsc) + " keep " +
                     std::to_string(c.keep));
        std::string out = dir_ + "/out.mpg";
        // All cases write to the same name, so an earlier output must go or it could pass for this
        // case's result.
        std::remove(out.c_str());
        std::string args = std::string(c.mode) + " " + Quote(cwtest::Fixture(c.fixture)) + " " + Quote(out);
        if (std::string(c.mode) == "convert")
            args += " " + std::to_string(c.ntsc) + " " + std::to_string(c.keep);
        int rc = -1;
        auto r = Run(args, &rc);
        EXPECT_EQ(rc, 0) << last_;
        EXPECT_EQ(r["final"], "99") << last_;
        EXPECT_EQ(r["result"], "0");
        EXPECT_EQ(r["progress"], "0");
        EXPECT_TRUE(InOrder(r["states"])) << r["states"];
        // Here the missing key is the good outcome.
        EXPECT_EQ(r.count("progress above 100"), 0u);
        EXPECT_EQ(peer::FolderEntries(tmp_).size(), 0u) << "no temporary file is left";
        if (std::string(c.mode) == "convert") {
            // A report without a "previews" line reads as 0 and fails.
            EXPECT_GE(std::atoi(r["previews"].c_str()), 2);
        }
        // Ends the whole test, as the checks that follow need a file to read.
        ASSERT_TRUE(peer::PathExists(out));
        CheckOutput(c, dir_, out);
    }
}

TEST_F(Conversions, RemultiplexingABareVideoCdStreamAddsSilence)
{
    int rc = 0;
    auto r = Run("remux " + Quote(cwtest::Fixture("vf_vcd.m1v")) + " out.mpg", &rc);
    EXPECT_EQ(rc, 0) << last_;
    EXPECT_TRUE(InOrder(r["states"])) << r["states"];
    EXPECT_EQ(r["final"], "99");
    EXPECT_EQ(r["frames"], "100");
    std::string out = dir_ + "/out.mpg";
    EXPECT_EQ(peer::DecodeErrors(out), "");
    // 100 frames at 25 a second last 4.0 s, and the added silence has to be as long as the
    // picture.
    EXPECT_NEAR(peer::AudioSeconds(out), 4.0, 0.05);
    std::string log;
    // Warnings need not change vcdimager's exit status, so its error output joins the log, which
    // is then searched for them.
    EXPECT_EQ(cwtest::RunCommand("cd " + Quote(dir_) + " && vcdimager -t vcd2 " + Quote(out) + " 2>&1", &log), 0);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_TRUE(peer::FolderEntries(tmp_).empty());
    EXPECT_TRUE(peer::PathExists(cwtest::Fixture("vf_vcd.m1v"))) << "the source stays";
}

TEST_F(Conversions, ProbeAndGetters)
{
    auto r = Run("check " + Quote(cwtest::Fixture("vf_vcd.mpg")));
    EXPECT_EQ(r["check"], "3");  // PAL VideoCD: packs, not the NTSC streams
    EXPECT_EQ(r["frames"], "0");
    r = Run("check " + Quote(cwtest::Fixture("mpeg_vcd_ntsc.mpg")));
    EXPECT_EQ(r["check"], "2");  // NTSC VideoCD: packs and streams
    r = Run("check " + Quote(cwtest::Fixture("vf_dvd_43.mpg")));
    EXPECT_EQ(r["check"], "5");
    r = Run("check " + Quote(cwtest::Fixture("vf_vcd.mp2")));
    EXPECT_EQ(r["check"], "1");
    // Remultiplexing streams faster than a VideoCD carries is refused at the multiplexer.
    int status = 0;
    r = Run("remux " + Quote(cwtest::Fixture("vf_dvd_43.mpg")) + " out.mpg", &status);
    EXPECT_NE(status, 0);
    // The state cell stays at 10, the first of the multiplexer's states, and never gets to 99.
    EXPECT_EQ(r["final"], "10");
    EXPECT_FALSE(peer::PathExists(dir_ + "/out.mpg"));
    EXPECT_TRUE(peer::FolderEntries(tmp_).empty());
    // A file that is no MPEG video: -2, the cells untouched, nothing made.
    int rc = 0;
    r = Run("convert " + Quote(cwtest::Fixture("vf_vcd.mp2")) + " out.mpg 0 0", &rc);
    EXPECT_EQ(r["result"], "-2");
    EXPECT_EQ(r["final"], "0");
    EXPECT_EQ(r["frames"], "0");
    EXPECT_FALSE(peer::PathExists(dir_ + "/out.mpg"));
}

TEST_F(Conversions, ACancelInEveryStateEndsSoonWithNothingLeft)
{
    struct C {
        const char* mode;
        // The state at which the host is to cancel, passed as its last argument.
        int state;
    } cases[] = {{"convert", 1}, {"convert", 2}, {"convert", 3}, {"convert", 4}, {"convert", 10},
                 {"convert", 11}, {"convert", 12}, {"remux", 1}, {"remux", 2}, {"remux", 12}};
    for (const C& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.state));
        bool remux = std::string(c.mode) == "remux";
        std::string args = std::string(c.mode) + " " +
                           Quote(cwtest::Fixture(remux ? "vf_vcd.mpg" : "vf_dvd_43.mpg")) + " out.mpg";
        if (std::string(c.mode) == "convert")
            args += " 0 0";
        int rc = 0;
        std::map<std::string, std::string> r;
        // The host may be descheduled for the whole of a short step: then it tries again.
        for (int attempt = 0; attempt < 6; ++attempt) {
            std::remove((dir_ + "/out.mpg").c_str());
            r = Run(args + " " + std::to_string(c.state), &rc);
            // A final 99 means that the conversion finished before the cancel took hold; any other
            // value is an outcome to judge.
            if (r["final"] != "99")
                break;
        }
        EXPECT_NE(rc, 0);
        // This is -1 in an unsigned 32-bit cell, the value that a cancelled conversion leaves as
        // its state.
        EXPECT_EQ(r["final"], "4294967295") << last_;
        EXPECT_LT(std::atof(r["cancel-ms"].c_str()), 1000.0) << last_;
        EXPECT_FALSE(peer::PathExists(dir_ + "/out.mpg"));
        // Listing the whole directory also catches a ".partial-" working file that OutputFile
        // might leave beside the output.
        EXPECT_EQ(peer::FolderEntries(dir_), std::vector<std::string>{"tmp"});
        EXPECT_TRUE(peer::FolderEntries(tmp_).empty());
    }
}

TEST_F(Conversions, AFullDiskNeverReachesDone)
{
    // Three limits, so that the writing fails after different amounts of data.
    for (int kb : {16, 200, 400}) {
        SCOPED_TRACE(kb);
        std::string out;
        // A limit on file size stands in for the full disk; bash counts it in units of 1,024
        // bytes. Going over it normally kills the process with SIGXFSZ. The empty trap makes the
        // signal ignored, which survives the exec, so the host sees a failing write instead and
        // has to report it.
        int rc = cwtest::RunCommand("cd " + Quote(dir_) + " && TMPDIR=" + Quote(tmp_) + " bash -c " +
                                        Quote("trap '' XFSZ; ulimit -f " + std::to_string(kb) + "; exec " + Host() +
                                              " convert " + Quote(cwtest::Fixture("vf_m1_300.mpg")) +
                                              " out.mpg 0 0") +
                                        " 2>/dev/null",
                                    &out);
        auto r = Parse(out);
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(r["final"], "99") << out;
        EXPECT_FALSE(peer::PathExists(dir_ + "/out.mpg"));
        EXPECT_TRUE(peer::FolderEntries(tmp_).empty());
    }
}

TEST_F(Conversions, TwoConversionsAtOnceInOneHostAndInTwoProcesses)
{
    std::string src = Quote(cwtest::Fixture("vf_m1_300.mpg"));
    int rc = 0;
    // Both conversions run inside one host process, which reports them under keys that start with
    // a- and b-.
    auto r = Run("two " + src + " a.mpg b.mpg", &rc);
    EXPECT_EQ(rc, 0) << last_;
    EXPECT_EQ(r["a-final"], "99");
    EXPECT_EQ(r["b-final"], "99");
    std::string out;
    // The first host runs in the background and the second in the foreground. s1 is therefore the
    // status of d.mpg, and wait $! fetches that of c.mpg; the sum is 0 only when both succeeded.
    // The two share one TMPDIR, so their work folders must not collide.
    rc = cwtest::RunCommand("cd " + Quote(dir_) + " && export TMPDIR=" + Quote(tmp_) + "; (" + Host() + " convert " +
                                src + " c.mpg 0 0 > c.log 2>&1 & " + Host() + " convert " + src +
                                " d.mpg 1 1 > d.log 2>&1; s1=$?; wait $!; s2=$?; exit $((s1 + s2)))",
                            &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* f : {"a.mpg", "b.mpg", "c.mpg", "d.mpg"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(peer::DecodeErrors(dir_ + "/" + f), "");
        // d.mpg is the one made with ntsc 1: 3 s give about 90 frames there and 75 in the PAL
        // outputs.
        EXPECT_NEAR(peer::CountFrames(dir_ + "/" + f), std::string(f) == "d.mpg" ? 90 : 75, 1);
    }
    EXPECT_TRUE(peer::FolderEntries(tmp_).empty());
}

// More than 90 minutes of PAL (past the 131,072 frames of a fixed frame limit), at a tiny size so
// that the source stays small; the output is about a gigabyte.
TEST_F(Conversions, LongerThanNinetyMinutesOfPal)
{
    const int seconds = 5410;  // 135,250 frames
    std::string src = dir_ + "/long.mpg";
    ASSERT_EQ(cwtest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=32x32:rate=25:duration=" +
                                 std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                                 std::to_string(seconds) + " -threads 1 -c:v mpeg1video -b:v 48k -g 15 -bf 2 "
                                 "-c:a mp2 -b:a 64k -f mpeg " + Quote(src)),
              0);
    int rc = 0;
    auto r = Run("convert " + Quote(src) + " out.mpg 0 0", &rc);
    EXPECT_EQ(rc, 0) << last_;
    EXPECT_EQ(r["final"], "99");
    std::string out = dir_ + "/out.mpg";
    // Counts the video packets, one for each picture, which spares ffprobe from decoding the whole
    // stream just to get a number.
    std::string count = Capture("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                "stream=nb_read_packets -of csv=p=0 " + Quote(out));
    EXPECT_NEAR(std::atof(count.c_str()), seconds * 25.0, 1.0);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    EXPECT_NEAR(peer::AudioSeconds(out), seconds, 0.1);
    // The fixture has no clean-up step of its own, so these large files are deleted here.
    std::remove(out.c_str());
    std::remove(src.c_str());
}
