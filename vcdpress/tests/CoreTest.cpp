// The Qt-free core of vcdpress: message windows and text queues across threads (also under
// ThreadSanitizer), the split's edge cases, the probe, the frame pump's arithmetic and the
// real-time encoder build. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mpeg/tests/PeerTools.h"
#include "mpeg/venc/VideoEncoderCore.h"
#include "tests/harness/TestEnv.h"
#include "vcdpress/src/Demultiplexer.h"
#include "vcdpress/src/FramePump.h"
#include "vcdpress/src/MessageWindow.h"
#include "vcdpress/src/MpegProbe.h"
#include "vcdpress/src/RealTimeEncoder.h"
#include "vcdpress/src/TextQueues.h"

using namespace std::chrono_literals;
using vcdp::MessageWindow;
using vcdp::WorkerThread;

namespace {

constexpr auto kBound = 20s;  // the watchdog of every wait

TEST(VcdpressWindows, TwoWindowsThatSendToEachOtherDoNotDeadlock)
{
    std::atomic<int> served{0};
    std::unique_ptr<WorkerThread> a, b;
    // a's handler sends to b; b's handler sends back to a, which serves it while it waits.
    a = std::make_unique<WorkerThread>([&](unsigned m, intptr_t l) -> intptr_t {
        if (m == 1) {
            intptr_t r = 0;
            EXPECT_TRUE(b->Window().Send(2, l, &r, kBound));
            return r + 1;
        }
        ++served;
        return l * 10;  // m == 3
    });
    b = std::make_unique<WorkerThread>([&](unsigned, intptr_t l) -> intptr_t {
        intptr_t r = 0;
        EXPECT_TRUE(a->Window().Send(3, l, &r, kBound));
        return r;
    });
    for (int k = 1; k <= 50; ++k) {
        intptr_t r = 0;
        ASSERT_TRUE(a->Window().Send(1, k, &r, kBound));
        EXPECT_EQ(r, k * 10 + 1);
    }
    EXPECT_EQ(served.load(), 50);
    EXPECT_TRUE(b->Close(kBound));
    EXPECT_TRUE(a->Close(kBound));
}

TEST(VcdpressWindows, PostsRunInOrderAndAStuckReceiverTimesOut)
{
    std::vector<int> seen;
    std::atomic<bool> release{false};
    WorkerThread w([&](unsigned m, intptr_t l) -> intptr_t {
        if (m == 9) {
            auto until = std::chrono::steady_clock::now() + kBound;
            while (!release.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            return 0;
        }
        seen.push_back(static_cast<int>(l));
        return 0;
    });
    for (int k = 0; k < 100; ++k)
        ASSERT_TRUE(w.Window().Post(1, k));
    ASSERT_TRUE(w.Window().Send(1, 100, nullptr, kBound));  // after every post before it
    ASSERT_EQ(seen.size(), 101u);
    for (int k = 0; k <= 100; ++k)
        EXPECT_EQ(seen[k], k);
    // A receiver that does not answer in time: the sender is let go.
    w.Window().Post(9, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.Window().Send(1, 7, nullptr, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    release = true;
    EXPECT_TRUE(w.Close(kBound));
    EXPECT_EQ(seen.size(), 101u) << "the dropped message is not handled late";
    EXPECT_FALSE(w.Window().Send(1, 8, nullptr, kBound)) << "a closed window takes nothing";
}

TEST(VcdpressWindows, TextsFromManyThreadsReachTheDialogsWindowEachShownBeforeItsProducerGoesOn)
{
    vcdp::ClearQueues();
    std::vector<std::string> shown;
    std::atomic<int> progress{0};
    MessageWindow dialog([&](unsigned m, intptr_t) -> intptr_t {
        std::string t;
        if (m == vcdp::WM_SHOW_STATUS)
            while (vcdp::TakeQueued(vcdp::TextQueue::Status, t))
                shown.push_back(t);
        if (m == vcdp::WM_SHOW_PROGRESS)
            while (vcdp::TakeQueued(vcdp::TextQueue::Progress, t))
                progress = std::atoi(t.c_str());
        return 0;
    });
    dialog.BindToCurrentThread();
    vcdp::SetDialogWindow(&dialog);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int k = 0; k < 25; ++k)
                vcdp::PostStatusMessage(std::to_string(p) + ":" + std::to_string(k));
            vcdp::PostProgress(p + 1);
            vcdp::PostStatusMessage(std::string(300, 'x'));
            ++done;
        });
    auto until = std::chrono::steady_clock::now() + kBound;
    while (done.load() < 4 && std::chrono::steady_clock::now() < until)
        dialog.WaitAndDispatch(10ms);
    for (auto& t : producers)
        t.join();
    dialog.Dispatch();
    vcdp::SetDialogWindow(nullptr);
    ASSERT_EQ(shown.size(), 4u * 26u);
    int longOnes = 0;
    for (const auto& s : shown)
        if (s.size() == 255)
            ++longOnes;
    EXPECT_EQ(longOnes, 4) << "texts are cut at 255 characters";
    EXPECT_GE(progress.load(), 1);
}

// --- the split ---------------------------------------------------------------------------------

struct PsWriter {
    std::string bytes;
    bool pad = true;
    void Pack() { bytes += std::string("\x00\x00\x01\xBA\x21\x00\x01\x00\x01\x80\x1B\x83", 12); }
    static std::string Stamp(int prefix, uint64_t t)
    {
        std::string s(5, '\0');
        s[0] = static_cast<char>(prefix << 4 | ((t >> 29) & 0xE) | 1);
        s[1] = static_cast<char>(t >> 22);
        s[2] = static_cast<char>(((t >> 14) & 0xFE) | 1);
        s[3] = static_cast<char>(t >> 7);
        s[4] = static_cast<char>((t << 1) | 1);
        return s;
    }
    void Packet(int id, const std::string& header, const std::string& payload)
    {
        size_t n = header.size() + payload.size();
        bytes += std::string("\x00\x00\x01", 3) + static_cast<char>(id) + static_cast<char>(n >> 8) +
                 static_cast<char>(n & 255) + header + payload;
    }
    // Sources of fewer than 100 bytes are refused: short ones end in zero bytes.
    void Write(const std::string& path) const
    {
        std::ofstream(path, std::ios::binary) << bytes << std::string(pad && bytes.size() < 100 ? 100 : 0, '\0');
    }
};

struct SplitResult {
    double seconds;
    int status;
    uint32_t pictures;
    std::string video, audio;
};

SplitResult Split(const PsWriter& ps)
{
    static int n = 0;
    std::string dir = cwtest::MakeTempDir("vcdpress-split");
    std::string src = dir + "/s.mpg", v = dir + "/v", a = dir + "/a";
    ps.Write(src);
    vcdp::g_abortFlag = 0;
    vcdp::Demultiplexer d;
    double s = d.Demultiplex(src, v, a);
    auto read = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    ++n;
    return {s, d.Status(), d.Pictures(), read(v), read(a)};
}

const std::string kSeq("\x00\x00\x01\xB3\x16\x00\xF0\x13\xFF\xFF\xE0\x18", 12);  // 352x240, 25 Hz
const std::string kPic("\x00\x00\x01\x00\x00\x0F\xFF\xF8", 8);

TEST(VcdpressSplit, EdgeCasesOfTheProgramStream)
{
    // A source of 99 bytes is refused; one of 100 is parsed.
    PsWriter tiny;
    tiny.pad = false;
    tiny.bytes.assign(99, '\0');
    EXPECT_EQ(Split(tiny).status, vcdp::kDemuxNoSize);
    tiny.bytes.assign(100, '\0');
    EXPECT_EQ(Split(tiny).status, vcdp::kDemuxNoVideo);

    // Video across two packets, junk between packets, a picture start code split in two.
    PsWriter ps;
    ps.Pack();
    ps.Packet(0xE0, PsWriter::Stamp(2, 90000), kSeq + kPic + std::string("\x00\x00", 2));
    ps.bytes += "junk!";  // skipped byte by byte
    ps.Packet(0xE0, PsWriter::Stamp(2, 90000 + 3600), std::string("\x01\x00\x00\x0F\xFF\xF8", 6));
    ps.Packet(0xC0, PsWriter::Stamp(2, 90000), std::string(100, 'a'));
    ps.Packet(0xBD, std::string("\x0F", 1), std::string(50, 'p'));  // private stream 1: skipped
    ps.Packet(0xE1, std::string("\x0F", 1), std::string(50, 'v'));  // another video stream: skipped
    ps.Packet(0xE0, PsWriter::Stamp(2, 90000 + 7200), kPic);
    SplitResult r = Split(ps);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.pictures, 3u);
    EXPECT_EQ(r.video, kSeq + kPic + std::string("\x00\x00\x01\x00\x00\x0F\xFF\xF8", 8) + kPic);
    EXPECT_EQ(r.audio, std::string(100, 'a'));
    // The span of the picture stamps and one picture period at 25 Hz.
    EXPECT_NEAR(r.seconds, 7200 / 90000.0 + 0.04, 1e-9);

