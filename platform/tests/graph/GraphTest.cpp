// The filter graph manager with the tests' own filters: intelligent connection and rendering
// by merit, RenderFile, state changes from other threads, completion, seeking and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/CSystemClock.h"
#include "platform/dshow/FilterMapper.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/tests/graph/GraphTestFilters.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinStrings.h"

namespace {

using namespace gt;

// Numbers the test classes: Id<1> is 0x6B000001 followed by the common tail. The setup tables and
// InstallClasses both refer to Id<N>::value, so the CLSID a table registers is the one the class
// table creates. The tables keep its address, which a static member allows.
template <int N>
struct Id {
  static constexpr CLSID value{0x6B000000 + N, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
};

// Counts of converters constructed, raised through the pointer given to Convert. An instance that
// was tried and thrown away counts too, which the graph's own filter list cannot show.
std::atomic<int> g_madeAB{0}, g_madeAC{0}, g_madeBC{0}, g_madeDNU{0};

const REGPINTYPES kA = {&MEDIATYPE_GT, &SUB_A};
const REGPINTYPES kB = {&MEDIATYPE_GT, &SUB_B};
const REGPINTYPES kC = {&MEDIATYPE_GT, &SUB_C};
// The flags after the name are rendered, output, zero and many, so the second one tells the output
// pin from the input. Each pin lists a single type; the subtypes alone decide which filters can
// follow each other.
const AMOVIESETUP_PIN kPinsAB[] = {{u"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kA},
                                   {u"Out", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kB}};
const AMOVIESETUP_PIN kPinsAC[] = {{u"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kA},
                                   {u"Out", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kC}};
const AMOVIESETUP_PIN kPinsBC[] = {{u"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kB},
                                   {u"Out", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kC}};
// The rendered flag is TRUE here, unlike in the converters' input pins; it marks a filter that
// ends a stream.
const AMOVIESETUP_PIN kPinsRender[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kC}};

// Registered converters and a renderer; the classes are created through the class table.
const AMOVIESETUP_FILTER kAB = {&Id<1>::value, u"GT A to B", MERIT_PREFERRED, 2, kPinsAB};
// MERIT_NORMAL is below MERIT_PREFERRED, so for a SUB_A stream the converter to SUB_B comes up
// before this one.
const AMOVIESETUP_FILTER kAC = {&Id<2>::value, u"GT A to C", MERIT_NORMAL, 2, kPinsAC};
const AMOVIESETUP_FILTER kBC = {&Id<3>::value, u"GT B to C", MERIT_NORMAL, 2, kPinsBC};
// Uses the same pins as kAC, so the merit is the only thing that can keep it from being chosen.
const AMOVIESETUP_FILTER kDNU = {&Id<4>::value, u"GT A to C unused", MERIT_DO_NOT_USE, 2, kPinsAC};
const AMOVIESETUP_FILTER kRender = {&Id<5>::value, u"GT Renderer", MERIT_NORMAL, 1, kPinsRender};

// SetUp calls this before each test, but the class table belongs to the whole process; the flag
// lets the registrations happen a single time.
void InstallClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  // The outer lambda is the creation entry of the class table, the inner one constructs the object
  // for CreateLayerObject. Neither captures anything, because subtypes and counters are names at
  // namespace scope.
  com::RegisterBuiltinClass(Id<1>::value, [](IUnknown* o, REFIID r, void** p) {
    return dshow::CreateLayerObject([](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new Convert(u, SUB_A, SUB_B, &g_madeAB); }, o, r, p);
  });
  com::RegisterBuiltinClass(Id<2>::value, [](IUnknown* o, REFIID r, void** p) {
    return dshow::CreateLayerObject([](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new Convert(u, SUB_A, SUB_C, &g_madeAC); }, o, r, p);
  });
  com::RegisterBuiltinClass(Id<3>::value, [](IUnknown* o, REFIID r, void** p) {
    return dshow::CreateLayerObject([](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new Convert(u, SUB_B, SUB_C, &g_madeBC); }, o, r, p);
  });
  // Converts the same subtypes as Id<2> but counts into g_madeDNU, so a test can tell which of the
  // two was created.
  com::RegisterBuiltinClass(Id<4>::value, [](IUnknown* o, REFIID r, void** p) {
    return dshow::CreateLayerObject([](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new Convert(u, SUB_A, SUB_C, &g_madeDNU); }, o, r, p);
  });
  com::RegisterBuiltinClass(Id<5>::value, [](IUnknown* o, REFIID r, void** p) {
    return dshow::CreateLayerObject([](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new Sink(u, {SUB_C}); }, o, r, p);
  });
  // The file source of the test file type.
  com::RegisterBuiltinClass(Id<6>::value, [](IUnknown* o, REFIID r, void** p) {
    // Two streams of 3 untimed samples: Out carries SUB_A, Out2 carries SUB_D. No setup in the
    // tables above takes SUB_D, and the RenderFile test builds on that.
    return dshow::CreateLayerObject(
        [](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new StreamSource(u, {SUB_A, SUB_D}, 3, true); }, o, r, p);
  });
}

// Gives each test a new graph and its control, event and seeking interfaces, and takes back the
// filter registrations the test made.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    InstallClasses();
    // The counters are globals and would otherwise carry over what earlier tests created.
    g_madeAB = g_madeAC = g_madeBC = g_madeDNU = 0;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph_)),
              S_OK);
    // Query returns a reference of its own, or null if the interface is missing; TearDown gives
    // these back.
    control_ = Query<IMediaControl>(graph_, IID_IMediaControl);
    events_ = Query<IMediaEventEx>(graph_, IID_IMediaEventEx);
    seeking_ = Query<IMediaSeeking>(graph_, IID_IMediaSeeking);
  }
  void TearDown() override {
    // Runs even when SetUp stopped at its ASSERT, hence the null check. The graph pointer goes
    // last, and all of them before CoUninitialize.
    for (IUnknown* u : std::initializer_list<IUnknown*>{seeking_, events_, control_, graph_})
      if (u) u->Release();
    for (const auto* s : registered_) dshow::RegisterFilterSetup(*s, FALSE);
    CoUninitialize();
  }
  void Register(std::initializer_list<const AMOVIESETUP_FILTER*> list) {
    for (const auto* s : list) {
      ASSERT_EQ(dshow::RegisterFilterSetup(*s, TRUE), S_OK);
      // Recorded after the registration succeeded, so TearDown undoes just what took effect, even
      // when a test leaves early through an ASSERT.
      registered_.push_back(s);
    }
  }
  // Adds a filter made by the test; the graph holds it from then on.
  template <typename F>
  F* Add(F* f, const char16_t* name) {
    // A new object starts with a count of 0. Without this temporary reference, a balanced AddRef
    // and Release inside AddFilter would bring the count back to 0 and delete the filter. The
    // pointer returned to the test carries no reference.
    f->NonDelegatingAddRef();
    EXPECT_TRUE(SUCCEEDED(graph_->AddFilter(f, name)));
    f->NonDelegatingRelease();
    return f;
  }
  // Returns the names in the graph's enumeration order. The tests compare whole lists, so they
  // also expect filters to be listed in the order they were added.
  std::vector<std::u16string> FilterNames() {
    std::vector<std::u16string> out;
    IEnumFilters* e = nullptr;
    graph_->EnumFilters(&e);
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
      FILTER_INFO info{};
      f->QueryFilterInfo(&info);
      // QueryFilterInfo hands out a reference to the graph. Kept, it would hold the graph alive
      // beyond TearDown.
      if (info.pGraph) info.pGraph->Release();
      out.emplace_back(info.achName);
      f->Release();
    }
    e->Release();
    return out;
  }
  // Events of one code within the time (others are taken and dropped).
  int CountEvents(LONG code, int ms) {
    int n = 0;
    LONG c;
    LONG_PTR p1, p2;
    // The deadline is fixed on entry, so dropped events do not lengthen the total wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      // Finding the event does not end the loop; it goes on until the time is up. A result of 1
      // for EC_COMPLETE therefore also says that no second one came within the period.
      if (left <= 0 || events_->GetEvent(&c, &p1, &p2, static_cast<LONG>(left)) != S_OK) break;
      if (c == code) ++n;
      // Some events carry allocated parameters, which the receiver has to give back, also for the
      // codes that are not counted.
      events_->FreeEventParams(c, p1, p2);
    }
    return n;
  }
  // These four pointers each own a reference, released in TearDown.
  IGraphBuilder* graph_ = nullptr;
  IMediaControl* control_ = nullptr;
  IMediaEventEx* events_ = nullptr;
  IMediaSeeking* seeking_ = nullptr;
  std::vector<const AMOVIESETUP_FILTER*> registered_;
};

