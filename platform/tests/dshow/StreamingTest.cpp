#include <future>

#include "TestFilters.h"
#include "platform/com/ComCreate.h"

using namespace dstest;

namespace {
// push source -> AddOne -> recorder, joined to one test graph.
struct Chain {
  TestGraph graph;
  Holder<PushSource> src;
  Holder<AddOne> xf;
  Holder<Recorder> rend;
  Chain() {
    graph.AddFilter(src.f, u"src");
    graph.AddFilter(xf.f, u"xf");
    graph.AddFilter(rend.f, u"rend");
    EXPECT_EQ(src->pin()->Connect(xf->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(xf->GetPin(1)->Connect(rend->GetPin(0), nullptr), S_OK);
  }
  // Downstream first, as a graph does.
  void Pause() {
    EXPECT_EQ(rend->Pause(), S_OK);
    EXPECT_EQ(xf->Pause(), S_OK);
    EXPECT_EQ(src->Pause(), S_OK);
  }
  void Run(REFERENCE_TIME t) {
    EXPECT_EQ(rend->Run(t), S_OK);
    EXPECT_EQ(xf->Run(t), S_OK);
    EXPECT_EQ(src->Run(t), S_OK);
  }
  void Stop() {
    rend->Stop();
    xf->Stop();
    src->Stop();
  }
  ~Chain() {
    Stop();
    src->pin()->Disconnect();
    xf->GetPin(0)->Disconnect();
    xf->GetPin(1)->Disconnect();
    rend->GetPin(0)->Disconnect();
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(src.f), static_cast<IBaseFilter*>(xf.f),
                           static_cast<IBaseFilter*>(rend.f)})
      graph.RemoveFilter(f);
  }
};
}  // namespace