    // Clocks that wrap past 2^33 between the first and the last picture.
    PsWriter wrap;
    const uint64_t start = (1ull << 33) - 45000;
    wrap.Pack();
    wrap.Packet(0xE0, PsWriter::Stamp(2, start), kSeq + kPic);
    wrap.Packet(0xC0, PsWriter::Stamp(2, start), std::string(10, 'a'));
    wrap.Packet(0xE0, PsWriter::Stamp(2, (start + 90000) & ((1ull << 33) - 1)), kPic);
    r = Split(wrap);
    EXPECT_NEAR(r.seconds, 1.04, 1e-9);

    // More than 16 stuffing bytes, and a header longer than its packet, are invalid.
    PsWriter stuffed;
    stuffed.Pack();
    stuffed.Packet(0xE0, std::string(17, '\xFF') + "\x0F", kSeq);
    EXPECT_EQ(Split(stuffed).status, vcdp::kDemuxInvalidBits);
    PsWriter shortPacket;
    shortPacket.Pack();
    shortPacket.bytes += std::string("\x00\x00\x01\xE0\x00\x03\x21\x00\x01", 9) + std::string(200, '\0');
    EXPECT_EQ(Split(shortPacket).status, vcdp::kDemuxInvalidBits);

    // Video 0xE1 and audio 0xC1 only: nothing is kept.
    PsWriter other;
    other.Pack();
    other.Packet(0xE1, PsWriter::Stamp(2, 1), kSeq + kPic);
    other.Packet(0xC1, PsWriter::Stamp(2, 1), std::string(100, 'a'));
    other.bytes += std::string(100, '\0');
    EXPECT_EQ(Split(other).status, vcdp::kDemuxNoVideo);
}

