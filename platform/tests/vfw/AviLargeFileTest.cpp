// AVI files over 1 GiB: OpenDML files written by our writer and by ffmpeg, each read by the
// other side.  Release runs only (label "release").
#include <gtest/gtest.h>

#include <fstream>

#include "AviTestUtil.h"
#include "DvTestFile.h"
#include "platform/vfw/AviFile.h"
#include "platform/vfw/AviReader.h"
#include "platform/vfw/AviStreamHelpers.h"
#include "tests/harness/TestEnv.h"

using namespace avitest;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

uint64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<uint64_t>(in.tellg());
}

int CountParts(const std::string& path) {
  vfw::AviReader r;
  if (FAILED(r.Open(path.c_str()))) return -1;
  return r.IsOpenDml() ? 1 : 0;
}

}  // namespace

// A DV type-1 file of 1.2 GiB from our writer: ffmpeg reads every frame, byte for byte.
TEST(AviLargeFile, OurDvType1OverOneGiBReadsInFfmpeg) {
  ASSERT_TRUE(cwtest::HaveFixture("vfw_dv_raw.dv"));
  const std::string raw = cwtest::Fixture("vfw_dv_raw.dv");
  const std::string path = cwtest::MakeTempDir("big1") + "/type1.avi";
  const int repeat = 359;  // 360 x 25 frames of 144000 bytes
  ASSERT_EQ(dvtest::WriteDvType1(raw, path, repeat), S_OK);
  ASSERT_GT(FileSize(path), kGiB + kGiB / 8);

  PacketMap one = ProbePackets(raw);
  ASSERT_EQ(one[0].size(), 25u);
  PacketMap all = ProbePackets(path);
  ASSERT_EQ(all[0].size(), 25u * (repeat + 1));
  for (size_t i = 0; i < all[0].size(); ++i) ASSERT_EQ(all[0][i].md5, one[0][i % 25].md5) << "frame " << i;
  EXPECT_FALSE(all[1].empty());  // the sound inside the frames

  vfw::AviReader r;
  ASSERT_EQ(r.Open(path.c_str()), S_OK);
  EXPECT_TRUE(r.IsOpenDml());
  EXPECT_EQ(r.DvType(), vfw::DvKind::Type1);
  EXPECT_EQ(r.Stream(0).chunks.size(), 25u * (repeat + 1));
  EXPECT_EQ(r.GrandFrames(), 25u * (repeat + 1));
  EXPECT_LT(r.MainHeader().dwTotalFrames, r.GrandFrames());  // the frames of the first part only
  PacketMap ours = ReadPackets(path);
  EXPECT_EQ(ours[0], all[0]);
}

// A type-2 DV file of 1.2 GiB from ffmpeg (its own OpenDML layout): our reader reads the
// packets ffprobe reads, and our copy through AVIFile (OpenDML again) reads the same in ffprobe.
TEST(AviLargeFile, FfmpegFileOverOneGiBReadsAndCopies) {
  ASSERT_TRUE(cwtest::HaveFixture("vfw_dv_type2.avi"));
  const std::string dir = cwtest::MakeTempDir("big2");
  const std::string big = dir + "/ffmpeg.avi", copy = dir + "/copy.avi";
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -nostdin -v error -y -stream_loop 339 -i " +
                               Quote(cwtest::Fixture("vfw_dv_type2.avi")) + " -c copy -f avi " + Quote(big)),
            0);
  ASSERT_GT(FileSize(big), kGiB + kGiB / 8);
  EXPECT_EQ(CountParts(big), 1);

  PacketMap peer = ProbePackets(big);
  ASSERT_EQ(peer[0].size(), 25u * 340);
  EXPECT_EQ(ReadPackets(big), peer);
  ASSERT_EQ(CopyThroughAviFile(big, copy), S_OK);
  EXPECT_EQ(CountParts(copy), 1);
  EXPECT_EQ(ProbePackets(copy), peer);
  EXPECT_EQ(ProbeStreams(copy), ProbeStreams(big));
}
