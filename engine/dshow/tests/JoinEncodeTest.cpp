// Joins re-encoded to MPEG program streams through the encoding instance, on the job thread of
// a started job list, from ffmpeg-made clips of several kinds.  Every output is judged by the
// outside tools: ffprobe reads it, ffmpeg decodes it without a message, its picture count is the
// timeline's, its sound lasts as long as its picture, flash and beep stay together, VideoCD and
// Super VideoCD pass vcdimager and DVD passes dvdauthor; a gap is black and silent.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/dshow/tests/EncodeTestKit.h"
#include "engine/dshow/tests/MarkerKit.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"

namespace enctest {
namespace {

class JoinEncode : public JoinSuite {};

struct Output {
  const char* name;
  int kind, width, height, rate, rateIndex;
  const char* tool;  // run in the output's folder, or NULL
  int interlace = 0;  // field pictures with the field order left to the sink's probe
};

struct JoinResult {
  bool ran = false;
  int done = 0;
  std::string path;
  std::vector<double> progress;
  std::vector<std::string> lines;
};

// The timeline: join_m1 (0 .. 1.2) at 0, then join_mj (0.4 .. 1.6) after `gap` seconds.
JoinResult Join(const Output& o, double gap, const std::string& dir,
               const std::function<void(KvEncodeSettings&)>& tweak = nullptr) {
  Timeline tl(o.width, o.height, 25, o.rate);
  JoinResult r;
  KvFile* a = tl.Open("join_m1.mpg");
  KvFile* b = tl.Open("join_mj.avi");
  if (!a || !b) return r;
  tl.Place(a, 0.0, 1.2, 0.0);
  tl.Place(b, 0.4, 1.6, 1.2 + gap);
  KvEncodeSettings& s = tl.target()->settings;
  s.kind = o.kind;
  s.frameRateCode = 3;
  s.bitrate = o.kind == 4 ? 4000000 : o.kind == 3 ? 2000000 : 1150000;
  s.profile = o.kind >= 2 ? 4 : 0;
  s.level = o.kind >= 2 ? 8 : 0;
  s.sampleRateIndex = o.rateIndex;
  s.aspect = o.kind >= 2 ? 2 : 1;
  s.interlace = o.interlace;
  s.topFirst = -1;
  if (tweak) tweak(s);
  r.path = dir + "/join.mpg";
  r.ran = tl.RunJoin(r.path, &r.done);
  std::lock_guard<std::mutex> g(tl.notes.mu);
  r.progress = tl.notes.progress;
  r.lines = tl.notes.lines;
  return r;
}

const Output kOutputs[] = {
    {"MPEG-1", 0, 352, 288, 44100, 0, nullptr},
    {"VCD", 1, 352, 288, 44100, 0, "vcdimager -t vcd2 -c d.cue -b d.bin join.mpg 2>&1"},
    {"MPEG-2", 2, 352, 288, 48000, 1, nullptr},
    {"SVCD", 3, 480, 576, 44100, 0, "vcdimager -t svcd -c d.cue -b d.bin join.mpg 2>&1"},
    {"DVD", 4, 720, 576, 48000, 1, "VIDEO_FORMAT=PAL dvdauthor -o dvd -t join.mpg 2>&1"},
    {"DVD interlaced", 4, 720, 576, 48000, 1, "VIDEO_FORMAT=PAL dvdauthor -o dvd -t join.mpg 2>&1", 1},
};

// The buffer verdict of our program stream (the checker's simulation of the decoders' buffers)
// and mplex's on the same elementary streams (copied out of ours) in the same format: both clean,
// and mplex's VideoCD and DVD streams pass the same checker.
void ExpectMplexAgrees(const Output& o, const std::string& ours, const std::string& dir) {
  static const int kMplexFormat[] = {0, 1, 3, 4, 8};  // MPEG-1, VCD, MPEG-2, SVCD, DVD
  const int sector = o.kind == 1 || o.kind == 3 ? 2324 : 2048;
  const bool endAlone = o.kind == 0 || o.kind == 2;
  peer::PsReport mine = peer::VerifyProgramStream(ours, sector, endAlone);
  std::string faults;
  for (const std::string& f : mine.faults) faults += f + "\n";
  EXPECT_EQ(faults, "") << "our stream";
  const std::string v = dir + "/es.m" + (o.kind == 0 || o.kind == 1 ? "1v" : "2v"), a = dir + "/es.mp2";
  ASSERT_EQ(0, cwtest::RunCommand("ffmpeg -nostdin -v error -y -i " + peer::Quote(ours) + " -map 0:v -c copy -f " +
                                  (o.kind <= 1 ? "mpeg1video " : "mpeg2video ") + peer::Quote(v) +
                                  " -map 0:a -c copy -f mp2 " + peer::Quote(a)));
  std::string log;
  const std::string theirs = dir + "/mplex.mpg";
  // The generic formats in 2048-byte packs, as ours.
  const std::string sectors = o.kind == 0 || o.kind == 2 ? " -s 2048" : "";
  EXPECT_EQ(0, cwtest::RunCommand("mplex -v 1 -f " + std::to_string(kMplexFormat[o.kind]) + sectors + " -o " + peer::Quote(theirs) +
                                  " " + peer::Quote(v) + " " + peer::Quote(a) + " 2>&1",
                              &log))
      << log;
  EXPECT_NE(std::string::npos, log.find("MUX STATUS: no under-runs detected")) << log;
  EXPECT_EQ(std::string::npos, log.find("underflow")) << log;
  EXPECT_EQ(std::string::npos, log.find("overflow")) << log;
  // The disc formats have fixed packs that the checker can follow in mplex's stream too (mplex
  // ends its generic streams with a short pack).
  if (!endAlone) {
    peer::PsReport m = peer::VerifyProgramStream(theirs, sector, endAlone);
    EXPECT_EQ(m.faults.size(), 0u) << "mplex's stream: " << (m.faults.empty() ? "" : m.faults[0]);
  }
  cwtest::RunCommand("rm -f " + peer::Quote(v) + " " + peer::Quote(a) + " " + peer::Quote(theirs));
}

TEST_F(JoinEncode, EveryKindDecodesWithItsFramesSoundAndSync) {
  flt::Watchdog dog(1500);
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.name);
    const double gap = o.kind == 0 ? 0.4 : 0.0;
    std::string dir = cwtest::MakeTempDir("join");
    JoinResult r = Join(o, gap, dir);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(1, r.done) << (r.lines.empty() ? "" : r.lines.back());
    EXPECT_EQ("", peer::DecodeErrors(r.path));
    const int frames = static_cast<int>(std::lround((2.4 + gap) * 25));
    EXPECT_EQ(frames, peer::CountFrames(r.path));
    // Sound as long as the picture, within one Layer II frame.
    const double audio = peer::AudioSeconds(r.path);
    EXPECT_NEAR(frames / 25.0, audio, 1152.0 / o.rate + 1e-3);
    // The flash of each clip and its beep: both clips' markers, each pair within one frame.
    const std::vector<double> levels = FrameLevels(r.path);
    const std::vector<int16_t> pcm = Sound(r.path, o.rate);
    const double v0 = StreamStart(r.path, "v:0"), a0 = StreamStart(r.path, "a:0");
    std::vector<double> flashes = FlashTimes(levels, 25), beeps = BeepTimes(pcm, o.rate);
    ASSERT_EQ(2u, flashes.size());
    ASSERT_EQ(2u, beeps.size());
    for (int i = 0; i < 2; ++i) {
      const double fv = v0 + flashes[static_cast<size_t>(i)], ba = a0 + beeps[static_cast<size_t>(i)];
      EXPECT_NEAR(fv, ba, 0.04) << "marker " << i;
    }
    // The second clip's flash sits at its mapped time: source 0.8 s, in-point 0.4, placed at 1.2 + gap.
    EXPECT_NEAR(1.6 + gap, flashes[1], 0.041);
    if (gap > 0) {
      for (int k = 31; k < 39; ++k) EXPECT_LT(levels[static_cast<size_t>(k)], 24.0) << "frame " << k;
      const size_t from = static_cast<size_t>((1.25 - (a0 - v0)) * o.rate), to = static_cast<size_t>((1.55 - (a0 - v0)) * o.rate);
      EXPECT_LT(Rms(pcm.data() + from, to - from), 30.0);
    }
    // Progress only rises, up to 100.
    ASSERT_FALSE(r.progress.empty());
    for (size_t i = 1; i < r.progress.size(); ++i) EXPECT_GE(r.progress[i], r.progress[i - 1]);
    EXPECT_EQ(100.0, r.progress.back());
    ExpectMplexAgrees(o, r.path, dir);
    if (o.tool) {
      std::string log;
      EXPECT_EQ(0, cwtest::RunCommand("cd " + peer::Quote(dir) + " && " + o.tool, &log)) << log;
      // The encoder's identification text is user data that vcdimager does not know; it says so
      // and goes on.  Any other warning fails.
      std::string rest;
      for (size_t p = 0, q; p < log.size(); p = q + 1) {
        q = log.find('\n', p);
        if (q == std::string::npos) q = log.size();
        std::string line = log.substr(p, q - p);
        if (line.find("unknown user data tag id") == std::string::npos) rest += line + "\n";
      }
      EXPECT_EQ(std::string::npos, rest.find("WARN")) << log;
      EXPECT_EQ(std::string::npos, rest.find("ERR")) << log;
    }
  }
}

