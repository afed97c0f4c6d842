// The capture graph builder with the tests' multiplexer and the File Writer, the Smart Tee,
// and the Null Renderer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/SmartTee.h"
#include "platform/tests/graph/GraphTestFilters.h"
#include "platform/win/WinStrings.h"
#include "tests/harness/TestEnv.h"

namespace {

using namespace gt;

// A file that cannot be opened gives an empty vector, so the size checks of the callers catch it.
std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Gives each test its own graph and temporary folder. The control and event pointers are further
// interfaces of the same graph object, each with its own reference.
class SystemFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    dir_ = cwtest::MakeTempDir("graph");
    // The tests' multiplexer stands for the AVI multiplexer.
    com::RegisterBuiltinClass(CLSID_AviDest, [](IUnknown* o, REFIID r, void** p) {
      // Must be in place before a test asks for an AVI output, since the capture builder then
      // creates this class. It is also why a test may cast the returned multiplexer to TestMux.
      return dshow::CreateLayerObject([](LPUNKNOWN u, HRESULT*) -> CUnknown* { return new TestMux(u); }, o, r, p);
    });
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph_)),
              S_OK);
    control_ = Query<IMediaControl>(graph_, IID_IMediaControl);
    events_ = Query<IMediaEventEx>(graph_, IID_IMediaEventEx);
  }
  void TearDown() override {
    for (IUnknown* u : std::initializer_list<IUnknown*>{events_, control_, graph_})
      if (u) u->Release();
    CoUninitialize();
  }
  template <typename F>
  F* Add(F* f, const char16_t* name) {
    // The temporary reference keeps the new filter alive during AddFilter. Afterwards the graph's
    // reference holds it, so the returned pointer is borrowed and callers do not release it.
    f->NonDelegatingAddRef();
    EXPECT_TRUE(SUCCEEDED(graph_->AddFilter(f, name)));
    f->NonDelegatingRelease();
    return f;
  }
  // Drops other events until completion arrives. The timeout applies to each wait, not to the
  // whole call, so a steady flow of events can make it last longer than ms.
  bool WaitComplete(int ms) {
    LONG code = 0;
    LONG_PTR p1, p2;
    while (events_->GetEvent(&code, &p1, &p2, ms) == S_OK)
      if (code == EC_COMPLETE) return true;
    return false;
  }
  std::string dir_;
  IGraphBuilder* graph_ = nullptr;
  IMediaControl* control_ = nullptr;
  IMediaEventEx* events_ = nullptr;
};

