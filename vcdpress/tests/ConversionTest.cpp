// Conversions through the shared library, run by a host program in a child process (offscreen),
// judged by ffprobe, ffmpeg and vcdimager and by the flash and beep that the sources carry at 1.0 s.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace {

using peer::Quote;

constexpr double kNtsc = 30000.0 / 1001.0;

std::string Capture(const std::string& cmd)
{
    std::string out;
    cwtest::RunCommand(cmd, &out);
    return out;
}

// Mean of each plane (Y, Cb, Cr) of the pictures of the first `seconds`, decoded by ffmpeg at
// 352 x 240 in studio range.
std::vector<double> PlaneMeans(const std::string& path, double seconds)
{
    const std::string raw = Capture("ffmpeg -v error -i " + Quote(path) + " -an -t " + std::to_string(seconds) +
                                    " -vf scale=352:240:flags=bicubic+accurate_rnd+full_chroma_int,format=yuv420p"
                                    " -f rawvideo -");
    const size_t ys = 352 * 240, cs = ys / 4, n = ys + 2 * cs;
    std::vector<double> sum(3, 0.0);
    size_t frames = 0;
    for (size_t off = 0; off + n <= raw.size(); off += n, ++frames)
        for (size_t i = 0; i < n; ++i)
            sum[i < ys ? 0 : i < ys + cs ? 1 : 2] += static_cast<unsigned char>(raw[off + i]);
    if (frames)
        for (int p = 0; p < 3; ++p)
            sum[p] /= static_cast<double>(frames * (p ? cs : ys));
    return sum;
}

// What the host printed.
struct Report {
    std::string text;
    std::vector<std::string> log, boxes;
    std::vector<int> results;
    bool alive = false, watchdog = false;
    long stoppedMs = -1;
    bool Logged(const std::string& line) const
    {
        for (const auto& l : log)
            if (l == line)
                return true;
        return false;
    }
};

Report ParseReport(const std::string& out)
{
    Report r;
    r.text = out;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("LOG: ", 0) == 0)
            r.log.push_back(line.substr(5));
        else if (line.rfind("BOX: ", 0) == 0)
            r.boxes.push_back(line.substr(5));
        else if (line.rfind("RESULT: ", 0) == 0)
            r.results.push_back(std::atoi(line.c_str() + 8));
        else if (line == "HOST ALIVE")
            r.alive = true;
        else if (line == "WATCHDOG")
            r.watchdog = true;
        else if (line.rfind("STOPPED_MS: ", 0) == 0)
            r.stoppedMs = std::atol(line.c_str() + 12);
    }
    return r;
}

class VcdpressConversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = cwtest::MakeTempDir("vcdpress-conv");
        tmp_ = dir_ + "/tmp";
        mkdir(tmp_.c_str(), 0700);
        runtime_ = dir_ + "/runtime";
        mkdir(runtime_.c_str(), 0700);
    }
    // Runs the host in dir_ with its own TMPDIR, offscreen.
    Report Run(const std::string& input, const std::string& output, const std::string& options = "",
               const std::string& lang = "C")
    {
        std::string out;
        cwtest::RunCommand("cd " + Quote(dir_) + " && TMPDIR=" + Quote(tmp_) + " XDG_RUNTIME_DIR=" + Quote(runtime_) +
                               " QT_QPA_PLATFORM=offscreen LANG=" + lang + " LC_ALL= timeout 300 " + CW_VCDPRESS_HOST + " " +
                               Quote(CW_VCDPRESS_LIB) + " " + Quote(input) + " " + Quote(output) + " " + options +
                               " 2>/dev/null",
                           &out);
        return ParseReport(out);
    }
    std::string dir_, tmp_, runtime_;
};

struct Case {
    const char* fixture;
    double fps;       // of the source
    bool audioKept;   // its Layer II goes in unchanged
};