TEST(Streaming, SamplesFlowThroughTransformWithTimesAndFlags) {
  Watchdog dog;
  Chain c;
  c.Run(0);  // no clock: every sample renders on arrival
  EXPECT_EQ(c.xf->starts, 1);
  ASSERT_EQ(c.src->Push(0, 400000, 10, true, true), S_OK);
  ASSERT_EQ(c.src->Push(400000, 800000, 20, false, false), S_OK);
  ASSERT_EQ(c.src->Push(-1, -1, 30, true, false), S_OK);  // untimed
  ASSERT_EQ(c.src->Push(800000, 900000, 99, true, false, true), S_OK);  // preroll: passed on, not rendered
  auto seen = c.rend->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 11);  // transformed
  EXPECT_EQ(seen[0].start, 0);
  EXPECT_EQ(seen[0].stop, 400000);
  EXPECT_TRUE(seen[0].sync);
  EXPECT_TRUE(seen[0].disc);
  EXPECT_EQ(seen[1].start, 400000);
  EXPECT_FALSE(seen[1].sync);
  EXPECT_FALSE(seen[1].disc);
  EXPECT_EQ(seen[2].timeResult, VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(seen[2].first, 31);

  // A new segment reaches the renderer's pin.
  ASSERT_EQ(c.src->pin()->DeliverNewSegment(5 * UNITS, 9 * UNITS, 1.0), S_OK);
  EXPECT_EQ(c.rend->InputPin()->CurrentStartTime(), 5 * UNITS);
  EXPECT_EQ(c.rend->InputPin()->CurrentStopTime(), 9 * UNITS);

  // End of stream gives EC_COMPLETE once, from the renderer; samples after it are refused.
  ASSERT_EQ(c.src->pin()->DeliverEndOfStream(), S_OK);
  ASSERT_EQ(c.src->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(c.graph.Count(EC_COMPLETE), 1);
  EXPECT_EQ(c.graph.events.back().p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(c.rend.f)));
  EXPECT_EQ(c.src->Push(0, 1, 1), VFW_E_SAMPLE_REJECTED_EOS);

  // A flush forgets the end; samples during the flush are turned away.
  ASSERT_EQ(c.src->pin()->DeliverBeginFlush(), S_OK);
  EXPECT_EQ(c.src->Push(0, 1, 1), S_FALSE);
  ASSERT_EQ(c.src->pin()->DeliverEndFlush(), S_OK);
  ASSERT_EQ(c.src->Push(0, 400000, 40), S_OK);
  EXPECT_EQ(c.rend->Count(), 4u);
  ASSERT_EQ(c.src->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(c.graph.Count(EC_COMPLETE), 2);

  c.Stop();
  EXPECT_EQ(c.xf->stops, 1);
  EXPECT_EQ(c.src->Push(0, 1, 1), VFW_E_NOT_COMMITTED);
}

TEST(Streaming, PausedRendererShowsFirstSampleAfterEachSeek) {
  Watchdog dog;
  Chain c;
  IMediaSeeking* seek = nullptr;  // asked for before streaming, as a graph does
  ASSERT_EQ(c.rend->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
  c.Pause();
  FILTER_STATE st;
  EXPECT_EQ(c.rend->GetState(0, &st), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(st, State_Paused);
  // The first sample renders at once and is held: the deliverer waits.
  auto first = std::async(std::launch::async, [&] { return c.src->Push(2 * UNITS, 3 * UNITS, 1); });
  ASSERT_TRUE(c.rend->WaitRendered(1));
  EXPECT_EQ(c.rend->GetState(1000, &st), S_OK);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // The position is that of the sample shown.
  LONGLONG pos = 0;
  EXPECT_EQ(seek->GetCurrentPosition(&pos), S_OK);
  EXPECT_EQ(pos, 2 * UNITS);
  seek->Release();

  std::vector<std::future<HRESULT>> held;  // each push waits in the paused renderer until the next flush
  for (int seek = 1; seek <= 3; ++seek) {
    // A seek: flush, a new segment, and the sample at the new position.
    ASSERT_EQ(c.src->pin()->DeliverBeginFlush(), S_OK);
    ASSERT_EQ(c.src->pin()->DeliverEndFlush(), S_OK);
    EXPECT_EQ(c.rend->GetState(0, &st), VFW_S_STATE_INTERMEDIATE);
    ASSERT_EQ(c.src->pin()->DeliverNewSegment(seek * UNITS, 10 * UNITS, 1.0), S_OK);
    held.push_back(
        std::async(std::launch::async, [&, seek] { return c.src->Push(0, UNITS, static_cast<BYTE>(10 * seek)); }));
    ASSERT_TRUE(c.rend->WaitRendered(1 + static_cast<size_t>(seek)));
    EXPECT_EQ(c.rend->Seen().back().first, 10 * seek + 1);
    EXPECT_EQ(c.rend->InputPin()->CurrentStartTime(), seek * UNITS);
    EXPECT_EQ(c.rend->GetState(1000, &st), S_OK);
    if (seek == 1) {
      EXPECT_EQ(first.get(), S_OK);  // the flush released the held sample
    }
  }
  // Stopping releases the held sample without rendering it again.
  c.rend->Stop();
  for (auto& f : held) EXPECT_EQ(f.get(), S_OK);
  EXPECT_EQ(c.rend->Count(), 4u);
  c.Stop();
}

TEST(Streaming, RendererSchedulesOnTheClock) {
  Watchdog dog;
  CoInitialize(nullptr);
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                             reinterpret_cast<void**>(&clock)),
            S_OK);
  Chain c;
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(c.src.f), static_cast<IBaseFilter*>(c.xf.f),
                         static_cast<IBaseFilter*>(c.rend.f)})
    f->SetSyncSource(clock);
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  c.Run(now);
  // Untimed samples render at once; timed ones not before their time.
  ASSERT_EQ(c.src->Push(-1, -1, 1), S_OK);
  ASSERT_EQ(c.rend->Count(), 1u);
  ASSERT_EQ(c.src->Push(300000, 400000, 2), S_OK);  // due 30 ms after the start
  ASSERT_EQ(c.rend->Count(), 2u);
  EXPECT_GE(c.rend->Seen()[1].renderedAt, 300000);
  // End of stream waits for the held sample.
  auto late = std::async(std::launch::async, [&] { return c.src->Push(600000, 700000, 3); });
  while (late.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout && c.rend->Count() < 3) {
  }
  EXPECT_EQ(late.get(), S_OK);
  ASSERT_EQ(c.src->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_TRUE(c.graph.WaitFor(EC_COMPLETE, 1));
  EXPECT_GE(c.rend->Seen()[2].renderedAt, 600000);

  // A sample far in the future is dropped by a stop, not rendered.
  c.rend->Stop();
  c.xf->Stop();
  c.src->Stop();
  c.Run(now);
  auto never = std::async(std::launch::async, [&] { return c.src->Push(3600 * UNITS, 3601 * UNITS, 4); });
  EXPECT_EQ(never.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  c.rend->Stop();
  EXPECT_EQ(never.get(), S_OK);
  EXPECT_EQ(c.rend->Count(), 3u);
  c.Stop();
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(c.src.f), static_cast<IBaseFilter*>(c.xf.f),
                         static_cast<IBaseFilter*>(c.rend.f)})
    f->SetSyncSource(nullptr);
  clock->Release();
  CoUninitialize();
}

