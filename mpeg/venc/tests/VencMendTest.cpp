// Faults of the design that the encoder mends, each with the case that shows it, and the
// picture order at the ends of a stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "VencTestUtil.h"
#include "mpeg/venc/EncoderKernels.h"
#include "tests/harness/TestEnv.h"

using namespace venctest;

namespace {

struct Pic {
  int type, tref;
};
struct StreamShape {
  std::vector<Pic> pics;
  std::vector<int> gopSizes;
};

StreamShape Shape(const std::vector<uint8_t>& d) {
  StreamShape s;
  for (size_t i = 0; i + 6 <= d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    if (d[i + 3] == 0xB8) s.gopSizes.push_back(0);
    if (d[i + 3] == 0x00) {
      s.pics.push_back({(d[i + 5] >> 3) & 7, (d[i + 4] << 2) | (d[i + 5] >> 6)});
      if (!s.gopSizes.empty()) ++s.gopSizes.back();
    }
  }
  return s;
}

TEST(VencOrder, CodingOrderGroupsAndTails) {
  std::string dir = cwtest::MakeTempDir("venc_order");
  EncodeSpec s;
  s.frames = 30;
  ASSERT_EQ(Encode(dir + "/a.m1v", s).closeResult, 0);
  StreamShape a = Shape(ReadFile(dir + "/a.m1v"));
  ASSERT_EQ(a.pics.size(), 30u);
  const int types[] = {1, 2, 3, 3, 2, 3, 3};
  const int trefs[] = {0, 3, 1, 2, 6, 4, 5};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(a.pics[k].type, types[k]) << k;
    EXPECT_EQ(a.pics[k].tref, trefs[k]) << k;
  }
  ASSERT_GE(a.gopSizes.size(), 2u);
  EXPECT_EQ(a.gopSizes[0], 10);
  // Frame limit 25: only 3 frames remain at coding index 22, so the last group is prolonged.
  s.frames = 25;
  ASSERT_EQ(Encode(dir + "/b.m1v", s).closeResult, 0);
  StreamShape b = Shape(ReadFile(dir + "/b.m1v"));
  ASSERT_EQ(b.pics.size(), 25u);
  EXPECT_EQ(b.gopSizes, (std::vector<int>{10, 15}));
  EXPECT_EQ(b.pics[22].type, 2);
  // A clip shorter than the three frames pushed ahead is coded from its tail pushes only, and
  // still starts with a group and an I picture.
  s.frames = 2;
  ASSERT_EQ(Encode(dir + "/c.m1v", s).closeResult, 0);
  StreamShape c = Shape(ReadFile(dir + "/c.m1v"));
  ASSERT_EQ(c.pics.size(), 2u);
  EXPECT_EQ(c.gopSizes.size(), 1u);
  EXPECT_EQ(c.pics[0].type, 1);
  Decoded d = DecodeWithFfmpeg(dir + "/c.m1v", 352, 288);
  EXPECT_EQ(d.messages, "");
  EXPECT_EQ(d.frames.size(), 2u);
}

// Source frames as the encoder sees them.
std::vector<std::vector<uint8_t>> SourceFrames(int frames) {
  venc::VideoEncoderCore enc;
  std::string dir = cwtest::MakeTempDir("venc_src");
  EXPECT_EQ(enc.Open((dir + "/x.m1v").c_str(), 0, 4, 8, 12, 3, 1, 1150, 20, 2, 352, 288, 2, 2, 1, 1, 0, nullptr, 0,
                     nullptr, 0, 0, 0, ""),
            0);
  std::vector<std::vector<uint8_t>> out;
  for (int t = 0; t < frames; ++t) {
    BITMAPINFOHEADER bh;
    std::vector<uint8_t> bits = MovingRgb(352, 288, t, &bh);
    std::vector<uint8_t> f(enc.FrameBytes());
    enc.ConvertDibToEncoderFrame(&bh, bits.data(), f.data(), 0);
    out.push_back(std::move(f));
  }
  enc.Close(nullptr, nullptr);
  return out;
}