TEST_F(VcdpressConversion, SourcesOfEveryKindBecomeVideoCds)
{
    const Case cases[] = {
        {"vp_pal.mpg", 25, false},      // MPEG-2 video of PAL size, Layer II of 48 kHz
        {"vp_ntsc.mpg", kNtsc, false},  // MPEG-2 video of NTSC size, Layer II of 48 kHz
        {"vp_m1_300.mpg", 25, true},    // MPEG-1 of 300 x 280, Layer II of 44.1 kHz at 224 kbit/s
        {"vp_mp3.mpg", 25, false},      // MP3 of 22.05 kHz
        {"vp_late.mpg", 25, true},      // clocks that start at 3,600 s
        {"vp_pal_vcd.mpg", 25, true},   // a VideoCD of PAL size and rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        if (!cwtest::HaveFixture(c.fixture))
            continue;
        const std::string src = cwtest::Fixture(c.fixture), out = dir_ + "/out.mpg";
        std::remove(out.c_str());
        Report r = Run(src, out);
        ASSERT_EQ(r.results, std::vector<int>{1}) << r.text;
        EXPECT_TRUE(r.alive);
        EXPECT_TRUE(r.boxes.empty()) << r.text;
        // The lines of the run, in their places.
        const char* lines[] = {"  Demultiplexing...", "  Setting VCD options...", "  Launching video encoding thread...",
                               "  Launching multiplex thread...", "      Scanning video...", "      Scanning audio...",
                               "      Total data rate : 176400 bytes/sec", "      Output stream...",
                               "  Converting finished."};
        for (const char* l : lines)
            EXPECT_TRUE(r.Logged(l)) << l << "\n" << r.text;
        const int sourceFrames = peer::CountFrames(src);
        EXPECT_TRUE(r.Logged("  Total " + std::to_string(sourceFrames) + " frames")) << r.text;
        EXPECT_TRUE(r.Logged("  Play time is 3[sec]") || r.Logged("  Play time is 2[sec]")) << r.text;
        EXPECT_EQ(r.Logged("      Encoding audio to 44.1 kHz Layer II..."), !c.audioKept) << r.text;

        EXPECT_EQ(peer::StreamEntries(out, "v:0", "codec_name,width,height,r_frame_rate,bit_rate"),
                  "codec_name=mpeg1video\nwidth=352\nheight=240\nr_frame_rate=30000/1001\nbit_rate=1150000\n");
        EXPECT_EQ(peer::StreamEntries(out, "a:0", "codec_name,sample_rate,channels,bit_rate"),
                  "codec_name=mp2\nsample_rate=44100\nchannels=2\nbit_rate=224000\n");
        EXPECT_EQ(peer::DecodeErrors(out), "");
        // The play time at 29.97 frames per second, within one frame.
        const double seconds = sourceFrames / c.fps;
        EXPECT_NEAR(peer::CountFrames(out), seconds * kNtsc, 1.0);
        std::string problems, log;
        EXPECT_EQ(peer::VcdImagerCheck(dir_, out, &problems, &log), 0) << log;
        EXPECT_EQ(problems, "") << log;
        // The flash where it was, the beep with it within one frame.
        double flash = peer::FlashTime(out, kNtsc), beep = peer::BeepTime(out);
        EXPECT_NEAR(flash, 1.0, 1.0 / kNtsc + 1e-6);
        EXPECT_NEAR(beep - flash, 0.0, 1.0 / kNtsc) << "flash " << flash << " beep " << beep;
        // The colours stay: each plane's mean over the pictures before the flash, as the
        // source's within 0.3 of a level (resized and with pictures repeated as they are).
        const std::vector<double> mine = PlaneMeans(out, 0.6), theirs = PlaneMeans(src, 0.6);
        std::printf("%s: Y %.2f/%.2f Cb %.2f/%.2f Cr %.2f/%.2f\n", c.fixture, mine[0], theirs[0], mine[1], theirs[1],
                    mine[2], theirs[2]);
        for (int p = 0; p < 3; ++p)
            EXPECT_NEAR(mine[p], theirs[p], 0.3) << "plane " << p;
        if (c.audioKept) {
            std::string a = Capture("ffmpeg -v error -i " + Quote(out) + " -map 0:a -c copy -f mp2 -");
            std::string b = Capture("ffmpeg -v error -i " + Quote(src) + " -map 0:a -c copy -f mp2 -");
            ASSERT_GT(a.size(), 10000u);
            EXPECT_EQ(a.substr(0, 10000), b.substr(0, 10000)) << "the Layer II frames are copied";
        }
        EXPECT_EQ(peer::FolderEntries(tmp_), std::vector<std::string>{}) << "temporary files are left";
        std::remove((dir_ + "/disc.cue").c_str());
        std::remove((dir_ + "/disc.bin").c_str());
    }
}

// A source of video stream 0xE0 and audio stream 0xC0 whose payloads are not MPEG at all.
void WriteJunkStream(const std::string& path)
{
    std::ofstream f(path, std::ios::binary);
    auto stamp = [&](int prefix, uint64_t t) {
        f.put(static_cast<char>(prefix << 4 | ((t >> 29) & 0xE) | 1));
        f.put(static_cast<char>(t >> 22));
        f.put(static_cast<char>(((t >> 14) & 0xFE) | 1));
        f.put(static_cast<char>(t >> 7));
        f.put(static_cast<char>((t << 1) | 1));
    };
    for (int k = 0; k < 20; ++k) {
        const char pack[] = {0, 0, 1, '\xBA', 0x21, 0, 1, 0, 1, '\x80', 0x1B, '\x83'};
        f.write(pack, sizeof pack);
        for (int id : {0xE0, 0xC0}) {
            const int payload = 1000;
            const char head[] = {0, 0, 1, static_cast<char>(id), static_cast<char>((payload + 5) >> 8),
                                 static_cast<char>((payload + 5) & 255)};
            f.write(head, sizeof head);
            stamp(2, 45000 + k * 3600);
            for (int i = 0; i < payload; ++i)
                f.put(static_cast<char>(0x55));
        }
    }
}

