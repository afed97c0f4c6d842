// Splitters, decoders and renderers in graphs of the filter graph manager, fed from memory
// through IAsyncReader; what arrives is compared with what the ffmpeg CLI decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/com/ComCreate.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/dshow/filters/CVideoRenderer.h"
#include "platform/dshow/filters/CAudioRenderer.h"
#include "platform/dshow/filters/RendererBackends.h"
#include "platform/tests/filters/ChainKit.h"
#include "platform/win/WinStrings.h"
#include "tests/harness/TestEnv.h"

namespace {

using flt::CollectSink;
using flt::MemorySource;
using flt::Rendered;
using namespace flt;

struct Case {
  const char* fixture;
  GUID subtype;
  CLSID splitter;
  CLSID videoDecoder;  // GUID_NULL: no video
  CLSID audioDecoder;  // GUID_NULL: audio straight to the sink; CLSID_NULL-like marker below: none
  bool hasAudio;
};

const Case kCases[] = {
    {"flt_m1s.mpg", MEDIASUBTYPE_MPEG1System, CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec, CLSID_CMpegAudioCodec, true},
    {"flt_vcd.mpg", MEDIASUBTYPE_MPEG1VideoCD, CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec, CLSID_CMpegAudioCodec, true},
    {"flt_es1.m1v", MEDIASUBTYPE_MPEG1Video, CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec, GUID_NULL, false},
    {"flt_tone.mp2", MEDIASUBTYPE_MPEG1Audio, CLSID_MPEG1Splitter, GUID_NULL, CLSID_CMpegAudioCodec, true},
    {"flt_tone.mp3", MEDIASUBTYPE_MPEG1Audio, CLSID_MPEG1Splitter, GUID_NULL, CLSID_CMpegAudioCodec, true},
    {"flt_ps_mp2.mpg", MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder, CLSID_Mpeg2AudioDecoder, true},
    {"flt_ps_lpcm.vob", MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder, CLSID_DvdLpcmDecoder, true},
    {"flt_es2.m2v", GUID_NULL, CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder, GUID_NULL, false},
    {"flt_tone.wav", MEDIASUBTYPE_WAVE, CLSID_WAVEParser, GUID_NULL, GUID_NULL, true},
    {"flt_movie.mov", MEDIASUBTYPE_QTMovie, CLSID_QTMovieParser, CLSID_AVIDec, CLSID_ACMWrapper, true},
};

class FilterChains : public ::testing::TestWithParam<Case> {};

TEST_P(FilterChains, DecodeAsTheFfmpegCliDoes) {
  const Case& c = GetParam();
  if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP() << "fixture " << c.fixture << " missing";
  Watchdog dog(60);
  std::string path = cwtest::Fixture(c.fixture);
  Chain chain(ReadAll(path), c.subtype, c.splitter);
  ASSERT_EQ(S_OK, chain.result.splitterConnect);
  bool video = c.videoDecoder != GUID_NULL;
  if (video) { ASSERT_EQ(S_OK, chain.Connect(MEDIATYPE_Video, c.videoDecoder)); }
  if (c.hasAudio) { ASSERT_EQ(S_OK, chain.Connect(MEDIATYPE_Audio, c.audioDecoder)); }
  ASSERT_TRUE(chain.RunToEnd());

  if (video) {
    CMediaType vt = chain.vsink->Type();
    int w = Vih(vt)->bmiHeader.biWidth, h = Vih(vt)->bmiHeader.biHeight;
    EXPECT_EQ(static_cast<int>(Probe(path, "-select_streams v:0 -show_entries stream=width")), w);
    std::vector<std::string> peer = PeerFrames(path, w, h);
    std::vector<Rendered> got = chain.vsink->Take();
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(peer.size(), got.size());
    for (size_t i = 0; i < std::min(peer.size(), got.size()); ++i) {
      EXPECT_EQ(DibStride(w, 24) * static_cast<size_t>(h), got[i].data.size());
      double d = MeanDiff(peer[i], Unpad(got[i].data, w, h));
      if (i == 0 && std::getenv("FLT_DUMP")) {
        std::ofstream o(std::getenv("FLT_DUMP"), std::ios::binary);
        std::string u = Unpad(got[i].data, w, h);
        o.write(u.data(), static_cast<std::streamsize>(u.size()));
      }
      if (d >= 1.0) {
        double bd = 0;
        int which = WhichFrame(peer, Unpad(got[i].data, w, h), &bd);
        ADD_FAILURE() << "frame " << i << " differs by " << d << "; closest " << which << " at " << bd;
      }
      if (i > 0) { EXPECT_NEAR(400000, got[i].start - got[i - 1].start, 1000) << "frame " << i << " at " << got[i].start; }
    }
    if (!got.empty()) { EXPECT_GE(got[0].start, 0); }
  }
  if (c.hasAudio) {
    CMediaType at = chain.asink->Type();
    const WAVEFORMATEX* w = Wfx(at);
    ASSERT_EQ(16, w->wBitsPerSample);
    std::vector<int16_t> ours;
    for (const Rendered& r : chain.asink->Take()) {
      size_t n = r.data.size() / 2;
      size_t old = ours.size();
      ours.resize(old + n);
      std::memcpy(ours.data() + old, r.data.data(), n * 2);
    }
    std::vector<int16_t> peer = PeerAudio(path, w->nChannels, static_cast<int>(w->nSamplesPerSec));
    ASSERT_GT(peer.size(), 10000u);
    // Encoder delay: ffmpeg drops what the stream's headers mark as padding; we deliver it.
    long long diffFrames = (static_cast<long long>(ours.size()) - static_cast<long long>(peer.size())) / w->nChannels;
    EXPECT_LE(std::llabs(diffFrames), 2 * 1152) << "ours " << ours.size() << " peer " << peer.size();
    int maxDiff = 0;
    AlignAudio(ours, peer, w->nChannels, 2400, &maxDiff);
    EXPECT_LE(maxDiff, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FilterChains, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.fixture;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace

namespace {

// Bad input fails cleanly and quickly: the splitter refuses it, or the streams end.
TEST(FilterChainsBadInput, RefusedOrEndedWithinSeconds) {
  if (!cwtest::HaveFixture("flt_m1s.mpg") || !cwtest::HaveFixture("flt_ps_mp2.mpg")) GTEST_SKIP();
  std::vector<uint8_t> m1s = ReadAll(cwtest::Fixture("flt_m1s.mpg"));
  std::vector<uint8_t> ps = ReadAll(cwtest::Fixture("flt_ps_mp2.mpg"));
  std::mt19937 rng(11);
  std::vector<uint8_t> noise(64 * 1024);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> damaged = m1s;  // every 997th byte overwritten
  for (size_t i = 500; i < damaged.size(); i += 997) damaged[i] = static_cast<uint8_t>(rng());
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
    GUID subtype;
    CLSID splitter;
    CLSID videoDecoder;
    bool mustRefuse;
  };
  std::vector<Bad> cases = {
      {"zero length", {}, MEDIASUBTYPE_MPEG1System, CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec, true},
      {"random bytes", noise, MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder, false},
      {"random bytes as WAVE", noise, MEDIASUBTYPE_WAVE, CLSID_WAVEParser, GUID_NULL, true},
      {"truncated system stream", std::vector<uint8_t>(m1s.begin(), m1s.begin() + static_cast<long>(m1s.size() * 2 / 5)),
       MEDIASUBTYPE_MPEG1System, CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec, false},
      {"truncated program stream", std::vector<uint8_t>(ps.begin(), ps.begin() + static_cast<long>(ps.size() / 3)),
       MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder, false},
      {"damaged system stream", damaged, MEDIASUBTYPE_MPEG1System, CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec, false},
      {"program stream given to the MPEG-1 splitter", ps, MEDIASUBTYPE_MPEG1System, CLSID_MPEG1Splitter,
       CLSID_CMpegVideoCodec, false},
  };
  for (Bad& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog dog(15);
    auto t0 = std::chrono::steady_clock::now();
    Chain chain(c.bytes, c.subtype, c.splitter);
    if (c.mustRefuse) { EXPECT_TRUE(FAILED(chain.result.splitterConnect)); }
    if (SUCCEEDED(chain.result.splitterConnect)) {
      bool any = false;
      if (c.videoDecoder != GUID_NULL) any |= SUCCEEDED(chain.Connect(MEDIATYPE_Video, c.videoDecoder));
      any |= SUCCEEDED(chain.Connect(MEDIATYPE_Audio, c.splitter == CLSID_Mpeg2PsSplitter ? CLSID_Mpeg2AudioDecoder
                                                                                          : CLSID_CMpegAudioCodec));
      if (any) { EXPECT_TRUE(chain.RunToEnd(8000)); }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
}

// A seek gives a new segment at the target: the first frame rendered is the first whose start
// is not before the target, with its time relative to the target.
TEST(FilterChainsSeeking, FirstFrameAfterSeekFollowsTheTarget) {
  const char* fx = "flt_m1s.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(60);
  std::string path = cwtest::Fixture(fx);
  double formatStart = Probe(path, "-show_entries format=start_time");
  double videoStart = Probe(path, "-select_streams v:0 -show_entries stream=start_time");
  ASSERT_GT(formatStart, 0.1);  // MPEG streams do not start at 0
  const double offset = videoStart - formatStart;  // the first frame's time in the file
  Chain chain(ReadAll(path), MEDIASUBTYPE_MPEG1System, CLSID_MPEG1Splitter);
  ASSERT_EQ(S_OK, chain.result.splitterConnect);
  ASSERT_EQ(S_OK, chain.Connect(MEDIATYPE_Video, CLSID_CMpegVideoCodec));
  ASSERT_EQ(S_OK, chain.Connect(MEDIATYPE_Audio, CLSID_CMpegAudioCodec));
  std::vector<std::string> peer;
  Ref<IMediaSeeking> seek(chain.Seeking());
  Ref<IMediaControl> mc(chain.Control());
  ASSERT_TRUE(seek.p && mc.p);
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, seek->GetDuration(&duration));
  EXPECT_NEAR(PeerDuration(path), static_cast<double>(duration) / 1e7, 0.04);
  struct Step {
    double t;
    bool paused;  // seek while paused (else while stopped)
  };
  const Step steps[] = {{offset + 0.40, false}, {offset + 0.41, false}, {offset + 0.80, true}, {offset + 0.83, true},
                        {0.0, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    chain.vsink->Clear();
    chain.asink->Clear();
    size_t before = 0;
    if (s.paused) {
      // Paused, the renderers hold the first frames of the old position before the seek.
      mc->Pause();
      OAFilterState st = 0;
      mc->GetState(10000, &st);
      for (int i = 0; i < 1000 && chain.vsink->Count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      before = chain.vsink->Count();
    }
    LONGLONG pos = static_cast<LONGLONG>(s.t * 1e7 + 0.5);
    ASSERT_EQ(S_OK, seek->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning));
    ASSERT_TRUE(chain.RunToEnd());
    std::vector<Rendered> got = chain.vsink->Take();
    got.erase(got.begin(), got.begin() + static_cast<long>(std::min(before, got.size())));
    ASSERT_FALSE(got.empty());
    CMediaType vt = chain.vsink->Type();
    int w = Vih(vt)->bmiHeader.biWidth, h = Vih(vt)->bmiHeader.biHeight;
    if (peer.empty()) peer = PeerFrames(path, w, h);
    int expected = static_cast<int>(std::ceil((s.t - offset) / 0.04 - 1e-6));
    if (expected < 0) expected = 0;
    double diff = 0;
    EXPECT_EQ(expected, WhichFrame(peer, Unpad(got[0].data, w, h), &diff));
    EXPECT_LT(diff, 1.0);
    EXPECT_GE(got[0].start, 0);
    EXPECT_LT(got[0].start, 400000);
    EXPECT_EQ(peer.size() - static_cast<size_t>(expected), got.size());
  }
}

// AC-3 in a DVD program stream: only its own decoder takes it; none of the FFmpeg filters.
TEST(FilterChainsAc3, NoFfmpegFilterTakesAc3) {
  const char* fx = "flt_ps_ac3.vob";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(30);
  Chain chain(ReadAll(cwtest::Fixture(fx)), MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_Mpeg2PsSplitter);
  ASSERT_EQ(S_OK, chain.result.splitterConnect);
  for (CLSID dec : {CLSID_ACMWrapper, CLSID_Mpeg2AudioDecoder, CLSID_CMpegAudioCodec, CLSID_DvdLpcmDecoder})
    EXPECT_TRUE(FAILED(chain.Connect(MEDIATYPE_Audio, dec)));
  // The graph manager's own connection finds nothing either.
  for (int n = 0;; ++n) {
    Ref<IPin> out(PinOf(chain.split, PINDIR_OUTPUT, n));
    ASSERT_TRUE(out.p) << "no AC-3 pin";
    if (MajorOf(out) != MEDIATYPE_Audio) continue;
    AM_MEDIA_TYPE mt{};
    IEnumMediaTypes* e = nullptr;
    out->EnumMediaTypes(&e);
    AM_MEDIA_TYPE* t = nullptr;
    ULONG got = 0;
    ASSERT_EQ(S_OK, e->Next(1, &t, &got));
    e->Release();
    EXPECT_EQ(MEDIASUBTYPE_DOLBY_AC3, t->subtype);
    EXPECT_EQ(WAVE_FORMAT_DOLBY_AC3, reinterpret_cast<const WAVEFORMATEX*>(t->pbFormat)->wFormatTag);
    DeleteMediaType(t);
    (void)mt;
    Ref<IPin> sinkIn(PinOf(chain.asink, PINDIR_INPUT));
    EXPECT_TRUE(FAILED(chain.graph->Connect(out, sinkIn)));
    break;
  }
  // And the video of the same file still decodes.
  ASSERT_EQ(S_OK, chain.Connect(MEDIATYPE_Video, CLSID_Mpeg2VideoDecoder));
  ASSERT_TRUE(chain.RunToEnd());
  EXPECT_EQ(50u, chain.vsink->Count());
}

}  // namespace

namespace {

// A file rendered by the graph manager as the player renders it, with its control and events.
struct PlayerGraph {
  Ref<IGraphBuilder> graph;
  Ref<IMediaControl> mc;
  Ref<IMediaEventEx> me;
  bool Render(const std::u16string& path) {
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph.p))) ||
        graph->RenderFile(path.c_str(), nullptr) != S_OK)
      return false;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc.p));
    graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&me.p));
    return mc.p && me.p;
  }
};

