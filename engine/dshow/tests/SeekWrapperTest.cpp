// The seeking wrapper around a filter graph manager: graph interfaces pass through, seeking
// interfaces come from Seekers that ask the veto first; and the edit target's preview graph that
// lives inside such a wrapper.
#include <gtest/gtest.h>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/dshow/SeekWrapper.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/GraphInterfaces.h"
#include "tests/harness/TestEnv.h"

namespace {

int g_vetoes = 0;
int AlwaysVeto(void*) {
  ++g_vetoes;
  return 1;
}
int NeverVeto(void*) { return 0; }

template <class T>
T* Query(IUnknown* u, REFIID iid) {
  void* p = nullptr;
  return SUCCEEDED(u->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

class SeekWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { EngineInit(); }
  void TearDown() override { EngineExit(); }
};

}  // namespace

TEST_F(SeekWrapperTest, SeekersForwardToTheGraphUnlessVetoed) {
  auto* w = new SeekWrapper(CLSID_FilterGraph);
  w->AddRef();
  w->SetVeto(&NeverVeto, nullptr);
  ASSERT_NE(w->Inner(), nullptr);
  IMediaSeeking* a = Query<IMediaSeeking>(w, IID_IMediaSeeking);
  IMediaSeeking* b = Query<IMediaSeeking>(w, IID_IMediaSeeking);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);  // a Seeker of its own for every request
  // Both reach the graph (the preview test below moves one graph through one and reads it
  // through the other).
  GUID format{};
  EXPECT_EQ(b->GetTimeFormat(&format), S_OK);
  EXPECT_TRUE(format == TIME_FORMAT_MEDIA_TIME);
  // Other interfaces are the graph's own.
  IMediaControl* control = Query<IMediaControl>(w, IID_IMediaControl);
  void* direct = nullptr;
  ASSERT_EQ(w->Inner()->QueryInterface(IID_IMediaControl, &direct), S_OK);
  EXPECT_EQ(static_cast<void*>(control), direct);
  static_cast<IMediaControl*>(direct)->Release();
  control->Release();

  // With a veto: position changes answer as the platform does without touching the graph.
  IMediaPosition* pos = Query<IMediaPosition>(w, IID_IMediaPosition);
  ASSERT_NE(pos, nullptr);
  w->SetVeto(&AlwaysVeto, nullptr);
  g_vetoes = 0;
  EXPECT_EQ(pos->put_CurrentPosition(1.0), S_OK);
  LONGLONG now = 5, stop = 0;
  EXPECT_EQ(a->SetPositions(&now, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_NoPositioning), E_FAIL);
  EXPECT_EQ(a->SetRate(1.0), E_FAIL);
  EXPECT_EQ(pos->put_Rate(1.0), E_FAIL);
  EXPECT_EQ(pos->put_StopTime(1.0), E_FAIL);
  EXPECT_EQ(pos->put_PrerollTime(1.0), E_FAIL);
  EXPECT_EQ(g_vetoes, 6);
  LONGLONG current = -1;
  EXPECT_EQ(a->GetCurrentPosition(&current), S_OK);
  EXPECT_EQ(current, 0);
  pos->Release();
  a->Release();
  b->Release();
  w->Release();  // the last reference: wrapper and graph go (ASan sees a leak otherwise)
}

TEST_F(SeekWrapperTest, AClassThatCannotBeMadeLeavesOnlyTheSeekers) {
  auto* w = new SeekWrapper(IID_IUnknown);  // no such class
  w->AddRef();
  EXPECT_EQ(w->Inner(), nullptr);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(w->QueryInterface(IID_IMediaControl, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  IUnknown* u = Query<IUnknown>(w, IID_IUnknown);
  EXPECT_EQ(u, static_cast<IUnknown*>(w));
  u->Release();
  IMediaSeeking* s = Query<IMediaSeeking>(w, IID_IMediaSeeking);
  ASSERT_NE(s, nullptr);
  LONGLONG d = 0;
  EXPECT_EQ(s->GetDuration(&d), E_UNEXPECTED);
  s->Release();
  w->Release();
}

TEST_F(SeekWrapperTest, ThePreviewGraphLivesInsideAWrapper) {
  if (!cwtest::HaveFixture("smart_closed.mpg")) GTEST_SKIP() << "media fixtures missing";
  std::string dir = cwtest::MakeTempDir("preview");
  EngineHandle jl = EngineCreateJoblist("Editor", nullptr, nullptr, dir.c_str());
  EngineHandle t = EngineCreateTarget(jl, 3);
  EngineHandle file = EngineOpenFile(cwtest::Fixture("smart_closed.mpg").c_str(), jl);
  ASSERT_NE(EngineAddClip(t, file, 1.0, 3.0, 0), nullptr);
  ASSERT_EQ(EngineSetTargetProperties(t, EngineGetProperty(file, "")), 1);
  EngineSetJoblistProperty(jl, "ProgressView", "0");
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(static_cast<KvDShowEditTarget*>(t)->BuildPreview(&g), 1);
  ASSERT_NE(g, nullptr);
  IMediaSeeking* a = Query<IMediaSeeking>(g, IID_IMediaSeeking);
  IMediaSeeking* b = Query<IMediaSeeking>(g, IID_IMediaSeeking);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);  // Seekers, not the graph's own interface
  LONGLONG duration = 0;
  EXPECT_EQ(a->GetDuration(&duration), S_OK);
  EXPECT_NEAR(static_cast<double>(duration) * 1e-7, 2.0, 0.05);
  LONGLONG at = 10000000, none = 0;
  EXPECT_EQ(a->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &none, AM_SEEKING_NoPositioning), S_OK);
  LONGLONG current = 0;
  EXPECT_EQ(b->GetCurrentPosition(&current), S_OK);
  EXPECT_NEAR(static_cast<double>(current) * 1e-7, 1.0, 0.05);
  a->Release();
  b->Release();
  g->Release();
  EngineDeleteJoblist(jl);
}
