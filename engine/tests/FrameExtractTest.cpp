// Frame extraction and the probe of media files through the DirectShow services, against what
// ffmpeg and ffprobe say of the same files.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "engine/Engine.h"
#include "engine/KvDShowMediaServices.h"
#include "engine/KvVideoStream.h"
#include "platform/dshow/CBaseAllocator.h"
#include "engine/KvFile.h"
#include "platform/tests/filters/ChainKit.h"

// The tests' way to the stream's graph controls.
class KvVideoStreamTestAccess {
 public:
  static IMediaControl* Control(KvVideoStream* s) { return s->m_control; }
};

namespace {

using namespace flt;

struct Grab {
  int calls = 0;
  BITMAPINFOHEADER header{};
  std::vector<uint8_t> bits;
};

int OnFrame(void* user, int, const BITMAPINFOHEADER* h, const void* bits) {
  auto* g = static_cast<Grab*>(user);
  ++g->calls;
  g->header = *h;
  size_t n = DibStride(h->biWidth, 24) * static_cast<size_t>(h->biHeight);
  g->bits.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + n);
  return 1;
}

class MediaServices : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    SetMediaServices(DShowMediaServices());
  }
  void TearDown() override {
    SetMediaServices(nullptr);
    CoUninitialize();
  }
};

// The frame at t is the first whose start is not before t; MPEG streams do not start at 0.
TEST_F(MediaServices, ExtractFrameGivesTheFirstFrameNotBeforeTheTime) {
  const char* fx = "flt_m1s.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(120);
  std::string path = cwtest::Fixture(fx);
  const double offset = Probe(path, "-select_streams v:0 -show_entries stream=start_time") -
                        Probe(path, "-show_entries format=start_time");
  std::vector<std::string> peer;
  struct At {
    double t;
    int frame;  // -1: none
  };
  const At cases[] = {{-1.0, 0}, {0.0, 0}, {offset + 0.40, 10}, {offset + 0.41, 11}, {offset + 1.0 + 0.039, 26},
                      {5.0, -1}};
  for (const At& c : cases) {
    SCOPED_TRACE(c.t);
    KvFile f(nullptr);
    ASSERT_EQ(1, f.SetFile(path));
    Grab g;
    int r = f.ExtractFrame(c.t, &OnFrame, &g, 0, 0);
    if (c.frame < 0) {
      EXPECT_EQ(0, r);  // no frame: no success
      EXPECT_EQ(0, g.calls);
      continue;
    }
    ASSERT_EQ(1, r);
    ASSERT_EQ(1, g.calls);
    EXPECT_EQ(24, g.header.biBitCount);
    int w = g.header.biWidth, h = g.header.biHeight;
    EXPECT_EQ(196, w);
    if (peer.empty()) peer = PeerFrames(path, w, h);
    double diff = 0;
    EXPECT_EQ(c.frame, WhichFrame(peer, Unpad(g.bits, w, h), &diff));
    EXPECT_LT(diff, 1.0);
  }
}