// The player's graph of a file with the clock off, as the player bench runs it, again and
// again: every run presents every picture and ends with exactly one completion notice, and the
// notify window hears of it.
std::atomic<int> g_posts{0};

void CountingPoster(OAHWND, LONG, LONG_PTR, LONG_PTR) { ++g_posts; }

TEST(PlayerGraphs, ClockOffPlaybackCompletesEveryTime) {
  const char* fx = "flt_ps_mp2.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(600);
  CoInitialize(nullptr);
  dshow::SetNotifyPoster(&CountingPoster);
  const std::u16string path = win::Utf8ToWide(cwtest::Fixture(fx));
  const int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    PlayerGraph g;
    ASSERT_TRUE(g.Render(path));
    Ref<IGraphBuilder>& graph = g.graph;
    Ref<IMediaControl>& mc = g.mc;
    Ref<IMediaEventEx>& me = g.me;
    me->SetNotifyWindow(static_cast<OAHWND>(1), 0x400 + 78, 0);
    const int postsBefore = g_posts.load();
    // Paused first, then every filter's clock taken away, then run: every filter renders as
    // soon as it can.
    mc->Pause();
    CVideoRenderer* renderer = nullptr;
    int renderers = 0;
    {
      IEnumFilters* e = nullptr;
      graph->EnumFilters(&e);
      for (IBaseFilter* f = nullptr; e->Next(1, &f, nullptr) == S_OK; f->Release()) {
        f->SetSyncSource(nullptr);
        if (auto* r = dynamic_cast<CVideoRenderer*>(f)) renderer = r;
        renderers += dynamic_cast<CBaseRenderer*>(f) != nullptr;
      }
      e->Release();
    }
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderers, 2);
    // Every other run plays the graph a second time from its start.
    for (int pass = 0; pass < (run % 2 ? 2 : 1); ++pass) {
      // Counted from before the pause: a paused renderer shows the first picture at once.
      const LONG before = pass == 0 ? 0 : renderer->RenderedCount() + renderer->DroppedCount();
      if (pass == 1) {
        Ref<IMediaSeeking> ms;
        graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms.p));
        REFERENCE_TIME zero = 0;
        ms->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        mc->Pause();
      }
      ASSERT_EQ(S_OK, mc->Run());
      int completes = 0;
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (completes == 0 && std::chrono::steady_clock::now() < end)
        if (me->GetEvent(&code, &p1, &p2, 200) == S_OK && code == EC_COMPLETE) ++completes;
      // Nothing more comes after it.
      while (me->GetEvent(&code, &p1, &p2, 50) == S_OK)
        if (code == EC_COMPLETE) ++completes;
      EXPECT_EQ(completes, 1) << "pass " << pass;
      EXPECT_EQ(renderer->RenderedCount() + renderer->DroppedCount() - before, 50) << "pass " << pass;
      mc->Stop();
    }
    EXPECT_GT(g_posts.load(), postsBefore);
    me->SetNotifyWindow(0, 0, 0);
  }
  dshow::SetNotifyPoster(nullptr);
  CoUninitialize();
}

}  // namespace

