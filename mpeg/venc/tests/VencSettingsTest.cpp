// The settings checks: one table of bad settings with the text each one leaves.
#include <gtest/gtest.h>

#include <functional>

#include "mpeg/venc/VideoEncoderCore.h"
#include "tests/harness/TestEnv.h"

namespace {

// The defaults form a type 2, 720x576 baseline, and a test changes just the fields it is about.
// frM1 and aspM1 are one less than the code written in the stream: frM1 = 2 is frame_rate code 3
// (25 Hz), and frM1 = 8 becomes code 9, one past the last valid code.
struct Args {
  int type = 2, profile = 4, level = 8, N = 12, M = 3, rc = 1;
  double kbps = 6000;
  int vbv = 112, search = 0, width = 720, height = 576, videoFormat = 1, frM1 = 2, aspM1 = 1, interlace = 0;
};

// Either function may be null, and a row may use both. args changes what is passed to Open; block
// is installed as settingsHook and edits the encoder's settings block, which reaches fields such
// as the f_codes that Args does not have.
struct BadCase {
  const char* text;
  std::function<void(Args&)> args;
  std::function<void(venc::EncoderSettings&)> block;
};

// Returns Open's own result, 0 on success and -1 on refused settings. The literals are the same
// for all callers, so a difference in outcome comes from Args or from a settingsHook, which must
// be set before this call.
int OpenWith(venc::VideoEncoderCore& enc, const Args& a, const std::string& path) {
  return enc.Open(path.c_str(), a.type, a.profile, a.level, a.N, a.M, a.rc, a.kbps, a.vbv, a.search, a.width,
                  a.height, a.videoFormat, a.frM1, a.aspM1, -1, 0, nullptr, 0, nullptr, 0, a.interlace, 1, "");
}

TEST(VencSettings, BadSettingsFailWithTheirText) {
  // Rows that use this helper call it first and then make their own change, so that the bad value
  // is not overwritten. The rows capture it by reference, which holds because they run inside this
  // test.
  auto mpeg1 = [](Args& a) {
    a.type = 1;
    a.width = 352;
    a.height = 288;
    a.kbps = 1150;
    a.vbv = 20;
  };
  // A row has to break its own rule without another message replacing the expected one. M = 5
  // therefore comes with N = 15, still a multiple of M, while N = 13 with the default M = 3 leaves
  // a remainder of 1. For the sample rate, frM1 = 4 means 30 Hz: 720 x 576 x 30 = 12,441,600
  // samples per second against 10,368,000 at the default 25 Hz.
  const std::vector<BadCase> cases = {
      {"horizontal_size must be a even (4:2:0 / 4:2:2)", [](Args& a) { a.width = 719; }, nullptr},
      {"horizontal_size must not be a multiple of 4096", [&](Args& a) { mpeg1(a); a.width = 4096; }, nullptr},
      {"vertical_size must be a even (4:2:0)", [](Args& a) { a.height = 575; }, nullptr},
      // The display size follows the picture size, and only the last failure keeps its text.
      {"display_vertical_size must be in range 0...16383", [](Args& a) { a.height = 20000; }, nullptr},
      {"N must be positive", [](Args& a) { a.N = 0; }, nullptr},
      {"M must be positive", [](Args& a) { a.M = 0; }, nullptr},
      {"N must be an integer multiple of M", [](Args& a) { a.N = 13; }, nullptr},
      {"M must not be greater than 4", [](Args& a) { a.N = 15; a.M = 5; }, nullptr},
      {"frame_rate code must be between 1 and 8", [](Args& a) { a.frM1 = 8; }, nullptr},
      {"pel_aspect_ratio must be between 1 and 14 (MPEG-1)", [&](Args& a) { mpeg1(a); a.aspM1 = 14; }, nullptr},
      {"aspect_ratio_information must be 1, 2, 3 or 4", [](Args& a) { a.aspM1 = 4; }, nullptr},
      {"bit_rate must be positive", [](Args& a) { a.kbps = 0; }, nullptr},
      {"bit_rate must be less than 104 Mbit/s (MPEG-1)", [&](Args& a) { mpeg1(a); a.kbps = 200000; }, nullptr},
      {"vbv_buffer_size must be in range 1..(2^18-1)", [](Args& a) { a.vbv = 0; }, nullptr},
      {"vbv_buffer_size must be less than 1024 (MPEG-1)", [&](Args& a) { mpeg1(a); a.vbv = 1024; }, nullptr},
      {"video_format must be in range 0...4", [](Args& a) { a.videoFormat = 5; }, nullptr},
      {"f_code must be between 1 and 9", nullptr, [](venc::EncoderSettings& b) { b.motion[0].forwardHorFCode = 10; }},
      {"f_code must be le less than 8", mpeg1, [](venc::EncoderSettings& b) { b.motion[1].backwardVertFCode = 8; }},
      {"search window must be positive", nullptr, [](venc::EncoderSettings& b) { b.motion[2].sxb = 0; }},
      {"intra_dc_precision must be in range 0...3", nullptr, [](venc::EncoderSettings& b) { b.intraDcPrecision = 4; }},
      {"matrix_coefficients must be in range 1...2 or 4...7", nullptr, [](venc::EncoderSettings& b) { b.matrixCoefficients = 3; }},
      {"chroma_format must be in range 1...3", nullptr, [](venc::EncoderSettings& b) { b.chromaFormat = 0; }},
      {"profile must be between 0 and 15", [](Args& a) { a.profile = 16; }, nullptr},
      {"level must be between 0 and 15", [](Args& a) { a.level = 16; }, nullptr},
      {"undefined Profile", [](Args& a) { a.profile = 6; }, nullptr},
      {"This encoder currently generates no scalable bitstreams", [](Args& a) { a.profile = 3; }, nullptr},
      {"undefined Level", [](Args& a) { a.level = 5; }, nullptr},
      {"undefined profile@level combination", [](Args& a) { a.profile = 5; a.level = 10; }, nullptr},
      {"Simple Profile does not allow B pictures", [](Args& a) { a.profile = 5; }, nullptr},
      {"Picture rate greater than permitted in specified Level", [](Args& a) { a.frM1 = 5; }, nullptr},
      {"Horizontal size is greater than permitted in specified Level", [](Args& a) { a.width = 1920; a.height = 1080; }, nullptr},
      {"Vertical size is greater than permitted in specified Level", [](Args& a) { a.height = 608; }, nullptr},
      {"Bit rate is greater than permitted in specified Level", [](Args& a) { a.kbps = 20000; }, nullptr},
      {"Sample rate is greater than permitted in specified Level",
       [](Args& a) { a.frM1 = 4; }, nullptr},
      {"vbv_buffer_size exceeds High Level limit", [](Args& a) { a.vbv = 113; }, nullptr},
      {"forward vertical f_code greater than permitted in specified Level", nullptr,
       [](venc::EncoderSettings& b) { b.motion[0].forwardVertFCode = 6; }},
      {"chroma format must be 4:2:0 in specified Profile", nullptr, [](venc::EncoderSettings& b) { b.chromaFormat = 2; }},
  };
  std::string dir = cwtest::MakeTempDir("venc_set");
  for (const BadCase& c : cases) {
    // A new encoder and new Args for each row keep a hook, an error text or a changed field from
    // reaching the next one.
    venc::VideoEncoderCore enc;
    Args a;
    if (c.args) c.args(a);
    if (c.block) enc.settingsHook = c.block;
    std::string path = dir + "/out.m2v";
    EXPECT_EQ(OpenWith(enc, a, path), -1) << c.text;
    // The whole text is compared, so rewording a message in the encoder means changing its row
    // too.
    EXPECT_STREQ(enc.ErrorText(), c.text);
  }
}

TEST(VencSettings, GoodSettingsPassAndCutTheSearchWindows) {
  std::string dir = cwtest::MakeTempDir("venc_set");
  venc::VideoEncoderCore enc;
  Args a;
  a.type = 1;
  a.width = 352;
  a.height = 240;
  a.frM1 = 3;
  a.kbps = 1150;
  a.vbv = 20;
  ASSERT_EQ(OpenWith(enc, a, dir + "/vcd.m1v"), 0) << enc.ErrorText();
  EXPECT_EQ(enc.constrparms, 0);
  EXPECT_EQ(enc.mpeg1, 1);
  // An f_code f reaches 4 << f pels, and the largest whole-pel vector is one less: f = 3 gives 32
  // - 1 = 31, f = 1 gives 8 - 1 = 7.
  EXPECT_EQ(enc.motion[0].sxf, 31);  // 32 cut by f_code 3
  EXPECT_EQ(enc.motion[1].sxf, 7);   // 16 cut by f_code 1
  EXPECT_EQ(enc.Close(nullptr, nullptr), 0);
  // Interlaced coding forces MPEG-2 syntax even for type 0.
  venc::VideoEncoderCore enc2;
  // The size, rate and buffer set above carry over; type and interlace are what change.
  a.type = 0;
  a.interlace = 1;
  ASSERT_EQ(OpenWith(enc2, a, dir + "/i.m2v"), 0) << enc2.ErrorText();
  EXPECT_EQ(enc2.mpeg1, 0);
  EXPECT_EQ(enc2.Close(nullptr, nullptr), 0);
  // A reserved profile skips the profile and level checks.
  venc::VideoEncoderCore enc3;
  // Starts again from the defaults. At the same level, the table above expects a width of 1920 to
  // be refused under profile 4, so success here shows that the level limits were not applied.
  Args b;
  b.profile = 8;
  b.width = 1920;
  b.height = 1088;
  ASSERT_EQ(OpenWith(enc3, b, dir + "/r.m2v"), 0) << enc3.ErrorText();
  EXPECT_EQ(enc3.Close(nullptr, nullptr), 0);
}

}  // namespace
