#pragma once
// The tests' timelines: a job list, a target with a video and an audio track, clips of the
// fixtures, the tests' own effect and transition classes, and a render of the timeline through
// the editor filters into the tests' collecting sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvClip.h"
#include "engine/KvFile.h"
#include "engine/KvFilter.h"
#include "engine/KvFilterClass.h"
#include "engine/KvJoblist.h"
#include "engine/KvTarget.h"
#include "engine/KvTrackInst.h"
#include "engine/dshow/EditorFilter.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/dshow/CBaseRenderer.h"
#include "platform/tests/filters/ChainKit.h"
#include "tests/harness/TestEnv.h"

namespace enctest {

// A suite on the engine, skipped where the join fixtures were not made.
class JoinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EngineInit(); }
  static void TearDownTestSuite() { EngineExit(); }
  void SetUp() override {
    for (const char* f : {"join_m1.mpg", "join_mj.avi", "join_m2.mpg"})
      if (!cwtest::HaveFixture(f)) GTEST_SKIP() << f;
  }
};

struct Frame {
  double r = 0, g = 0, b = 0;  // channel means
};

inline Frame MeanOf(const std::vector<uint8_t>& d, int w, int h) {
  Frame f;
  const size_t stride = static_cast<size_t>(w) * 3;
  double sum[3] = {0, 0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += d[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3 + c];
  const double n = static_cast<double>(w) * h;
  f.b = sum[0] / n;
  f.g = sum[1] / n;
  f.r = sum[2] / n;
  return f;
}

// Which fixture picture a frame shows: 'A' (grey), 'B' (blue 240) or '0' (black); its number.
inline std::pair<char, int> Identify(const Frame& f) {
  if (f.r < 8 && f.g < 8 && f.b < 8) return {'0', -1};
  const int n = static_cast<int>(std::lround((f.r - 20) / 4));
  if (std::fabs(f.b - 240) < 10 && f.b - f.r > 12) return {'B', n};
  return {'A', n};
}

inline double Rms(const int16_t* s, size_t n) {
  double a = 0;
  for (size_t i = 0; i < n; ++i) a += static_cast<double>(s[i]) * s[i];
  return n ? std::sqrt(a / static_cast<double>(n)) : 0;
}

// The tests' own filter classes.
inline int InvertVideo(void*, BITMAPINFOHEADER* f, void* px, double, double, double) {
  auto* p = static_cast<uint8_t*>(px);
  const size_t n = static_cast<size_t>(f->biWidth) * static_cast<size_t>(std::abs(f->biHeight)) * 3;
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
  return 1;
}
inline int NegateAudio(void*, WAVEFORMATEX*, void* s, int bytes, double, double, double) {
  auto* p = static_cast<int16_t*>(s);
  for (int i = 0; i < bytes / 2; ++i) p[i] = static_cast<int16_t>(p[i] == -32768 ? 32767 : -p[i]);
  return 1;
}
// A transition that writes the first input's left half and the second input's right half.
inline int SplitVideo(void*, BITMAPINFOHEADER* f, const void* a, const void* b, void* out, double, double, double) {
  const int w = f->biWidth, h = std::abs(f->biHeight);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t o = (static_cast<size_t>(y) * w + x) * 3;
      std::memcpy(static_cast<uint8_t*>(out) + o, static_cast<const uint8_t*>(x < w / 2 ? a : b) + o, 3);
    }
  return 1;
}
// A transition that takes the first input's left channel and the second input's right channel.
inline int SplitAudio(void*, WAVEFORMATEX*, int bytes, const void* a, const void* b, void* out, double, double, double) {
  auto* o = static_cast<int16_t*>(out);
  auto* x = static_cast<const int16_t*>(a);
  auto* y = static_cast<const int16_t*>(b);
  for (int i = 0; i < bytes / 2; ++i) o[i] = (i % 2 == 0) ? x[i] : y[i];
  return 1;
}