namespace {

// A sound device that plays its queue in real time: it takes at most one second of sound ahead
// and counts as heard what the wall clock says has played since it last ran.
class RealTimeDevice final : public dshow::IAudioDevice {
 public:
  explicit RealTimeDevice(LONG bytesPerSec) : m_rate(bytesPerSec) {}
  LONG Write(const BYTE*, LONG length) override {
    std::lock_guard<std::mutex> g(m_mu);
    Rebase();
    const LONGLONG room = std::max<LONGLONG>(0, m_rate - (m_written - m_played));
    const LONG n = static_cast<LONG>(std::min<LONGLONG>(length, room));
    m_written += n;
    return n;
  }
  void SetPaused(BOOL paused) override {
    std::lock_guard<std::mutex> g(m_mu);
    Rebase();
    m_paused = paused != FALSE;
  }
  void Flush() override {
    std::lock_guard<std::mutex> g(m_mu);
    m_written = m_played = 0;
    m_since = std::chrono::steady_clock::now();
  }
  LONGLONG PlayedBytes() override {
    std::lock_guard<std::mutex> g(m_mu);
    Rebase();
    return m_played;
  }
  LONGLONG QueuedBytes() override {
    std::lock_guard<std::mutex> g(m_mu);
    Rebase();
    return m_written - m_played;
  }
  void Destroy() override;

