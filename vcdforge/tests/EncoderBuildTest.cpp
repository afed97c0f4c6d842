// The conversion library's build of the video encoder, checked by ffmpeg's decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "mpeg/venc/VideoEncoderCore.h"
#include "tests/harness/TestEnv.h"
#include "vcdforge/src/VideoEncoder.h"

namespace {

// Drives the encoder through its open, encode, take and close calls, and checks the coded bytes
// directly and through an outside decoder. Encode() runs one whole session: it opens the encoder,
// collects output after each pushed frame, then closes it and collects the remainder. The encoder
// functions take no handle, so all tests share one session and must close it before the next open.
// Other tests cover refused calls, the colour conversion and a table of expected encoder profiles.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

int Find(const std::vector<uint8_t>& d, const std::vector<uint8_t>& pat, size_t from = 0)
{
    for (size_t i = from; i + pat.size() <= d.size(); ++i)
        if (std::memcmp(&d[i], pat.data(), pat.size()) == 0)
            return static_cast<int>(i);
    return -1;
}

// Pushes `frames` frames of the raw fixture (repeating it) and returns the coded stream.
std::vector<uint8_t> Encode(int frames, std::vector<uint32_t>* takes = nullptr)
{
    std::vector<uint8_t> raw = ReadAll(cwtest::Fixture("vf_pal.yuv"));
    // One 4:2:0 picture: 101376 luma bytes plus two chroma planes of 25344 each, 152064 in all.
    // The encoder must report the same size below, because the loop steps through the raw data in
    // units of it.
    const size_t fb = 352 * 288 * 3 / 2;
    EXPECT_GE(raw.size(), fb);
    EXPECT_EQ(vcdf::VideoEncoderOpen(2, 4, 8, 15, 3, 352, 288, 1, 1150000, 2, 3, 8, 5, 5, ""), 0)
        << vcdf::VideoEncoderErrorText();
    EXPECT_EQ(vcdf::VideoEncoderFrameBytes(), fb);
    std::vector<uint8_t> out;
    // Takes the byte count first, then copies that many bytes at once, so nothing depends on the
    // output buffer surviving the next encode call.
    auto take = [&] {
        uint32_t n = vcdf::VideoEncoderTakeBytes();
        if (takes)
            takes->push_back(n);
        const uint8_t* p = vcdf::VideoEncoderOutput();
        out.insert(out.end(), p, p + n);
    };
    // Whole pictures in the fixture; a partial one at the end is ignored. The index wraps, so with
    // 10 pictures frame 23 would reuse picture 3.
    size_t count = raw.size() / fb;
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(vcdf::VideoEncoderEncodeFrame(&raw[(static_cast<size_t>(i) % count) * fb]), 0);
        take();
    }
    EXPECT_EQ(vcdf::VideoEncoderClose(), 0);
    // Close can still produce output, which must be appended or the stream would lose its end.
    // This last count is not recorded in `takes`, so the caller's multiple-of-4 check covers just
    // the takes made after a frame.
    uint32_t last = vcdf::VideoEncoderTakeBytes();
    const uint8_t* p = vcdf::VideoEncoderOutput();
    out.insert(out.end(), p, p + last);
    // A take also clears the count: asking again without new output gives 0.
    EXPECT_EQ(vcdf::VideoEncoderTakeBytes(), 0u);
    return out;
}

}  // namespace