TEST(VcdpressSplit, AnMpeg2ProgramStreamStopsAtItsFirstPack)
{
    if (!cwtest::HaveFixture("vp_vob.mpg"))
        return;
    std::string dir = cwtest::MakeTempDir("vcdpress-vob");
    vcdp::g_abortFlag = 0;
    vcdp::Demultiplexer d;
    EXPECT_EQ(d.Demultiplex(cwtest::Fixture("vp_vob.mpg"), dir + "/v", dir + "/a"), 0);
    EXPECT_EQ(d.Status(), vcdp::kDemuxMpeg2);
}

TEST(VcdpressProbe, VideoCdValuesAndOthers)
{
    if (!cwtest::HaveFixture("vp_ntsc_vcd.mpg") || !cwtest::HaveFixture("vp_m1_300.mpg"))
        return;
    vcdp::MpegProbe p;
    EXPECT_TRUE(p.Probe(cwtest::Fixture("vp_ntsc_vcd.mpg")));
    EXPECT_EQ(p.width, 352);
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ(p.frameRateCode, 4);
    EXPECT_EQ(p.bitRate, 1150000);
    EXPECT_TRUE(p.audioFound);
    EXPECT_EQ(p.audioLayer, 2);
    vcdp::MpegProbe q;
    q.Probe(cwtest::Fixture("vp_m1_300.mpg"));
    EXPECT_EQ(q.width, 300);
    EXPECT_EQ(q.height, 280);
    EXPECT_EQ(q.frameRateCode, 3);
    vcdp::MpegProbe none;
    EXPECT_FALSE(none.Probe("/nonexistent/file.mpg"));
    EXPECT_EQ(none.width, 0);
}

// --- the frame pump and the real-time encoder --------------------------------------------------

TEST(VcdpressPump, RateRatioAndColours)
{
    float ratio = 0;
    // A 25 Hz source of 250 pictures over 10 s: 299 output frames.
    EXPECT_EQ(vcdp::OutputFrameCount(250, 25.0f, 4, &ratio), 299u);
    EXPECT_FLOAT_EQ(ratio, 1.1988012f);
    // Each source index is taken once: 249 pictures decoded (the last source index is 248), 50
    // frames repeated.
    int repeats = 0, decoded = 0;
    for (uint32_t i = 0, last = 0; i < 299; ++i) {
        uint32_t s = static_cast<uint32_t>(i / ratio);
        if (i == 0 || s != last)
            ++decoded;
        else
            ++repeats;
        last = s;
    }
    EXPECT_EQ(decoded, 249);
    EXPECT_EQ(repeats, 50);
    // White is Y 235 and black Y 16, the ends of studio range; both Cb = Cr = 128.
    std::vector<uint8_t> bits(4 * 2 * 3 + 0, 0);  // 2 x 2 pixels, rows of 8 bytes
    bits.assign(16, 0);
    for (int x = 0; x < 6; ++x)
        bits[x] = 255;  // the bottom row (the picture's second) white
    uint8_t y[4], cb[1], cr[1];
    std::vector<uint8_t> fcb, fcr;
    vcdp::ConvertRgb24ToYuv420(bits.data(), 2, 2, y, cb, cr, fcb, fcr);
    EXPECT_EQ(y[0], 16);
    EXPECT_EQ(y[2], 235);
    EXPECT_EQ(cb[0], 128);
    EXPECT_EQ(cr[0], 128);
}

// How a test opens the real-time encoder: the frame pump's VideoCD settings unless changed.
struct EncoderRun {
    int kind = 1, rateControlled = 1, width = 352, height = 240, kbps = 1150, frameRateCode = 4;
};

// Picture f of a test clip: fine texture that moves, over a gradient, and grey-ish chroma.
std::vector<uint8_t> TestFrame(int w, int h, int f)
{
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
    for (int yy = 0; yy < h; ++yy)
        for (int x = 0; x < w; ++x)
            frame[static_cast<size_t>(yy) * w + x] = static_cast<uint8_t>((x + 3 * f) ^ (yy + f));
    for (size_t k = static_cast<size_t>(w) * h; k < frame.size(); ++k)
        frame[k] = static_cast<uint8_t>(128 + ((k + f) & 15));
    return frame;
}

