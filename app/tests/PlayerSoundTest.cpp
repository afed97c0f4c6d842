// Sound through a real sound server that the test starts itself: a PulseAudio daemon in a private
// runtime folder with a null sink, recorded from the sink's monitor.  Five seconds of playback
// sound like ffmpeg's decode of the same span, and the sound starts with the first picture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/tests/PlayerTestKit.h"
#include "engine/Engine.h"
#include "platform/dshow/filters/CAudioRenderer.h"
#include "platform/tests/filters/ChainKit.h"
#include "tests/harness/TestEnv.h"

namespace {
using namespace playkit;

constexpr int kRate = 48000;

// A child process with its standard output on a pipe (or discarded).
struct Child {
  pid_t pid = -1;
  int out = -1;
  bool Start(const std::vector<std::string>& args, bool pipeOut) {
    int fds[2] = {-1, -1};
    if (pipeOut && pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(pipeOut ? fds[1] : null, 1);
      dup2(null, 2);
      if (pipeOut) {
        close(fds[0]);
        close(fds[1]);
      }
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pipeOut) {
      close(fds[1]);
      out = fds[0];
    }
    return pid > 0;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    pid = -1;
    out = -1;
  }
};

// The monitor's sound as it arrives, with the wall time of every piece.
class Recorder {
 public:
  bool Start() {
    if (!parec_.Start({"parec", "-d", "cwnull.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                       "--latency-msec=40"},
                      true))
      return false;
    thread_ = std::thread([this] {
      std::vector<char> buf(7680);
      for (;;) {
        ssize_t n = read(parec_.out, buf.data(), buf.size());
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mu_);
        bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + n);
        arrivals_.push_back({WallSeconds(), bytes_.size() / 4});
      }
    });
    return true;
  }
  void Stop() {
    parec_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  size_t Frames() {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_.size() / 4;
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int16_t> s(bytes_.size() / 2);
    std::memcpy(s.data(), bytes_.data(), s.size() * 2);
    return s;
  }
  // When the sample frame was captured: the arrival of its piece less the frames after it.
  double WallOf(size_t frame) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto [wall, frames] : arrivals_)
      if (frames > frame) return wall - static_cast<double>(frames - frame) / kRate;
    return 0;
  }

 private:
  Child parec_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<char> bytes_;
  std::vector<std::pair<double, size_t>> arrivals_;
};

Child g_server;
bool g_haveServer = false;

class PlayerSound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (cwtest::RunCommand("command -v pulseaudio >/dev/null && command -v parec >/dev/null") != 0) return;
    std::string run = cwtest::MakeTempDir("pulse-run");
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    unsetenv("PULSE_SERVER");
    g_server.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
                    "-L", "module-null-sink sink_name=cwnull rate=48000", "-L", "module-native-protocol-unix",
                    "--load=module-always-sink"},
                   false);
    for (int i = 0; i < 100 && !g_haveServer; ++i) {
      usleep(50000);
      g_haveServer = cwtest::RunCommand("pactl info >/dev/null 2>&1") == 0;
    }
    cwtest::RunCommand("pactl set-default-sink cwnull >/dev/null 2>&1");
    InstallQtMediaBackends();
    EngineInit();
  }
  static void TearDownTestSuite() {
    EngineExit();
    g_server.Stop();
  }
  void SetUp() override {
    if (!g_haveServer) GTEST_SKIP() << "no PulseAudio daemon could be started";
  }
};

CAudioRenderer* AudioRendererOf(IGraphBuilder* graph) {
  IEnumFilters* e = nullptr;
  CAudioRenderer* found = nullptr;
  if (FAILED(graph->EnumFilters(&e))) return nullptr;
  IBaseFilter* f = nullptr;
  while (!found && e->Next(1, &f, nullptr) == S_OK) {
    found = dynamic_cast<CAudioRenderer*>(f);
    f->Release();
  }
  e->Release();
  return found;
}