// Two streams rendered into the multiplexer's free inputs in turn; the writer puts every
// sample at the offset the multiplexer gives it.
TEST_F(SystemFiltersTest, CaptureGraphBuilderWiresMuxAndWriter) {
  Watchdog dog(30);
  ICaptureGraphBuilder2* cgb = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                             reinterpret_cast<void**>(&cgb)),
            S_OK);
  // Has to come before the output file is set, so that the multiplexer and writer join the
  // fixture's graph, which control_ runs.
  ASSERT_EQ(cgb->SetFiltergraph(graph_), S_OK);
  std::string path = dir_ + "/out.avi";
  std::u16string wpath = win::Utf8ToWide(path);
  IBaseFilter* mux = nullptr;
  IFileSinkFilter* sink = nullptr;
  // An unsupported container type is refused, and the same pointers are then used for the valid
  // call.
  EXPECT_EQ(cgb->SetOutputFileName(&MEDIASUBTYPE_MPEG1System, wpath.c_str(), &mux, &sink), E_INVALIDARG);
  ASSERT_EQ(cgb->SetOutputFileName(&MEDIASUBTYPE_Avi, wpath.c_str(), &mux, &sink), S_OK);
  auto* sink2 = Query<IFileSinkFilter2>(sink, IID_IFileSinkFilter2);
  ASSERT_NE(sink2, nullptr);
  EXPECT_EQ(sink2->SetMode(AM_FILE_OVERWRITE), S_OK);
  LPOLESTR cur = nullptr;
  ASSERT_EQ(sink->GetCurFile(&cur, nullptr), S_OK);
  EXPECT_EQ(std::u16string(cur), wpath);
  CoTaskMemFree(cur);

  auto* s1 = Add(new StreamSource(nullptr, {SUB_A}, 4, true), u"Video");
  auto* s2 = Add(new StreamSource(nullptr, {SUB_B}, 4, true), u"Audio");
  // Separates the streams by value: the first sends 0 to 3 and this one 128 to 131, so each byte
  // in the file shows where it came from.
  s2->base_ = 128;
  // The cast picks one interface of the filter to pass as the source object.
  EXPECT_EQ(cgb->RenderStream(nullptr, nullptr, static_cast<IBaseFilter*>(s1), nullptr, mux), S_OK);
  // The second stream goes through a compressor on its way.
  auto* comp = Add(new Convert(nullptr, SUB_B, SUB_C, nullptr), u"Compressor1");
  EXPECT_EQ(cgb->RenderStream(nullptr, nullptr, static_cast<IBaseFilter*>(s2), comp, mux), S_OK);
  IPin* compIn = PinOf(comp, u"XForm In");
  IPin* compOut = PinOf(comp, u"XForm Out");
  ASSERT_NE(compIn, nullptr);
  ASSERT_NE(compOut, nullptr);
  {
    IPin* peer = nullptr;
    EXPECT_EQ(compOut->ConnectedTo(&peer), S_OK);
    if (peer) {
      PIN_INFO info{};
      peer->QueryPinInfo(&info);
      // The first stream already took the first input, so the compressor's output must land on the
      // second.
      EXPECT_EQ(std::u16string(info.achName), u"Input 02");
      // QueryPinInfo hands back a referenced filter, which the caller has to release.
      if (info.pFilter) info.pFilter->Release();
      peer->Release();
    }
  }
  compIn->Release();
  compOut->Release();
  auto* tm = static_cast<TestMux*>(mux);
  EXPECT_TRUE(tm->input(0)->IsConnected());
  EXPECT_TRUE(tm->input(1)->IsConnected());
  // The source's single output is already connected, so there is nothing left to render.
  EXPECT_EQ(cgb->RenderStream(nullptr, nullptr, static_cast<IBaseFilter*>(s1), nullptr, mux), E_FAIL);

  {
    // Written after the wiring and before Run, so the writer meets an existing file. Leaving the
    // block closes it first.
    std::ofstream old(path, std::ios::binary);
    old << std::string(1000, 'x');  // overwrite mode replaces what was there
  }
  ASSERT_EQ(control_->Run(), S_OK);
  EXPECT_TRUE(WaitComplete(5000));
  control_->Stop();
  std::vector<unsigned char> bytes = ReadAll(path);
  // Two streams of four samples at 16 bytes make 128 bytes. Anything left of the 1000 old ones
  // would show in the size.
  ASSERT_EQ(bytes.size(), 8u * 16u);
  // Samples alternate between the streams: sample k of stream i starts at (2k + i) * 16. Sample 3
  // of stream 1 starts at byte 112 and is filled with 131.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int b = 0; b < 16; ++b)
        ASSERT_EQ(bytes[(2 * k + i) * 16 + b], (i * 128 + k) & 0xFF) << "sample " << k << " stream " << i;

  // Without the overwrite mode an existing file is refused, and kept as it is.
  EXPECT_EQ(sink2->SetMode(0), S_OK);
  // The finished file from the first run is still there, so this second start must fail.
  EXPECT_TRUE(FAILED(control_->Run()));
  EXPECT_EQ(ReadAll(path).size(), 8u * 16u);
  control_->Stop();
  sink2->Release();
  sink->Release();
  mux->Release();
  cgb->Release();
}