// Bad files fail at once, without a frame and without the wait.
TEST_F(MediaServices, BadFilesFailFast) {
  if (!cwtest::HaveFixture("flt_m1s.mpg")) GTEST_SKIP();
  Watchdog dog(60);
  std::string dir = cwtest::MakeTempDir("bad");
  std::vector<uint8_t> good = ReadAll(cwtest::Fixture("flt_m1s.mpg"));
  std::mt19937 rng(5);
  std::vector<uint8_t> noise(50000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const std::pair<const char*, std::vector<uint8_t>> files[] = {
      {"empty.mpg", {}},
      {"noise.mpg", noise},
      {"head.mpg", std::vector<uint8_t>(good.begin(), good.begin() + 2000)},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    KvFile f(nullptr);
    ASSERT_EQ(1, f.SetFile(path));
    Grab g;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, f.ExtractFrame(0.5, &OnFrame, &g, 0, 0));
    EXPECT_EQ(0, g.calls);
    EXPECT_EQ(0, f.Probe());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
}

struct Probed {
  const char* fixture;
  int hasVideo, hasAudio;
  double rate;  // the video stream's rate; 29.97 without one
};

class ProbeFixtures : public MediaServices, public ::testing::WithParamInterface<Probed> {};

// The probe's formats, frame rate and duration agree with ffprobe.
TEST_P(ProbeFixtures, AsFfprobeSays) {
  const Probed& c = GetParam();
  if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP();
  Watchdog dog(60);
  std::string path = cwtest::Fixture(c.fixture);
  KvFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(path));
  ASSERT_EQ(1, f.Probe());
  EXPECT_EQ(c.hasVideo, f.HasVideo());
  EXPECT_EQ(c.hasAudio, f.HasAudio());
  EXPECT_NEAR(c.rate, f.GetFrameRate(), 0.01);
  EXPECT_NEAR(PeerDuration(path), f.GetDuration(), 1.0 / 25);
  if (c.hasVideo) {
    EXPECT_EQ(static_cast<int>(Probe(path, "-select_streams v:0 -show_entries stream=width")), f.GetWidth());
  }
  if (c.hasAudio) {
    EXPECT_EQ(static_cast<int>(Probe(path, "-select_streams a:0 -show_entries stream=sample_rate")),
              static_cast<int>(f.GetAudioFormat()->nSamplesPerSec));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProbeFixtures,
                         // MPEG video has no video-information format: the MPEG files learn their duration from the
                         // audio graph, and their frame rate from the detector.
                         ::testing::Values(Probed{"flt_tone.wav", 0, 1, 29.97}, Probed{"flt_tone.mp2", 0, 1, 29.97},
                                           Probed{"flt_tone.mp3", 0, 1, 29.97}, Probed{"flt_movie.mov", 1, 1, 25},
                                           Probed{"flt_m1s.mpg", 0, 1, 25}, Probed{"flt_ps_mp2.mpg", 0, 1, 25}),
                         [](const ::testing::TestParamInfo<Probed>& i) {
                           std::string n = i.param.fixture;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A file without a decoding chain (AC-3 only, its decoder not registered) fails the probe and
// is probed again on the next question.
TEST_F(MediaServices, NoChainFailsAndRetries) {
  const char* fx = "flt_ps_ac3.vob";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(60);
  KvFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(cwtest::Fixture(fx)));
  EXPECT_EQ(0, f.Probe());
  EXPECT_EQ(1, f.HasAudio());  // the detector found the stream
  EXPECT_EQ(0.0, f.GetDuration());
  EXPECT_EQ(0, f.Probe());
}

// The frame stream after a seek renders the first frame not before the time; waits without a
// seek give the same frame; a wait that timed out answers at once until a frame comes.
TEST_F(MediaServices, VideoStreamFramesAtSeekTimes) {
  const char* fx = "flt_m1s.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(120);
  std::string path = cwtest::Fixture(fx);
  const double offset = Probe(path, "-select_streams v:0 -show_entries stream=start_time") -
                        Probe(path, "-show_entries format=start_time");
  KvFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(path));
  static double lastStart = 0;
  int calls = 0;
  EngineStreamFrameProc proc = [](void* user, double start, double, const BITMAPINFOHEADER*, const void*) {
    ++*static_cast<int*>(user);
    lastStart = start;
    return 1;
  };
  EngineHandle s = EngineOpenVideoStream(&f, proc, &calls);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(1, EngineIsType(s, ENGINE_VIDEOSTREAM));
  EXPECT_NEAR(PeerDuration(path), EngineGetDuration(s), 0.04);
  std::vector<std::string> peer;
  struct At {
    double t;
    int frame;
  };
  const At cases[] = {{offset + 0.40, 10}, {offset + 0.41, 11}, {offset + 1.20, 30}, {0.0, 0}, {offset + 1.9 - 0.001, 48}};
  for (const At& c : cases) {
    SCOPED_TRACE(c.t);
    ASSERT_EQ(1, EngineVideoStreamSeek(s, c.t));
    const BITMAPINFOHEADER* h = nullptr;
    const void* bits = nullptr;
    ASSERT_EQ(1, EngineVideoStreamGetFrame(s, &h, &bits, 5000));
    int w = h->biWidth, hh = h->biHeight;
    if (peer.empty()) peer = PeerFrames(path, w, hh);
    std::vector<uint8_t> pic(static_cast<const uint8_t*>(bits),
                             static_cast<const uint8_t*>(bits) + DibStride(w, 24) * static_cast<size_t>(hh));
    double diff = 0;
    EXPECT_EQ(c.frame, WhichFrame(peer, Unpad(pic, w, hh), &diff));
    EXPECT_LT(diff, 1.0);
    const void* again = nullptr;
    EXPECT_EQ(1, EngineVideoStreamGetFrame(s, &h, &again, 0));
    EXPECT_EQ(bits, again);
  }
  EXPECT_GT(calls, 0);
  // Beyond the end no frame comes: the wait times out, and the next one answers at once.
  ASSERT_EQ(1, EngineVideoStreamSeek(s, 30.0));
  const BITMAPINFOHEADER* h = nullptr;
  const void* bits = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, EngineVideoStreamGetFrame(s, &h, &bits, 300)) << "a frame at " << lastStart;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, EngineVideoStreamGetFrame(s, &h, &bits, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // A seek back brings frames again; the abandoned stream answers at once until one is rendered.
  ASSERT_EQ(1, EngineVideoStreamSeek(s, offset + 0.40));
  int got = 0;
  for (int i = 0; i < 500 && !got; ++i) {
    got = EngineVideoStreamGetFrame(s, &h, &bits, 0);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, got);
  EngineFreeObject(s);
}

// Seeks while the graph runs: the first frame that arrives after each seek is the first whose
// start is not before the time, as in a paused graph.
TEST_F(MediaServices, VideoStreamFramesAtSeekTimesWhileRunning) {
  const char* fx = "flt_m1s.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(120);
  std::string path = cwtest::Fixture(fx);
  const double offset = Probe(path, "-select_streams v:0 -show_entries stream=start_time") -
                        Probe(path, "-show_entries format=start_time");
  KvFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(path));
  // Keeps the first frame rendered while armed; frames still playing from the earlier position
  // (starting at or after `staleFrom`) are not the seek's.
  struct First {
    std::mutex lock;
    std::condition_variable cv;
    bool armed = false, have = false;
    double staleFrom = 0, start = 0;
    BITMAPINFOHEADER header{};
    std::vector<uint8_t> bits;
  } first;
  EngineStreamFrameProc proc = [](void* user, double start, double, const BITMAPINFOHEADER* h, const void* bits) {
    auto* r = static_cast<First*>(user);
    std::lock_guard<std::mutex> g(r->lock);
    if (!r->armed || r->have || start >= r->staleFrom) return 1;
    r->have = true;
    r->start = start;
    r->header = *h;
    const auto* p = static_cast<const uint8_t*>(bits);
    r->bits.assign(p, p + DibStride(h->biWidth, 24) * static_cast<size_t>(h->biHeight));
    r->cv.notify_all();
    return 1;
  };
  EngineHandle s = EngineOpenVideoStream(&f, proc, &first);
  ASSERT_NE(nullptr, s);
  auto* stream = dynamic_cast<KvVideoStream*>(s);
  ASSERT_NE(nullptr, stream);
  IMediaControl* control = KvVideoStreamTestAccess::Control(stream);
  ASSERT_NE(nullptr, control);
  std::vector<std::string> peer;
  struct At {
    double t;
    int frame;
  };
  const At cases[] = {{offset + 0.40, 10}, {offset + 0.41, 11}};
  for (const At& c : cases) {
    SCOPED_TRACE(c.t);
    // Frames flow from a later position when the seek comes.
    ASSERT_EQ(1, EngineVideoStreamSeek(s, offset + 1.20));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    const BITMAPINFOHEADER* h = nullptr;
    const void* bits = nullptr;
    ASSERT_EQ(1, EngineVideoStreamGetFrame(s, &h, &bits, 5000));
    OAFilterState state = 0;
    ASSERT_TRUE(SUCCEEDED(control->GetState(1000, &state)));
    ASSERT_EQ(State_Running, state);
    {
      std::lock_guard<std::mutex> g(first.lock);
      first.armed = true;
      first.have = false;
      first.staleFrom = offset + 1.0;
    }
    ASSERT_EQ(1, EngineVideoStreamSeek(s, c.t));
    {
      std::unique_lock<std::mutex> l(first.lock);
      ASSERT_TRUE(first.cv.wait_for(l, std::chrono::seconds(5), [&] { return first.have; })) << "no frame";
      first.armed = false;
    }
    ASSERT_TRUE(SUCCEEDED(control->GetState(1000, &state)));
    EXPECT_EQ(State_Running, state);  // the seek leaves the graph running
    int w = first.header.biWidth, hh = first.header.biHeight;
    if (peer.empty()) peer = PeerFrames(path, w, hh);
    double diff = 0;
    EXPECT_EQ(c.frame, WhichFrame(peer, Unpad(first.bits, w, hh), &diff)) << "start " << first.start;
    EXPECT_LT(diff, 1.0);
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
  }
  EngineFreeObject(s);
}

