// The timeline render through the "Video Editor" and "Audio Editor" filters into the tests'
// collecting sinks, behind clips of ffmpeg-made files: which source frame each output frame
// shows, black and silence in gaps, resizing, and the tests' own effects and transitions
// changing exactly the frames and blocks of their span.
#include <gtest/gtest.h>

#include <thread>

#include "engine/Engine.h"
#include "engine/dshow/tests/EncodeTestKit.h"

namespace enctest {

KvFile* Timeline::OpenFile(const std::string& path) {
  return static_cast<KvFile*>(EngineOpenFile(path.c_str(), joblist_.get()));
}

Rendered Timeline::Render() {
  Rendered out;
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  EXPECT_NE(nullptr, g);
  if (!g) return out;
  KvEncodeSettings settings;
  auto* inst = new KvDShowEncodingInst(target_.get(), g, settings);
  inst->AddTrackInst(0, video->CreateTrackInst(inst, g));
  inst->AddTrackInst(1, audio->CreateTrackInst(inst, g));
  inst->ResetRange();
  EditorFilter* ve = inst->AddEditor(0);
  EditorFilter* ae = inst->AddEditor(1);
  auto* vs = new flt::CollectSink(true);
  auto* as = new flt::CollectSink(false);
  vs->AddRef();
  as->AddRef();
  g->AddFilter(vs, u"video sink");
  g->AddFilter(as, u"audio sink");
  {
    flt::Ref<IPin> vo(flt::PinOf(ve, PINDIR_OUTPUT)), vi(flt::PinOf(vs, PINDIR_INPUT));
    flt::Ref<IPin> ao(flt::PinOf(ae, PINDIR_OUTPUT)), ai(flt::PinOf(as, PINDIR_INPUT));
    EXPECT_EQ(S_OK, g->Connect(vo, vi));
    EXPECT_EQ(S_OK, g->Connect(ao, ai));
  }
  IMediaControl* mc = nullptr;
  g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(ve->IsFinished() && ae->IsFinished()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  out.videoDone = ve->IsFinished();
  out.audioDone = ae->IsFinished();
  mc->Stop();
  mc->Release();
  for (auto& r : vs->Take()) {
    out.frames.push_back(r.data);
    out.frameTimes.push_back(r.start);
  }
  for (auto& r : as->Take()) {
    const size_t n = r.data.size() / 2;
    const size_t at = out.pcm.size();
    out.pcm.resize(at + n);
    std::memcpy(out.pcm.data() + at, r.data.data(), n * 2);
  }
  vs->Release();
  as->Release();
  inst->Detach();
  inst->Release();
  g->Release();
  return out;
}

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
    (pass == 0 ? plain : filtered) = tl.Render();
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

}  // namespace
}  // namespace enctest