// A name that is taken is still a success: the graph adds a number and returns
// VFW_S_DUPLICATE_NAME. A filter that is already in the graph is refused, even under a new name.
TEST_F(GraphTest, AddFilterNamesAndFindsFilters) {
  auto* a = Add(new Sink(nullptr, {SUB_A}), u"Render");
  IBaseFilter* b = new Sink(nullptr, {SUB_A});
  // The test's own reference keeps b valid after RemoveFilter, so that the second removal and the
  // final Release work on a live object.
  b->AddRef();
  EXPECT_EQ(graph_->AddFilter(b, u"Render"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(graph_->AddFilter(b, u"Again"), VFW_E_DUPLICATE_NAME);  // already in the graph
  IBaseFilter* c = new Sink(nullptr, {SUB_A});
  c->AddRef();
  // A null name is allowed; the graph makes one up, here "Filter".
  EXPECT_EQ(graph_->AddFilter(c, nullptr), S_OK);
  EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"Render", u"Render 0001", u"Filter"}));
  IBaseFilter* found = nullptr;
  ASSERT_EQ(graph_->FindFilterByName(u"Render 0001", &found), S_OK);
  EXPECT_EQ(found, b);
  found->Release();
  // The lookup is case-sensitive: "render" does not find "Render".
  EXPECT_EQ(graph_->FindFilterByName(u"render", &found), VFW_E_NOT_FOUND);
  EXPECT_EQ(graph_->RemoveFilter(b), S_OK);
  EXPECT_EQ(graph_->RemoveFilter(b), VFW_E_NOT_FOUND);
  EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"Render", u"Filter"}));
  b->Release();
  c->Release();
  (void)a;
}