TEST(VcdforgeEncoder, EveryPushedFrameIsCodedAndTheStreamEndsWhole)
{
    // 1, 2 and 3 frames exercise the start, 40 frames a group and a half with open groups.
    for (int frames : {1, 3, 40}) {
        SCOPED_TRACE(frames);
        std::vector<uint32_t> takes;
        std::vector<uint8_t> es = Encode(frames, &takes);
        for (uint32_t n : takes)
            EXPECT_EQ(n % 4, 0u);
        // Stops here on a short stream, since the fixed offsets and `es.end() - 4` below would
        // otherwise reach outside the vector.
        ASSERT_GT(es.size(), 16u);
        EXPECT_EQ(Find(es, {0, 0, 1, 0xB3}), 0);
        int ud = Find(es, {0, 0, 1, 0xB2});
        ASSERT_GT(ud, 0);
        const char* text = "tavolex MPEG Encoder 3.0";
        // The text starts right after the 4-byte user data start code. strlen leaves the
        // terminating zero out of the comparison.
        EXPECT_EQ(std::memcmp(&es[static_cast<size_t>(ud) + 4], text, std::strlen(text)), 0);
        // vbv_buffer_size follows the 18-bit rate and a marker: bits 10 of bytes 10..11.
        int vbv = ((es[10] & 0x1F) << 5) | (es[11] >> 3);
        // 20 is 00000 10100 in ten bits, so the low five bits of byte 10 are 0 and the top five of
        // byte 11 hold 20.
        EXPECT_EQ(vbv, 20);
        std::vector<uint8_t> tail(es.end() - 4, es.end());
        EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 1, 0xB7}));
        // Find returns the first match, so a hit at size - 4 also proves that no end code comes
        // earlier.
        EXPECT_EQ(Find(es, {0, 0, 1, 0xB7}), static_cast<int>(es.size()) - 4) << "one end code only";
        EXPECT_EQ(Find(es, {0, 0, 1, 0xB3}, 4), -1) << "the sequence header is never repeated";

        std::string dir = cwtest::MakeTempDir("vcdforge-venc");
        std::string path = dir + "/out.m1v";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(es.data(), 1, es.size(), f);
        std::fclose(f);
        EXPECT_EQ(peer::DecodeErrors(path, "mpegvideo"), "");
        EXPECT_EQ(peer::CountFrames(path, "mpegvideo"), frames);
    }
}

TEST(VcdforgeEncoder, RefusesSizesThatAreNotMultiplesOf16AndASecondOpen)
{
    // Neither side fits: 300 is 18 * 16 + 12 and 280 is 17 * 16 + 8. The refused call must leave
    // the encoder closed, or the valid open below would fail.
    EXPECT_EQ(vcdf::VideoEncoderOpen(2, 4, 8, 15, 3, 300, 280, 1, 1150000, 2, 3, 8, 5, 5, ""), -1);
    EXPECT_STRNE(vcdf::VideoEncoderErrorText(), "");
    ASSERT_EQ(vcdf::VideoEncoderOpen(2, 4, 8, 15, 3, 352, 240, 1, 1150000, 2, 4, 12, 4, 4, ""), 0);
    // Same arguments as the successful call, so the open session is the one thing that can cause
    // the refusal. Close must still succeed afterwards.
    EXPECT_EQ(vcdf::VideoEncoderOpen(2, 4, 8, 15, 3, 352, 240, 1, 1150000, 2, 4, 12, 4, 4, ""), -1);
    EXPECT_EQ(vcdf::VideoEncoderClose(), 0);
    EXPECT_EQ(vcdf::VideoEncoderEncodeFrame(nullptr), -1);
}

