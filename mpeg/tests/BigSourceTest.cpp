// The readers and the splitter over a virtual program stream of more than 4 GiB whose clock
// passes 2^32 ticks and wraps at 2^33: the jump toward a far range finds it by bisection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "mpeg/BufferedFileReader.h"
#include "mpeg/MpegBitReader.h"
#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/tests/TestJob.h"

namespace {

// Eight sectors per frame at 25 frames per second: each sector an MPEG-1 pack and one video
// packet; the first sector of a frame holds a group of one I picture and its time stamp, which
// starts an hour before the 33-bit clock wraps.  The first sector starts with a sequence header.
class VirtualStream : public ByteSource {
 public:
  static constexpr int64_t kSector = 2048;
  explicit VirtualStream(int64_t sectors, bool groups = true) : sectors_(sectors), groups_(groups) {}
  int64_t Read(void* buffer, uint32_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count && pos_ < Length()) {
      int64_t k = pos_ / kSector;
      if (k != cached_) Build(k);
      int64_t in = pos_ % kSector;
      uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kSector - in, count - done));
      std::memcpy(out + done, sector_ + in, n);
      done += n;
      pos_ += n;
    }
    return done;
  }
  int64_t Seek(int64_t offset) override {
    if (offset < 0) return -1;
    pos_ = offset;
    return offset;
  }
  int64_t Length() override { return sectors_ * kSector; }

 private:
  static void Stamp(uint8_t* p, int prefix, uint64_t t) {
    t &= (uint64_t(1) << 33) - 1;
    p[0] = static_cast<uint8_t>(prefix << 4 | ((t >> 30) & 7) << 1 | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>(((t >> 15) & 0x7F) << 1 | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>((t & 0x7F) << 1 | 1);
  }
  void Build(int64_t k) {
    cached_ = k;
    std::memset(sector_, 0x55, sizeof sector_);
    uint8_t* p = sector_;
    const uint8_t pack[4] = {0, 0, 1, 0xBA};
    std::memcpy(p, pack, 4);
    const uint64_t start = (uint64_t(1) << 33) - 90000ull * 3600;
    Stamp(p + 4, 2, start + uint64_t(k) * 450);
    p[9] = 0x80; p[10] = 0x1B; p[11] = 0x83;
    p += 12;
    const uint8_t pes[4] = {0, 0, 1, 0xE0};
    std::memcpy(p, pes, 4);
    int len = static_cast<int>(kSector - 12 - 6);
    p[4] = static_cast<uint8_t>(len >> 8);
    p[5] = static_cast<uint8_t>(len);
    if (k % 8) {
      p[6] = 0x0F;
      return;
    }
    Stamp(p + 6, 2, start + uint64_t(k / 8) * 3600 + 45000);
    p += 11;
    if (k == 0) {
      const uint8_t seq[12] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x03, 0xE8, 0x20, 0x00};
      std::memcpy(p, seq, 12);
      p += 12;
    }
    const uint8_t gop[8] = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
    if (groups_) {
      std::memcpy(p, gop, 8);
      p += 8;
    }
    const uint8_t pic[8] = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
    std::memcpy(p, pic, 8);
    p += 8;
    const uint8_t slice[4] = {0, 0, 1, 0x01};
    std::memcpy(p, slice, 4);
  }

  int64_t sectors_;
  bool groups_;
  int64_t pos_ = 0;
  int64_t cached_ = -1;
  uint8_t sector_[kSector];
};

constexpr int64_t kSectors = 5LL * 1024 * 1024 * 1024 / VirtualStream::kSector;  // 5 GiB

}  // namespace

TEST(BigSource, ReadersReachPast4GiB) {
  MpegBitReader r;
  ASSERT_EQ(r.Open(std::make_unique<VirtualStream>(kSectors)), 1);
  int64_t at = 4LL * 1024 * 1024 * 1024 + 5 * 2048;
  ASSERT_TRUE(r.SeekTo(at));
  EXPECT_EQ(r.Tell(), at);
  EXPECT_EQ(r.GetBits(32), 0x1BAu);
  BufferedFileReader b(nullptr, 4096);
  ASSERT_EQ(b.Open(std::make_unique<VirtualStream>(kSectors)), 1);
  EXPECT_EQ(b.Length(), kSectors * 2048);
  ASSERT_EQ(b.Seek(at + 12), 1);
  EXPECT_EQ(b.ReadBE32(), 0x1E0);
  EXPECT_EQ(b.Tell(), at + 16);
}

TEST(BigSource, FarRangeIsFoundAcrossTheClockWrap) {
  TestJob job;
  MpegStreamSplitter s(&job);
  s.SetSourceOpener([](const std::string&) { return std::make_unique<VirtualStream>(kSectors); });
  std::string out = job.Dir() + "/v.m1v";
  // Frame 300,000 lies 4.9 GB in, long after the 33-bit clock wrapped (at frame 90,000).
  uint32_t first = 300000, last = 300009;
  int kind = 0, second = 0;
  int r = s.Split("virtual", out, "", &first, &last, 1, &kind, &second, true, true, true);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(first, 300000u);
  EXPECT_EQ(last, 300009u);
  EXPECT_EQ(job.Count("Skip B"), 0);
  EXPECT_TRUE(job.Has("Video Set Position"));
  std::ifstream in(out, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int pictures = 0, ends = 0;
  for (size_t i = 0; i + 4 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      pictures += d[i + 3] == 0;
      ends += static_cast<uint8_t>(d[i + 3]) == 0xB7;
    }
  EXPECT_EQ(pictures, 10);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(d.compare(0, 4, std::string("\0\0\1\xB3", 4)), 0);
}

TEST(BigSource, StreamWithoutGroupHeadersFailsWithinTheBound) {
  TestJob job;
  MpegStreamSplitter s(&job);
  // 200 MB of pictures without a single group header.
  s.SetSourceOpener([](const std::string&) { return std::make_unique<VirtualStream>(100000, false); });
  uint32_t first = 10, last = 20;
  int kind = 0, second = 0;
  EXPECT_EQ(s.Split("virtual", job.Dir() + "/v.m1v", "", &first, &last, 1, &kind, &second, true, true, true),
            MpegStreamSplitter::kBadStream);
  ASSERT_EQ(job.errors.size(), 1u);
  EXPECT_NE(job.errors[0].find("group"), std::string::npos);
}