// A: the preferred converter connects but leads nowhere, so the normal one is used; the
// do-not-use one is never tried.  B: a chain of two registered converters.  C: Render picks
// the registered renderer behind a converter.
TEST_F(GraphTest, IntelligentConnectChoosesByMeritAndBacksOff) {
  // The sink takes SUB_C. GT A to B has the higher merit but yields SUB_B, and with kBC
  // unregistered nothing leads on from there.
  Register({&kAB, &kAC, &kDNU});
  auto* src = Add(new StreamSource(nullptr, {SUB_A}, 3, true), u"Source");
  auto* sink = Add(new Sink(nullptr, {SUB_C}), u"Sink");
  IPin* out = PinOf(src, u"Out");
  IPin* in = PinOf(sink, u"In");
  ASSERT_EQ(graph_->Connect(out, in), S_OK);
  // One instance was made and connected on trial. The name list below shows that it was taken out
  // again after the dead end.
  EXPECT_EQ(g_madeAB.load(), 1);
  EXPECT_EQ(g_madeAC.load(), 1);
  EXPECT_EQ(g_madeDNU.load(), 0);
  EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"Source", u"Sink", u"GT A to C"}));
  // Pins that are already connected are refused; Connect does not replace the connection.
  EXPECT_EQ(graph_->Connect(out, in), VFW_E_ALREADY_CONNECTED);
  control_->Run();
  EXPECT_EQ(CountEvents(EC_COMPLETE, 2000), 1);
  control_->Stop();
  // The source ends after 3 samples and each passes the converter once. The samples have no time
  // stamps, so none has to wait for its time.
  EXPECT_EQ(sink->rendered.load(), 3);
  out->Release();
  in->Release();
}

// Both registered converters are needed to get from SUB_A to SUB_C. The SUB_D sink shows the
// opposite case, where no chain fits.
TEST_F(GraphTest, IntelligentConnectBuildsChainsAndFailsCleanly) {
  Register({&kAB, &kBC});
  auto* src = Add(new StreamSource(nullptr, {SUB_A}, 3, true), u"Source");
  auto* sink = Add(new Sink(nullptr, {SUB_C}), u"Sink");
  auto* other = Add(new Sink(nullptr, {SUB_D}), u"Other");
  IPin* out = PinOf(src, u"Out");
  IPin* in = PinOf(sink, u"In");
  IPin* otherIn = PinOf(other, u"In");
  // Neither converter yields SUB_D, so the search goes through A to B to C and fails. This comes
  // first, so that filters left behind would show up in the count.
  EXPECT_EQ(graph_->Connect(out, otherIn), VFW_E_CANNOT_CONNECT);
  EXPECT_EQ(FilterNames().size(), 3u);  // every filter tried was removed again
  ASSERT_EQ(graph_->Connect(out, in), S_OK);
  // The converters appear behind the test's own filters, in stream order from source to sink.
  EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"Source", u"Sink", u"Other", u"GT A to B", u"GT B to C"}));
  for (IPin* p : {out, in, otherIn}) p->Release();
}

// The first stream needs a converter and a renderer from the registry. The second can end only in
// a filter the test itself puts into the graph.
TEST_F(GraphTest, RenderUsesRegisteredRendererAndFiltersAlreadyInTheGraph) {
  Register({&kAC, &kRender});
  auto* src = Add(new StreamSource(nullptr, {SUB_A, SUB_D}, 3, true), u"Source");
  IPin* out = PinOf(src, u"Out");
  IPin* out2 = PinOf(src, u"Out2");
  EXPECT_EQ(graph_->Render(out), S_OK);
  EXPECT_EQ(FilterNames(), (std::vector<std::u16string>{u"Source", u"GT A to C", u"GT Renderer"}));
  // No registered filter takes SUB_D and the graph has no sink for it yet.
  EXPECT_EQ(graph_->Render(out2), VFW_E_CANNOT_RENDER);
  // A renderer put into the graph beforehand is used for the second stream.
  Add(new Sink(nullptr, {SUB_D}), u"D Sink");
  EXPECT_EQ(graph_->Render(out2), S_OK);
  // Source, converter, registered renderer and D Sink: the second Render connected to the waiting
  // sink and added nothing.
  EXPECT_EQ(FilterNames().size(), 4u);
  out->Release();
  out2->Release();
}

