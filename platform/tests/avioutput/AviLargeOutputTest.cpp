// An AVI over 1 GiB through the AVI Mux: RIFF parts of 1 GiB with OpenDML indexes, which
// ffprobe and ffmpeg follow to the last picture and our own reader reads back (Release runs).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/tests/avioutput/OutputKit.h"
#include "platform/vfw/AviReader.h"

namespace {

TEST(AviLargeOutput, OverOneGibibyteInOpenDmlParts) {
  CoInitialize(nullptr);
  const std::string dir = cwtest::MakeTempDir("avilarge");
  const std::string path = dir + "/large.avi";
  outkit::OutputSpec spec;
  spec.w = 720;
  spec.h = 576;
  spec.frames = 1000;  // 1.24 MB each
  spec.samples = 40 * 44100;
  outkit::OutputResult r = outkit::WriteAvi(path, spec);
  ASSERT_EQ(r.build, S_OK);
  ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
  EXPECT_GT(std::filesystem::file_size(path), 1ull << 30);
  EXPECT_EQ(outkit::DecodeErrors(path), "");
  const std::string v = outkit::ProbeStream(path, "v:0", "nb_read_frames");
  EXPECT_NE(v.find("nb_read_frames=1000"), std::string::npos) << v;
  vfw::AviReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), S_OK);
  EXPECT_TRUE(reader.IsOpenDml());
  EXPECT_EQ(reader.Stream(0).SampleCount(), 1000u);
  EXPECT_EQ(reader.Stream(1).SampleCount(), static_cast<uint64_t>(spec.samples));
  std::filesystem::remove(path);
  CoUninitialize();
}

}  // namespace
