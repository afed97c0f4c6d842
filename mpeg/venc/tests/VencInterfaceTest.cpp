// The process-wide C interface on an ffmpeg-made clip: bitmaps in, an MPEG-2 stream out that
// ffmpeg decodes to pictures close to ffmpeg's own conversion of the same source.
#include <gtest/gtest.h>

#include <cstdio>

#include "VencTestUtil.h"
#include "mpeg/venc/VideoEncoder.h"
#include "tests/harness/TestEnv.h"

using namespace venctest;

// Pushes the 25 fixture pictures and then three tail calls through the open, convert, encode and
// close functions, and has ffmpeg decode the closed file. The tail calls must add no pictures of
// their own: 28 calls have to yield 25 decoded frames.
TEST(VencInterface, EncodesAnFfmpegClipThroughTheCInterface) {
  if (!cwtest::HaveFixture("venc_cif_dib.rgb")) GTEST_SKIP() << "fixture missing";
  std::vector<uint8_t> rgb = ReadFile(cwtest::Fixture("venc_cif_dib.rgb"));
  std::vector<uint8_t> ref = ReadFile(cwtest::Fixture("venc_cif.yuv"));
  const size_t picture = 352 * 288 * 3;
  const int frames = static_cast<int>(rgb.size() / picture);
  ASSERT_EQ(frames, 25);
  std::string path = cwtest::MakeTempDir("venc_if") + "/clip.m2v";
  ASSERT_EQ(VideoEncoderOpen(path.c_str(), 3, 4, 8, 12, 3, 1, 2500, 112, 1, 352, 288, 1, 2, 1, frames, 0, nullptr,
                             0, nullptr, 0, 1, 1, ""),
            0)
      << VideoEncoderErrorText();
  BITMAPINFOHEADER bh = Rgb24Header(352, 288);
  // One 4:2:0 frame: 101376 luma bytes, then two chroma planes of 25344 each, 152064 in all.
  std::vector<uint8_t> frame(352 * 288 * 3 / 2);
  for (int t = 0; t < frames + 3; ++t) {
    // Tail calls, numbered 0 to 2 by t - frames, repeat the last source picture, so the read stays
    // inside rgb.
    int src = t < frames ? t : frames - 1;
    ConvertDibToEncoderFrame(&bh, rgb.data() + picture * static_cast<size_t>(src), frame.data(), 0);
    ASSERT_EQ(VideoEncoderEncodeFrame(frame.data(), t >= frames, t - frames), 0);
  }
  ASSERT_EQ(VideoEncoderClose(nullptr, nullptr), 0);
  Decoded d = DecodeWithFfmpeg(path, 352, 288);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.messages, "");
  ASSERT_EQ(static_cast<int>(d.frames.size()), frames);
  double worst = 99;
  const size_t fs = 352 * 288 * 3 / 2;
  // Just the luma plane at the start of each frame is compared, and the worst frame decides, so
  // one bad picture cannot hide in an average.
  for (int k = 0; k < frames; ++k) worst = std::min(worst, Psnr(d.frames[k].data(), ref.data() + fs * k, 352 * 288));
  std::printf("worst luma PSNR against ffmpeg's conversion: %.2f dB\n", worst);
  EXPECT_GT(worst, 34.0);  // measured 38.6 dB
  // A second open after close starts a new stream.
  ASSERT_EQ(VideoEncoderOpen((path + ".2").c_str(), 0, 4, 8, 12, 3, 1, 1150, 20, 2, 352, 288, 2, 2, 1, 1, 0,
                             nullptr, 0, nullptr, 0, 0, 0, ""),
            0);
  // One real picture and three tail calls; frame still holds the last picture converted above.
  for (int t = 0; t < 4; ++t) ASSERT_EQ(VideoEncoderEncodeFrame(frame.data(), t >= 1, t - 1), 0);
  ASSERT_EQ(VideoEncoderClose(nullptr, nullptr), 0);
  EXPECT_EQ(DecodeWithFfmpeg(path + ".2", 352, 288).frames.size(), 1u);
}