TEST_F(VcdpressConversion, RefusalsAndFailuresReturnZeroAndTheHostGoesOn)
{
    if (!cwtest::HaveFixture("vp_small.mpg") || !cwtest::HaveFixture("vp_vob.mpg"))
        return;
    const std::string good = cwtest::Fixture("vp_m1_300.mpg"), out = dir_ + "/out.mpg";
    const std::string tiny = dir_ + "/tiny.mpg", junk = dir_ + "/junk.mpg";
    {
        std::ofstream f(tiny, std::ios::binary);
        f << std::string(99, '\0');
    }
    WriteJunkStream(junk);
    struct Failure {
        std::string input, output, options;
        std::string shown;  // a message box, or a log line
    } failures[] = {
        {dir_ + "/missing.mpg", out, "", "Make sure the MPEG filename once again."},
        {good, dir_ + "/no/such/folder/out.mpg", "", "Make sure the MPEG filename once again."},
        {cwtest::Fixture("vp_ntsc_vcd.mpg"), out, "", "This is a VideoCD MPEG-1 streams! Choose another file!"},
        {cwtest::Fixture("vp_vob.mpg"), out, "", "  Can not convert MPEG2 stream!"},
        {tiny, out, "", "  Unable to get file size."},
        {cwtest::Fixture("vp_audio_only.mpg"), out, "", "  Video stream not found!"},
        {junk, out, "", "The video of the source cannot be decoded."},
        // Writes that fail in the split, in the encoder and in the multiplexer.
        {cwtest::Fixture("vp_pal.mpg"), out, "--fsize 300000", "Error writing to output file."},
        {cwtest::Fixture("vp_small.mpg"), out, "--fsize 300000", "Video encoding process failed. Exit the application and restart it."},
        {cwtest::Fixture("vp_small.mpg"), out, "--fsize 480000", "Multiplexing process failed. Exit the application and restart it."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.input + " " + f.options);
        Report r = Run(f.input, f.output, f.options);
        EXPECT_EQ(r.results, std::vector<int>{0}) << r.text;
        EXPECT_TRUE(r.alive) << r.text;
        EXPECT_FALSE(r.watchdog);
        bool shown = r.Logged(f.shown);
        for (const auto& b : r.boxes)
            shown = shown || b == f.shown;
        EXPECT_TRUE(shown) << r.text;
        EXPECT_FALSE(peer::PathExists(f.output)) << "no output is left";
        EXPECT_EQ(peer::FolderEntries(tmp_), std::vector<std::string>{}) << "temporary files are left";
    }
    // The host goes on: a good conversion after a refusal in the same process.
    Report r = Run(dir_ + "/missing.mpg", out, "--again " + Quote(good) + " " + Quote(out));
    EXPECT_EQ(r.results, (std::vector<int>{0, 1})) << r.text;
    EXPECT_EQ(peer::DecodeErrors(out), "");
    // The texts in Japanese for a Japanese user.
    r = Run(cwtest::Fixture("vp_vob.mpg"), out, "", "ja_JP.UTF-8");
    EXPECT_TRUE(r.Logged("   分離中...")) << r.text;
    EXPECT_EQ(r.results, std::vector<int>{0});
    // And with an application object of its own.
    std::remove(out.c_str());
    r = Run(good, out, "--own-app");
    EXPECT_EQ(r.results, std::vector<int>{1}) << r.text;
    EXPECT_EQ(peer::DecodeErrors(out), "");
}

TEST_F(VcdpressConversion, AStopInEveryPhaseEndsSoonWithNothingLeft)
{
    if (!cwtest::HaveFixture("vp_long.mpg"))
        return;
    const std::string src = cwtest::Fixture("vp_long.mpg"), out = dir_ + "/out.mpg";
    for (const char* phase : {"  Demultiplexing...", "  Launching video encoding thread...", "      Scanning video...",
                              "      Output stream..."}) {
        SCOPED_TRACE(phase);
        Report r = Run(src, out, std::string("--stop-at ") + Quote(phase));
        EXPECT_EQ(r.results, std::vector<int>{0}) << r.text;
        EXPECT_TRUE(r.alive);
        EXPECT_TRUE(r.text.find("STOP enabled=1") != std::string::npos) << r.text;
        EXPECT_TRUE(r.Logged("  Converting aborted")) << r.text;
        EXPECT_FALSE(r.Logged("  Converting finished.")) << r.text;
        EXPECT_GE(r.stoppedMs, 0) << r.text;
        EXPECT_LT(r.stoppedMs, 1000) << r.text;
        EXPECT_FALSE(peer::PathExists(out));
        EXPECT_EQ(peer::FolderEntries(tmp_), std::vector<std::string>{}) << "temporary files are left";
    }
}

}  // namespace