struct BudgetCase {
  const char* name;
  int type, N, interlace;
  double kbps;
  int vbv;
  int frames;
};

class BudgetMode : public ::testing::TestWithParam<BudgetCase> {};

// Groups over budget are coded again; with a starved budget the quantiser floor reaches 31
// and the group is kept (the design would repeat it for ever); a group of 15 re-encodes from
// frames that are still in the ring; the file holds no bytes of abandoned codings.
TEST_P(BudgetMode, ReencodesEndAndCodeTheRightFrames) {
  const BudgetCase& c = GetParam();
  std::string path = cwtest::MakeTempDir("venc_budget") + "/" + c.name + ".mpg";
  EncodeSpec s;
  s.type = c.type;
  s.N = c.N;
  s.rateControlled = 0;
  s.kbps = c.kbps;
  s.vbv = c.vbv;
  s.interlace = c.interlace;
  s.frames = c.frames;
  s.search = 1;
  EncodeResult r = Encode(path, s);
  ASSERT_EQ(r.closeResult, 0);
  EXPECT_GT(r.reencodes, 0);
  if (c.kbps < 100) {
    EXPECT_EQ(r.maxFloor, 31);
  }
  std::vector<uint8_t> data = ReadFile(path);
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(0, std::memcmp(data.data() + data.size() - 4, "\x00\x00\x01\xB7", 4)) << "stale bytes after the end code";
  Decoded d = DecodeWithFfmpeg(path, 352, 288);
  EXPECT_EQ(d.messages, "");
  ASSERT_EQ(static_cast<int>(d.frames.size()), c.frames);
  std::vector<std::vector<uint8_t>> src = SourceFrames(c.frames);
  double worst = 99;
  for (int k = 0; k < c.frames; ++k)
    worst = std::min(worst, Psnr(src[k].data(), d.frames[k].data(), 352 * 288));
  std::printf("%s: %d re-encodes, floor up to %d, worst luma PSNR against the source %.2f dB\n", c.name, r.reencodes, r.maxFloor, worst);
  EXPECT_GT(worst, 18.0);
}

