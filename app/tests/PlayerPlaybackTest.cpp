// Ten seconds of playback without a sound server: the Audio Renderer has no device, so the
// pictures play on the system clock; the clock keeps real time, every frame is painted once and
// in order, and the UI thread never stalls.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/tests/PlayerTestKit.h"
#include "engine/Engine.h"
#include "platform/tests/filters/ChainKit.h"
#include "tests/harness/TestEnv.h"

namespace {
using namespace playkit;

class PlayerPlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No sound server can be reached from here.
    std::string run = cwtest::MakeTempDir("run");
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("PULSE_SERVER", (run + "/none").c_str(), 1);
    InstallQtMediaBackends();
    EngineInit();
  }
  static void TearDownTestSuite() { EngineExit(); }
};

TEST_F(PlayerPlayback, TenSecondsKeepRealTimeOnTheSystemClockWithoutStalls) {
  const char* fx = "app_play12.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
  flt::Watchdog dog(180);
  Host host;
  ASSERT_EQ(S_OK, host.player->OpenFile(cwtest::Fixture(fx).c_str(), 0, nullptr, nullptr, nullptr));
  ASSERT_EQ(0, host.player->AudioOnly());
  PaintLog log;
  StallWatch stalls;
  const double wall0 = WallSeconds();
  host.player->Play();
  const double pos0 = host.player->GetPosition();
  std::vector<std::pair<double, double>> clock;  // wall, position
  while (WallSeconds() - wall0 < 10.5) {
    RunFor(0.25);
    clock.push_back({WallSeconds(), host.player->GetPosition()});
  }
  stalls.Stop();
  const double stop0 = WallSeconds();
  host.player->Stop();
  const double stopTook = WallSeconds() - stop0;
  // The position advances at real time: a line through the samples after the first second.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  for (auto [w, p] : clock) {
    if (w - wall0 < 1.0) continue;
    sx += w;
    sy += p;
    sxx += w * w;
    sxy += w * p;
    ++n;
  }
  ASSERT_GT(n, 20);
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  EXPECT_NEAR(slope, 1.0, 0.01) << "position per second of wall time";
  EXPECT_GT(clock.back().second - pos0, 9.5);
  // Every frame painted once, in order, and nearly all of them.
  ASSERT_GT(log.frames.size(), 200u);
  for (size_t i = 1; i < log.frames.size(); ++i) {
    EXPECT_GT(log.frames[i].sequence, log.frames[i - 1].sequence) << i;
    EXPECT_GT(log.frames[i].start, log.frames[i - 1].start) << i;
  }
  // The paints follow the stream's times at real time too.
  const Painted& a = log.frames[25];
  const Painted& b = log.frames.back();
  EXPECT_NEAR((b.start - a.start) / 1e7 / (b.wall - a.wall), 1.0, 0.01);
  std::printf("painted %zu frames, longest UI stall %.1f ms at %.3f s, position slope %.5f, stop %.1f ms\n",
              log.frames.size(), stalls.longest * 1000, stalls.longestAt - wall0, slope, stopTook * 1000);
  // With more runnable threads than cores the scheduler, not the program, makes the stalls: the
  // figure is printed and judged only on a machine that is not overloaded.
  if (!Overloaded()) {
    EXPECT_LT(stalls.longest, 0.050) << "the UI thread stalled";
  } else {
    std::printf("machine overloaded: the stall is not judged\n");
  }
}
}  // namespace
