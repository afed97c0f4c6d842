// The timeline render through the "Video Editor" and "Audio Editor" filters into the tests'
// collecting sinks, behind clips of ffmpeg-made files: which source frame each output frame
// shows, black and silence in gaps, resizing, and the tests' own effects and transitions
// changing exactly the frames and blocks of their span.
#include <gtest/gtest.h>

#include <thread>

#include "engine/Engine.h"
#include "engine/dshow/tests/EncodeTestKit.h"

namespace enctest {

namespace {

class TimelineRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EngineInit(); }
  static void TearDownTestSuite() { EngineExit(); }
  void SetUp() override {
    if (!cwtest::HaveFixture("enc_a.mpg") || !cwtest::HaveFixture("enc_b.avi")) GTEST_SKIP();
  }
};

constexpr int kBlock = 1152;  // sample frames per audio block

// A at 0 (source 0.4 .. 1.2), a gap, B resized at 1.2 (source 0.2 .. 1.0): every output frame
// shows the source frame of its mapped time, black in the gap; the sound follows.
TEST_F(TimelineRender, FramesAndSoundComeFromTheMappedTimes) {
  flt::Watchdog dog(240);
  Timeline tl;
  KvFile* a = tl.Open("enc_a.mpg");
  KvFile* b = tl.Open("enc_b.avi");
  ASSERT_TRUE(a && b);
  tl.Place(a, 0.4, 1.2, 0.0);
  tl.Place(b, 0.2, 1.0, 1.6);
  Rendered r = tl.Render();
  ASSERT_TRUE(r.videoDone && r.audioDone);
  ASSERT_EQ(60u, r.frames.size());  // 2.4 s at 25 fps
  const double offA = flt::Probe(cwtest::Fixture("enc_a.mpg"), "-select_streams v:0 -show_entries stream=start_time") -
                      flt::Probe(cwtest::Fixture("enc_a.mpg"), "-show_entries format=start_time");
  int wrong = 0;
  for (int k = 0; k < 60; ++k) {
    ASSERT_EQ(static_cast<size_t>(160 * 120 * 3), r.frames[static_cast<size_t>(k)].size());
    EXPECT_EQ(k * 400000LL, r.frameTimes[static_cast<size_t>(k)]);
    auto id = Identify(MeanOf(r.frames[static_cast<size_t>(k)], 160, 120));
    std::pair<char, int> want{'0', -1};
    const double t = k * 0.04 + 0.02;  // the frame's middle
    if (t <= 0.8) want = {'A', static_cast<int>(std::floor((0.4 + t - offA) * 25 + 1e-9))};
    else if (t >= 1.6 && t <= 2.4) want = {'B', static_cast<int>(std::floor((0.2 + t - 1.6) * 25 + 1e-9))};
    if (id != want) {
      ++wrong;
      ADD_FAILURE() << "frame " << k << ": " << id.first << id.second << " instead of " << want.first << want.second;
    }
  }
  EXPECT_EQ(0, wrong);
  // Sound: A's tone, silence in the gap, B's tone; blocks are 1152 sample frames of stereo.
  const size_t blocks = r.pcm.size() / (2 * kBlock);
  ASSERT_GE(blocks, 90u);
  for (size_t i = 0; i < blocks; ++i) {
    const double mid = (static_cast<double>(i) + 0.5) * kBlock / 44100.0;
    const double rms = Rms(r.pcm.data() + i * 2 * kBlock, 2 * kBlock);
    if (mid > 0.85 && mid < 1.55) {
      EXPECT_EQ(0.0, rms) << "block " << i;
    }
    if ((mid > 0.1 && mid < 0.75) || (mid > 1.7 && mid < 2.3)) {
      EXPECT_GT(rms, 1000.0) << "block " << i;
    }
  }
}