std::string EncodeFrames(const std::string& path, int frames, const EncoderRun& run = {})
{
    EXPECT_EQ(vcdp::VideoEncoderOpen(run.kind, run.rateControlled, run.width, run.height, run.kbps, path.c_str(),
                                     run.frameRateCode),
              1);
    EXPECT_EQ(vcdp::VideoEncoderOpen(run.kind, run.rateControlled, run.width, run.height, run.kbps, path.c_str(),
                                     run.frameRateCode),
              0)
        << "a second open is refused";
    for (int f = 0; f < frames; ++f)
        EXPECT_EQ(vcdp::VideoEncoderEncodeFrame(TestFrame(run.width, run.height, f).data()), 1);
    EXPECT_EQ(vcdp::VideoEncoderClose(), 1);
    EXPECT_EQ(vcdp::VideoEncoderClose(), 0);
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The pictures of an elementary stream in coding order: type, vbv_delay and the quantiser code of
// the first slice.
struct CodedPicture {
    int type, vbvDelay, firstSliceQuantiser;
};

std::vector<CodedPicture> CodedPictures(const std::string& s)
{
    auto byte = [&](size_t k) { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0u; };
    std::vector<CodedPicture> r;
    for (size_t k = 0; k + 8 < s.size(); ++k) {
        if (byte(k) || byte(k + 1) || byte(k + 2) != 1)
            continue;
        if (byte(k + 3) == 0x00) {
            uint32_t v = byte(k + 4) << 24 | byte(k + 5) << 16 | byte(k + 6) << 8 | byte(k + 7);
            r.push_back({static_cast<int>((v >> 19) & 7), static_cast<int>((v >> 3) & 0xFFFF), -1});
        } else if (byte(k + 3) == 0x01 && !r.empty() && r.back().firstSliceQuantiser < 0) {
            r.back().firstSliceQuantiser = byte(k + 4) >> 3;
        }
    }
    return r;
}

uint32_t SequenceHeaderWord(const std::string& s)
{
    return static_cast<uint8_t>(s[8]) << 24 | static_cast<uint8_t>(s[9]) << 16 | static_cast<uint8_t>(s[10]) << 8 |
           static_cast<uint8_t>(s[11]);
}

TEST(VcdpressEncoder, VideoCdStreamWithItsHeaderEveryPictureAndTheEndCode)
{
    std::string dir = cwtest::MakeTempDir("vcdpress-enc");
    EXPECT_EQ(vcdp::VideoEncoderOpen(1, 1, 352, 240, 1150, (dir + "/x.m1v").c_str(), 6), 0);
    EXPECT_EQ(vcdp::VideoEncoderOpen(1, 1, 352, 240, 1150, (dir + "/x.m1v").c_str(), 0), 0);
    EXPECT_EQ(vcdp::VideoEncoderOpen(1, 1, 352, 240, 1150, "/nonexistent/dir/x.m1v", 4), 0);
    for (int frames : {1, 4, 40}) {
        SCOPED_TRACE(frames);
        std::string path = dir + "/v" + std::to_string(frames) + ".m1v";
        std::string s = EncodeFrames(path, frames);
        ASSERT_GT(s.size(), 16u);
        // 352 x 240, aspect code 2, frame rate code 4, bit rate 2875, vbv_buffer_size 46.
        EXPECT_EQ(s.substr(0, 8), std::string("\x00\x00\x01\xB3\x16\x00\xF0\x24", 8));
        uint32_t b = SequenceHeaderWord(s);
        EXPECT_EQ(b >> 14, 2875u);
        EXPECT_EQ((b >> 3) & 0x3FF, 46u);
        EXPECT_NE(s.find("tavolex MPEG-1/2 Real Time Encoder"), std::string::npos);
        // The last picture and the end code are written, in whole words.
        EXPECT_EQ(s.size() % 4, 0u);
        EXPECT_GE(s.rfind(std::string("\x00\x00\x01\xB7", 4)), s.size() - 7);
        EXPECT_EQ(peer::DecodeErrors(path, "mpegvideo"), "");
        EXPECT_EQ(peer::CountFrames(path, "mpegvideo"), frames);
    }
    // The plain kernels and the SIMD ones give the same stream.
    setenv("CUTWEAVE_PLAIN_KERNELS", "1", 1);
    std::string plain = EncodeFrames(dir + "/plain.m1v", 12);
    unsetenv("CUTWEAVE_PLAIN_KERNELS");
    std::string simd = EncodeFrames(dir + "/simd.m1v", 12);
    EXPECT_EQ(plain, simd);
}

TEST(VcdpressEncoder, EveryMotionVectorIsZeroAndOnlyTheDirectionIsChosen)
{
    std::string dir = cwtest::MakeTempDir("vcdpress-mv");
    int pictures = 0, predicted = 0, nonZero = 0, pBackward = 0;
    venc::VideoEncoderCore& core = vcdp::RealTimeEncoderCore();
    core.onPictureCoded = [&](const venc::MacroblockInfo* mbs, int count, int type, int) {
        ++pictures;
        for (int k = 0; k < count; ++k) {
            const venc::MacroblockInfo& m = mbs[k];
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b)
                    for (int c = 0; c < 2; ++c)
                        nonZero += m.motion_vectors[a][b][c] != 0;
            if (!(m.macroblock_type & venc::MB_INTRA))
                ++predicted;
            if (type == venc::P_TYPE && (m.macroblock_type & venc::MB_BACKWARD))
                ++pBackward;
        }
    };
    // B pictures are never referenced, so they are not decoded again.
    int reconstructed[4] = {0, 0, 0, 0};
    core.onReconstructed = [&](const uint8_t* const*, int, int, int, int type) { ++reconstructed[type & 3]; };
    std::string s = EncodeFrames(dir + "/mv.m1v", 16);
    core.onPictureCoded = nullptr;
    core.onReconstructed = nullptr;
    EXPECT_EQ(pictures, 16);
    EXPECT_EQ(reconstructed[venc::B_TYPE], 0);
    EXPECT_EQ(reconstructed[venc::I_TYPE] + reconstructed[venc::P_TYPE], 6);  // I0 P3 P6 P9 P12 P15
    EXPECT_EQ(peer::DecodeErrors(dir + "/mv.m1v", "mpegvideo"), "");
    EXPECT_GT(predicted, 0);
    EXPECT_EQ(nonZero, 0);
    EXPECT_EQ(pBackward, 0);
}

