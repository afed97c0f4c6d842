// The stream splitter against real program streams made by ffmpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/PieceStream.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/TestJob.h"

namespace {

// first and last are the frames asked for; realFirst and realLast start as copies of them and end
// as the range that Split reports back through its pointers. result is Split's return value, 0 for
// success.
struct Cut {
    uint32_t first, last;
    uint32_t realFirst, realLast;
    int result;
};

// Runs a splitter of its own over a single source. The two true arguments mark that source as both
// the first and the last of the output, the same flags that the pieces test derives from its loop
// index. An empty audio path also turns on the final argument.
Cut SplitPlain(TestJob& job, const std::string& src, const std::string& v, const std::string& a,
               uint32_t first, uint32_t last)
{
    MpegStreamSplitter s(&job);
    Cut c{first, last, first, last, 0};
    int kind = 0, second = 0;
    c.result = s.Split(src, v, a, &c.realFirst, &c.realLast, 1, &kind, &second, true, true, a.empty());
    return c;
}

// The elementary streams of the cuts below as they were last judged good; a change of a single
// byte fails.
const std::map<std::string, std::string> kCutDigests = {
    {"mpeg_ps2_open.mpg 0..40 video", "616a65c97af24e86550e70852057d3207a19dd89afb4ea0b741630ea53a87a13"},
    {"mpeg_ps2_open.mpg 0..40 audio", "d31a90d7aeb31779f908468e61bf920fb29c4ec1bef8d84e675af695c13bf9bf"},
    {"mpeg_ps2_open.mpg 100..200 video", "6c5f887612feec9dd360d4cd1032341ca7716cf766a25d0ca908c2ae9eb6af7d"},
    {"mpeg_ps2_open.mpg 100..200 audio", "f7f3d187059651a7798c78eff9e88d48c2dce4a1bedd713da551b6708bf3f5e4"},
    {"mpeg_ps2_open.mpg 105..105 video", "e574daa2d11fd9e86ba242efc236bcf65369544e378bcc9c6471e1f58c227ab8"},
    {"mpeg_ps2_open.mpg 105..105 audio", "4bd3e5672bfa48036d1187e354fb74310011156a00bba51543cf019be38f2c10"},
    {"mpeg_ps2_open.mpg 420..500 video", "ddc30b258586dd51b203de3bdde85cd1f8c400335cd7dffd58ff1d140868a605"},
    {"mpeg_ps2_open.mpg 420..500 audio", "89f9cfecc7d874c795f642c4070d319b6d73c05ba21a766027ef6e97f8fea71b"},
    {"mpeg_ps2_open.mpg 700..9999 video", "c9c9714c19de264ff8a63e0dd62b1f43791fe598ec3234408abae3948f25b24e"},
    {"mpeg_ps2_open.mpg 700..9999 audio", "bee95e2f37bc1620d731efcc65b8880c39d17a69c81afaf35b2a4e1634aec688"},
    {"mpeg_ps2_closed.mpg 24..60 video", "d3bd0b83efafa860438a19df964116ccdb1f040687ea2b56ea464d3325f7fe27"},
    {"mpeg_ps2_closed.mpg 24..60 audio", "8270efbfcd4854964bc4e944ad88ecd3975b55fa3bed9982eb394886d19bfaec"},
    {"mpeg_ps1.mpg 30..90 video", "eec57e2dce81fd46c2c9f6ea5dce6c991a70c3d9cabbc82b3007752b6e3057b8"},
    {"mpeg_ps1.mpg 30..90 audio", "cdc06c339c6af6dc6a890eec5159078ea94e4861d6520639d294328ac05647f4"},
    {"mpeg_ts_wrap.mpg 60..150 video", "35cdfe1d2eab211bd5c38d4e8a52e12fc9699e95699cc7f4a14d79727cd6b646"},
    {"mpeg_ts_wrap.mpg 60..150 audio", "226d0201239522636718a189a64d733dfcfd56324aa7b40b8f62c8d1ae33663e"},
    {"mpeg_ts_high.mpg 30..170 video", "9776d0c897d1bca3c761fae3cf68f967442b87baf3055fec72534cf315052eec"},
    {"mpeg_ts_high.mpg 30..170 audio", "a601a453b26270be5a97be7f67db646ccdcb97d777d76a60ace7c7f999a73429"},
};

}  // namespace

// Checks a cut in independent ways: decoding must give no errors and as many frames as Split
// reported, the audio must last as long as the video, and both streams must match their stored
// digests. A splitter change that alters these bytes on purpose needs new entries in kCutDigests.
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
        // A failed assertion leaves the whole test, so the remaining cases do not run. The error
        // list may be empty, hence the check before its first entry is used.
        ASSERT_EQ(c.result, 0) << (job.errors.empty() ? "" : job.errors[0]);
        // The cut may begin before the frame asked for but not after it; the end is not bounded
        // here.
        EXPECT_LE(c.realFirst, k.first);
        EXPECT_EQ(peer::DecodeErrors(v, "mpegvideo"), "");
        int frames = peer::CountFrames(v, "mpegvideo");
        // Both ends count, so a reported 100..200 must give 101 frames.
        EXPECT_EQ(frames, int(c.realLast - c.realFirst + 1));
        if (getenv("CW_VERBOSE"))
            printf("%s %u..%u -> %u..%u frames %d audio %.3f msgs %zu\n", k.file, k.first, k.last,
                   c.realFirst, c.realLast, frames, peer::AudioSeconds(a, "mp3"), job.messages.size());
        // At 25 frames a second, 101 frames last 4.04 s. The audio may be off by 0.0241 s either
        // way, less than the 0.04 s of one picture.
        double vs = frames / 25.0, as = peer::AudioSeconds(a, "mp3");
        EXPECT_NEAR(as, vs, 0.0241) << "audio " << as << " video " << vs;
        // The key uses the range asked for, not the reported one, and must match the map's text to
        // the letter, as in "mpeg_ps1.mpg 30..90 video".
        std::string key = std::string(k.file) + " " + std::to_string(k.first) + ".." + std::to_string(k.last);
        peer::ExpectStoredDigest(kCutDigests, key + " video", v);
        peer::ExpectStoredDigest(kCutDigests, key + " audio", a);
    }
}