// The test file type's source is found by its extension in the registry; its second stream
// has no renderer, so the file renders partly; with both renderable, fully.
TEST_F(GraphTest, RenderFileFindsTheSourceByExtension) {
  // Registers what the SUB_A stream needs to be rendered, but nothing for the file type's SUB_D
  // stream.
  Register({&kAC, &kRender});
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Media Type\\Extensions\\.gtst", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  // The extension's key names the source filter by its CLSID as text. The size passed below is one
  // more than the text length, because a REG_SZ value includes its terminating zero.
  std::string clsid = com::GuidToString(Id<6>::value);
  RegSetValueExA(k, "Source Filter", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                 static_cast<DWORD>(clsid.size() + 1));
  RegCloseKey(k);
  // The file need not exist: the extension picks the source, and StreamSource::Load takes any name
  // without opening it.
  EXPECT_EQ(graph_->RenderFile(u"/nonexistent/clip.gtst", nullptr), VFW_S_PARTIAL_RENDER);
  IBaseFilter* src = nullptr;
  // RenderFile puts the source into the graph under the file name it was given.
  ASSERT_EQ(graph_->FindFilterByName(u"/nonexistent/clip.gtst", &src), S_OK);
  src->Release();
  control_->Run();
  // The unrendered second stream does not hold up completion; the one connected renderer is
  // enough.
  EXPECT_EQ(CountEvents(EC_COMPLETE, 2000), 1);
  control_->Stop();

  // A second graph with a SUB_D sink already in it: the same file now renders both streams, so the
  // result is S_OK instead of the partial code.
  IGraphBuilder* g2 = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g2)),
            S_OK);
  auto* d = new Sink(nullptr, {SUB_D});
  d->NonDelegatingAddRef();
  g2->AddFilter(d, u"D Sink");
  d->NonDelegatingRelease();
  EXPECT_EQ(g2->RenderFile(u"/nonexistent/clip.gtst", nullptr), S_OK);
  g2->Release();
  // Neither the extension nor the file is known: the file's own error.
  EXPECT_TRUE(FAILED(graph_->RenderFile(u"/nonexistent/other.none", nullptr)));
  // TearDown takes back filter setups only, so the extension key has to be removed here.
  RegDeleteTreeA(HKEY_CLASSES_ROOT, "Media Type\\Extensions\\.gtst");
}