// A target whose run is the edit target's full way: a graph, an encoding instance with one
// track instance per track, the instance's run.
class FullTarget : public KvTarget {
 public:
  using KvTarget::KvTarget;
  int Run() override;
  KvEncodeSettings settings;
  std::atomic<int64_t> runEnded{0};  // steady-clock milliseconds when Run returned
};

struct Rendered {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<REFERENCE_TIME> frameTimes;
  std::vector<int16_t> pcm;
  bool videoDone = false, audioDone = false, aborted = false;
};

// The job list's messages, kept for the tests and echoed to the test log.
struct Notes {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<double> progress;
  static int Proc(void* user, const char*, int code, const char* text, int* answer) {
    auto* n = static_cast<Notes*>(user);
    if (answer) *answer = 1;
    std::lock_guard<std::mutex> g(n->mu);
    if (code == 20 || code == 30) {
      if (code == 20 && text) n->progress.push_back(std::atof(text));
      return 1;
    }
    n->lines.push_back(std::to_string(code) + " " + (text ? text : ""));
    std::fprintf(stderr, "[job %d] %s\n", code, text ? text : "");
    return 1;
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

class Timeline {
 public:
  Timeline(int w = 160, int h = 120, double fps = 25, int rate = 44100) : w_(w), h_(h) {
    dir_ = cwtest::MakeTempDir("enc");
    joblist_ = std::make_unique<KvJoblist>("Editor", &Notes::Proc, &notes, dir_);
    target_ = std::make_unique<FullTarget>(joblist_.get());
    char props[200];
    std::snprintf(props, sizeof props, "WIDTH=%d;HEIGHT=%d;FRAMERATE=%g;SAMPLERATE=%d;CHANNEL=2;", w, h, fps, rate);
    target_->SetProperties(props);
    video = new KvClip(0, 0, 0);
    audio = new KvClip(1, 0, 0);
    target_->AddClip(video);
    target_->AddClip(audio);
    effect_.videoEffect = &InvertVideo;
    effect_.audioEffect = &NegateAudio;
    vtrans_.videoTransition = &SplitVideo;
    atrans_.audioTransition = &SplitAudio;
  }
  ~Timeline() {
    target_.reset();
    joblist_.reset();
  }

  KvFile* Open(const std::string& fixture) {
    std::string path = cwtest::Fixture(fixture);
    KvFile* f = OpenFile(path);
    return f;
  }
  KvFile* OpenFile(const std::string& path);

  // A clip on both tracks, linked as the edit target places one.
  void Place(KvFile* f, double in, double out, double pos, bool withAudio = true) {
    auto* c = new KvClip(f, in, out, pos);
    video->AddChild(c, 0);
    if (withAudio) {
      auto* a = new KvClip(f, in, out, pos);
      audio->AddChild(a, 0);
    }
  }
  KvFilter* Effect(KvClip* track, double start, double end) { return AddFilter(track, &effect_, start, end); }
  KvFilter* Transition(KvClip* track, double start, double end) {
    return AddFilter(track, track->GetStream() == 0 ? &vtrans_ : &atrans_, start, end);
  }
  KvFilter* AddFilter(KvClip* track, KvFilterClass* cls, double start, double end) {
    auto* f = new KvFilter(track, cls, start, end, nullptr);
    track->AddFilter(f);
    return f;
  }

  // Renders the whole timeline into the collecting sinks (or the video into the given sink);
  // the instance's run error is handed back.
  Rendered Render(IBaseFilter* videoSink = nullptr, std::string* runError = nullptr);

  // Opens `path` as the target's output and runs the job list on its own thread to its end
  // (at most 400 s): false when it could not start or did not end; *done is the target's flag.
  bool RunJoin(const std::string& path, int* done);

  KvJoblist* joblist() { return joblist_.get(); }
  FullTarget* target() { return target_.get(); }
  const std::string& dir() const { return dir_; }
  int w_, h_;
  Notes notes;
  KvClip* video = nullptr;
  KvClip* audio = nullptr;

 private:
  std::string dir_;
  std::unique_ptr<KvJoblist> joblist_;
  std::unique_ptr<FullTarget> target_;
  KvFilterClass effect_, vtrans_, atrans_;
};

}  // namespace enctest