TEST(VcdpressEncoder, MacroblockModesAtTheirBoundaries)
{
    // Flat grey pictures reconstruct exactly, so the distances to the references are known:
    // - P3: macroblock A one sample 48 above the grey (D = 2,304: intra), B four samples 47, 9, 3
    //   and 2 above it (D = 2,209 + 81 + 9 + 4 = 2,303: predicted), C all 138 (intra, and then a
    //   backward reference of 138);
    // - B1 at C: half the samples 136, half 135 against 128 forward, 138 backward and 133
    //   interpolated: Df = 14,464, Db = Di = 1,664: backward;
    // - B2: grey everywhere, so at the top left Df = Db = Di = 0: forward.
    const int w = 352, h = 240, mbw = w / 16;
    auto at = [&](int col, int row, int x, int y) { return static_cast<size_t>(row * 16 + y) * w + col * 16 + x; };
    const int A = 5 * mbw + 5, B = 8 * mbw + 8, C = 2 * mbw + 2;
    std::vector<std::vector<uint8_t>> frames(4, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3 / 2, 128));
    frames[3][at(5, 5, 7, 7)] = 128 + 48;
    const int bumps[4] = {47, 9, 3, 2};
    for (int k = 0; k < 4; ++k)
        frames[3][at(8, 8, 3 * k, 5)] = static_cast<uint8_t>(128 + bumps[k]);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            frames[3][at(2, 2, x, y)] = 138;
            frames[1][at(2, 2, x, y)] = (x + y) % 2 ? 136 : 135;
        }
    std::vector<std::pair<int, std::vector<int>>> coded;  // type, macroblock types
    int referenceC = -1;
    venc::VideoEncoderCore& core = vcdp::RealTimeEncoderCore();
    core.onPictureCoded = [&](const venc::MacroblockInfo* mbs, int count, int type, int) {
        std::vector<int> t;
        for (int k = 0; k < count; ++k)
            t.push_back(mbs[k].macroblock_type);
        coded.emplace_back(type, t);
    };
    core.onReconstructed = [&](const uint8_t* const* planes, int, int, int display, int) {
        if (display != 3)
            return;
        referenceC = planes[0][at(2, 2, 0, 0)];
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if (planes[0][at(2, 2, x, y)] != referenceC)
                    referenceC = -1;
    };
    std::string dir = cwtest::MakeTempDir("vcdpress-modes");
    ASSERT_EQ(vcdp::VideoEncoderOpen(1, 1, w, h, 1150, (dir + "/m.m1v").c_str(), 4), 1);
    for (int f = 0; f < 5; ++f)
        ASSERT_EQ(vcdp::VideoEncoderEncodeFrame(frames[std::min(f, 3)].data()), 1);
    ASSERT_EQ(vcdp::VideoEncoderClose(), 1);
    core.onPictureCoded = nullptr;
    core.onReconstructed = nullptr;
    ASSERT_GE(coded.size(), 4u);
    ASSERT_EQ(referenceC, 138) << "the backward reference is not flat";
    const std::vector<int>& p3 = coded[1].second;
    EXPECT_EQ(coded[1].first, venc::P_TYPE);
    EXPECT_TRUE(p3[A] & venc::MB_INTRA);
    EXPECT_FALSE(p3[B] & venc::MB_INTRA);
    EXPECT_TRUE(p3[C] & venc::MB_INTRA);
    EXPECT_EQ(coded[2].first, venc::B_TYPE);
    EXPECT_EQ(coded[2].second[C] & (venc::MB_INTRA | venc::MB_FORWARD | venc::MB_BACKWARD), venc::MB_BACKWARD);
    EXPECT_EQ(coded[3].first, venc::B_TYPE);
    EXPECT_EQ(coded[3].second[0] & (venc::MB_INTRA | venc::MB_FORWARD | venc::MB_BACKWARD), venc::MB_FORWARD);
    EXPECT_EQ(peer::DecodeErrors(dir + "/m.m1v", "mpegvideo"), "");
}