// The editor's way: a worker thread adds a source chain into the running graph, connects it
// and starts it; the graph's Stop stops it with the rest.
TEST_F(GraphTest, FiltersAddedAndConnectedWhileRunningFromAWorker) {
  Watchdog dog(60);
  // A count of -1 makes the source endless, so the graph is still running whenever the worker adds
  // to it.
  auto* src = Add(new StreamSource(nullptr, {SUB_A}, -1, false), u"Source");
  auto* sink = Add(new Sink(nullptr, {SUB_A}), u"Sink");
  IPin* out = PinOf(src, u"Out");
  IPin* in = PinOf(sink, u"In");
  ASSERT_EQ(graph_->ConnectDirect(out, in, nullptr), S_OK);
  out->Release();
  in->Release();
  ASSERT_EQ(control_->Run(), S_OK);
  std::vector<IBaseFilter*> added;
  std::thread worker([&] {
    // COM is initialized per thread; the fixture's call covers just the test's own thread.
    CoInitialize(nullptr);
    for (int i = 0; i < 3; ++i) {
      auto* s2 = new StreamSource(nullptr, {SUB_A}, -1, false);
      auto* k2 = new Sink(nullptr, {SUB_A});
      // These references stay with the test through the added list, so the states can still be
      // read after Stop.
      s2->NonDelegatingAddRef();
      k2->NonDelegatingAddRef();
      // The three rounds reuse the same names. From the second on AddFilter answers with the
      // success code for a changed name, which is why SUCCEEDED is tested and not S_OK.
      EXPECT_TRUE(SUCCEEDED(graph_->AddFilter(s2, u"Late source")));
      EXPECT_TRUE(SUCCEEDED(graph_->AddFilter(k2, u"Late sink")));
      IPin* o = PinOf(s2, u"Out");
      IPin* n = PinOf(k2, u"In");
      EXPECT_EQ(graph_->Connect(o, n), S_OK);
      o->Release();
      n->Release();
      // The sink is started before its source, so that it is ready when the first sample arrives.
      EXPECT_EQ(k2->Run(0), S_OK);
      EXPECT_EQ(s2->Run(0), S_OK);
      added.push_back(s2);
      added.push_back(k2);
      while (k2->rendered.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CoUninitialize();
  });
  // After the join the added list can be read without a lock, and no filter joins the graph while
  // it stops.
  worker.join();
  EXPECT_EQ(control_->Stop(), S_OK);
  for (IBaseFilter* f : added) {
    FILTER_STATE st = State_Running;
    EXPECT_EQ(f->GetState(0, &st), S_OK);
    // The worker started these filters itself; that they are stopped now shows that the graph's
    // Stop reached them too.
    EXPECT_EQ(st, State_Stopped);
    f->Release();
  }
  // The first source and sink plus 3 rounds of 2 filters. The Release calls above dropped the
  // test's references; the graph still holds the filters.
  EXPECT_EQ(FilterNames().size(), 8u);
}

// A filter that never finishes cueing: paused, every state question waits as long as it may
// (a minute at most) and answers "intermediate".
class NeverCued final : public CBaseFilter {
 public:
  NeverCued() : CBaseFilter("NeverCued", nullptr, &lock_, GUID_NULL) {}
  // Without pins the filter needs no connections and no data; its answer to GetState is all that
  // matters to the graph.
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT GetState(DWORD ms, FILTER_STATE* st) override {
    *st = m_State;
    // Stopped and running are reported at once; only the paused state stalls.
    if (m_State != State_Paused) return S_OK;
    // The cap turns INFINITE (0xFFFFFFFF ms) into 60000 ms, so an unlimited question also comes
    // back in the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(ms, 60000)));
    return VFW_S_STATE_INTERMEDIATE;
  }

 private:
  CCritSec lock_;
};

// StopWhenReady waits for the filters to cue only so long, then stops the graph anyway.
TEST_F(GraphTest, StopWhenReadyIsBounded) {
  // Longer than the 30 s limit checked below, so a slow StopWhenReady fails that check first and
  // the watchdog is left for a real hang.
  Watchdog dog(40);
  Add(new NeverCued, u"Never cued");
  IMediaControl* mc = control_;
  const auto t0 = std::chrono::steady_clock::now();
  // S_FALSE is a success code: the graph was stopped although not every filter had become ready.
  EXPECT_EQ(S_FALSE, mc->StopWhenReady());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  OAFilterState st = -1;
  EXPECT_EQ(S_OK, mc->GetState(0, &st));
  EXPECT_EQ(State_Stopped, st);
}

// An upstream thread blocked in a full downstream does not hold up Stop.
TEST_F(GraphTest, StopReturnsWhileUpstreamIsBlocked) {
  Watchdog dog(20);
  auto* src = Add(new StreamSource(nullptr, {SUB_A}, -1, true), u"Source");
  auto* sink = Add(new BlockingSink, u"Blocking");
  IPin* out = PinOf(src, u"Out");
  IPin* in = PinOf(sink, u"In");
  ASSERT_EQ(graph_->ConnectDirect(out, in, nullptr), S_OK);
  // Several rounds, because the sink has to block anew after each restart: its pin is released
  // when it becomes inactive and armed again when it becomes active.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(control_->Run(), S_OK);
    // Makes sure that the source's thread is really inside Receive before Stop is called;
    // otherwise Stop could win the race and prove nothing.
    ASSERT_TRUE(sink->WaitBlocked(5000));
    EXPECT_EQ(control_->Stop(), S_OK);
    // Starts at -1, which is no valid state, so a GetState that writes nothing does not pass for
    // stopped.
    OAFilterState st = -1;
    EXPECT_EQ(control_->GetState(0, &st), S_OK);
    EXPECT_EQ(st, State_Stopped);
  }
  out->Release();
  in->Release();
}

// EC_COMPLETE comes once, after every renderer counted at Run has finished; with none at once.
TEST_F(GraphTest, CompletionOnceForZeroOneAndTwoRenderers) {
  Watchdog dog(30);
  for (int renderers : {0, 1, 2}) {
    IGraphBuilder* g = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
              S_OK);
    // The source needs at least one stream, so for 0 renderers it gets one that stays unconnected.
    // For 2 it gets two, on Out and Out2.
    std::vector<GUID> subs(std::max(renderers, 1), SUB_A);
    auto* src = new StreamSource(nullptr, subs, 4, false);
    src->NonDelegatingAddRef();
    g->AddFilter(src, u"Source");
    src->NonDelegatingRelease();
    std::vector<Sink*> sinks;
    for (int i = 0; i < renderers; ++i) {
      auto* s = new Sink(nullptr, {SUB_A});
      s->NonDelegatingAddRef();
      // With a null name the graph chooses one, so two sinks do not clash.
      g->AddFilter(s, nullptr);
      s->NonDelegatingRelease();
      IPin* o = PinOf(src, i == 0 ? u"Out" : u"Out2");
      IPin* n = PinOf(s, u"In");
      EXPECT_EQ(g->ConnectDirect(o, n, nullptr), S_OK);
      o->Release();
      n->Release();
      sinks.push_back(s);
    }
    auto* mc = Query<IMediaControl>(g, IID_IMediaControl);
    auto* me = Query<IMediaEventEx>(g, IID_IMediaEventEx);
    // The second run checks that the graph starts counting finished renderers afresh.
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(mc->Run(), S_OK);
      LONG code = 0;
      LONG_PTR p1, p2;
      int completes = 0;
      // Waits up to 5 s for the first completion, then 300 ms at a time for a second one that must
      // not come. The loop ends when GetEvent times out.
      while (me->GetEvent(&code, &p1, &p2, completes ? 300 : 5000) == S_OK)
        if (code == EC_COMPLETE) ++completes;
      EXPECT_EQ(completes, 1) << renderers << " renderers, run " << run;
      for (Sink* s : sinks) {
        // Each start of the stream begins again at sample 0 and delivers 4, while the sinks'
        // counters run on: 4 after the first run, 8 after the second.
        EXPECT_EQ(s->rendered.load(), 4 * (run + 1));
      }
      mc->Stop();
    }
    me->Release();
    mc->Release();
    g->Release();
  }
}