// The tests' effect inverts exactly the frames whose middle lies in its span and negates
// exactly the blocks whose middle lies in it; everything else is the plain render.
TEST_F(TimelineRender, EffectsChangeExactlyTheirSpan) {
  flt::Watchdog dog(240);
  Rendered plain, filtered;
  for (int pass = 0; pass < 2; ++pass) {
    Timeline tl;
    KvFile* a = tl.Open("enc_a.mpg");
    ASSERT_TRUE(a);
    tl.Place(a, 0.0, 1.2, 0.0);
    if (pass == 1) {
      tl.Effect(tl.video, 0.30, 0.50);
      tl.Effect(tl.audio, 0.30, 0.50);
    }
    std::string why;
    (pass == 0 ? plain : filtered) = tl.Render(nullptr, &why);
    ASSERT_TRUE((pass == 0 ? plain : filtered).videoDone) << why << ((pass == 0 ? plain : filtered).aborted ? " (aborted)" : "");
  }
  ASSERT_EQ(30u, plain.frames.size());
  ASSERT_EQ(plain.frames.size(), filtered.frames.size());
  for (size_t k = 0; k < plain.frames.size(); ++k) {
    const REFERENCE_TIME mid = static_cast<REFERENCE_TIME>(k) * 400000 + 200000;
    const bool in = mid >= 3000000 && mid <= 5000000;
    std::vector<uint8_t> want = plain.frames[k];
    if (in)
      for (auto& v : want) v = static_cast<uint8_t>(255 - v);
    EXPECT_TRUE(want == filtered.frames[k]) << "frame " << k << (in ? " (in the span)" : "");
  }
  ASSERT_EQ(plain.pcm.size(), filtered.pcm.size());
  const REFERENCE_TIME D = static_cast<REFERENCE_TIME>(1152.0 / 44100 * 1e7);
  for (size_t i = 0; i < plain.pcm.size() / (2 * kBlock); ++i) {
    const REFERENCE_TIME mid = static_cast<REFERENCE_TIME>(i) * D + D / 2;
    const bool in = mid >= 3000000 && mid <= 5000000;
    bool same = true;
    for (size_t s = 0; s < 2 * kBlock && same; ++s) {
      const int16_t p = plain.pcm[i * 2 * kBlock + s];
      const int16_t want = in ? static_cast<int16_t>(p == -32768 ? 32767 : -p) : p;
      same = filtered.pcm[i * 2 * kBlock + s] == want;
    }
    EXPECT_TRUE(same) << "block " << i << (in ? " (in the span)" : "");
  }
}

// Two overlapping clips on one track with the tests' transition over the overlap: the earlier
// clip is the first input (left half / left channel), the later one the second.
TEST_F(TimelineRender, TransitionTakesTheEarlierClipFirst) {
  flt::Watchdog dog(240);
  Timeline tl;
  KvFile* a = tl.Open("enc_a.mpg");
  KvFile* b = tl.Open("enc_b.avi");
  ASSERT_TRUE(a && b);
  tl.Place(a, 0.0, 1.0, 0.0);
  tl.Place(b, 0.0, 1.0, 0.6);
  tl.Transition(tl.video, 0.6, 1.0);
  tl.Transition(tl.audio, 0.6, 1.0);
  Rendered r = tl.Render();
  ASSERT_EQ(40u, r.frames.size());
  for (int k = 0; k < 40; ++k) {
    const auto& f = r.frames[static_cast<size_t>(k)];
    // Each half on its own: the left 80 columns and the right 80.
    std::vector<uint8_t> left, right;
    for (int y = 0; y < 120; ++y) {
      const uint8_t* row = f.data() + static_cast<size_t>(y) * 480;
      left.insert(left.end(), row, row + 240);
      right.insert(right.end(), row + 240, row + 480);
    }
    const char l = Identify(MeanOf(left, 80, 120)).first, rr = Identify(MeanOf(right, 80, 120)).first;
    const double mid = k * 0.04 + 0.02;
    if (mid < 0.6) {
      EXPECT_EQ('A', l) << k;
      EXPECT_EQ('A', rr) << k;
    } else if (mid <= 1.0) {
      EXPECT_EQ('A', l) << k;
      EXPECT_EQ('B', rr) << k;
    } else {
      EXPECT_EQ('B', l) << k;
      EXPECT_EQ('B', rr) << k;
    }
  }
}

// A downstream that refuses every sample: the editor tries again a bounded number of times, then
// the run ends with EC_ERRORABORT and a text instead of rendering the same frame for ever.
class RefusingSink final : public CBaseRenderer {
 public:
  RefusingSink() : CBaseRenderer(GUID_NULL, "refusing sink", nullptr, &hr_) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_RGB24 ? S_OK : E_FAIL;
  }
  HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
  HRESULT Receive(IMediaSample*) override {
    ++refused;
    return E_FAIL;
  }
  std::atomic<int> refused{0};

 private:
  HRESULT hr_ = S_OK;
};

TEST_F(TimelineRender, ADownstreamThatKeepsRefusingEndsTheRunWithAText) {
  flt::Watchdog dog(120);
  Timeline tl;
  KvFile* a = tl.Open("enc_a.mpg");
  ASSERT_TRUE(a);
  tl.Place(a, 0.0, 1.0, 0.0);
  auto* sink = new RefusingSink;
  sink->AddRef();
  std::string why;
  Rendered r = tl.Render(sink, &why);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(r.videoDone);
  EXPECT_EQ(kEditorDeliverRetries, sink->refused.load());
  EXPECT_NE(std::string::npos, why.find("refused")) << why;
  sink->Release();
}

}  // namespace
}  // namespace enctest