TEST(VcdpressEncoder, TheRateControlStartsFromItsOwnValuesAndHoldsTheRate)
{
    // r = 2R/F = 76743 bits; d0i = d0p = 10r/31 = 24756, d0b = 14r/31 = 34658. The first slice of a
    // picture takes 2 * round(31 d / r): 20 (code 10) for the first I and P, 28 (code 14) for the
    // first B.
    const double r = std::floor(2 * 1150000 / (30000.0 / 1001) + 0.5);
    auto code = [&](double d0) { return static_cast<int>(std::floor(31 * std::floor(d0 + 0.5) / r + 0.5)); };
    std::string dir = cwtest::MakeTempDir("vcdpress-rc");
    const int frames = 90;  // six groups
    std::string s = EncodeFrames(dir + "/rc.m1v", frames);
    std::vector<CodedPicture> pics = CodedPictures(s);
    ASSERT_EQ(pics.size(), static_cast<size_t>(frames));
    ASSERT_EQ(pics[0].type, 1);
    ASSERT_EQ(pics[1].type, 2);
    ASSERT_EQ(pics[2].type, 3);
    EXPECT_EQ(pics[0].firstSliceQuantiser, code(10 * r / 31));
    EXPECT_EQ(pics[1].firstSliceQuantiser, code(10 * r / 31));
    EXPECT_EQ(pics[2].firstSliceQuantiser, code(14 * r / 31));
    EXPECT_EQ(code(10 * r / 31), 10);
    EXPECT_EQ(code(14 * r / 31), 14);
    for (const CodedPicture& p : pics)
        EXPECT_LE(p.vbvDelay, 65535);
    // The budget of a group carries into the next either way, so the stream keeps its rate.
    double rate = s.size() * 8.0 / (frames * 1001 / 30000.0);
    EXPECT_NEAR(rate, 1150000, 1150000 * 0.08) << rate;
    EXPECT_EQ(peer::DecodeErrors(dir + "/rc.m1v", "mpegvideo"), "");
}

TEST(VcdpressEncoder, WithoutRateControlOneQuantiserAndNoBufferDelay)
{
    std::string dir = cwtest::MakeTempDir("vcdpress-fixed");
    std::vector<int> scales;
    venc::VideoEncoderCore& core = vcdp::RealTimeEncoderCore();
    core.onPictureCoded = [&](const venc::MacroblockInfo* mbs, int count, int, int) {
        for (int k = 0; k < count; ++k)
            if (!mbs[k].skipped)
                scales.push_back(mbs[k].quantiser_scale);
    };
    EncoderRun run;
    run.rateControlled = 0;
    std::string s = EncodeFrames(dir + "/q.m1v", 20, run);
    core.onPictureCoded = nullptr;
    EXPECT_EQ(SequenceHeaderWord(s) >> 14, 0x3FFFFu);
    std::vector<CodedPicture> pics = CodedPictures(s);
    ASSERT_EQ(pics.size(), 20u);
    for (const CodedPicture& p : pics) {
        EXPECT_EQ(p.vbvDelay, 0xFFFF);
        EXPECT_EQ(p.firstSliceQuantiser, 4);
    }
    ASSERT_FALSE(scales.empty());
    EXPECT_EQ(std::count(scales.begin(), scales.end(), 8), static_cast<long>(scales.size()));
    EXPECT_EQ(peer::DecodeErrors(dir + "/q.m1v", "mpegvideo"), "");
    EXPECT_EQ(peer::CountFrames(dir + "/q.m1v", "mpegvideo"), 20);
}

// Peak signal-to-noise ratio of the luminance of a decoded stream against the test clip.
double LumaPsnr(const std::string& path, int w, int h, int frames)
{
    std::string raw;
    cwtest::RunCommand("ffmpeg -v error -i " + peer::Quote(path) + " -f rawvideo -pix_fmt yuv420p -", &raw);
    const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
    if (raw.size() != frameBytes * frames)
        return 0;
    double se = 0;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> src = TestFrame(w, h, f);
        for (size_t k = 0; k < static_cast<size_t>(w) * h; ++k) {
            double e = static_cast<double>(static_cast<uint8_t>(raw[f * frameBytes + k])) - src[k];
            se += e * e;
        }
    }
    double mse = se / (static_cast<double>(w) * h * frames);
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

// The picture coding extension of each picture of an MPEG-2 stream, in coding order.
struct CodingExtension {
    int type = 0, concealment = -1;
    int fcode[4] = {0, 0, 0, 0};
};

