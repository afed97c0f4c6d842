// The frame a time names, through the video frame stream and the frame extraction, on files of
// the kinds that got it wrong, against ffmpeg's decode of the same files: the frame at t is the
// first whose start is not before t (times from the start of the file).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "engine/Engine.h"
#include "engine/KvDShowMediaServices.h"
#include "engine/KvFile.h"
#include "engine/KvVideoStream.h"
#include "platform/tests/filters/ChainKit.h"

namespace {

using namespace flt;

// What ffmpeg decodes from a file: the pictures and their start times from the file's start.
struct PeerVideo {
  std::vector<std::string> frames;
  std::vector<double> starts;
  double rate = 25;
  int Expected(double t) const {
    for (size_t k = 0; k < starts.size(); ++k)
      if (starts[k] >= t - 1e-6) return static_cast<int>(k);
    return -1;
  }
};

// byCount: the file carries no presentation times of its own (an elementary stream, or AVI,
// whose times are the frame numbers): picture k starts at k / rate.
PeerVideo PeerOf(const std::string& path, int w, int h, bool byCount) {
  PeerVideo p;
  p.frames = PeerFrames(path, w, h);
  std::string rate;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" + path + "'",
                     &rate);
  int num = 25, den = 1;
  if (std::sscanf(rate.c_str(), "%d/%d", &num, &den) == 2 && den > 0) p.rate = static_cast<double>(num) / den;
  if (byCount) {
    for (size_t k = 0; k < p.frames.size(); ++k) p.starts.push_back(static_cast<double>(k) / p.rate);
    return p;
  }
  const double origin = Probe(path, "-show_entries format=start_time");
  std::string out;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of compact '" +
                         path + "'",
                     &out);
  std::istringstream in(out);
  std::string line;
  const std::string key = "best_effort_timestamp_time=";
  while (std::getline(in, line)) {
    size_t at = line.find(key);
    if (line.rfind("frame", 0) != 0 || at == std::string::npos) continue;
    const char* v = line.c_str() + at + key.size();
    // A picture without a time of its own follows the one before.
    if (std::strncmp(v, "N/A", 3) == 0)
      p.starts.push_back(p.starts.empty() ? 0.0 : p.starts.back() + 1.0 / p.rate);
    else
      p.starts.push_back(std::atof(v) - origin);
  }
  return p;
}

