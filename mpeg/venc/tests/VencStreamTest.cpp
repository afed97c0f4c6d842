// Streams of every kind, checked by ffmpeg's decoder: no message, the requested number of
// pictures, and the encoder's own reconstruction equal to what the decoder makes of the stream.
#include <gtest/gtest.h>

#include <cstdio>

#include "VencTestUtil.h"
#include "tests/harness/TestEnv.h"

using namespace venctest;

namespace {

struct Case {
  const char* name;
  int type, rateControlled, interlace;
  double kbps;
  int vbv, frames;
};

// The encoder's reconstruction and ffmpeg's decode differ at most by the rounding of the
// inverse transforms (measured: 79 to 86 dB at worst per clip).
constexpr double kMinReconPsnr = 70.0;

// Encodes the pictures the settings ask for into path and decodes the stream with ffmpeg: the
// encoder reports no failure, ffmpeg says nothing and gives every picture.  The caller compares
// the pictures.
void EncodeAndDecode(const std::string& path, const EncodeSpec& s, EncodeResult* r, Decoded* d) {
  *r = Encode(path, s);
  ASSERT_EQ(r->openResult, 0);
  EXPECT_EQ(r->frameResult, 0);
  EXPECT_EQ(r->closeResult, 0);
  *d = DecodeWithFfmpeg(path, 352, 288, "-idct int");
  EXPECT_EQ(d->status, 0);
  EXPECT_EQ(d->messages, "");
  ASSERT_EQ(static_cast<int>(d->frames.size()), s.frames);
}

class StreamKinds : public ::testing::TestWithParam<Case> {};

TEST_P(StreamKinds, DecodesCleanlyAndMatchesReconstruction) {
  const Case& c = GetParam();
  std::string dir = cwtest::MakeTempDir("venc");
  std::string path = dir + "/" + c.name + (c.type < 2 ? ".m1v" : ".m2v");
  EncodeSpec s;
  s.type = c.type;
  s.rateControlled = c.rateControlled;
  s.interlace = c.interlace;
  s.kbps = c.kbps;
  s.vbv = c.vbv;
  s.frames = c.frames;
  if (c.type >= 2) s.aspectM1 = 1;
  EncodeResult r;
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(EncodeAndDecode(path, s, &r, &d));
  double worst = 99;
  for (int k = 0; k < c.frames; ++k) {
    ASSERT_EQ(r.recon[k].size(), d.frames[k].size()) << k;
    double p = Psnr(r.recon[k].data(), d.frames[k].data(), d.frames[k].size());
    if (p < worst) worst = p;
  }
  std::printf("%s: worst reconstruction PSNR %.2f dB\n", c.name, worst);
  EXPECT_GE(worst, kMinReconPsnr);
}

INSTANTIATE_TEST_SUITE_P(Venc, StreamKinds,
                         ::testing::Values(Case{"mpeg1", 0, 1, 0, 1150, 20, 25},
                                           Case{"vcd", 1, 1, 0, 1150, 20, 25},
                                           Case{"mpeg2", 2, 1, 0, 4000, 112, 25},
                                           Case{"mpeg2_interlaced", 2, 1, 1, 4000, 112, 25},
                                           Case{"svcd", 3, 1, 1, 2500, 112, 25},
                                           Case{"dvd", 4, 1, 1, 6000, 112, 25},
                                           Case{"mpeg1_budget", 0, 0, 0, 1150, 20, 25},
                                           Case{"vcd_budget", 1, 0, 0, 1150, 20, 19},
                                           Case{"svcd_progressive_budget", 3, 0, 0, 2500, 112, 23},
                                           Case{"dvd_progressive", 4, 1, 0, 6000, 112, 26},
                                           Case{"dvd_budget", 4, 0, 1, 6000, 112, 25}),
                         [](const auto& info) { return std::string(info.param.name); });

// Matrices of 4 make the quantised levels large: the streams then carry every form of the
// coefficient escape (MPEG-1's 8- and 16-bit levels of both signs, hundreds of each, and MPEG-2's
// 12-bit levels) in intra and non-intra blocks, and still decode to the encoder's pictures. (With
// matrices of 1 or 2 the MPEG-1 levels saturate at 255 in whole blocks, whose inverse transforms
// overflow ffmpeg's 16-bit integer one, so its pictures drift from ours.)
TEST(StreamLevels, FineMatricesCodeLargeLevelsThatDecode) {
  uint8_t intra[64], nonIntra[64];
  for (int k = 0; k < 64; ++k) intra[k] = nonIntra[k] = 4;
  intra[0] = 8;
  std::string dir = cwtest::MakeTempDir("venc");
  for (int type : {0, 2}) {
    SCOPED_TRACE(type);
    std::string path = dir + (type ? "/fine.m2v" : "/fine.m1v");
    EncodeSpec s;
    s.type = type;
    s.kbps = type ? 8000 : 1150;
    s.vbv = type ? 112 : 20;
    s.frames = 8;
    s.intraMatrix = intra;
    s.nonIntraMatrix = nonIntra;
    EncodeResult r;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(EncodeAndDecode(path, s, &r, &d));
    for (int k = 0; k < s.frames; ++k)
      EXPECT_GE(Psnr(r.recon[k].data(), d.frames[k].data(), d.frames[k].size()), kMinReconPsnr) << k;
  }
}

}  // namespace
