// Output graphs behind the tests' own sources: the AVI Mux over our OpenDML writer, the video
// and audio compressors bound from their categories' monikers, checked by ffprobe, ffmpeg and
// our own AVI reader.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/dshow/filters/AudioCompressorFilter.h"
#include "platform/tests/avioutput/OutputKit.h"
#include "platform/vfw/AudioCompression.h"
#include "platform/vfw/AviReader.h"
#include "platform/vfw/VideoCompressor.h"
#include "platform/win/WinErrors.h"

namespace {

using namespace outkit;

class AviOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    dir_ = cwtest::MakeTempDir("aviout");
  }
  void TearDown() override { CoUninitialize(); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

bool HasEncoder(const std::string& code) {
  for (const auto& e : vfw::AvailableVideoCompressors())
    if (std::string(reinterpret_cast<const char*>(&e.code), 4) == code) return true;
  return false;
}

// The frames and the sound of a written file against what the sources fed.
void CheckFile(const std::string& path, const OutputSpec& spec, const char* codec, double psnrFloor, bool exactAudio) {
  EXPECT_EQ(DecodeErrors(path), "");
  if (spec.video) {
    const std::string v = ProbeStream(path, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames");
    EXPECT_NE(v.find(std::string("codec_name=") + codec), std::string::npos) << v;
    EXPECT_NE(v.find("width=" + std::to_string(spec.w)), std::string::npos) << v;
    EXPECT_NE(v.find("height=" + std::to_string(spec.h)), std::string::npos) << v;
    EXPECT_NE(v.find("r_frame_rate=25/1"), std::string::npos) << v;
    EXPECT_NE(v.find("nb_read_frames=" + std::to_string(spec.frames)), std::string::npos) << v;
    const auto frames = DecodeFrames(path, spec.w, spec.h);
    ASSERT_EQ(frames.size(), static_cast<size_t>(spec.frames));
    double worst = 99;
    for (int i = 0; i < spec.frames; ++i) worst = std::min(worst, Psnr(frames[static_cast<size_t>(i)], Picture(spec.w, spec.h, i)));
    std::fprintf(stderr, "%s: lowest PSNR %.2f dB\n", codec, worst);
    if (psnrFloor >= 99) {
      EXPECT_EQ(worst, 99) << "a lossless file must decode to the very pictures fed";
    } else {
      EXPECT_GE(worst, psnrFloor);
    }
  }
  if (spec.audio && exactAudio) {
    const auto pcm = DecodeSound(path, spec.channels, spec.rate);
    ASSERT_EQ(pcm.size(), static_cast<size_t>(spec.samples * spec.channels));
    for (int64_t n = 0; n < spec.samples; n += 997)
      for (int c = 0; c < spec.channels; ++c) ASSERT_EQ(pcm[static_cast<size_t>(n * spec.channels + c)], Tone(n, c, spec.rate));
  }
  vfw::AviReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), S_OK);
  ASSERT_EQ(reader.StreamCount(), static_cast<size_t>(spec.video + spec.audio));
  if (spec.video) {
    EXPECT_EQ(reader.Stream(0).SampleCount(), static_cast<uint64_t>(spec.frames));
  }
  if (spec.audio && exactAudio) {
    EXPECT_EQ(reader.Stream(spec.video ? 1 : 0).SampleCount(), static_cast<uint64_t>(spec.samples));
  }
}

TEST_F(AviOutputTest, CategoriesListOurCompressorsByTheirCodes) {
  const auto video = CategoryEntries(CLSID_VideoCompressorCategory);
  const auto offered = vfw::AvailableVideoCompressors();
  ASSERT_GE(offered.size(), 4u);
  for (const auto& e : offered) {
    const std::string code(reinterpret_cast<const char*>(&e.code), 4);
    bool found = false;
    for (auto& [friendly, display] : video)
      if (friendly == e.friendlyName) {
        found = true;
        EXPECT_EQ(display.substr(display.rfind('\\') + 1), code);
      }
    EXPECT_TRUE(found) << e.friendlyName;
  }
  const auto audio = CategoryEntries(CLSID_AudioCompressorCategory);
  bool pcm = false;
  for (auto& [friendly, display] : audio) {
    if (friendly == "PCM") {
      pcm = true;
      EXPECT_EQ(display.substr(display.rfind('\\') + 1), "1PCM");
    }
  }
  EXPECT_TRUE(pcm);
}

TEST_F(AviOutputTest, UncompressedPicturesAndPcmComeBackExactly) {
  OutputSpec spec;
  const std::string path = Path("raw.avi");
  OutputResult r = WriteAvi(path, spec);
  ASSERT_EQ(r.build, S_OK);
  ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
  CheckFile(path, spec, "rawvideo", 99, true);
  const std::string a = ProbeStream(path, "a:0", "codec_name,sample_rate,channels");
  EXPECT_NE(a.find("codec_name=pcm_s16le"), std::string::npos) << a;
  EXPECT_NE(a.find("sample_rate=44100"), std::string::npos) << a;
  EXPECT_NE(a.find("channels=2"), std::string::npos) << a;
}

TEST_F(AviOutputTest, EachVideoCompressorWritesWhatFfmpegDecodes) {
  struct Case {
    const char* code;
    const char* codec;
    double psnr;  // 99: exact
  } cases[] = {
      // Floors: the lowest PSNR measured (about 30 dB at the default quality) less 3 dB.
      {"MJPG", "mjpeg", 27},   {"FMP4", "mpeg4", 27},     {"XVID", "mpeg4", 27}, {"MP42", "msmpeg4v2", 27},
      {"WMV2", "wmv2", 27},    {"cvid", "cinepak", 27},   {"HFYU", "huffyuv", 99}, {"FFVH", "ffvhuff", 99},
      {"ULRG", "utvideo", 99}, {"FFV1", "ffv1", 99},
  };
  int done = 0;
  for (const Case& c : cases) {
    if (!HasEncoder(c.code)) continue;
    SCOPED_TRACE(c.code);
    OutputSpec spec;
    spec.videoCompressor = VideoCompressorName(c.code);
    const std::string path = Path(std::string(c.code) + ".avi");
    OutputResult r = WriteAvi(path, spec);
    ASSERT_EQ(r.build, S_OK);
    ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
    CheckFile(path, spec, c.codec, c.psnr, true);
    ++done;
  }
  EXPECT_GE(done, 4);
}

}  // namespace