namespace {

// Zero and negative results both end the loop, so a failed read shows up as a vector that is too
// short, which the caller's size comparison catches.
std::vector<uint8_t> ReadAll(ByteSource& s)
{
    std::vector<uint8_t> out;
    uint8_t block[7777];  // an odd size, so that reads end inside pieces
    for (;;) {
        int64_t n = s.Read(block, sizeof block);
        if (n <= 0)
            break;
        out.insert(out.end(), block, block + n);
    }
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Keeps what a tap is told: the stream as it stands.
class KeepingTap : public ByteTap {
public:
    void Append(const uint8_t* p, size_t n) override { bytes.insert(bytes.end(), p, p + n); }
    void Truncate(int64_t length) override
    {
        // A length beyond the bytes kept would make resize invent zeros. The assertion records the
        // failure and leaves this method before that, while the test itself runs on.
        ASSERT_LE(length, static_cast<int64_t>(bytes.size()));
        bytes.resize(static_cast<size_t>(length));
    }
    void Clear() override { bytes.clear(); }
    std::vector<uint8_t> bytes;
};

}  // namespace

// The demultiplexed video kept as pieces of its sources reads back as the bytes written to a
// file, and its tap is told the same bytes: across changed group headers and dropped B
// pictures, trimmed DVD sequence headers, time stamps that restart, a source cut short, a bare
// video stream, and ranges of two sources.
TEST(Splitter, DemuxVideoAsPiecesEqualsTheWrittenStream)
{
    struct Range {
        const char* file;
        uint32_t first, last;
    };
    // The ranges of one inner list go into one output in turn, so the second case joins two
    // sources.
    const std::vector<std::vector<Range>> cases = {
        {{"mpeg_ps2_open.mpg", 100, 200}},
        {{"mpeg_ps2_open.mpg", 420, 500}, {"mpeg_ps2_closed.mpg", 24, 60}},
        {{"mpeg_dvd_mp2.mpg", 20, 80}},
        {{"mpeg_dvd_longgop.mpg", 40, 250}},
        {{"mpeg_restart.mpg", 60, 200}},
        {{"mpeg_cut_packet.mpg", 30, 9999}},
        {{"mpeg_es2.m2v", 13, 60}},
        {{"mpeg_ps1.mpg", 0, 9999}},
    };
    for (const auto& ranges : cases) {
        std::string name = ranges[0].file + std::string(ranges.size() > 1 ? " and more" : "");
        SCOPED_TRACE(name);
        // The first pass fills these with the streams written to files and the second compares
        // against them, so they must outlive the loop over the passes.
        std::vector<uint8_t> written, audioWritten;
        PieceStream pieces;
        std::vector<uint8_t> audioKept;
        for (int asPieces = 0; asPieces < 2; ++asPieces) {
            TestJob job;
            MpegStreamSplitter s(&job);
            KeepingTap tap;
            // Were these three bytes to survive the opening, they would stand in front of the
            // stream and fail the size and content checks below.
            tap.bytes.assign(3, 0xEE);  // opening the output empties it
            if (asPieces) {
                s.SetDemuxVideoPieces(&pieces);
                s.SetDemuxVideoTap(&tap);
            }
            std::string v = job.Dir() + "/v.m2v", a = job.Dir() + "/a.mp2";
            ASSERT_EQ(s.OpenDemuxOutput(v, a), 1);
            for (size_t i = 0; i < ranges.size(); ++i) {
                // Split writes the real range through its pointers, so it gets copies and the case
                // table stays const.
                uint32_t f = ranges[i].first, l = ranges[i].last;
                int kind = 0, second = 0;
                // The output paths are empty because the output was opened beforehand for the
                // ranges together. With two ranges the first and last flags are true, false and
                // then false, true; a single range gets both.
                ASSERT_EQ(s.Split(cwtest::Fixture(ranges[i].file), "", "", &f, &l, 1, &kind, &second, i == 0,
                                  i + 1 == ranges.size(), false),
                          0)
                    << (job.errors.empty() ? "" : job.errors[0]);
            }
            // The output is closed before either form is read back, so finished streams are
            // compared.
            ASSERT_EQ(s.CloseDemuxOutput(), 1);
            if (asPieces) {
                auto r = pieces.Open();
                ASSERT_TRUE(r);
                EXPECT_EQ(r->Length(), static_cast<int64_t>(written.size()));
                std::vector<uint8_t> kept = ReadAll(*r);
                ASSERT_EQ(kept.size(), written.size());
                EXPECT_TRUE(kept == written);
                EXPECT_EQ(tap.bytes.size(), written.size());
                EXPECT_TRUE(tap.bytes == written);
                // The audio goes to a file in both passes; keeping the video as pieces must not
                // change it.
                EXPECT_TRUE(FileBytes(a) == audioWritten);
            } else {
                written = FileBytes(v);
                audioWritten = FileBytes(a);
                // Two empty streams would compare equal, so this bound makes sure that the second
                // pass has something to be measured against.
                ASSERT_GT(written.size(), 1000u);
            }
        }
    }
}