INSTANTIATE_TEST_SUITE_P(Venc, BudgetMode,
                         ::testing::Values(BudgetCase{"floor31", 0, 12, 0, 30, 20, 28},
                                           BudgetCase{"zero_rate", 0, 12, 0, 0, 20, 16},
                                           BudgetCase{"dvd_gop15", 4, 15, 1, 300, 112, 34}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VencRing, RateControlledKeepsLongGroups) {
  std::string path = cwtest::MakeTempDir("venc_n18") + "/n18.m2v";
  EncodeSpec s;
  s.type = 4;
  s.N = 18;
  s.kbps = 6000;
  s.vbv = 112;
  s.frames = 40;
  ASSERT_EQ(Encode(path, s).closeResult, 0);
  Decoded d = DecodeWithFfmpeg(path, 352, 288);
  EXPECT_EQ(d.messages, "");
  EXPECT_EQ(d.frames.size(), 40u);
  EXPECT_EQ(Shape(ReadFile(path)).gopSizes.front(), 16);
}

TEST(VencOutput, WriteFailuresReachTheCaller) {
  for (int rc : {0, 1}) {
    EncodeSpec s;
    s.rateControlled = rc;
    s.frames = 12;
    s.kbps = 4000;
    s.search = 2;
    EncodeResult r = Encode("/dev/full", s);
    ASSERT_EQ(r.openResult, 0);
    EXPECT_TRUE(r.frameResult == -1 || r.closeResult == -1) << "rate-controlled " << rc;
    EXPECT_EQ(r.closeResult, -1);
  }
  EncodeSpec s;
  EXPECT_EQ(Encode(cwtest::MakeTempDir("venc_out") + "/missing/dir/x.m1v", s).openResult, -1);
}

// Studio-range levels: every grey and the primaries come out as BT.601 has them (within the
// rounding), and a flat colour keeps its Cb and Cr through the chroma filters of MPEG-1 and
// MPEG-2 (whose co-sited taps once summed to 514 / 512 and made a grey's 128 into 129).
TEST(VencConversion, StudioRangeLevelsAndFlatColours) {
  for (int g = 0; g < 256; ++g) {
    uint8_t y, cb, cr;
    venc::RgbToYcc(g, g, g, &y, &cb, &cr);
    ASSERT_EQ(y, static_cast<int>(std::floor(16 + 219.0 * g / 255 + 0.5))) << "grey " << g;
    ASSERT_EQ(cb, 128) << "grey " << g;
    ASSERT_EQ(cr, 128) << "grey " << g;
  }
  const int primaries[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (const auto& p : primaries) {
    const double R = p[0], G = p[1], B = p[2];
    const double ey = 16 + (0.299 * R + 0.587 * G + 0.114 * B) * 219 / 255;
    const double ecb = 128 + (-0.168736 * R - 0.331264 * G + 0.5 * B) * 224 / 255;
    const double ecr = 128 + (0.5 * R - 0.418688 * G - 0.081312 * B) * 224 / 255;
    uint8_t y, cb, cr;
    venc::RgbToYcc(p[0], p[1], p[2], &y, &cb, &cr);
    EXPECT_NEAR(y, ey, 0.51);
    EXPECT_NEAR(cb, ecb, 0.51);
    EXPECT_NEAR(cr, ecr, 0.51);
  }
  const uint8_t flats[][3] = {{128, 128, 128}, {40, 160, 220}, {200, 30, 90}};  // B, G, R
  for (int type : {0, 2}) {
    venc::VideoEncoderCore enc;
    std::string dir = cwtest::MakeTempDir("venc_flat");
    ASSERT_EQ(enc.Open((dir + "/x.mpv").c_str(), type, type ? 4 : 0, type ? 8 : 0, 12, 3, 1, type ? 4000 : 1150, type ? 112 : 20,
                       2, 352, 288, 2, 2, 1, 1, 0, nullptr, 0, nullptr, 0, 0, 0, ""),
              0);
    for (const auto& f : flats) {
      SCOPED_TRACE("type " + std::to_string(type) + ", colour " + std::to_string(f[2]) + "," + std::to_string(f[1]) + "," +
                   std::to_string(f[0]));
      BITMAPINFOHEADER h = Rgb24Header(352, 288);
      std::vector<uint8_t> bits(h.biSizeImage);
      for (size_t i = 0; i < bits.size(); i += 3) std::memcpy(&bits[i], f, 3);
      std::vector<uint8_t> frame(enc.FrameBytes(), 0);
      enc.ConvertDibToEncoderFrame(&h, bits.data(), frame.data(), 0);
      uint8_t y, cb, cr;
      venc::RgbToYcc(f[2], f[1], f[0], &y, &cb, &cr);
      const size_t ys = 352 * 288, cs = ys / 4;
      EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + ys), std::vector<uint8_t>(ys, y));
      EXPECT_EQ(std::vector<uint8_t>(frame.begin() + ys, frame.begin() + ys + cs), std::vector<uint8_t>(cs, cb));
      EXPECT_EQ(std::vector<uint8_t>(frame.begin() + ys + cs, frame.begin() + ys + 2 * cs), std::vector<uint8_t>(cs, cr));
    }
    EXPECT_EQ(enc.Close(nullptr, nullptr), 0);
  }
}

