// The timeline preview graph (headless renderers), and the engine's threading under load: 200
// start/stop cycles of a preview with seeks in flight from another thread and clips added and
// removed while it plays, under a watchdog (this program also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "engine/Engine.h"
#include "engine/dshow/tests/EncodeTestKit.h"

namespace enctest {

namespace {

class Preview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EngineInit(); }
  static void TearDownTestSuite() { EngineExit(); }
  void SetUp() override {
    if (!cwtest::HaveFixture("enc_a.mpg") || !cwtest::HaveFixture("enc_b.avi")) GTEST_SKIP();
  }
};

std::set<std::string> FilterNames(IGraphBuilder* g) {
  std::set<std::string> names;
  IEnumFilters* e = nullptr;
  g->EnumFilters(&e);
  IBaseFilter* f = nullptr;
  ULONG got = 0;
  while (e && e->Next(1, &f, &got) == S_OK) {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    std::u16string n(info.achName);
    names.insert(std::string(n.begin(), n.end()));
    if (info.pGraph) info.pGraph->Release();
    f->Release();
  }
  if (e) e->Release();
  return names;
}

// A preview instance on a caller's graph, as the edit target's RenderToGraph makes it.
struct PreviewGraph {
  IGraphBuilder* g = nullptr;
  IMediaControl* mc = nullptr;
  IMediaSeeking* ms = nullptr;
  IMediaEventEx* ev = nullptr;
  explicit PreviewGraph(Timeline& tl) {
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
    KvEncodeSettings s;
    auto* inst = new KvDShowEncodingInst(tl.target(), g, s);
    inst->AddTrackInst(0, tl.video->CreateTrackInst(inst, g));
    inst->AddTrackInst(1, tl.audio->CreateTrackInst(inst, g));
    ok = inst->Run(1) == 1;
    inst->Release();  // the graph's editors hold it now; it observes the timeline while they live
    g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
    g->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms));
    g->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&ev));
  }
  ~PreviewGraph() {
    if (mc) mc->Stop();
    for (IUnknown* u : {static_cast<IUnknown*>(mc), static_cast<IUnknown*>(ms), static_cast<IUnknown*>(ev)})
      if (u) u->Release();
    g->Release();
  }
  bool ok = false;
};

// The two fixtures one after the other, `length` seconds each, previewed at 160 x 120; the
// first clip's file.
KvFile* TwoClips(Timeline& tl, double length) {
  tl.target()->SetPreviewSettings(160, 120, 25, 44100);
  KvFile* a = tl.Open("enc_a.mpg");
  KvFile* b = tl.Open("enc_b.avi");
  if (!a || !b) return nullptr;
  tl.Place(a, 0.0, length, 0.0);
  tl.Place(b, 0.0, length, length);
  return a;
}

TEST_F(Preview, TheTimelinePlaysThroughHeadlessRenderersAndSeeks) {
  flt::Watchdog dog(120);
  Timeline tl;
  ASSERT_TRUE(TwoClips(tl, 0.8));
  PreviewGraph p(tl);
  ASSERT_TRUE(p.ok);
  const std::set<std::string> names = FilterNames(p.g);
  for (const char* n : {"Video Editor", "Audio Editor", "Preview", "Sound"}) EXPECT_EQ(1u, names.count(n)) << n;
  // Both clips' sources are connected before the graph plays.
  EXPECT_GE(names.size(), 8u);
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, p.ms->GetDuration(&duration));
  EXPECT_EQ(16000000, duration);
  LONGLONG at = 8000000;
  ASSERT_TRUE(SUCCEEDED(p.ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)));
  ASSERT_TRUE(SUCCEEDED(p.mc->Run()));
  LONG code = 0;
  EXPECT_EQ(S_OK, p.ev->WaitForCompletion(20000, &code));
  EXPECT_EQ(EC_COMPLETE, code);
}

TEST_F(Preview, StartStopCyclesWithSeeksAndEditsInFlight) {
  flt::Watchdog dog(900);
  Timeline tl;
  KvFile* a = TwoClips(tl, 1.0);
  ASSERT_TRUE(a);
  PreviewGraph p(tl);
  ASSERT_TRUE(p.ok);
  std::atomic<bool> done{false};
  std::thread seeker([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::mt19937 rng(18);
    while (!done.load()) {
      LONGLONG at = static_cast<LONGLONG>(rng() % 20) * 1000000;
      p.ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 7));
    }
    CoUninitialize();
  });
  std::thread editor([&] {
    std::mt19937 rng(81);
    while (!done.load()) {
      // A clip after the previewed range: added and removed while the preview renders.
      auto* c = new KvClip(a, 0.0, 0.5, 3.0 + (rng() % 10) * 0.1);
      if (tl.video->AddChild(c, 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
        tl.video->RemoveChild(c);
      } else {
        delete c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
    }
  });
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(SUCCEEDED(p.mc->Run())) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
    ASSERT_TRUE(SUCCEEDED(p.mc->Stop())) << i;
  }
  done.store(true);
  seeker.join();
  editor.join();
}

}  // namespace
}  // namespace enctest
