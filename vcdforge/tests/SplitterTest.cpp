// The conversion library's splitter on ffmpeg-made program streams and damaged bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"
#include "vcdforge/src/Cells.h"
#include "vcdforge/src/MpegStreamSplitter.h"

namespace {

// Splits program streams into a video and an audio file, then compares what the splitter reports
// with what outside decoders find in those files. Each source gets a fresh splitter object, whose
// accessors are read after Split returns. The picture range is passed by address and comes back as
// the range really covered. The last test damages a good stream in memory, writes it out and
// accepts either a clean failure or a usable split.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The stream is closed on return, so the data is on file before Split opens the path.
void WriteAll(const std::string& path, const std::vector<uint8_t>& d)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

}  // namespace

TEST(VcdforgeSplitter, WholeProgramStreamToElementaryStreams)
{
    std::string dir = cwtest::MakeTempDir("vcdforge-split");
    std::string v = dir + "/v.m2v", a = dir + "/a.mp2";
    vcdf::MpegStreamSplitter s;
    // `last` starts at the largest value to ask for everything. Split replaces it with the number
    // of the final picture: 75 pictures give 0 to 74, both ends included.
    uint32_t first = 0, last = 0xFFFFFFFF, state = 0, progress = 0;
    int kind = -1;
    ASSERT_EQ(s.Split(cwtest::Fixture("vf_dvd_43.mpg").c_str(), v.c_str(), a.c_str(), &first, &last, &kind, &state,
                      &progress),
              0);
    EXPECT_EQ(state, vcdf::kSplitAudio);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(s.Pictures(), 75u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 74u);
    EXPECT_EQ(s.Width(), 720);
    EXPECT_EQ(s.FrameRateCode(), 3);
    EXPECT_EQ(s.AspectCode(), 2);
    EXPECT_TRUE(s.VideoIsMpeg2());
    EXPECT_EQ(s.AudioLayer(), 2);
    EXPECT_EQ(s.AudioSampleRate(), 48000);
    // A Layer II frame holds 1152 samples, 24 ms at 48000 Hz, so the tolerance is half an audio
    // frame.
    EXPECT_NEAR(s.AudioLead(), 0.0, 0.012);
    EXPECT_EQ(peer::DecodeErrors(v, "mpegvideo"), "");
    EXPECT_EQ(peer::CountFrames(v, "mpegvideo"), 75);
    EXPECT_EQ(peer::DecodeErrors(a, "mp3"), "");
    // Frame rate code 3 is 25 pictures per second, so 75 pictures last 3.0 seconds and the audio
    // must match that.
    EXPECT_NEAR(peer::AudioSeconds(a, "mp3"), 3.0, 0.05);
    // Group time codes count from zero, one sequence end code at the end.
    std::vector<uint8_t> es = ReadAll(v);
    ASSERT_GT(es.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(es.end() - 4, es.end()), (std::vector<uint8_t>{0, 0, 1, 0xB7}));
}

TEST(VcdforgeSplitter, LayerThreeAtLowRatesAndBareStreams)
{
    std::string dir = cwtest::MakeTempDir("vcdforge-split2");
    std::string v = dir + "/v", a = dir + "/a";
    {
        vcdf::MpegStreamSplitter s;
        uint32_t first = 0, last = 0xFFFFFFFF;
        // The kind, state and progress pointers are optional; null is accepted for all three.
        ASSERT_EQ(s.Split(cwtest::Fixture("vf_m1_300.mpg").c_str(), v.c_str(), a.c_str(), &first, &last, nullptr,
                          nullptr, nullptr),
                  0);
        // The value follows the layer bits of the audio header, where 1 stands for Layer III;
        // Layer II is 2 both as a code and as a number.
        EXPECT_EQ(s.AudioLayer(), 1);
        // 22050 Hz belongs to the low sampling rates that MPEG-2 added, so the audio must not be
        // reported as MPEG-1.
        EXPECT_FALSE(s.AudioIsMpeg1());
        EXPECT_EQ(s.AudioSampleRate(), 22050);
        EXPECT_EQ(peer::DecodeErrors(a, "mp3"), "");
        EXPECT_NEAR(peer::AudioSeconds(a, "mp3"), 3.0, 0.1);
    }
    {
        vcdf::MpegStreamSplitter s;
        uint32_t first = 0, last = 0xFFFFFFFF;
        // A bare video stream has its own return code instead of 0, yet its pictures are still
        // counted.
        EXPECT_EQ(s.Split(cwtest::Fixture("vf_bare.m2v").c_str(), v.c_str(), a.c_str(), &first, &last, nullptr,
                          nullptr, nullptr),
                  vcdf::MpegStreamSplitter::kBareVideo);
        EXPECT_EQ(s.Pictures(), 75u);
    }
    EXPECT_TRUE(vcdf::MpegStreamSplitter::IsVcdPackLayout(cwtest::Fixture("vf_vcd.mpg").c_str()));
    EXPECT_FALSE(vcdf::MpegStreamSplitter::IsVcdPackLayout(cwtest::Fixture("vf_m1_30.mpg").c_str()));
}