std::vector<CodingExtension> CodingExtensions(const std::string& s)
{
    auto byte = [&](size_t k) { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0u; };
    std::vector<CodingExtension> r;
    for (size_t k = 0; k + 8 < s.size(); ++k) {
        if (byte(k) || byte(k + 1) || byte(k + 2) != 1)
            continue;
        if (byte(k + 3) == 0x00) {
            r.push_back({});
            r.back().type = (byte(k + 5) >> 3) & 7;
        } else if (byte(k + 3) == 0xB5 && (byte(k + 4) >> 4) == 8 && !r.empty()) {
            CodingExtension& e = r.back();
            e.fcode[0] = byte(k + 4) & 15;
            e.fcode[1] = byte(k + 5) >> 4;
            e.fcode[2] = byte(k + 5) & 15;
            e.fcode[3] = byte(k + 6) >> 4;
            e.concealment = (byte(k + 7) >> 5) & 1;
        }
    }
    return r;
}

// How many pictures ffprobe's decoder reports with concealment_motion_vectors set.
int PicturesWithConcealmentSeenByFfprobe(const std::string& path)
{
    std::string out;
    cwtest::RunCommand("ffprobe -v debug -debug pict -f mpegvideo -show_frames " + peer::Quote(path) +
                           " 2>&1 >/dev/null",
                       &out);
    int n = 0;
    for (size_t at = out.find(" cmv:1 "); at != std::string::npos; at = out.find(" cmv:1 ", at + 1))
        ++n;
    return n;
}

TEST(VcdpressEncoder, TheMpeg2KindsGiveMpeg2StreamsThatDecode)
{
    // kind, rate control, width, height, kbit/s, frame_rate_code
    const EncoderRun runs[] = {
        {2, 1, 352, 240, 4000, 4},  // MPEG-2
        {3, 1, 480, 480, 2500, 4},  // Super VideoCD
        {4, 1, 720, 576, 8000, 3},  // DVD
    };
    std::string dir = cwtest::MakeTempDir("vcdpress-mpeg2");
    for (const EncoderRun& run : runs) {
        SCOPED_TRACE(run.kind);
        std::string path = dir + "/k" + std::to_string(run.kind) + ".m2v";
        std::string s = EncodeFrames(path, 8, run);
        ASSERT_GT(s.size(), 16u);
        EXPECT_EQ((SequenceHeaderWord(s) >> 3) & 0x3FF, 112u);  // vbv_buffer_size of the MPEG-2 kinds
        // This build writes no Super VideoCD scan information (the multiplexer adds it).
        EXPECT_EQ(s.find(std::string("\x00\x00\x01\xB2\x10\x0E", 6)), std::string::npos);
        EXPECT_EQ(peer::StreamEntries(path, "v:0", "codec_name,width,height"),
                  "codec_name=mpeg2video\nwidth=" + std::to_string(run.width) + "\nheight=" +
                      std::to_string(run.height) + "\n");
        EXPECT_EQ(peer::DecodeErrors(path, "mpegvideo"), "");
        EXPECT_EQ(peer::CountFrames(path, "mpegvideo"), 8);
        // Intra blocks are coded with the second coefficient table and the alternate scan: a wrong
        // code would throw the decoder off, not just blur the picture.
        EXPECT_GT(LumaPsnr(path, run.width, run.height, 8), 24.0);
        // Every picture sets concealment_motion_vectors, and an I picture gives its vectors the
        // forward f_codes of the P pictures.
        std::vector<CodingExtension> ext = CodingExtensions(s);
        ASSERT_EQ(ext.size(), 8u);
        for (const CodingExtension& e : ext) {
            SCOPED_TRACE(e.type);
            EXPECT_EQ(e.concealment, 1);
            const int fcodes[4][4] = {{}, {2, 2, 15, 15}, {2, 2, 15, 15}, {1, 1, 1, 1}};
            EXPECT_EQ(std::vector<int>(e.fcode, e.fcode + 4), std::vector<int>(fcodes[e.type], fcodes[e.type] + 4));
        }
        EXPECT_EQ(PicturesWithConcealmentSeenByFfprobe(path), 8);
        // ffmpeg reads each vector and checks the marker bit after it, though only at info level.
        std::string notes;
        cwtest::RunCommand("ffmpeg -nostdin -hide_banner -v info -f mpegvideo -i " + peer::Quote(path) +
                               " -f null - 2>&1",
                           &notes);
        EXPECT_EQ(notes.find("Marker bit missing"), std::string::npos) << notes;
    }
    // Intra macroblocks of every picture type carry the vector; the plain and SIMD kernels still
    // give the same stream.
    int intra[4] = {0, 0, 0, 0};
    vcdp::RealTimeEncoderCore().onPictureCoded = [&](const venc::MacroblockInfo* mbs, int count, int type, int) {
        for (int k = 0; k < count; ++k)
            intra[type & 3] += (mbs[k].macroblock_type & venc::MB_INTRA) != 0;
    };
    setenv("CUTWEAVE_PLAIN_KERNELS", "1", 1);
    std::string plain = EncodeFrames(dir + "/plain.m2v", 12, runs[0]);
    unsetenv("CUTWEAVE_PLAIN_KERNELS");
    vcdp::RealTimeEncoderCore().onPictureCoded = nullptr;
    std::string simd = EncodeFrames(dir + "/simd.m2v", 12, runs[0]);
    EXPECT_EQ(plain, simd);
    EXPECT_GT(intra[venc::P_TYPE], 0);
    EXPECT_GT(intra[venc::B_TYPE], 0);
}