TEST(VcdforgeEncoder, ChromaIsTheRoundedAverageOfEach2x2Block)
{
    // The session has to be open before convert runs, because the frame buffer is sized from
    // VideoEncoderFrameBytes().
    ASSERT_EQ(vcdf::VideoEncoderOpen(2, 4, 8, 15, 3, 352, 288, 1, 1150000, 2, 3, 8, 5, 5, ""), 0);
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 352;
    h.biHeight = 288;
    h.biPlanes = 1;
    h.biBitCount = 24;
    // 0: all black, 1: all red, 2: only the upper right sample of every 2 x 2 block red.
    auto convert = [&](int pattern) {
        // A row is 352 * 3 = 1056 bytes, already a multiple of 4, so the bitmap needs no row
        // padding.
        std::vector<uint8_t> bits(352 * 3 * 288, 0);
        for (int y = 0; y < 288; ++y)
            for (int x = 0; x < 352; ++x) {
                // The last stored row, y = 287, is the top of the picture and gives 0, so it is
                // the upper row of its block; y = 286 gives 1 and is the lower one.
                bool upper = (287 - y) % 2 == 0;  // rows are bottom-up
                bool red = pattern == 1 || (pattern == 2 && upper && x % 2);
                // Samples are stored blue, green, red, hence offset 2.
                bits[(static_cast<size_t>(y) * 352 + x) * 3 + 2] = red ? 255 : 0;
            }
        std::vector<uint8_t> frame(vcdf::VideoEncoderFrameBytes());
        vcdf::ConvertDibToEncoderFrame(&h, bits.data(), frame.data());
        return frame;
    };
    // Skips the luma plane and the first chroma plane: 101376 + 25344 = 126720.
    const size_t cr = 352 * 288 + 176 * 144;
    std::vector<uint8_t> black = convert(0), red = convert(1), mixed = convert(2);
    // One red sample and three black ones per block; adding 2 before the shift rounds to nearest.
    // With 128 for black and 239 for red, (384 + 239 + 2) >> 2 is 156, where plain truncation
    // would give 155.
    int expected = (3 * black[cr] + red[cr] + 2) >> 2;
    // If both colours gave the same value, the average would match whatever the filter did.
    EXPECT_NE(black[cr], red[cr]);
    EXPECT_EQ(mixed[cr], expected);
    // The last sample of the plane, which is also the last byte of the frame, shows that the
    // conversion reaches the far corner.
    EXPECT_EQ(mixed[cr + 176 * 144 - 1], expected);
    EXPECT_EQ(vcdf::VideoEncoderClose(), 0);
    vcdf::VideoEncoderTakeBytes();
}

TEST(EncoderProfiles, EachBuildDiffersOnlyInItsRow)
{
    // Expected values for one profile. A profile field is compared only if it has a member here
    // and a check in the loop, so a new field needs both.
    struct Row {
        const venc::EncoderProfile* p;
        const char* build;
        const char* identification;
        int lowestScale;
        venc::ChromaSubsampling chroma;
        venc::GroupBudgetStart group;
        venc::CodedOutput output;
        venc::MotionChoice motion;
        venc::RateControlScheme rateControl;
        venc::BPictureReconstruction bPictures;
        venc::SvcdScanInformation scanInformation;
    } rows[] = {
        {&venc::kCutweaveEncoderProfile, "cutweave", nullptr, 4, venc::ChromaSubsampling::ReferenceFilters,
         venc::GroupBudgetStart::Reset, venc::CodedOutput::File, venc::MotionChoice::Search,
         venc::RateControlScheme::BufferBounded, venc::BPictureReconstruction::Reconstruct,
         venc::SvcdScanInformation::Write},
        {&venc::kVcdforgeEncoderProfile, "vcdforge", "tavolex MPEG Encoder 3.0", 2,
         venc::ChromaSubsampling::BoxAverage, venc::GroupBudgetStart::KeepDeficit, venc::CodedOutput::Memory,
         venc::MotionChoice::Search, venc::RateControlScheme::BufferBounded,
         venc::BPictureReconstruction::Reconstruct, venc::SvcdScanInformation::Omit},
        {&venc::kVcdpressEncoderProfile, "vcdpress", "tavolex MPEG-1/2 Real Time Encoder", 2,
         venc::ChromaSubsampling::BoxAverage, venc::GroupBudgetStart::Carry, venc::CodedOutput::File,
         venc::MotionChoice::ZeroVector, venc::RateControlScheme::Reference, venc::BPictureReconstruction::Skip,
         venc::SvcdScanInformation::Omit},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.build);
        EXPECT_STREQ(r.p->build, r.build);
        // A null identification means the profile carries no text, which is checked as a null
        // pointer; otherwise the characters are compared, not the addresses.
        if (r.identification)
            EXPECT_STREQ(r.p->identification, r.identification);
        else
            EXPECT_EQ(r.p->identification, nullptr);
        EXPECT_EQ(r.p->smallestLinearScale, r.lowestScale);
        EXPECT_EQ(r.p->chroma, r.chroma);
        EXPECT_EQ(r.p->groupBudget, r.group);
        EXPECT_EQ(r.p->output, r.output);
        EXPECT_EQ(r.p->motion, r.motion);
        EXPECT_EQ(r.p->rateControl, r.rateControl);
        EXPECT_EQ(r.p->bReconstruction, r.bPictures);
        EXPECT_EQ(r.p->scanInformation, r.scanInformation);
    }
}
