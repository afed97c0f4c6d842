// Rate control against a VBV model built from the stream itself, the Super VideoCD
// placeholder, and the picture index against the stream it describes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "VencTestUtil.h"
#include "mpeg/VideoAccessUnit.h"
#include "mpeg/venc/PictureIndex.h"
#include "tests/harness/TestEnv.h"

using namespace venctest;

namespace {

struct PictureInfo {
  size_t start;  // offset of the picture start code
  int type, vbvDelay, temporalReference;
  bool scanInfo;  // Super VideoCD user data follows the picture's headers
};

std::vector<PictureInfo> Pictures(const std::vector<uint8_t>& d, std::vector<size_t>* seqs = nullptr,
                                  std::vector<size_t>* gops = nullptr, size_t* end = nullptr) {
  std::vector<PictureInfo> out;
  for (size_t i = 0; i + 4 <= d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    uint8_t c = d[i + 3];
    if (c == 0x00 && i + 8 <= d.size()) {
      PictureInfo p{i, (d[i + 5] >> 3) & 7, ((d[i + 5] & 7) << 13) | (d[i + 6] << 5) | (d[i + 7] >> 3),
                    (d[i + 4] << 2) | (d[i + 5] >> 6), false};
      out.push_back(p);
    } else if (c == 0xB2 && !out.empty() && i + 18 <= d.size() && d[i + 4] == 0x10 && d[i + 5] == 0x0E) {
      bool all = true;
      for (int k = 0; k < 12; ++k) all = all && d[i + 6 + k] == 0x80;
      if (all) out.back().scanInfo = true;
    } else if (c == 0xB3 && seqs) {
      seqs->push_back(i);
    } else if (c == 0xB8 && gops) {
      gops->push_back(i);
    } else if (c == 0xB7 && end) {
      *end = i + 4;
    }
  }
  return out;
}

TEST(VencRate, TenSecondVcdHoldsItsRateAndItsBuffer) {
  std::string path = cwtest::MakeTempDir("venc_rate") + "/vcd.m1v";
  EncodeSpec s;
  s.type = 1;
  s.kbps = 1150;
  s.vbv = 20;
  s.frameRateM1 = 2;  // 25 Hz
  s.aspectM1 = 7;
  s.frames = 250;
  s.search = 1;
  EncodeResult r = Encode(path, s);
  ASSERT_EQ(r.closeResult, 0);
  std::vector<uint8_t> d = ReadFile(path);
  size_t end = 0;
  std::vector<PictureInfo> pics = Pictures(d, nullptr, nullptr, &end);
  ASSERT_EQ(pics.size(), 250u);
  double rate = 1150000.0, fps = 25.0;
  double seconds = 250 / fps;
  double measured = end * 8.0 / seconds;
  std::printf("VCD: %.0f bit/s for 1150000 (%.2f %%)\n", measured, 100.0 * (measured - rate) / rate);
  EXPECT_LT(std::fabs(measured - rate) / rate, 0.03);

  // VBV of ISO/IEC 11172-2 Annex C: bits enter at the rate, each picture leaves whole at its
  // decoding time; the first decoding time follows from the first vbv_delay.
  double vbvBits = 20 * 16384.0;
  double t0 = pics[0].start * 8.0 / rate + pics[0].vbvDelay / 90000.0;
  int underflows = 0, overflows = 0, delayMismatch = 0;
  for (size_t k = 0; k < pics.size(); ++k) {
    double t = t0 + k / fps;
    size_t next = k + 1 < pics.size() ? pics[k + 1].start : end;
    double arrived = rate * t;
    if (arrived < next * 8.0) ++underflows;           // picture not complete at its decoding time
    if (arrived - pics[k].start * 8.0 > vbvBits) ++overflows;  // buffer fuller than its size
    double expect = (t - pics[k].start * 8.0 / rate) * 90000.0;
    if (std::fabs(expect - pics[k].vbvDelay) > 3.0) ++delayMismatch;
  }
  EXPECT_EQ(underflows, 0);
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(delayMismatch, 0);
}

// Mean quantiser_scale of every coded picture, in coding order.
std::vector<double> g_pictureQuantisers;

TEST(VencRate, ProlongedLastGroupIsBudgetedForAllItsPictures) {
  // 50 frames with N = 12: the groups start at display 0, 10, 22 and 34, and the last one takes
  // the 4 frames that would make too short a group of their own (16 pictures). Its pictures must
  // get their share of the rate, not what is left once a 12-picture budget has run out.
  std::string path = cwtest::MakeTempDir("venc_lastgop") + "/last.m1v";
  EncodeSpec s;
  s.type = 0;
  s.kbps = 1150;
  s.frames = 50;
  g_pictureQuantisers.clear();
  EncodeResult r = Encode(path, s, [](venc::VideoEncoderCore& enc) {
    enc.onPictureCoded = [](const venc::MacroblockInfo* mbs, int n, int, int) {
      double sum = 0;
      for (int k = 0; k < n; ++k) sum += mbs[k].quantiser_scale;
      g_pictureQuantisers.push_back(sum / n);
    };
  });
  ASSERT_EQ(r.closeResult, 0);
  std::vector<size_t> gops;
  std::vector<PictureInfo> pics = Pictures(ReadFile(path), nullptr, &gops);
  ASSERT_EQ(pics.size(), 50u);
  ASSERT_EQ(gops.size(), 4u);
  ASSERT_GE(g_pictureQuantisers.size(), 50u);
  // Coding order: the last group's I picture is the 35th picture coded (display 36).
  double third = 0, worstLast = 0;
  for (size_t k = 23; k < 35; ++k) third = std::max(third, g_pictureQuantisers[k]);
  for (size_t k = 35; k < 50; ++k) worstLast = std::max(worstLast, g_pictureQuantisers[k]);
  std::printf("coarsest quantiser: third group %.1f, last group %.1f\n", third, worstLast);
  EXPECT_LT(worstLast, 1.5 * third);
}

TEST(VencRate, SvcdPlaceholderInEveryIPictureOnly) {
  std::string path = cwtest::MakeTempDir("venc_svcd") + "/svcd.m2v";
  EncodeSpec s;
  s.type = 3;
  s.kbps = 2500;
  s.vbv = 112;
  s.interlace = 1;
  s.frames = 30;
  ASSERT_EQ(Encode(path, s).closeResult, 0);
  std::vector<PictureInfo> pics = Pictures(ReadFile(path));
  ASSERT_EQ(pics.size(), 30u);
  int iCount = 0;
  for (const PictureInfo& p : pics) {
    EXPECT_EQ(p.scanInfo, p.type == 1) << "picture at " << p.start;
    iCount += p.type == 1;
  }
  EXPECT_EQ(iCount, 3);
}

TEST(VencRate, PictureIndexDescribesTheStream) {
  std::string dir = cwtest::MakeTempDir("venc_idx");
  EncodeSpec s;
  s.type = 4;
  s.kbps = 6000;
  s.vbv = 112;
  s.frames = 30;
  s.index = dir + "/index.bin";
  EncodeResult r = Encode(dir + "/dvd.m2v", s);
  ASSERT_EQ(r.closeResult, 0);
  std::vector<uint8_t> d = ReadFile(dir + "/dvd.m2v");
  std::vector<size_t> seqs, gops;
  size_t end = 0;
  std::vector<PictureInfo> pics = Pictures(d, &seqs, &gops, &end);
  std::vector<uint8_t> raw = ReadFile(s.index);
  ASSERT_EQ(raw.size(), pics.size() * sizeof(VideoAccessUnit));
  EXPECT_EQ(r.indexCount, static_cast<int>(pics.size()));
  size_t unit = 0;
  for (size_t k = 0; k < pics.size(); ++k) {
    VideoAccessUnit u;
    std::memcpy(&u, raw.data() + k * sizeof u, sizeof u);
    EXPECT_EQ(u.pictureType, pics[k].type) << k;
    EXPECT_EQ(unit + u.pictureOffset, pics[k].start) << k;
    bool seq = false, gop = false;
    for (size_t p : seqs) seq = seq || p == unit;
    for (size_t p : gops) gop = gop || (p >= unit && p < pics[k].start);
    EXPECT_EQ((u.flags & kUnitSequenceHeader) != 0, seq) << k;
    EXPECT_EQ((u.flags & kUnitGopHeader) != 0, gop) << k;
    EXPECT_DOUBLE_EQ(MpegClockToDouble(u.dts), k * 27000000.0 / 25.0) << k;
    unit += u.length;
  }
  EXPECT_EQ(unit, end);
  venc::VideoIndexSummary sum;
  std::memcpy(&sum, r.summary.data(), sizeof sum);
  EXPECT_EQ(sum.pictures, pics.size());
  EXPECT_EQ(sum.gops, gops.size());
  EXPECT_EQ(sum.sequenceHeaders, seqs.size());
  EXPECT_EQ(sum.streamLength, end);
  EXPECT_EQ(sum.firstGopPosition, gops[0]);
  EXPECT_EQ(sum.horizontalSize, 352u);
}

}  // namespace