TEST(VencConversion, HeaderChecksAndPlacement) {
  venc::VideoEncoderCore enc;
  std::string dir = cwtest::MakeTempDir("venc_conv");
  ASSERT_EQ(enc.Open((dir + "/x.m1v").c_str(), 0, 4, 8, 12, 3, 1, 1150, 20, 2, 352, 288, 2, 2, 1, 1, 0, nullptr, 0,
                     nullptr, 0, 0, 0, ""),
            0);
  const size_t fb = enc.FrameBytes();
  BITMAPINFOHEADER good;
  std::vector<uint8_t> bits = MovingRgb(320, 240, 0, &good);
  struct Bad {
    const char* what;
    void (*edit)(BITMAPINFOHEADER&);
  };
  const Bad bad[] = {
      {"short header", [](BITMAPINFOHEADER& h) { h.biSize = 12; }},
      {"top-down rows", [](BITMAPINFOHEADER& h) { h.biHeight = -h.biHeight; }},
      {"image smaller than its rows", [](BITMAPINFOHEADER& h) { h.biSizeImage -= 4; }},
      {"compressed", [](BITMAPINFOHEADER& h) { h.biCompression = BI_BITFIELDS; }},
      {"4 bits per pixel", [](BITMAPINFOHEADER& h) { h.biBitCount = 4; }},
      {"palette of 300 colours", [](BITMAPINFOHEADER& h) { h.biBitCount = 8; h.biClrUsed = 300; h.biSizeImage = 0; }},
      {"zero width", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }},
  };
  for (const Bad& b : bad) {
    BITMAPINFOHEADER h = good;
    b.edit(h);
    std::vector<uint8_t> frame(fb, 0xAB);
    enc.ConvertDibToEncoderFrame(&h, bits.data(), frame.data(), 0);
    EXPECT_EQ(frame, std::vector<uint8_t>(fb, 0xAB)) << b.what;
  }
  // A 320x240 picture is centred with black borders: 16 columns each side, 24 rows above and below.
  std::vector<uint8_t> frame(fb, 0xAB);
  enc.ConvertDibToEncoderFrame(&good, bits.data(), frame.data(), 0);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[23 * 352 + 100], 0);
  EXPECT_NE(frame[24 * 352 + 100], 0);
  EXPECT_EQ(frame[100 * 352 + 15], 0);
  EXPECT_NE(frame[100 * 352 + 16], 0);
  EXPECT_NE(frame[100 * 352 + 335], 0);
  EXPECT_EQ(frame[100 * 352 + 336], 0);
  EXPECT_EQ(frame[352 * 288], 128);
  // White and black through an 8-bit palette; a comb of alternating lines is smoothed by the
  // deinterlace, which reads only inside the picture (the sanitizer run watches the edges).
  struct {
    BITMAPINFOHEADER h;
    uint8_t palette[8];
  } pal{};
  pal.h = good;
  pal.h.biWidth = 352;
  pal.h.biHeight = 288;
  pal.h.biBitCount = 8;
  pal.h.biClrUsed = 2;
  pal.h.biSizeImage = 352 * 288;
  const uint8_t colours[8] = {0, 0, 0, 0, 255, 255, 255, 0};
  std::memcpy(pal.palette, colours, 8);
  std::vector<uint8_t> comb(352 * 288);
  for (int y = 0; y < 288; ++y) std::memset(&comb[static_cast<size_t>(y) * 352], y & 1, 352);
  enc.ConvertDibToEncoderFrame(&pal.h, comb.data(), frame.data(), 0);
  // The top row of the picture is the last row in memory (white here), the next one black.
  EXPECT_EQ(frame[0], 235);
  EXPECT_EQ(frame[352], 16);
  EXPECT_EQ(frame[352 * 288 + 5], 128);
  enc.ConvertDibToEncoderFrame(&pal.h, comb.data(), frame.data(), 1);
  EXPECT_EQ(frame[0], 235);
  EXPECT_EQ(frame[352 * 2 + 40], 235);
  EXPECT_EQ(frame[352 + 40], 235);       // an odd line between two white lines becomes white
  EXPECT_EQ(frame[352 * 287 + 40], 16);  // the last line has no line below and stays
  EXPECT_EQ(enc.Close(nullptr, nullptr), 0);
}

}  // namespace
