// The MPEG file joiner: byte-level cases on small made-up streams, and joins of real pieces cut
// out of ffmpeg-made program streams, judged by ffmpeg and by the multiplexed result's clocks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg/MpegFileJoiner.h"
#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "mpeg/tests/TestJob.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, std::initializer_list<int> v)
{
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
}
// A sequence header of 352 x 288 at 25 frames per second with the given bit-rate value.
void Seq(Bytes& b, int rate = 0x0AF0)
{
    Put(b, {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, (rate >> 10) & 0xFF, (rate >> 2) & 0xFF,
            ((rate & 3) << 6) | 0x20 | 0x10, 0x00});
}
void UserData(Bytes& b, const char* text)
{
    Put(b, {0, 0, 1, 0xB2});
    for (const char* p = text; *p; ++p)
        b.push_back(static_cast<uint8_t>(*p));
}
void Gop(Bytes& b, uint32_t frames, bool closed)
{
    uint32_t v = MpegFileJoiner::FrameToTimeCode(frames, 3) << 7 | (closed ? 0x40 : 0);
    Put(b, {0, 0, 1, 0xB8, int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}
// A picture header and `payload` bytes of slice data that hold no start code.
void Pic(Bytes& b, int tref, int type, size_t payload = 16)
{
    Put(b, {0, 0, 1, 0x00, (tref >> 2) & 0xFF, ((tref & 3) << 6) | (type << 3), 0xFF, 0xF8});
    Put(b, {0, 0, 1, 0x01});
    for (size_t i = 0; i < payload; ++i)
        b.push_back(static_cast<uint8_t>(0x55));
}
void End(Bytes& b) { Put(b, {0, 0, 1, 0xB7}); }

void WriteFile(const std::string& p, const Bytes& b)
{
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes ReadFile(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(const Bytes& b, std::initializer_list<int> pattern)
{
    Bytes p;
    Put(p, pattern);
    size_t n = 0;
    for (size_t i = 0; i + p.size() <= b.size(); ++i)
        n += std::equal(p.begin(), p.end(), b.begin() + static_cast<std::ptrdiff_t>(i));
    return n;
}

// Every group header: its frame count from the time code, its closed flag, and the pictures
// in front of it.
struct GroupHeader {
    uint32_t frames;
    bool closed;
    uint32_t picturesBefore;
};
std::vector<GroupHeader> GroupHeaders(const Bytes& b, int rounded = 25)
{
    std::vector<GroupHeader> out;
    uint32_t pictures = 0;
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
        if (b[i] || b[i + 1] || b[i + 2] != 1)
            continue;
        if (b[i + 3] == 0x00)
            ++pictures;
        if (b[i + 3] != 0xB8)
            continue;
        uint32_t v = uint32_t(b[i + 4]) << 24 | uint32_t(b[i + 5]) << 16 | uint32_t(b[i + 6]) << 8 | b[i + 7];
        uint32_t tc = v >> 7;
        uint32_t frames = (tc & 0x3F) + uint32_t(rounded) * (((tc >> 6) & 0x3F) + 60 * ((tc >> 13) & 0x3F) +
                                                             3600 * ((tc >> 19) & 0x1F));
        out.push_back({frames, (v & 0x40) != 0, pictures});
    }
    return out;
}

class Joiner : public ::testing::Test {
protected:
    std::string P(const char* name) { return job.Dir() + "/" + name; }
    TestJob job;
};

}  // namespace

// Two streams of 25 frames per second whose first ends with a group at 00:00:01:00 and twelve
// pictures: the second's first group continues at 00:00:01:12 and is marked closed, later ones
// follow on; the first file's end code is blotted out.  The bit rate (0, or one whose two seconds
// reach back only a few bytes) must not stop the frame count or the end code from being found.
TEST_F(Joiner, TimeCodesContinueAndTheEndCodeIsBlottedOut)
{
    for (int bitRate : {0, 8000, 1150000}) {
        SCOPED_TRACE(bitRate);
        Bytes a, b;
        Seq(a);
        Gop(a, 0, true);
        for (int i = 0; i < 25; ++i)
            Pic(a, i, i == 0 ? 1 : 2);
        Gop(a, 25, false);
        for (int i = 0; i < 12; ++i)
            Pic(a, i, i == 0 ? 1 : 2, 400);  // 5 KB behind the last group header
        End(a);
        Seq(b);
        Gop(b, 0, false);
        for (int i = 0; i < 10; ++i)
            Pic(b, i, i == 0 ? 1 : 2);
        Gop(b, 10, false);
        for (int i = 0; i < 5; ++i)
            Pic(b, i, i == 0 ? 1 : 2);
        End(b);
        WriteFile(P("a.m2v"), a);
        WriteFile(P("b.m2v"), b);
        MpegFileJoiner j(&job, 3, bitRate);
        ASSERT_EQ(j.Append(P("a.m2v"), P("b.m2v"), 1), 1);
        Bytes r = ReadFile(P("a.m2v"));
        EXPECT_EQ(j.FrameCount(), 37u + 15u);
        EXPECT_EQ(Count(r, {0, 0, 1, 0xB7}), 1u);           // only the appended one, at the end
        EXPECT_EQ(Count(r, {0, 0, 1, 0xB3}), 1u);           // the second's equal header left out
        auto g = GroupHeaders(r);
        ASSERT_EQ(g.size(), 4u);
        EXPECT_EQ(g[2].frames, 37u);
        EXPECT_TRUE(g[2].closed);
        EXPECT_EQ(g[3].frames, 47u);
        EXPECT_FALSE(g[3].closed);
        for (const GroupHeader& h : g)
            EXPECT_EQ(h.frames, h.picturesBefore);
        EXPECT_EQ(r.size(), a.size() + b.size() - 12);  // the second's sequence header
    }
}

// A sequence header that differs from the first file's is kept (with what follows it); one that
// only carries other user data is left out as the same.
TEST_F(Joiner, OnlySequenceHeadersEqualToTheFirstOnesAreLeftOut)
{
    Bytes a, same, other;
    Seq(a);
    UserData(a, "first");
    Gop(a, 0, true);
    Pic(a, 0, 1);
    Seq(same);
    UserData(same, "second writer");
    Gop(same, 0, true);
    Pic(same, 0, 1);
    Seq(other, 0x0BB8);
    Gop(other, 0, true);
    Pic(other, 0, 1);
    WriteFile(P("a.m2v"), a);
    WriteFile(P("same.m2v"), same);
    WriteFile(P("other.m2v"), other);
    MpegFileJoiner j(&job, 3, 1150000);
    ASSERT_EQ(j.Append(P("a.m2v"), P("same.m2v"), 1), 1);
    EXPECT_EQ(j.KeptSequenceHeaders(), 0);
    ASSERT_EQ(j.Append(P("a.m2v"), P("other.m2v"), 1), 1);
    EXPECT_EQ(j.KeptSequenceHeaders(), 1);
    Bytes r = ReadFile(P("a.m2v"));
    EXPECT_EQ(Count(r, {0, 0, 1, 0xB3}), 2u);
    EXPECT_EQ(Count(r, {0, 0, 1, 0xB2}), 1u);
    EXPECT_EQ(j.FrameCount(), 3u);
}

TEST_F(Joiner, AudioIsAppendedByteForByteAndOtherKindsAsTheyAre)
{
    Bytes x = ReadFile(cwtest::Fixture("mpeg_a128.mp2")), y = ReadFile(cwtest::Fixture("mpeg_a192.mp2"));
    ASSERT_FALSE(x.empty());
    WriteFile(P("x.mp2"), x);
    MpegFileJoiner j(&job, 3, 0);
    ASSERT_EQ(j.Append(P("x.mp2"), cwtest::Fixture("mpeg_a192.mp2"), 1), 1);
    Bytes r = ReadFile(P("x.mp2"));
    Bytes want = x;
    want.insert(want.end(), y.begin(), y.end());
    EXPECT_EQ(r, want);

    // A first file of no joined kind stays as it is; a program stream is refused with a text.
    WriteFile(P("text.txt"), Bytes{'h', 'e', 'l', 'l', 'o', '!'});
    EXPECT_EQ(j.Append(P("text.txt"), P("x.mp2"), 1), 1);
    EXPECT_EQ(ReadFile(P("text.txt")).size(), 6u);
    Bytes ps = ReadFile(cwtest::Fixture("mpeg_ps2_closed.mpg"));
    WriteFile(P("ps.mpg"), ps);
    EXPECT_EQ(j.Append(P("ps.mpg"), cwtest::Fixture("mpeg_ps2_closed.mpg"), 1), 0);
    EXPECT_EQ(ReadFile(P("ps.mpg")), ps);
    ASSERT_FALSE(job.errors.empty());
}

// Missing or foreign second files fail with a text and leave the first file as it was; so does a
// write that the disk refuses (a file-size limit in a child process).
TEST_F(Joiner, FailuresLeaveTheFirstFileAsItWas)
{
    Bytes a, b;
    Seq(a);
    Gop(a, 0, true);
    for (int i = 0; i < 5; ++i)
        Pic(a, i, i ? 2 : 1);
    End(a);
    Seq(b);
    Gop(b, 0, true);
    for (int i = 0; i < 400; ++i)
        Pic(b, i % 25, i % 25 ? 2 : 1, 1000);
    End(b);
    WriteFile(P("a.m2v"), a);
    WriteFile(P("b.m2v"), b);
    WriteFile(P("empty.m2v"), Bytes{});
    MpegFileJoiner j(&job, 3, 1150000);
    EXPECT_EQ(j.Append(P("a.m2v"), P("missing.m2v"), 1), 0);
    EXPECT_EQ(j.Append(P("a.m2v"), P("empty.m2v"), 1), 0);
    EXPECT_EQ(j.Append(P("a.m2v"), "", 1), 0);
    EXPECT_EQ(job.errors.size(), 3u);
    EXPECT_EQ(ReadFile(P("a.m2v")), a);

    const rlim_t limit = static_cast<rlim_t>(a.size() + 100000);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        TestJob childJob;
        MpegFileJoiner cj(&childJob, 3, 1150000);
        int r = cj.Append(P("a.m2v"), P("b.m2v"), 1);
        bool told = !childJob.errors.empty() && childJob.errors[0].find("disk full") != std::string::npos;
        _exit(r == 0 && told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the refused write was not reported as a failure";
    EXPECT_EQ(ReadFile(P("a.m2v")), a);
}

namespace {

// Cuts consecutive group-exact pieces of a fixture's video into elementary streams.
std::vector<std::string> CutPieces(TestJob& job, const std::string& fixture, const std::vector<uint32_t>& bounds,
                                   uint32_t* frames)
{
    std::vector<std::string> out;
    *frames = 0;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        MpegStreamSplitter s(&job);
        uint32_t f = bounds[i], l = bounds[i + 1] - 1;
        int kind = 0, second = 0;
        std::string p = job.Dir() + "/piece" + std::to_string(i) + ".m2v";
        EXPECT_EQ(s.Split(cwtest::Fixture(fixture), p, "", &f, &l, 1, &kind, &second, i == 0,
                          i + 2 == bounds.size(), true),
                  0);
        *frames += l - f + 1;
        out.push_back(p);
    }
    return out;
}

}  // namespace

// 2, 3 and 10 pieces of an open-group stream joined in order make one stream that ffmpeg
// decodes without a message, with every picture and time codes that count them; multiplexed with
// sound, its clocks rise strictly and its pictures' time stamps step by one frame.
TEST_F(Joiner, PiecesOfARealStreamJoinIntoOne)
{
    struct Case {
        std::vector<uint32_t> bounds;
    } cases[] = {
        {{0, 10, 144}},
        {{0, 10, 72, 144}},
        {{0, 10, 24, 36, 48, 60, 72, 84, 96, 108, 144}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bounds.size() - 1);
        TestJob cut;
        uint32_t frames = 0;
        std::vector<std::string> pieces = CutPieces(cut, "mpeg_ps2_closed.mpg", c.bounds, &frames);
        MpegFileJoiner j(&job, 3, 800000);
        for (size_t i = 1; i < pieces.size(); ++i)
            ASSERT_EQ(j.Append(pieces[0], pieces[i], 1), 1);
        EXPECT_EQ(peer::DecodeErrors(pieces[0], "mpegvideo"), "");
        EXPECT_EQ(peer::CountFrames(pieces[0], "mpegvideo"), int(frames));
        // Every group counts the pictures before it (its time code is that of the picture it
        // shows first, temporal reference 0); the first piece is one closed group.
        Bytes r = ReadFile(pieces[0]);
        for (const GroupHeader& h : GroupHeaders(r))
            EXPECT_EQ(h.frames, h.picturesBefore);
        EXPECT_EQ(Count(r, {0, 0, 1, 0xB7}), 1u);

        std::string out = job.Dir() + "/joined.mpg";
        MpegMultiplexer mux(&job);
        ASSERT_NE(mux.Multiplex(pieces[0].c_str(), cwtest::Fixture("mpeg_a128.mp2").c_str(), out.c_str(), 2, 0), 0);
        peer::PsReport rep = peer::VerifyProgramStream(out, 2048, true);
        EXPECT_TRUE(rep.faults.empty()) << (rep.faults.empty() ? "" : rep.faults[0]);
        std::vector<double> pts = peer::VideoFrameTimes(out);
        ASSERT_EQ(pts.size(), frames);
        for (size_t i = 1; i < pts.size(); ++i)
            ASSERT_NEAR(pts[i] - pts[i - 1], 0.04, 1e-6) << "at picture " << i;
    }
}