// Picture f of a clip with little motion: a smooth gradient drifting a third of a sample a
// picture, with a bright square moving one sample a picture across it.
std::vector<uint8_t> SmoothFrame(int w, int h, int f)
{
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int yy = 0; yy < h; ++yy)
        for (int x = 0; x < w; ++x) {
            bool square = x >= 40 + f && x < 72 + f && yy >= 104 && yy < 136;
            frame[static_cast<size_t>(yy) * w + x] =
                static_cast<uint8_t>(square ? 220 : 30 + (x + f) / 3 + yy / 4);
        }
    return frame;
}

// The luminance PSNR of rows [y0, y1) between two decodes of `frames` pictures.
double RowsPsnr(const std::string& a, const std::string& b, int w, int h, int frame, int y0, int y1)
{
    const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
    double se = 0;
    for (int yy = y0; yy < y1; ++yy)
        for (int x = 0; x < w; ++x) {
            size_t k = frame * frameBytes + static_cast<size_t>(yy) * w + x;
            double e = static_cast<double>(static_cast<uint8_t>(a[k])) - static_cast<uint8_t>(b[k]);
            se += e * e;
        }
    double mse = se / (static_cast<double>(w) * (y1 - y0));
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

TEST(VcdpressEncoder, AnMpeg2StreamThatLosesASliceIsConcealed)
{
    const int w = 352, h = 240, frames = 20;
    std::string dir = cwtest::MakeTempDir("vcdpress-conceal");
    const std::string path = dir + "/whole.m2v";
    ASSERT_EQ(vcdp::VideoEncoderOpen(2, 1, w, h, 4000, path.c_str(), 4), 1);
    for (int f = 0; f < frames; ++f)
        ASSERT_EQ(vcdp::VideoEncoderEncodeFrame(SmoothFrame(w, h, f).data()), 1);
    ASSERT_EQ(vcdp::VideoEncoderClose(), 1);
    std::ifstream in(path, std::ios::binary);
    const std::string s(std::istreambuf_iterator<char>(in), {});
    // ffmpeg's error concealment guesses motion only when it keeps its motion tables (export_mvs);
    // without them it says so at error level and conceals from the picture alone.
    auto decode = [&](const std::string& file, std::string* raw) {
        std::string err;
        cwtest::RunCommand("ffmpeg -nostdin -v error -flags2 +export_mvs -f mpegvideo -i " + peer::Quote(file) +
                               " -f rawvideo -pix_fmt yuv420p -y " + peer::Quote(file + ".yuv") + " 2>&1",
                           &err);
        std::ifstream y(file + ".yuv", std::ios::binary);
        *raw = std::string(std::istreambuf_iterator<char>(y), {});
        return err;
    };
    std::string whole;
    ASSERT_EQ(decode(path, &whole), "");
    ASSERT_EQ(whole.size(), static_cast<size_t>(w) * h * 3 / 2 * frames);
    // Cut slice 8 (rows 112 to 127) out of the second I picture (display 15) and out of a P picture
    // (display 6), as a transmission that loses it would.
    struct Case {
        int codingIndex, display;
    } cases[] = {{13, 15}, {4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        size_t pic = 0;
        for (int n = 0; n <= c.codingIndex; ++n)
            pic = s.find(std::string("\x00\x00\x01\x00", 4), n ? pic + 4 : 0);
        ASSERT_NE(pic, std::string::npos);
        size_t slice = s.find(std::string("\x00\x00\x01\x08", 4), pic);
        size_t next = s.find(std::string("\x00\x00\x01", 3), slice + 4);
        ASSERT_NE(next, std::string::npos);
        std::string damaged = s.substr(0, slice) + s.substr(next);
        std::string cut = dir + "/cut" + std::to_string(c.display) + ".m2v";
        std::ofstream(cut, std::ios::binary) << damaged;
        std::string raw;
        EXPECT_EQ(decode(cut, &raw), "");
        ASSERT_EQ(raw.size(), whole.size());
        // A mid-grey fill of the lost rows would give 15.6 dB.
        double lost = RowsPsnr(whole, raw, w, h, c.display, 112, 128);
        EXPECT_GT(lost, 22.0) << "the lost rows";
        EXPECT_LT(lost, 99.0) << "the slice was not cut";
        EXPECT_GT(RowsPsnr(whole, raw, w, h, c.display, 0, h), 33.0) << "the picture";
    }
}

}  // namespace