 private:
  // What has played since the last look; a device that ran dry does not play ahead.
  void Rebase() {
    const auto now = std::chrono::steady_clock::now();
    if (!m_paused) {
      const double s = std::chrono::duration<double>(now - m_since).count();
      m_played = std::min(m_written, m_played + static_cast<LONGLONG>(s * m_rate));
    }
    m_since = now;
  }
  const LONG m_rate;
  std::mutex m_mu;
  LONGLONG m_written = 0, m_played = 0;
  bool m_paused = true;
  std::chrono::steady_clock::time_point m_since = std::chrono::steady_clock::now();
};

std::mutex g_deviceMu;
RealTimeDevice* g_device = nullptr;

void RealTimeDevice::Destroy() {
  {
    std::lock_guard<std::mutex> g(g_deviceMu);
    if (g_device == this) g_device = nullptr;
  }
  delete this;
}

dshow::IAudioDevice* OpenRealTimeDevice(const WAVEFORMATEX& format) {
  std::lock_guard<std::mutex> g(g_deviceMu);
  g_device = new RealTimeDevice(static_cast<LONG>(format.nAvgBytesPerSec));
  return g_device;
}

LONGLONG DeviceQueue() {
  std::lock_guard<std::mutex> g(g_deviceMu);
  return g_device ? g_device->QueuedBytes() : -1;
}

// Playing a 2 s tone through a device that queues a second ahead: the completion comes when the
// last of it has been heard, not a second early when it was queued; a stop while the device
// still plays the end returns at once and completes nothing.
TEST(PlayerGraphs, TheEndOfTheSoundCompletesWhenItHasBeenHeard) {
  const char* fx = "flt_tone.wav";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(120);
  CoInitialize(nullptr);
  const dshow::AudioDeviceFactory before = dshow::GetAudioDeviceFactory();
  dshow::SetAudioDeviceFactory(&OpenRealTimeDevice);
  const std::u16string path = win::Utf8ToWide(cwtest::Fixture(fx));
  for (const bool stopEarly : {false, true}) {
    SCOPED_TRACE(stopEarly ? "stop while the end plays" : "play to the end");
    PlayerGraph g;
    ASSERT_TRUE(g.Render(path));
    Ref<IMediaControl>& mc = g.mc;
    Ref<IMediaEventEx>& me = g.me;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, mc->Run());
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool complete = false;
    const auto waitUntil = t0 + (stopEarly ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30000));
    while (!complete && std::chrono::steady_clock::now() < waitUntil)
      if (me->GetEvent(&code, &p1, &p2, 20) == S_OK && code == EC_COMPLETE) complete = true;
    const double heardAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!stopEarly) {
      ASSERT_TRUE(complete);
      EXPECT_EQ(DeviceQueue(), 0);
      EXPECT_GE(heardAt, 1.9);
    } else {
      EXPECT_FALSE(complete) << "completed at " << heardAt << " s, with " << DeviceQueue() << " bytes unheard";
      EXPECT_GT(DeviceQueue(), 0);
      const auto s0 = std::chrono::steady_clock::now();
      mc->Stop();
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count(), 5.0);
      while (me->GetEvent(&code, &p1, &p2, 100) == S_OK) EXPECT_NE(code, EC_COMPLETE);
    }
    mc->Stop();
  }
  dshow::SetAudioDeviceFactory(before);
  CoUninitialize();
}

}  // namespace