// An encoder that refuses its settings, and a disk that fills up while the elementary streams
// are written: the run fails with a text, and no output is left.
TEST_F(JoinEncode, EncoderAndWriteFailuresFailTheRunWithAText) {
  flt::Watchdog dog(600);
  struct Case {
    const char* name;
    std::function<void(KvEncodeSettings&)> tweak;
    rlim_t limit;  // 0: none
    const char* said;
  } cases[] = {
      {"refused settings", [](KvEncodeSettings& s) { s.frameRateCode = 0; }, 0, "video encoder could not be opened"},
      {"disk full", nullptr, 60 * 1024, "could not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = cwtest::MakeTempDir("fail");
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.limit) {
      struct rlimit small = old;
      small.rlim_cur = c.limit;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    JoinResult r = Join(kOutputs[0], 0, dir, c.tweak);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(0, r.done);
    bool said = false;
    for (const std::string& l : r.lines) said = said || (l.rfind("13 ", 0) == 0 && l.find(c.said) != std::string::npos);
    EXPECT_TRUE(said) << (r.lines.empty() ? "" : r.lines.back());
    EXPECT_EQ("", Shell("ls -A " + peer::Quote(dir))) << "output or streams left behind";
  }
}

// The facade's way, as the window's join makes it: an "Editor" job list, an edit target of
// kind 3 set to a full VCD render, clips of six kinds, the job list started on its own thread.
struct FacadeJoin {
  Notes notes;
  EngineHandle joblist = nullptr, target = nullptr;
  std::string dir, out;
  FacadeJoin(const char* props) {
    dir = cwtest::MakeTempDir("facade");
    joblist = EngineCreateJoblist("Editor", &Notes::Proc, &notes, dir.c_str());
    target = EngineCreateTarget(joblist, 3);
    props_ = props;
  }
  ~FacadeJoin() { EngineDeleteJoblist(joblist); }
  bool Add(const char* fixture, double in, double out, double at) {
    EngineHandle f = EngineOpenFile(cwtest::Fixture(fixture).c_str(), joblist);
    return f && EngineAddClip(target, f, in, out, at);
  }
  bool Start(EngineCancelFlag* cancel, const char* name = "join.mpg") {
    out = dir + "/out/" + name;
    cwtest::RunCommand("mkdir -p " + peer::Quote(dir + "/out"));
    return EngineSetTargetProperties(target, props_) == 1 && EngineOpenTargetOutput(target, out.c_str()) == 1 &&
           EngineStartJoblist(joblist, cancel, target) == 1;
  }
  std::string Listing() { return Shell("ls -A " + peer::Quote(dir + "/out") + " " + peer::Quote(dir)); }
  const char* props_;
};

TEST_F(JoinEncode, MixedKindsJoinThroughTheFacadeToVcd) {
  struct Clip {
    const char* fixture;
    double flash;
  } clips[] = {{"join_m1.mpg", 0.4}, {"join_mj.avi", 0.8}, {"join_m2.mpg", 0.6},
               {"join_m4.avi", 0.48}, {"join_dv.avi", 0.72}, {"join_wm.wmv", 0.32}};
  for (const Clip& c : clips)
    if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP();
  flt::Watchdog dog(900);
  FacadeJoin j("TYPE=MPEG;SUBTYPE=VCD;NTSC=NO;RENDER=FULL;");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(j.Add(clips[i].fixture, clips[i].flash - 0.2, clips[i].flash + 0.2, 0.4 * i));
  EngineCancelFlag cancel{0};
  ASSERT_TRUE(j.Start(&cancel));
  while (EngineIsJoblistRunning(j.joblist)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(1, EngineTargetSucceeded(j.target));
  EXPECT_EQ("", peer::DecodeErrors(j.out));
  EXPECT_EQ(60, peer::CountFrames(j.out));
  EXPECT_NEAR(2.4, peer::AudioSeconds(j.out), 1152.0 / 44100 + 1e-3);
  const std::vector<double> levels = FrameLevels(j.out);
  const std::vector<int16_t> pcm = Sound(j.out, 44100);
  const double v0 = StreamStart(j.out, "v:0"), a0 = StreamStart(j.out, "a:0");
  std::vector<double> flashes = FlashTimes(levels, 25), beeps = BeepTimes(pcm, 44100);
  ASSERT_EQ(6u, flashes.size());
  ASSERT_EQ(6u, beeps.size());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(0.4 * static_cast<double>(i) + 0.2, flashes[i], 0.041) << clips[i].fixture;
    EXPECT_NEAR(v0 + flashes[i], a0 + beeps[i], 0.04) << clips[i].fixture;
  }
  std::string log;
  EXPECT_EQ(0, cwtest::RunCommand("cd " + peer::Quote(j.dir + "/out") + " && vcdimager -t vcd2 -c d.cue -b d.bin join.mpg 2>&1", &log)) << log;
}

// Windows Media clips joined to VideoCD through the facade: each clip's flash sounds its beep
// within one frame. Clips of an ffmpeg-made file (its ASF file starts the picture 46 ms after the
// sound, and the WMA decoder's first output frame comes at 92 ms), from the file's start and from
// inside it, and a clip of a file our own ASF writer made (its sound leads by one WMA frame of
// silence).
TEST_F(JoinEncode, WindowsMediaClipsKeepTheirSoundWithTheirPictures) {
  if (!cwtest::HaveFixture("join_wm.wmv")) GTEST_SKIP();
  flt::Watchdog dog(600);
  EngineCancelFlag cancel{0};
  // Ours: join_m1's flash and beep at 0.4 s, written at 0.2 s of a Windows Media file.
  FacadeJoin w("TYPE=ASF;WIDTH=640;HEIGHT=480;FRAMERATE=29.97;SAMPLERATE=44100;CHANNEL=2;");
  ASSERT_TRUE(w.Add("join_m1.mpg", 0.2, 0.6, 0.0));
  ASSERT_TRUE(w.Start(&cancel, "ours.wmv"));
  while (EngineIsJoblistRunning(w.joblist)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(1, EngineTargetSucceeded(w.target)) << (w.notes.lines.empty() ? "" : w.notes.lines.back());

  FacadeJoin j("TYPE=MPEG;SUBTYPE=VCD;NTSC=NO;RENDER=FULL;");
  // The flash and the beep are at 0.32 s of join_wm's pictures.
  ASSERT_TRUE(j.Add("join_wm.wmv", 0.0, 0.6, 0.0));
  ASSERT_TRUE(j.Add("join_wm.wmv", 0.12, 0.52, 0.6));
  EngineHandle ours = EngineOpenFile(w.out.c_str(), j.joblist);
  ASSERT_NE(nullptr, ours);
  ASSERT_TRUE(EngineAddClip(j.target, ours, 0.0, 0.4, 1.0));
  ASSERT_TRUE(j.Start(&cancel));
  while (EngineIsJoblistRunning(j.joblist)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(1, EngineTargetSucceeded(j.target));
  EXPECT_EQ("", peer::DecodeErrors(j.out));
  EXPECT_EQ(35, peer::CountFrames(j.out));
  const std::vector<double> flashes = FlashTimes(FrameLevels(j.out), 25);
  const std::vector<double> beeps = BeepTimes(Sound(j.out, 44100), 44100);
  const double v0 = StreamStart(j.out, "v:0"), a0 = StreamStart(j.out, "a:0");
  ASSERT_EQ(3u, flashes.size());
  ASSERT_EQ(3u, beeps.size());
  // Where each flash lies: libavformat's ASF files (ffmpeg's and ours) start the picture 46 ms in.
  const double at[3] = {0.366, 0.846, 1.246};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(at[i], flashes[i], 0.041) << i;
    std::printf("Windows Media clip %zu: flash at %.3f s, beep at %.3f s\n", i, v0 + flashes[i], a0 + beeps[i]);
    EXPECT_NEAR(v0 + flashes[i], a0 + beeps[i], 0.04) << i;
  }
}

// A stop during the render ends the run within a second and leaves neither the output nor the
// elementary streams behind; the user's old file is untouched.
TEST_F(JoinEncode, StopEndsWithinASecondAndLeavesNoOutput) {
  flt::Watchdog dog(600);
  FacadeJoin j("TYPE=MPEG;SUBTYPE=DVD;NTSC=NO;RENDER=FULL;");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(j.Add("join_mj.avi", 0.0, 1.6, 1.6 * i));
  cwtest::RunCommand("mkdir -p " + peer::Quote(j.dir + "/out") + " && printf old > " + peer::Quote(j.dir + "/out/join.mpg"));
  EngineCancelFlag cancel{0};
  ASSERT_TRUE(j.Start(&cancel));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(j.notes.mu);
      if (!j.notes.progress.empty() && j.notes.progress.back() >= 10) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stopAt = std::chrono::steady_clock::now();
  cancel.store(1);
  // The run is over when its working file and its elementary streams are gone.
  for (;;) {
    std::string ls = j.Listing();
    if (ls.find("partial") == std::string::npos && ls.find("dsVideo") == std::string::npos &&
        ls.find("dsAudio") == std::string::npos)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), stopAt + std::chrono::seconds(5)) << ls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
  EXPECT_LT(took, 1.0);
  while (EngineIsJoblistRunning(j.joblist)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, EngineTargetSucceeded(j.target));
  std::string old;
  cwtest::RunCommand("cat " + peer::Quote(j.out), &old);
  EXPECT_EQ("old", old);
  {
    std::lock_guard<std::mutex> g(j.notes.mu);
    for (const std::string& l : j.notes.lines) EXPECT_EQ(std::string::npos, l.find("Multiplexer")) << l;
  }
}

// The size estimate renders three seconds of noise through a copy of the settings and scales
// it to the timeline: a 61-second timeline gives a whole number of MiB from 20 times the test
// file, a time, and removes its test file.
int GreyFormat(void*, BITMAPINFOHEADER* f) {
  *f = BITMAPINFOHEADER{};
  f->biSize = 40;
  f->biWidth = 64;
  f->biHeight = 48;
  f->biPlanes = 1;
  f->biBitCount = 24;
  f->biSizeImage = 64 * 48 * 3;
  return 1;
}
int GreyFrame(void*, double, void** frame) {
  static std::vector<uint8_t> grey(64 * 48 * 3, 128);
  *frame = grey.data();
  return 1;
}
void Nothing(void*) {}

TEST_F(JoinEncode, EstimateRendersThreeSecondsAndScales) {
  flt::Watchdog dog(600);
  FacadeJoin j("TYPE=MPEG;SUBTYPE=VCD;NTSC=NO;RENDER=FULL;");
  EngineHandle cls = EngineRegisterUserClipClass(&GreyFormat, &GreyFormat, &GreyFrame, &Nothing, &Nothing);
  EngineHandle vt = EngineAddTrack(j.target, 1, 0);
  ASSERT_TRUE(vt && EngineAddTrack(j.target, 0, 0));
  ASSERT_TRUE(EngineAddUserClip(vt, cls, 0, 61, nullptr));
  ASSERT_EQ(1, EngineSetTargetProperties(j.target, "TYPE=MPEG;SUBTYPE=VCD;NTSC=NO;RENDER=FULL;"));
  auto* t = dynamic_cast<KvDShowEditTarget*>(j.target);
  ASSERT_NE(nullptr, t);
  int64_t size = -1, second = -1;
  double seconds = -1;
  ASSERT_EQ(1, t->Estimate(&size, &second, &seconds));
  // 3 s of VCD (a 1.4 Mbit/s multiplex of 1150 kbit/s video and 224 kbit/s sound, in 2324-byte
  // sectors) are well under a MiB; 20 times that.
  EXPECT_GE(size, 8);
  EXPECT_LE(size, 24);
  EXPECT_EQ(size, second);  // MPEG output
  EXPECT_GT(seconds, 0);
  EXPECT_EQ(std::string::npos, j.Listing().find("_estimate")) << j.Listing();
}

}  // namespace
}  // namespace enctest