// Capture gets every sample although the preview renders slowly; the preview gets what it can.
TEST_F(SystemFiltersTest, SmartTeePreviewNeverBlocksCapture) {
  Watchdog dog(30);
  IBaseFilter* tee = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SmartTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&tee)),
            S_OK);
  graph_->AddFilter(tee, u"Tee");
  auto* src = Add(new StreamSource(nullptr, {SUB_A}, 40, true), u"Source");
  auto* capture = Add(new Sink(nullptr, {SUB_A}), u"Capture sink");
  // The extra argument makes this sink the slow one; the capture sink runs without it.
  auto* preview = Add(new Sink(nullptr, {SUB_A}, 30), u"Preview sink");
  IPin* out = PinOf(src, u"Out");
  IPin* in = PinOf(tee, u"Input");
  IPin* cap = PinOf(tee, u"Capture");
  IPin* prev = PinOf(tee, u"Preview");
  ASSERT_NE(cap, nullptr);
  ASSERT_NE(prev, nullptr);
  IPin* capIn = PinOf(capture, u"In");
  IPin* prevIn = PinOf(preview, u"In");
  ASSERT_EQ(graph_->ConnectDirect(out, in, nullptr), S_OK);
  ASSERT_EQ(graph_->Connect(cap, capIn), S_OK);
  ASSERT_EQ(graph_->Connect(prev, prevIn), S_OK);
  ASSERT_EQ(control_->Run(), S_OK);
  auto start = std::chrono::steady_clock::now();
  // Polls until capture has its 40 samples, for at most 10 seconds. The check after the loop tells
  // which of the two ended it.
  while (capture->rendered.load() < 40 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Taken before waiting for completion: a preview count still under 40 shows that capture did not
  // wait for the slow branch.
  int previewAtCaptureEnd = preview->rendered.load();
  EXPECT_EQ(capture->rendered.load(), 40);
  EXPECT_LT(previewAtCaptureEnd, 40);
  // The graph reports completion once both sinks have seen the end of the stream, so the preview
  // count compared below is final.
  EXPECT_TRUE(WaitComplete(5000));
  control_->Stop();
  auto* st = static_cast<SmartTee*>(tee);
  // How many samples the preview gets depends on timing, so these are bounds: at least one
  // delivered and at least one dropped.
  EXPECT_GE(st->PreviewDelivered(), 1);
  EXPECT_GT(st->PreviewDropped(), 0);
  EXPECT_EQ(preview->rendered.load(), st->PreviewDelivered());
  for (IPin* p : {out, in, cap, prev, capIn, prevIn}) p->Release();
  tee->Release();
}

// The Null Renderer takes anything and completes the graph; intelligent connection does not
// pick it by itself (its merit is do-not-use).
TEST_F(SystemFiltersTest, NullRendererTakesAnythingButIsNeverChosen) {
  Watchdog dog(30);
  auto* src = Add(new StreamSource(nullptr, {SUB_D}, 5, true), u"Source");
  IPin* out = PinOf(src, u"Out");
  // The failed attempt must also leave the pin unconnected, because the same pin is connected by
  // hand below.
  EXPECT_EQ(graph_->Render(out), VFW_E_CANNOT_RENDER);
  IBaseFilter* nr = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&nr)),
            S_OK);
  // Once added and connected explicitly the filter works as usual; its merit matters just to the
  // automatic search.
  graph_->AddFilter(nr, u"Null Renderer");
  IPin* in = PinOf(nr, u"In");
  ASSERT_EQ(graph_->ConnectDirect(out, in, nullptr), S_OK);
  ASSERT_EQ(control_->Run(), S_OK);
  EXPECT_TRUE(WaitComplete(5000));
  control_->Stop();
  // Equals the sample count given to the source, so the renderer refused none of them.
  EXPECT_EQ(src->delivered.load(), 5);
  in->Release();
  out->Release();
  nr->Release();
}

}  // namespace