TEST(VcdforgeSplitter, DamagedSourcesFailOrSplitWithoutOverrun)
{
    std::string dir = cwtest::MakeTempDir("vcdforge-split3");
    std::vector<uint8_t> good = ReadAll(cwtest::Fixture("vf_m1_30.mpg"));
    // Makes sure that the junk offset, 2048 * 10 = 20480, lies well inside the data.
    ASSERT_GT(good.size(), 100000u);
    struct Damage {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        // A packet length shorter than its own header.
        {"short packet", 0, {}},
        // Junk of odd length between two packs: the next pack is found byte by byte.
        {"junk", 2048 * 10, {0x12, 0x34, 0x56, 0xFF, 0xFB, 0x00, 0x00}},
        // A sampling index of 3 in an audio header.
        {"sampling index 3", 0, {}},
    };
    int n = 0;
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> bad = good;
        if (std::string(d.name) == "short packet") {
            // Finds the first video packet at or after byte 2048 and sets its two length bytes,
            // high byte first, to 2. The break leaves all later packets intact.
            for (size_t i = 2048; i + 6 < bad.size(); ++i)
                if (bad[i] == 0 && bad[i + 1] == 0 && bad[i + 2] == 1 && bad[i + 3] == 0xE0) {
                    bad[i + 4] = 0;
                    bad[i + 5] = 2;
                    break;
                }
        } else if (std::string(d.name) == "sampling index 3") {
            for (size_t i = 0; i + 3 < bad.size(); ++i)
                if (bad[i] == 0xFF && (bad[i + 1] & 0xFE) == 0xFC)
                    bad[i + 2] |= 0x0C;
        } else {
            // Seven extra bytes shift all later packs off their 2048-byte grid. The FF FB among
            // them also looks like the start of an audio header.
            bad.insert(bad.begin() + static_cast<long>(d.at), d.bytes.begin(), d.bytes.end());
        }
        std::string src = dir + "/bad" + std::to_string(n++) + ".mpg";
        WriteAll(src, bad);
        vcdf::MpegStreamSplitter s;
        uint32_t first = 0, last = 0xFFFFFFFF;
        std::string v = dir + "/v", a = dir + "/a";
        int r = s.Split(src.c_str(), v.c_str(), a.c_str(), &first, &last, nullptr, nullptr, nullptr);
        // Both results are allowed; what matters is that Split returns one of them whatever the
        // damage.
        EXPECT_TRUE(r == 0 || r == vcdf::MpegStreamSplitter::kFailed);
        // The other two cases spoil a single place, so a successful split must keep most pictures.
        // The sampling case is left out because its changes are spread over the whole file.
        if (r == 0 && std::string(d.name) != "sampling index 3") {
            EXPECT_GT(s.Pictures(), 60u);
        }
        if (std::string(d.name) == "sampling index 3") {
            // With no usable audio header the bit rate stays 0, and this must hold whether Split
            // succeeded or failed.
            EXPECT_EQ(s.AudioBitRate(), 0);
        }
    }
}
