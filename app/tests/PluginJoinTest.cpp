// Joins through the shipped plug-ins, re-encoded to VideoCD and judged by ffmpeg: each video
// effect changes the decoded pictures exactly inside its range, the volume effect the decoded
// sound exactly inside its range, and the dissolve blends the two clips over its length.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "app/tests/PluginKit.h"
#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace plugtest {
namespace {

constexpr double kFps = 25;

std::string Shell(const std::string& cmd) {
  std::string out;
  cwtest::RunCommand(cmd, &out);
  return out;
}

// Every decoded picture as 88x72 RGB.
std::vector<std::vector<uint8_t>> Pictures(const std::string& path) {
  const std::string raw = Shell("ffmpeg -nostdin -v error -threads 1 -i " + peer::Quote(path) +
                                " -map 0:v:0 -vf scale=88:72 -pix_fmt rgb24 -f rawvideo -");
  std::vector<std::vector<uint8_t>> v;
  const size_t n = 88 * 72 * 3;
  for (size_t off = 0; off + n <= raw.size(); off += n) v.emplace_back(raw.begin() + off, raw.begin() + off + n);
  return v;
}

std::vector<int16_t> Sound(const std::string& path) {
  const std::string raw = Shell("ffmpeg -nostdin -v error -threads 1 -i " + peer::Quote(path) +
                                " -map 0:a:0 -ac 1 -ar 44100 -f s16le -");
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// The largest change of one colour value between two pictures.
int LargestChange(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}
double Mean(const std::vector<uint8_t>& a, int channel) {
  double s = 0;
  for (size_t i = static_cast<size_t>(channel); i < a.size(); i += 3) s += a[i];
  return s / (static_cast<double>(a.size()) / 3);
}

class Join {
 public:
  explicit Join(const FilterClasses& c) : classes_(c) {
    dir = cwtest::MakeTempDir("plugin-join");
    joblist = EngineCreateJoblist("Editor", &Join::Notify, this, dir.c_str());
    target = EngineCreateTarget(joblist, 3);
    video = EngineAddTrack(target, 1, 0);
    EngineSetTrackInfo(video, "Video 1", 1, nullptr);
    audio = EngineAddTrack(target, 0, 0);
    EngineSetTrackInfo(audio, "Audio 1", 0, nullptr);
  }
  ~Join() { EngineDeleteJoblist(joblist); }
  EngineHandle File(const char* fixture) { return EngineOpenFile(cwtest::Fixture(fixture).c_str(), joblist); }
  // A plug-in of the class over [start, end] of the track; its properties set by name.
  CFilterClip* Filter(EngineHandle track, EngineHandle cls, const CLSID& clsid, double start, double end) {
    auto* clip = new CFilterClip;
    EXPECT_TRUE(clip->Create(clsid));
    clip->filter = EngineCreateFilter(track, cls, start, end, clip);
    EXPECT_NE(nullptr, clip->filter);
    return clip;
  }
  bool Run(const std::string& props = "TYPE=MPEG;SUBTYPE=VCD;NTSC=NO;RENDER=FULL;") {
    out = dir + "/join.mpg";
    if (EngineSetTargetProperties(target, props.c_str()) != 1) return false;
    if (EngineOpenTargetOutput(target, out.c_str()) != 1) return false;
    EngineCancelFlag cancel{0};
    if (EngineStartJoblist(joblist, &cancel, target) != 1) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (EngineIsJoblistRunning(joblist) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return EngineTargetSucceeded(target) == 1;
  }
  static int Notify(void*, const char*, int code, const char* text, int* answer) {
    if (answer) *answer = 1;
    if (code == 3 || code == 13) std::fprintf(stderr, "[job] %s\n", text ? text : "");
    return 1;
  }
  std::string dir, out;
  EngineHandle joblist, target, video, audio;

 private:
  FilterClasses classes_;
};

class PluginJoin : public PluginTest {
 protected:
  void SetUp() override {
    if (!cwtest::HaveFixture("enc_a.mpg") || !cwtest::HaveFixture("enc_b.avi")) GTEST_SKIP() << "media fixtures missing";
    PluginTest::SetUp();
  }
  // The plain join of 2 s of enc_a, decoded once for all the cases.
  static std::string PlainJoin(const FilterClasses& c) {
    static std::string path;
    if (!path.empty()) return path;
    static Join* keep = nullptr;
    keep = new Join(c);
    EngineAppendClip(keep->target, keep->File("enc_a.mpg"), 0, 2.0);
    if (keep->Run()) path = keep->out;
    return path;
  }
};

// Which pictures and sound blocks lie wholly inside [start, end] and which wholly outside
// [start - one picture, end + one picture] (the encoder's reference pictures near the edges may
// carry a trace of the change); a picture over an edge is not judged.
bool PictureInside(size_t k, double start, double end) {
  const double t0 = static_cast<double>(k) / kFps, t1 = static_cast<double>(k + 1) / kFps;
  return t0 >= start - 1e-6 && t1 <= end + 1e-6;
}
bool PictureOutside(size_t k, double start, double end) {
  const double t0 = static_cast<double>(k) / kFps, t1 = static_cast<double>(k + 1) / kFps;
  return t1 <= start - 1e-6 || t0 >= end + 1e-6;
}

TEST_F(PluginJoin, EachVideoEffectChangesThePicturesExactlyInsideItsRange) {
  const std::string plainPath = PlainJoin(classes);
  ASSERT_FALSE(plainPath.empty());
  const auto plain = Pictures(plainPath);
  ASSERT_EQ(50u, plain.size());
  struct Case {
    const char* name;
    const CLSID* clsid;
    double start, end;
  } cases[] = {{"colour", &CLSID_CwfxColourEffect, 0.4, 0.8}, {"title", &CLSID_CwfxTitle, 1.0, 1.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Join j(classes);
    EngineAppendClip(j.target, j.File("enc_a.mpg"), 0, 2.0);
    CFilterClip* fx = j.Filter(j.video, classes.videoEffect, *c.clsid, c.start, c.end);
    if (*c.clsid == CLSID_CwfxTitle) {
      VARIANT size = com::VariantOfInt(60);
      ASSERT_EQ(S_OK, com::DispatchPut(fx->Dispatch(), u"Size", size));
    }
    ASSERT_TRUE(j.Run());
    EXPECT_EQ("", peer::DecodeErrors(j.out));
    const auto filtered = Pictures(j.out);
    ASSERT_EQ(plain.size(), filtered.size());
    for (size_t k = 0; k < plain.size(); ++k) {
      const int change = LargestChange(plain[k], filtered[k]);
      if (PictureInside(k, c.start, c.end)) {
        EXPECT_GT(change, 60) << "picture " << k << " inside";
      } else if (PictureOutside(k, c.start, c.end)) {
        EXPECT_LT(change, 24) << "picture " << k << " outside";
      }
    }
  }
}

TEST_F(PluginJoin, TheVolumeEffectLowersTheSoundExactlyInsideItsRange) {
  const std::string plainPath = PlainJoin(classes);
  ASSERT_FALSE(plainPath.empty());
  const std::vector<int16_t> plain = Sound(plainPath);
  Join j(classes);
  EngineAppendClip(j.target, j.File("enc_a.mpg"), 0, 2.0);
  j.Filter(j.audio, classes.audioEffect, CLSID_CwfxVolume, 0.6, 1.2);  // gain 0.25 by default
  ASSERT_TRUE(j.Run());
  const std::vector<int16_t> filtered = Sound(j.out);
  ASSERT_GT(plain.size(), 44100u * 19 / 10);
  ASSERT_EQ(plain.size(), filtered.size());
  // Windows of 20 ms, away from the edges by the Layer II filter bank's reach.
  const size_t win = 882;
  for (size_t w = 0; (w + 1) * win <= plain.size(); ++w) {
    double p = 0, f = 0;
    for (size_t i = w * win; i < (w + 1) * win; ++i) {
      p += static_cast<double>(plain[i]) * plain[i];
      f += static_cast<double>(filtered[i]) * filtered[i];
    }
    const double ratio = p > 0 ? std::sqrt(f / p) : 1;
    const double t0 = static_cast<double>(w * win) / 44100, t1 = static_cast<double>((w + 1) * win) / 44100;
    if (t0 >= 0.6 + 0.02 && t1 <= 1.2 - 0.02) {
      EXPECT_NEAR(0.25, ratio, 0.03) << "window at " << t0;
    } else if (t1 <= 0.6 - 0.02 || t0 >= 1.2 + 0.02) {
      EXPECT_NEAR(1.0, ratio, 0.03) << "window at " << t0;
    }
  }
}

TEST_F(PluginJoin, TheDissolveBlendsTheTwoClipsOverItsLength) {
  Join j(classes);
  EngineAppendClip(j.target, j.File("enc_a.mpg"), 0, 1.0);
  ASSERT_NE(nullptr, EngineAddClip(j.video, j.File("enc_b.avi"), 0, 1.0, 0.6));
  ASSERT_NE(nullptr, EngineAddClip(j.audio, j.File("enc_b.avi"), 0, 1.0, 0.6));
  j.Filter(j.video, classes.videoTransition, CLSID_CwfxDissolve, 0.6, 1.0);
  j.Filter(j.audio, classes.audioTransition, CLSID_CwfxCrossfade, 0.6, 1.0);
  ASSERT_TRUE(j.Run());
  EXPECT_EQ("", peer::DecodeErrors(j.out));
  const auto pics = Pictures(j.out);
  ASSERT_EQ(40u, pics.size());
  // Blue over red tells the clips apart: 0 in A (grey), 220 - 4m in picture m of B (blue 240,
  // red 20 + 4m).  B starts at picture 15.
  auto pureB = [](size_t k) { return 220.0 - 4.0 * (static_cast<double>(k) - 15); };
  auto share = [](double t) { return std::clamp((t - 0.6) / 0.4, 0.0, 1.0); };
  double last = -1;
  for (size_t k = 0; k < 40; ++k) {
    const auto& p = pics[k];
    const double blue = Mean(p, 2) - Mean(p, 0);
    const double t0 = static_cast<double>(k) / kFps, mid = t0 + 0.5 / kFps;
    if (mid < 0.6) {
      EXPECT_LT(std::fabs(blue), 12) << k;
    } else if (mid > 1.0) {
      EXPECT_NEAR(pureB(k), blue, 12) << k;
    } else {
      // Inside, B's share follows the position within a picture's time either way and grows.
      const double b = blue / pureB(k);
      EXPECT_GE(b, share(mid - 1 / kFps) - 0.06) << k;
      EXPECT_LE(b, share(mid + 1 / kFps) + 0.06) << k;
      EXPECT_GT(b, last) << k;
      last = b;
    }
  }
}

// A smart join (the source's own settings) with the colour effect over 0.4 s in the middle of a
// 20 s clip: the pictures under the effect change, and only the groups around the effect and at
// the clip's two ends are re-encoded; every other picture is the source's own, bit for bit.
TEST_F(PluginJoin, ASmartJoinReencodesOnlyTheGroupsAroundTheEffect) {
  const char* fixture = "app_closed_72s.mpg";  // groups of 25 without B pictures
  if (!cwtest::HaveFixture(fixture)) GTEST_SKIP() << "media fixtures missing";
  Join j(classes);
  EngineHandle file = j.File(fixture);
  ASSERT_NE(nullptr, EngineAppendClip(j.target, file, 0, 20.0));
  j.Filter(j.video, classes.videoEffect, CLSID_CwfxColourEffect, 10.0, 10.4);
  ASSERT_TRUE(j.Run(EngineGetProperty(file, "")));
  EXPECT_EQ("", peer::DecodeErrors(j.out));
  const std::vector<std::string> out = peer::FrameHashes(j.out);
  const std::vector<std::string> src = peer::FrameHashes(cwtest::Fixture(fixture));
  ASSERT_EQ(500u, out.size());
  ASSERT_GE(src.size(), 500u);
  // The stretches of pictures that are not the source's own.
  std::vector<std::pair<int, int>> runs;  // [first, end)
  for (int k = 0; k < 500; ++k) {
    if (out[static_cast<size_t>(k)] == src[static_cast<size_t>(k)]) continue;
    if (!runs.empty() && runs.back().second == k) ++runs.back().second;
    else runs.emplace_back(k, k + 1);
  }
  ASSERT_EQ(3u, runs.size()) << "head, effect and tail";
  const int margin = 61, group = 25;
  EXPECT_EQ(0, runs[0].first);
  EXPECT_LE(runs[0].second, margin + group);
  EXPECT_EQ(500, runs[2].second);
  EXPECT_GE(runs[2].first, 500 - margin - group);
  // The effect covers pictures 250 to 259 and blocks the margin after them: re-encoded are those
  // and the rest of the groups they touch.
  EXPECT_GE(runs[1].first, 250 - group);
  EXPECT_LE(runs[1].first, 250);
  EXPECT_GE(runs[1].second, 250 + margin);
  EXPECT_LE(runs[1].second, 250 + margin + group);
  std::printf("re-encoded: [%d,%d) [%d,%d) [%d,%d) of 500\n", runs[0].first, runs[0].second, runs[1].first,
              runs[1].second, runs[2].first, runs[2].second);
  const auto pictures = Pictures(j.out), plain = Pictures(cwtest::Fixture(fixture));
  for (size_t k = 250; k < 260; ++k) EXPECT_GT(LargestChange(plain[k], pictures[k]), 60) << "picture " << k;
  EXPECT_NEAR(peer::AudioSeconds(j.out), 20.0, 0.05);
}

}  // namespace
}  // namespace plugtest