TEST(Streaming, RenderedPinCompletesOnceDeferredWhilePausedResetByFlush) {
  Watchdog dog;
  TestGraph graph;
  Holder<PushSource> src;
  Holder<GrowingSink> sink;
  graph.AddFilter(sink.f, u"sink");
  GrowingSink::Pin* in = sink->AddPin();
  ASSERT_EQ(src->pin()->Connect(in, nullptr), S_OK);
  EXPECT_EQ(in->EndOfStream(), VFW_E_WRONG_STATE);  // stopped
  sink->Pause();
  src->Pause();
  ASSERT_EQ(src->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 0);  // held back while paused
  sink->Run(0);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 1);
  ASSERT_EQ(src->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 1);  // once per run
  sink->Pause();
  sink->Run(0);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 2);  // a new run of a stream at its end completes again
  ASSERT_EQ(src->pin()->DeliverBeginFlush(), S_OK);
  ASSERT_EQ(src->pin()->DeliverEndFlush(), S_OK);
  sink->Pause();
  sink->Run(0);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 2);  // the flush forgot the end
  ASSERT_EQ(src->pin()->DeliverEndOfStream(), S_OK);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 3);
  sink->Stop();
  src->Stop();
  src->pin()->Disconnect();
  in->Disconnect();
  graph.RemoveFilter(sink.f);
}

TEST(Streaming, SourceStreamThreadDeliversAndStops) {
  Watchdog dog;
  for (int count : {12, 100000}) {
    SCOPED_TRACE(count);
    TestGraph graph;
    Holder<CountingSource> src(count);
    Holder<AddOne> xf;
    Holder<Recorder> rend;
    graph.AddFilter(src.f, u"src");
    graph.AddFilter(rend.f, u"rend");
    ASSERT_EQ(src->GetPin(0)->Connect(xf->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(xf->GetPin(1)->Connect(rend->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(*src->GetPin(0)->CurrentMediaType().Subtype(), SUBTYPE_A);
    rend->Run(0);
    xf->Run(0);
    src->Run(0);
    if (count == 12) {
      ASSERT_TRUE(graph.WaitFor(EC_COMPLETE, 1));
      auto seen = rend->Seen();
      ASSERT_EQ(seen.size(), 12u);
      for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, static_cast<BYTE>(i + 1));
        EXPECT_EQ(seen[i].start, static_cast<REFERENCE_TIME>(i) * (UNITS / 25));
      }
    } else {
      ASSERT_TRUE(rend->WaitRendered(20));  // stopped while it streams
    }
    rend->Stop();
    xf->Stop();
    src->Stop();
    EXPECT_FALSE(src->stream->ThreadExists());
    src->GetPin(0)->Disconnect();
    xf->GetPin(0)->Disconnect();
    xf->GetPin(1)->Disconnect();
    rend->GetPin(0)->Disconnect();
    graph.RemoveFilter(src.f);
    graph.RemoveFilter(rend.f);
  }
}

namespace {
// Starts Stop on another thread from inside its end of stream (the receive lock is held there) and
// goes on only once that thread holds the filter lock and so waits for the receive lock.
class StopDuringEndOfStream final : public AddOne {
 public:
  HRESULT EndOfStream() override {
    stopper = std::thread([this] { stopResult = Stop(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_csFilter.try_lock()) {
      m_csFilter.unlock();
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::yield();
    }
    return AddOne::EndOfStream();
  }
  std::thread stopper;
  std::atomic<HRESULT> stopResult{E_PENDING};
};
}  // namespace

// A renderer's end of stream asks the transform's output pin for its position interface while the
// transform's receive lock is held; a Stop holding the filter lock at that moment must not block it.
TEST(Streaming, EndOfStreamPositionQueryDoesNotWaitForTheFilterLock) {
  Watchdog dog;
  TestGraph graph;
  Holder<PushSource> src;
  Holder<StopDuringEndOfStream> xf;
  Holder<Recorder> rend;
  graph.AddFilter(src.f, u"src");
  graph.AddFilter(xf.f, u"xf");
  graph.AddFilter(rend.f, u"rend");
  ASSERT_EQ(src->pin()->Connect(xf->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(xf->GetPin(1)->Connect(rend->GetPin(0), nullptr), S_OK);
  IMediaSeeking* seeking = nullptr;  // makes the renderer's position pass-through
  ASSERT_EQ(rend->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(rend.f), static_cast<IBaseFilter*>(xf.f),
                         static_cast<IBaseFilter*>(src.f)})
    ASSERT_EQ(f->Run(0), S_OK);
  ASSERT_EQ(src->Push(0, 400000, 1), S_OK);
  ASSERT_EQ(src->pin()->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(xf->stopper.joinable());
  xf->stopper.join();
  EXPECT_EQ(xf->stopResult, S_OK);
  EXPECT_EQ(xf->stops, 1);
  EXPECT_EQ(graph.Count(EC_COMPLETE), 1);
  seeking->Release();
  rend->Stop();
  src->Stop();
  src->pin()->Disconnect();
  xf->GetPin(0)->Disconnect();
  xf->GetPin(1)->Disconnect();
  rend->GetPin(0)->Disconnect();
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(src.f), static_cast<IBaseFilter*>(xf.f),
                         static_cast<IBaseFilter*>(rend.f)})
    graph.RemoveFilter(f);
}