class FrameTimes : public ::testing::Test {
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

// Threads that keep every processor busy while they live.
class Load {
 public:
  explicit Load(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile unsigned x = 1;
        while (!stop_) x = x * 1664525u + 1013904223u;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Stream {
  EngineHandle h = nullptr;
  explicit Stream(KvFile* f) { h = EngineOpenVideoStream(f, nullptr, nullptr); }
  ~Stream() {
    if (h) EngineFreeObject(h);
  }
};

// One seek of the frame stream and the picture it shows, as the peer frame it is.
struct Shown {
  int got = 0;
  int frame = -1;
  double diff = 1e9;
};
Shown SeekAndShow(EngineHandle s, double t, const PeerVideo& peer, int timeoutMs = 5000) {
  Shown r;
  if (EngineVideoStreamSeek(s, t) != 1) return r;
  const BITMAPINFOHEADER* h = nullptr;
  const void* bits = nullptr;
  r.got = EngineVideoStreamGetFrame(s, &h, &bits, timeoutMs);
  if (!r.got) return r;
  int w = h->biWidth, hh = h->biHeight;
  std::vector<uint8_t> pic(static_cast<const uint8_t*>(bits),
                           static_cast<const uint8_t*>(bits) + DibStride(w, 24) * static_cast<size_t>(hh));
  r.frame = WhichFrame(peer.frames, Unpad(pic, w, hh), &r.diff);
  return r;
}

// One still frame through the frame grabber, as the peer frame it is (-1 without one).
int ExtractAndShow(KvFile& f, double t, const PeerVideo& peer, double* diff) {
  struct Pic {
    int w = 0, h = 0;
    std::vector<uint8_t> bits;
  } pic;
  EngineFrameProc grab = [](void* user, int, const BITMAPINFOHEADER* h, const void* bits) {
    auto* p = static_cast<Pic*>(user);
    p->w = h->biWidth;
    p->h = h->biHeight;
    const auto* b = static_cast<const uint8_t*>(bits);
    p->bits.assign(b, b + DibStride(h->biWidth, 24) * static_cast<size_t>(h->biHeight));
    return 1;
  };
  if (f.ExtractFrame(t, grab, &pic, 0, 0) != 1 || pic.bits.empty()) return -1;
  return WhichFrame(peer.frames, Unpad(pic.bits, pic.w, pic.h), diff);
}

struct Kind {
  const char* fixture;
  bool byCount;
  int width, height;
};

class FrameTimeKinds : public FrameTimes, public ::testing::WithParamInterface<Kind> {};

// Times on frame boundaries, inside frames, at the first and at the last frames.
TEST_P(FrameTimeKinds, SeeksShowTheFrameTheTimeNames) {
  const Kind& c = GetParam();
  if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP();
  Watchdog dog(300);
  const std::string path = cwtest::Fixture(c.fixture);
  const PeerVideo peer = PeerOf(path, c.width, c.height, c.byCount);
  ASSERT_GT(peer.frames.size(), 10u);
  ASSERT_EQ(peer.frames.size(), peer.starts.size());
  KvFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(path));
  Stream s(&f);
  ASSERT_NE(nullptr, s.h);
  const int n = static_cast<int>(peer.frames.size());
  // Without times of its own a file lasts as long as its pictures; else until ffmpeg has shown
  // its last picture.
  EXPECT_NEAR(c.byCount ? n / peer.rate : PeerDuration(path), EngineGetDuration(s.h), 0.04);
  std::vector<double> times;
  for (int k : {0, 1, 2, 3, n / 5, n / 2 + 1, n - 3, n - 2, n - 1}) {
    times.push_back(peer.starts[static_cast<size_t>(k)]);                          // on the boundary
    if (k > 0) times.push_back(peer.starts[static_cast<size_t>(k)] - 0.3 / peer.rate);  // inside the frame before
  }
  for (double t : times) {
    SCOPED_TRACE(testing::Message() << c.fixture << " t=" << t);
    Shown r = SeekAndShow(s.h, t, peer);
    ASSERT_EQ(1, r.got) << "no frame";
    EXPECT_TRUE(peer.Expected(t) == r.frame && r.diff < 1.0)
        << "frame " << r.frame << " (diff " << r.diff << "), wanted " << peer.Expected(t);
  }
  // A still frame of the same times through the frame grabber.
  for (int k : {1, n / 2 + 1, n - 1}) {
    const double t = peer.starts[static_cast<size_t>(k)] - 0.3 / peer.rate;
    SCOPED_TRACE(testing::Message() << c.fixture << " extract t=" << t);
    double diff = 0;
    EXPECT_EQ(k, ExtractAndShow(f, t, peer, &diff));
    EXPECT_LT(diff, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FrameTimeKinds,
                         ::testing::Values(Kind{"eng_gop300.mpg", false, 160, 120},
                                           Kind{"eng_es1.m1v", true, 160, 120},
                                           Kind{"eng_es2.m2v", true, 160, 120},
                                           Kind{"eng_mpeg4_bf.avi", true, 160, 120},
                                           Kind{"flt_m1s.mpg", false, 196, 148}, Kind{"eng_raw.dv", true, 720, 576}),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           std::string n = i.param.fixture;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Many seeks in a row while every processor is busy, some of them passed over at once by the
// next (as a person scrubbing does): the first frame after each seek is the frame of the new
// position, never one of the position before.
TEST_F(FrameTimes, EverySeekUnderLoadShowsItsOwnFrame) {
  const char* fx = "flt_m1s.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(300);
  const std::string path = cwtest::Fixture(fx);
  const PeerVideo peer = PeerOf(path, 196, 148, false);
  ASSERT_GT(peer.frames.size(), 10u);
  KvFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(path));
  std::mt19937 rng(15);
  Load load(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  const size_t half = peer.frames.size() / 2;
  int wrong = 0, seeks = 0;
  for (int round = 0; round < 3; ++round) {
    Stream s(&f);
    ASSERT_NE(nullptr, s.h);
    for (int i = 0; i < 15; ++i) {
      // Far apart, so that a picture of the position before is never the one wanted.
      const size_t from = i % 2 ? 0 : half;
      const size_t k = from + rng() % (half - 1);
      const double t = peer.starts[k] - (rng() % 2 ? 0.0 : 0.3 / peer.rate);
      if (i % 2 == 1) {
        ASSERT_EQ(1, EngineVideoStreamSeek(s.h, peer.starts[half - from + rng() % (half - 1)]));
      }
      Shown r = SeekAndShow(s.h, t, peer);
      ++seeks;
      ASSERT_EQ(1, r.got) << "no frame at " << t;
      if (r.frame != peer.Expected(t) || r.diff >= 1.0) {
        ++wrong;
        ADD_FAILURE() << "round " << round << " seek " << i << " to " << t << ": frame " << r.frame << " (diff "
                      << r.diff << "), wanted " << peer.Expected(t);
      }
    }
  }
  EXPECT_EQ(0, wrong) << "of " << seeks;
}

}  // namespace

namespace {

// A raw DV file, whatever its name, opens as a DV file: probed through DirectShow (picture size,
// rate and duration as ffprobe says) and its frames as ffmpeg decodes them (seeks in it are
// checked with the other kinds above).
TEST(RawDv, OpensAsDvByContent) {
  const char* fx = "eng_raw.dv";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  Watchdog dog(120);
  const std::string dir = cwtest::MakeTempDir("rawdv");
  const std::string src = cwtest::Fixture(fx);
  EngineInit();
  EngineHandle jl = EngineCreateJoblist("DV", nullptr, nullptr, "");
  ASSERT_NE(nullptr, jl);
  for (const char* name : {"camera.DV", "camera"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing);
    auto* f = dynamic_cast<KvFile*>(static_cast<KvObject*>(EngineOpenFile(path.c_str(), jl)));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, f->HasVideo());
    EXPECT_EQ(1, f->HasAudio());
    EXPECT_EQ(720, f->GetWidth());
    EXPECT_EQ(576, f->GetHeight());
    EXPECT_NEAR(25.0, f->GetFrameRate(), 1e-6);
    EXPECT_NEAR(Probe(src, "-show_entries format=duration"), f->GetDuration(), 0.04);
    EXPECT_EQ(48000u, f->GetAudioFormat()->nSamplesPerSec);
    const PeerVideo peer = PeerOf(src, 720, 576, true);
    double diff = 0;
    EXPECT_EQ(12, ExtractAndShow(*f, peer.starts[12], peer, &diff));
    EXPECT_LT(diff, 2.0);
    EngineCloseFile(f);
  }
  EngineDeleteJoblist(jl);
  EngineExit();
}

}  // namespace