TEST_F(PlayerSound, FiveSecondsSoundLikeFfmpegAndStartWithThePicture) {
  const char* fx = "app_sweep.avi";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  flt::Watchdog dog(180);
  Host host;
  ASSERT_EQ(S_OK, host.player->OpenFile(cwtest::Fixture(fx).c_str(), 0, nullptr, nullptr, nullptr));
  CAudioRenderer* audio = AudioRendererOf(host.player->Graph());
  ASSERT_NE(audio, nullptr);
  Recorder rec;
  ASSERT_TRUE(rec.Start());
  // Silence before, until the recording runs.
  for (int i = 0; i < 100 && rec.Frames() < kRate / 2; ++i) RunFor(0.05);
  ASSERT_GE(rec.Frames(), static_cast<size_t>(kRate / 2)) << "the recorder delivers nothing";
  PaintLog log;
  host.player->Play();
  ASSERT_TRUE(audio->HasDevice()) << "the renderer found no sound device";
  RunFor(5.6);
  host.player->Stop();
  RunFor(0.3);
  rec.Stop();
  ASSERT_FALSE(log.frames.empty());

  std::vector<int16_t> ours = rec.Samples();
  std::vector<int16_t> peer = flt::PeerAudio(cwtest::Fixture(fx), 2, kRate);
  auto onset = [](const std::vector<int16_t>& s) {
    for (size_t i = 0; i < s.size(); ++i)
      if (std::abs(s[i]) > 300) return static_cast<long>(i / 2);
    return -1L;
  };
  const long recOnset = onset(ours), peerOnset = onset(peer);
  ASSERT_GE(recOnset, 0) << "the recording is silent";
  std::printf("recorded %zu frames, sound from frame %ld\n", ours.size() / 2, recOnset);
  ASSERT_GE(peerOnset, 0);
  // Delay alignment: the shift within 0.2 s of the onsets whose quarter second from 1 s on (past
  // the server's fade-in) differs least from ffmpeg's.
  const long span = 5 * kRate;
  // The comparison starts one picture (25 fps) and the server's fade-in after the start: the
  // start itself is judged below, by when the sound is first heard.
  const long skip = kRate / 25 + kRate / 50;
  auto windowErr = [&](long shift) {
    double e = 0;
    for (long i = kRate; i < kRate + kRate / 4; i += 3) {
      long j = i + shift;
      double a = j >= 0 && 2 * j < static_cast<long>(ours.size()) ? ours[static_cast<size_t>(2 * j)] : 0;
      double d = a - peer[static_cast<size_t>(2 * i)];
      e += d * d;
    }
    return e;
  };
  long best = recOnset - peerOnset;
  double bestErr = windowErr(best);
  for (long sh = recOnset - peerOnset - kRate / 5; sh <= recOnset - peerOnset + kRate / 5; ++sh) {
    double e = windowErr(sh);
    if (e < bestErr) {
      bestErr = e;
      best = sh;
    }
  }
  ASSERT_GE(static_cast<long>(ours.size()) / 2, best + span) << "less than five seconds were recorded";
  ASSERT_GE(static_cast<long>(peer.size()) / 2, span);
  double signal = 0, noise = 0;
  for (long i = skip * 2; i < span * 2; ++i) {
    const double r = peer[static_cast<size_t>(i)], o = ours[static_cast<size_t>(i + best * 2)];
    signal += r * r;
    noise += (o - r) * (o - r);
  }
  const double snr = 10 * std::log10(signal / std::max(1.0, noise));
  // Each half second on its own (an overloaded machine can lose a piece of the recording).
  std::vector<double> blocks;
  for (long b = skip; b + kRate / 2 <= span; b += kRate / 2) {
    double sg = 0, er = 0;
    for (long i = 2 * b; i < 2 * (b + kRate / 2); ++i) {
      const double r = peer[static_cast<size_t>(i)], o = ours[static_cast<size_t>(i + best * 2)];
      sg += r * r;
      er += (o - r) * (o - r);
    }
    blocks.push_back(10 * std::log10(sg / std::max(1.0, er)));
  }
  std::vector<double> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  // The first picture's paint against the moment the sound was first heard in the recording.
  const double heard = rec.WallOf(static_cast<size_t>(recOnset));
  const double shown = log.frames.front().wall;
  std::printf("SNR %.1f dB over 5 s (median of the half seconds %.1f dB); sound heard %.1f ms after the first picture "
              "was painted%s\n",
              snr, median, (heard - shown) * 1000, Overloaded() ? " (machine overloaded)" : "");
  if (!Overloaded()) {
    EXPECT_GE(snr, 30.0);
    EXPECT_LE(std::abs(heard - shown), 0.040) << "the sound did not start with the first picture";
  } else {
    // More threads than cores: the scheduler may starve the sound's threads or the recorder.
    EXPECT_GE(median, 30.0);
    EXPECT_LE(std::abs(heard - shown), 0.300) << "the sound did not start with the first picture";
  }
}
}  // namespace