// A sample longer than the connection's picture is copied whole: the copy grows, no overrun.
TEST(SampleGrabberRendererCopy, LongerSampleThanTheFirst) {
  HRESULT hr = S_OK;
  auto* r = new SampleGrabberRenderer(&hr);
  r->NonDelegatingAddRef();
  CMediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB24;
  mt.formattype = FORMAT_VideoInfo;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = 10;
  vih->bmiHeader.biHeight = 10;
  vih->bmiHeader.biBitCount = 24;
  ASSERT_EQ(S_OK, r->CheckMediaType(&mt));
  ASSERT_EQ(S_OK, r->SetMediaType(&mt));
  auto* alloc = new CMemAllocator("test", nullptr, &hr);
  alloc->NonDelegatingAddRef();
  ALLOCATOR_PROPERTIES want{2, 4096, 1, 0}, got{};
  ASSERT_EQ(S_OK, alloc->SetProperties(&want, &got));
  ASSERT_EQ(S_OK, alloc->Commit());
  for (LONG len : {static_cast<LONG>(DibStride(10, 24) * 10), static_cast<LONG>(4000)}) {
    IMediaSample* s = nullptr;
    ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memset(p, static_cast<int>(len & 0x7F), static_cast<size_t>(len));
    s->SetActualDataLength(len);
    REFERENCE_TIME a = 0, b = 1;
    s->SetTime(&a, &b);
    EXPECT_EQ(S_OK, r->DoRenderSample(s));
    EXPECT_EQ(static_cast<BYTE>(len & 0x7F), r->Bits()[len - 1]);
    s->Release();
  }
  alloc->Decommit();
  alloc->NonDelegatingRelease();
  r->NonDelegatingRelease();
}

}  // namespace