// One splitter feeding two renderers and a second source: each seek reaches each source
// once, whether the graph is stopped, paused or running.
TEST_F(GraphTest, SeekingReachesEachSourceOnce) {
  Watchdog dog(30);
  // Both output pins hand out the same seeking object of the filter. A graph that seeks once per
  // renderer would therefore reach this source twice.
  auto* split = Add(new StreamSource(nullptr, {SUB_A, SUB_A}, -1, false), u"Split");
  auto* other = Add(new StreamSource(nullptr, {SUB_A}, -1, false), u"Other");
  std::vector<std::pair<IBaseFilter*, const char16_t*>> chains = {{split, u"Out"}, {split, u"Out2"}, {other, u"Out"}};
  for (auto& [f, pin] : chains) {
    auto* s = Add(new Sink(nullptr, {SUB_A}), nullptr);
    IPin* o = PinOf(f, pin);
    IPin* n = PinOf(s, u"In");
    ASSERT_EQ(graph_->ConnectDirect(o, n, nullptr), S_OK);
    o->Release();
    n->Release();
  }
  LONGLONG duration = 0;
  EXPECT_EQ(seeking_->GetDuration(&duration), S_OK);
  // UNITS is one second in steps of 100 ns, so this is the 10 s that CountingSeeking reports.
  EXPECT_EQ(duration, 10 * UNITS);
  int expected = 0;
  // The states have the values 0, 1 and 2 and are passed through in that order, so each step needs
  // a single call to get there.
  for (int state : {State_Stopped, State_Paused, State_Running}) {
    if (state == State_Paused) {
      ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    }
    if (state == State_Running) {
      ASSERT_EQ(control_->Run(), S_OK);
    }
    // Gives 2 s, 3 s and 4 s for the three states: a new position each time, within the 10 s
    // duration.
    LONGLONG pos = (2 + state) * UNITS;
    // Only the current position is set; the stop position is left as it is.
    ASSERT_EQ(seeking_->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ++expected;
    EXPECT_EQ(split->seeking_.seeks.load(), expected) << "state " << state;
    EXPECT_EQ(other->seeking_.seeks.load(), expected) << "state " << state;
    OAFilterState st = -1;
    // Allows up to 1 s for a pending state change. The seek must leave the graph in the state it
    // was in.
    control_->GetState(1000, &st);
    EXPECT_EQ(st, state);
  }
  control_->Stop();
  // IMediaPosition counts in seconds as floating point; its 10.0 is the same duration as above,
  // and setting a position is one more seek at the source.
  auto* pos = Query<IMediaPosition>(graph_, IID_IMediaPosition);
  REFTIME len = 0;
  EXPECT_EQ(pos->get_Duration(&len), S_OK);
  EXPECT_DOUBLE_EQ(len, 10.0);
  EXPECT_EQ(pos->put_CurrentPosition(1.5), S_OK);
  EXPECT_EQ(split->seeking_.seeks.load(), expected + 1);
  pos->Release();
}

// A renderer with a clock of its own (as the audio renderer has) gives the graph its clock;
// without one every filter gets the system clock.
class ClockSink final : public CBaseRenderer {
 public:
  // The clock is a plain member without an outer object, so it has an identity and a count
  // separate from the filter's.
  ClockSink() : CBaseRenderer(GUID_NULL, "ClockSink", nullptr, nullptr), clock_("own clock", nullptr, nullptr) {
    clock_.NonDelegatingAddRef();  // a member: never deleted through its count
  }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Answers with the clock object itself, not with the filter. The pointer the graph gets is
    // therefore the one Clock() returns, and the test can compare the two.
    if (riid == IID_IReferenceClock) return clock_.NonDelegatingQueryInterface(riid, ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType* mt) override { return IsType(mt, SUB_A) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
  // For comparison only: adds no reference.
  IReferenceClock* Clock() { return &clock_; }

 private:
  CSystemClock clock_;
};

TEST_F(GraphTest, TheRenderersClockIsTheGraphsElseTheSystemClock) {
  Watchdog dog(20);
  auto* src = Add(new StreamSource(nullptr, {SUB_A, SUB_A}, 2, false), u"Source");
  auto* plain = Add(new Sink(nullptr, {SUB_A}), u"Plain");
  auto* timed = Add(new ClockSink, u"Timed");
  IPin* o1 = PinOf(src, u"Out");
  IPin* o2 = PinOf(src, u"Out2");
  IPin* i1 = PinOf(plain, u"In");
  IPin* i2 = PinOf(timed, u"In");
  ASSERT_EQ(graph_->ConnectDirect(o1, i1, nullptr), S_OK);
  ASSERT_EQ(graph_->ConnectDirect(o2, i2, nullptr), S_OK);
  // The test sets no clock itself; when Pause has returned, the filters must have been given one.
  ASSERT_TRUE(SUCCEEDED(control_->Pause()));
  // Source and plain sink have no clock of their own, so they can have this one only from the
  // graph.
  for (IBaseFilter* f : std::initializer_list<IBaseFilter*>{src, plain, timed}) {
    IReferenceClock* c = nullptr;
    EXPECT_EQ(f->GetSyncSource(&c), S_OK);
    EXPECT_EQ(c, timed->Clock());
    if (c) c->Release();
  }
  control_->Stop();
  for (IPin* p : {o1, o2, i1, i2}) p->Release();

  // In the second graph no filter offers a clock, which leaves the system clock.
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
            S_OK);
  auto* s2 = new StreamSource(nullptr, {SUB_A}, 2, false);
  s2->NonDelegatingAddRef();
  g->AddFilter(s2, u"Source");
  // Asks for the default clock directly, so that no connection or state change is needed.
  EXPECT_EQ(g->SetDefaultSyncSource(), S_OK);
  IReferenceClock* c = nullptr;
  EXPECT_EQ(s2->GetSyncSource(&c), S_OK);
  // An ASSERT, because the lines below call through the pointer.
  ASSERT_NE(c, nullptr);
  REFERENCE_TIME t1 = 0, t2 = 0;
  EXPECT_EQ(c->GetTime(&t1), S_OK);
  // The pause is long enough for the clock to move on, so a strictly later time can be demanded.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(c->GetTime(&t2), S_OK);
  EXPECT_GT(t2, t1);
  c->Release();
  s2->NonDelegatingRelease();
  g->Release();
}

// A graph that runs on after a seek starts its stream time again at the new position.
TEST_F(GraphTest, SeekWhileRunningRebasesTheStreamTime) {
  Watchdog dog(20);
  auto* src = Add(new StreamSource(nullptr, {SUB_A}, -1, false), u"Source");
  auto* sink = Add(new Sink(nullptr, {SUB_A}), u"Sink");
  IPin* o = PinOf(src, u"Out");
  IPin* i = PinOf(sink, u"In");
  ASSERT_EQ(graph_->ConnectDirect(o, i, nullptr), S_OK);
  ASSERT_EQ(control_->Run(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  REFERENCE_TIME before = 0, after = 0;
  ASSERT_EQ(sink->StreamTime(&before), S_OK);
  // 2 * UNITS / 10 is 0.2 s, which leaves a margin of 0.1 s below the sleep of 0.3 s.
  EXPECT_GT(before, 2 * UNITS / 10);
  LONGLONG pos = 5 * UNITS;
  ASSERT_EQ(seeking_->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_EQ(sink->StreamTime(&after), S_OK);
  // Stream time counts from the last start, not from the media position. After the seek to 5 s it
  // begins near 0 again and is less than the value read before.
  EXPECT_LT(after, before);
  control_->Stop();
  o->Release();
  i->Release();
}

// The renderer's controls answer through the graph; without such a filter, E_NOINTERFACE.
class VolumeSink final : public CBaseRenderer, public IBasicAudio {
 public:
  VolumeSink() : CBaseRenderer(GUID_NULL, "VolumeSink", nullptr, nullptr) {}
  // Both base classes bring the IUnknown methods; the macro defines one set that serves both.
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast picks the IBasicAudio part of the object; the other base would give a different
    // pointer.
    if (riid == IID_IBasicAudio) return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
  // IBasicAudio derives from IDispatch, so these four must exist for the class to be instantiated;
  // the test calls the volume methods directly.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT put_Volume(LONG v) override {
    volume = v;
    return S_OK;
  }
  HRESULT get_Volume(LONG* v) override {
    *v = volume;
    return S_OK;
  }
  HRESULT put_Balance(LONG) override { return E_NOTIMPL; }
  HRESULT get_Balance(LONG*) override { return E_NOTIMPL; }
  LONG volume = 0;
};

TEST_F(GraphTest, ControlsGoToTheFilterThatHasThem) {
  // The graph hands out the control interfaces even while it is empty. Whether a filter stands
  // behind them shows when a method is called.
  auto* audio = Query<IBasicAudio>(graph_, IID_IBasicAudio);
  auto* video = Query<IBasicVideo>(graph_, IID_IBasicVideo);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(audio->put_Volume(-100), E_NOINTERFACE);
  auto* vs = Add(new VolumeSink, u"Sound");
  // The same pointer as before now succeeds: the target filter is not settled when the interface
  // is handed out.
  EXPECT_EQ(audio->put_Volume(-100), S_OK);
  EXPECT_EQ(vs->volume, -100);
  LONG v = 0, w = 0, h = 0;
  EXPECT_EQ(audio->get_Volume(&v), S_OK);
  EXPECT_EQ(v, -100);
  // VolumeSink has no IBasicVideo, so a filter with one control does not make the other answer.
  EXPECT_EQ(video->GetVideoSize(&w, &h), E_NOINTERFACE);
  // The controls' IUnknown is the graph's.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  audio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  graph_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  // By COM's identity rule, two interfaces belong to one object when their IUnknown pointers are
  // equal.
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  audio->Release();
  video->Release();
}

// Letting a running graph go stops it first: its filters end their threads and are freed.
TEST(GraphReleaseTest, FinalReleaseStopsARunningGraph) {
  Watchdog dog(20);
  CoInitialize(nullptr);
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
            S_OK);
  auto* src = new StreamSource(nullptr, {SUB_A}, -1, false);
  auto* sink = new Sink(nullptr, {SUB_A});
  // The test's own references let both filters outlive the graph, so that their state can be
  // examined afterwards.
  src->NonDelegatingAddRef();
  sink->NonDelegatingAddRef();
  g->AddFilter(src, u"Source");
  g->AddFilter(sink, u"Sink");
  IPin* o = PinOf(src, u"Out");
  IPin* i = PinOf(sink, u"In");
  ASSERT_EQ(g->ConnectDirect(o, i, nullptr), S_OK);
  o->Release();
  i->Release();
  auto* mc = Query<IMediaControl>(g, IID_IMediaControl);
  ASSERT_EQ(mc->Run(), S_OK);
  while (sink->rendered.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This interface holds a reference to the graph as well. It has to go first, so that the next
  // Release is the last one.
  mc->Release();
  g->Release();
  FILTER_STATE st = State_Running;
  EXPECT_EQ(src->GetState(0, &st), S_OK);
  EXPECT_EQ(st, State_Stopped);
  IPin* after = PinOf(src, u"Out");
  IPin* peer = nullptr;
  // Besides stopping its filters, the graph also broke the connection between their pins.
  EXPECT_EQ(after->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  after->Release();
  src->NonDelegatingRelease();
  sink->NonDelegatingRelease();
  CoUninitialize();
}

// Posts are recorded on whatever thread raised the event, so the list needs a lock.
std::mutex g_postMu;
std::vector<std::tuple<OAHWND, LONG, LONG_PTR, std::thread::id>> g_posts;
// Stands in for the window system: keeps window, message, the caller's own value in lParam, and
// the thread that posted.
void RecordPost(OAHWND hwnd, LONG msg, LONG_PTR, LONG_PTR lParam) {
  std::lock_guard<std::mutex> g(g_postMu);
  g_posts.emplace_back(hwnd, msg, lParam, std::this_thread::get_id());
}

// Each queued event posts the window's message through the interface's hook; the events
// themselves wait in the queue for GetEvent.
TEST_F(GraphTest, SetNotifyWindowPostsForEveryEvent) {
  // The hook is global to the process; it is taken out again at the end, so that later tests do
  // not post into this list.
  dshow::SetNotifyPoster(&RecordPost);
  {
    std::lock_guard<std::mutex> g(g_postMu);
    g_posts.clear();
  }
  ASSERT_EQ(events_->SetNotifyWindow(0x1234, 0x400 + 78, 99), S_OK);
  auto* sink = Query<IMediaEventSink>(graph_, IID_IMediaEventSink);
  // Raised on another thread and joined before Run, so this event is sure to be queued ahead of
  // EC_COMPLETE.
  std::thread t([&] { sink->Notify(EC_USER + 1, 7, 8); });
  t.join();
  ASSERT_EQ(control_->Run(), S_OK);  // no renderer: completes at once
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  ASSERT_EQ(events_->GetEvent(&code, &p1, &p2, 1000), S_OK);
  EXPECT_EQ(code, EC_USER + 1);
  EXPECT_EQ(p1, 7);
  ASSERT_EQ(events_->GetEvent(&code, &p1, &p2, 1000), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  // The queue is empty: after 20 ms GetEvent gives up with E_ABORT.
  EXPECT_EQ(events_->GetEvent(&code, &p1, &p2, 20), E_ABORT);
  {
    std::lock_guard<std::mutex> g(g_postMu);
    // One post for the user event and one for the completion. It is an ASSERT because g_posts[0]
    // is read below.
    ASSERT_EQ(g_posts.size(), 2u);
    for (auto& [hwnd, msg, inst, tid] : g_posts) {
      EXPECT_EQ(hwnd, 0x1234);
      EXPECT_EQ(msg, 0x400 + 78);
      EXPECT_EQ(inst, 99);
    }
    // The first post came from the thread that called Notify, not from this one.
    EXPECT_NE(std::get<3>(g_posts[0]), std::this_thread::get_id());
  }
  // Flag 1 switches notification off; the event sent next must leave the number of posts at 2.
  events_->SetNotifyFlags(1);
  sink->Notify(EC_USER + 2, 0, 0);
  {
    std::lock_guard<std::mutex> g(g_postMu);
    EXPECT_EQ(g_posts.size(), 2u);
  }
  sink->Release();
  control_->Stop();
  dshow::SetNotifyPoster(nullptr);
}

// An outer object aggregates the manager; the manager's own calls never go to the outer.
TEST(GraphAggregationTest, InnerNeverAsksTheOuter) {
  CoInitialize(nullptr);
  // Lives on the stack, so its counts are fixed numbers that delete nothing. The asked counter
  // records every query that reaches it.
  struct Outer : IUnknown {
    HRESULT QueryInterface(REFIID, void**) override {
      ++asked;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    int asked = 0;
  } outer;
  IUnknown* inner = nullptr;
  // An aggregated object must be asked for IID_IUnknown on creation. What comes back is the inner
  // object's own IUnknown, which does not pass calls on to the outer.
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&inner)),
            S_OK);
  IMediaControl* mc = nullptr;
  IMediaSeeking* ms = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc)), S_OK);
  ASSERT_EQ(inner->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms)), S_OK);
  EXPECT_EQ(mc->Run(), S_OK);
  LONGLONG d = 0;
  // The result does not matter for an empty graph; the call is there to make the manager use its
  // interfaces internally.
  ms->GetDuration(&d);
  EXPECT_EQ(mc->Stop(), S_OK);
  EXPECT_EQ(outer.asked, 0);
  IVideoWindow* vw = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&vw)), S_OK);
  EXPECT_EQ(vw->put_Visible(-1), E_NOINTERFACE);  // no filter has a window
  mc->Release();
  ms->Release();
  vw->Release();
  // The three interfaces count on the outer object, whose Release does nothing. The manager itself
  // goes with this reference, so it has to come last.
  inner->Release();
  CoUninitialize();
}

}  // namespace
