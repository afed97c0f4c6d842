// Joins into files that DirectShow writers make: DV-AVI (type 1 through the DV Mux, type 2 as
// separate streams, PAL and NTSC) and Windows Media, through the facade as the window makes
// them.  Every output is judged by ffprobe and ffmpeg (streams, sizes, rates, picture count,
// sound length, a clean decode, flash and beep together) and read back by the engine's own
// readers; refused formats and a full disk fail with a text and leave nothing.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include "engine/Engine.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "engine/dshow/tests/EncodeTestKit.h"
#include "mpeg/tests/PeerTools.h"
#include "platform/dshow/CBaseFilter.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/CRenderedInputPin.h"
#include "platform/dshow/GraphInterfaces.h"

namespace enctest {
namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  cwtest::RunCommand(cmd, &out);
  return out;
}

std::map<std::string, std::string> StreamInfo(const std::string& path, const char* stream) {
  std::string out = Shell("ffprobe -v error -count_frames -select_streams " + std::string(stream) +
                          " -show_streams -of default=nw=1 " + peer::Quote(path));
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl + 1;
  }
  return m;
}

class WriterJoin : public JoinSuite {};

struct Kind {
  const char* name;
  const char* props;
  const char* ext;
  const char* vcodec;
  int width, height;
  const char* rate;
  double fps;
  const char* acodec;
  int sampleRate;
  const char* type;     // the engine's TYPE of the output read back (Windows Media files have none)
  const char* subtype;  // its SUBTYPE, or ""
};

const Kind kKinds[] = {
    {"DV type 1 PAL", "TYPE=DVAVI;SUBTYPE=TYPE1;NTSC=NO;", ".avi", "dvvideo", 720, 576, "25/1", 25, "pcm_s16le", 48000,
     "DVAVI", "TYPE1"},
    {"DV type 2 PAL", "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=NO;", ".avi", "dvvideo", 720, 576, "25/1", 25, "pcm_s16le", 48000,
     "DVAVI", "TYPE2"},
    {"DV type 1 NTSC 32 kHz", "TYPE=DVAVI;SUBTYPE=TYPE1;NTSC=YES;SAMPLERATE=32000;", ".avi", "dvvideo", 720, 480,
     "30000/1001", 30000.0 / 1001, "pcm_s16le", 32000, "DVAVI", "TYPE1"},
    {"DV type 2 NTSC 32 kHz", "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=YES;SAMPLERATE=32000;", ".avi", "dvvideo", 720, 480,
     "30000/1001", 30000.0 / 1001, "pcm_s16le", 32000, "DVAVI", "TYPE2"},
    {"WMV", "TYPE=ASF;WIDTH=640;HEIGHT=480;FRAMERATE=29.97;SAMPLERATE=44100;CHANNEL=2;", ".wmv", "wmv2", 640, 480,
     "30000/1001", 30000.0 / 1001, "wmav2", 44100, "", ""},
};

// Three clips of 0.4 s, each with its flash and beep in the middle: 1.2 s of timeline (and 0.1 ms).
struct FacadeJoin {
  Notes notes;
  EngineHandle joblist = nullptr, target = nullptr;
  std::string dir, out;
  explicit FacadeJoin(const char* ext) {
    dir = cwtest::MakeTempDir("writerjoin");
    out = dir + "/out/join" + ext;
    cwtest::RunCommand("mkdir -p " + peer::Quote(dir + "/out"));
    joblist = EngineCreateJoblist("Editor", &Notes::Proc, &notes, dir.c_str());
    target = EngineCreateTarget(joblist, 3);
  }
  ~FacadeJoin() { EngineDeleteJoblist(joblist); }
  bool Add(const char* fixture, double in, double outAt, double at) {
    EngineHandle f = EngineOpenFile(cwtest::Fixture(fixture).c_str(), joblist);
    return f && EngineAddClip(target, f, in, outAt, at);
  }
  bool Run(const char* props) {
    // The last clip ends 0.1 ms past the picture it fills: no picture more for that.
    if (!Add("join_m1.mpg", 0.2, 0.6, 0.0) || !Add("join_mj.avi", 0.6, 1.0, 0.4) || !Add("join_m2.mpg", 0.4, 0.8001, 0.8))
      return false;
    EngineCancelFlag cancel{0};
    if (EngineSetTargetProperties(target, props) != 1 || EngineOpenTargetOutput(target, out.c_str()) != 1 ||
        EngineStartJoblist(joblist, &cancel, target) != 1)
      return false;
    while (EngineIsJoblistRunning(joblist)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }
  std::string Listing() { return Shell("ls -A " + peer::Quote(dir + "/out")); }
};

class WriterJoinKinds : public WriterJoin, public ::testing::WithParamInterface<Kind> {};

TEST_P(WriterJoinKinds, DecodeWithTheirFramesSoundAndSync) {
  flt::Watchdog dog(600);
  {
    const Kind& k = GetParam();
    FacadeJoin j(k.ext);
    ASSERT_TRUE(j.Run(k.props));
    ASSERT_EQ(1, EngineTargetSucceeded(j.target)) << (j.notes.lines.empty() ? "" : j.notes.lines.back());
    auto v = StreamInfo(j.out, "v:0");
    auto a = StreamInfo(j.out, "a:0");
    EXPECT_EQ(k.vcodec, v["codec_name"]);
    EXPECT_EQ(std::to_string(k.width), v["width"]);
    EXPECT_EQ(std::to_string(k.height), v["height"]);
    EXPECT_EQ(k.rate, v["r_frame_rate"]);
    const int frames = static_cast<int>(std::lround(1.2 * k.fps));
    EXPECT_EQ(std::to_string(frames), v["nb_read_frames"]);
    EXPECT_EQ(k.acodec, a["codec_name"]);
    EXPECT_EQ(std::to_string(k.sampleRate), a["sample_rate"]);
    EXPECT_EQ("2", a["channels"]);
    EXPECT_EQ("", peer::DecodeErrors(j.out));
    // The sound lasts as long as the pictures, in DV to the sample (also where the timeline
    // ends inside the last picture: 1.2 s is 35.96 frames at 29.97); Windows Media to its frames.
    const double slack = std::string(k.acodec) == "wmav2" ? 0.1 : 0.0005;
    EXPECT_NEAR(frames / k.fps, peer::AudioSeconds(j.out), slack);
    // One entry per flash picture: at 29.97 frames a second a source flash can cover two.
    std::vector<double> sync = peer::SyncOffsets(j.out);
    EXPECT_GE(sync.size(), 3u);
    EXPECT_LE(sync.size(), 6u);
    for (double d : sync) EXPECT_LE(std::fabs(d), 1.0 / k.fps + 0.002) << d;
    // Our own readers take the file back.
    EngineHandle back = EngineOpenFile(j.out.c_str(), j.joblist);
    ASSERT_NE(nullptr, back);
    if (k.type[0]) {
      EXPECT_STREQ(k.type, EngineGetProperty(back, "TYPE"));
    }
    if (k.subtype[0]) {
      EXPECT_STREQ(k.subtype, EngineGetProperty(back, "SUBTYPE"));
    }
    EXPECT_NEAR(frames / k.fps, EngineGetDuration(back), 0.1);
    EXPECT_NEAR(k.fps, EngineGetFrameRate(back), 0.01);
    EXPECT_EQ(1, EngineHasAudio(back));
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriterJoinKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           std::string n;
                           for (const char* c = i.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

// A run on the tests' own timeline with the writer settings given directly.
struct Outcome {
  int done = 0;
  std::vector<std::string> errors;
  std::string left;
};
Outcome RunTimeline(int w, int h, double fps, int rate, const std::function<void(KvEncodeSettings&)>& set,
                    const char* ext, rlim_t sizeLimit = 0) {
  Outcome o;
  Timeline tl(w, h, fps, rate);
  KvFile* a = tl.Open("join_m1.mpg");
  if (!a) return o;
  tl.Place(a, 0.0, 1.2, 0.0);
  set(tl.target()->settings);
  const std::string dir = cwtest::MakeTempDir("writerfail");
  const std::string path = dir + "/out" + ext;
  if (!tl.target()->OpenOutput(path)) return o;
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  if (sizeLimit) {
    struct rlimit small = old;
    small.rlim_cur = sizeLimit;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  EngineCancelFlag cancel{0};
  if (tl.joblist()->Start(&cancel, tl.target()))
    while (tl.joblist()->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  o.done = tl.target()->IsDone();
  {
    std::lock_guard<std::mutex> g(tl.notes.mu);
    for (const std::string& l : tl.notes.lines)
      if (l.rfind("13 ", 0) == 0) o.errors.push_back(l);
  }
  o.left = Shell("ls -A " + peer::Quote(dir));
  return o;
}

bool Said(const Outcome& o, const std::string& part) {
  for (const std::string& e : o.errors)
    if (e.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(WriterJoin, RefusedFormatsAndAFullDiskFailWithATextAndLeaveNothing) {
  flt::Watchdog dog(600);
  struct Case {
    const char* name;
    int w, h;
    double fps;
    int rate;
    std::function<void(KvEncodeSettings&)> set;
    const char* ext;
    rlim_t limit;
    const char* said;
  } cases[] = {
      {"DV picture size", 352, 288, 25, 48000, [](KvEncodeSettings& s) { s.outputType = 3, s.dvNtsc = 0; }, ".avi", 0,
       "takes pictures of 720x576"},
      {"DV eighth size", 88, 66, 29.97, 48000,
       [](KvEncodeSettings& s) { s.outputType = 3, s.dvNtsc = 1, s.dvSizeKind = 3; }, ".avi", 0, "takes pictures of 88x60"},
      {"DV sound rate", 720, 576, 25, 44100,
       [](KvEncodeSettings& s) { s.outputType = 3, s.dvNtsc = 0, s.dvAudioRate = 44100; }, ".avi", 0,
       "48000 or 32000 Hz"},
      {"WMV profile without sound", 176, 144, 15, 44100, [](KvEncodeSettings& s) { s.outputType = 5, s.wmvProfile = 6; },
       ".wmv", 0, "no audio stream"},
      {"WMV picture size", 320, 240, 29.97, 44100, [](KvEncodeSettings& s) { s.outputType = 5, s.wmvProfile = 0; },
       ".wmv", 0, "picture could not be connected"},
      {"WMV full disk", 640, 480, 29.97, 44100, [](KvEncodeSettings& s) { s.outputType = 5, s.wmvProfile = 0; }, ".wmv",
       20 * 1024, "disk"},
      {"DV full disk", 720, 576, 25, 48000, [](KvEncodeSettings& s) { s.outputType = 3, s.dvNtsc = 0; }, ".avi",
       300 * 1024, "disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunTimeline(c.w, c.h, c.fps, c.rate, c.set, c.ext, c.limit);
    EXPECT_EQ(0, o.done);
    EXPECT_TRUE(Said(o, c.said)) << (o.errors.empty() ? "no error" : o.errors.back());
    EXPECT_EQ("", o.left) << "output left behind";
  }
}

// A writer whose pins are named only "Input 01" and "Input 02": the picture takes the first,
// the sound the second, never the same pin twice.
class TwoInputs final : public CBaseFilter {
 public:
  class Pin final : public CRenderedInputPin {
   public:
    Pin(TwoInputs* f, HRESULT* phr, LPCWSTR name) : CRenderedInputPin("in", f, &f->lock_, phr, name) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  };
  TwoInputs() : CBaseFilter("two inputs", nullptr, &lock_, GUID_NULL), a_(this, &hr_, u"Input 01"), b_(this, &hr_, u"Input 02") {}
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override { return n == 0 ? static_cast<CBasePin*>(&a_) : n == 1 ? &b_ : nullptr; }

 private:
  CCritSec lock_;
  HRESULT hr_ = S_OK;
  Pin a_, b_;
};

// DV clips with 32 kHz sound joined into DV-AVI and DVD MPEG, from the clip's start and from inside it
// (where the first sound block of the clip is cut): the flash sounds its beep within a frame.
TEST_F(WriterJoin, ThirtyTwoKilohertzDvClipsKeepTheirSoundWithTheirPictures) {
  struct Case {
    const char* name;
    const char* fixture;
    double fps, flash;  // the source's rate and where its flash and beep are
    const char* props;
    const char* ext;
  } cases[] = {
      {"NTSC to type 2 at 32 kHz", "join_dv32.avi", 30000.0 / 1001, 0.8008, "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=YES;SAMPLERATE=32000;", ".avi"},
      {"NTSC to type 1 at 32 kHz", "join_dv32.avi", 30000.0 / 1001, 0.8008, "TYPE=DVAVI;SUBTYPE=TYPE1;NTSC=YES;SAMPLERATE=32000;", ".avi"},
      {"NTSC to type 2 at 48 kHz", "join_dv32.avi", 30000.0 / 1001, 0.8008, "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=YES;", ".avi"},
      {"PAL to type 2 at 32 kHz", "join_dv32p.avi", 25, 0.8, "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=NO;SAMPLERATE=32000;", ".avi"},
      {"NTSC to DVD MPEG", "join_dv32.avi", 30000.0 / 1001, 0.8008, "TYPE=MPEG;SUBTYPE=DVD;NTSC=YES;RENDER=FULL;", ".mpg"},
      {"PAL to DVD MPEG", "join_dv32p.avi", 25, 0.8, "TYPE=MPEG;SUBTYPE=DVD;NTSC=NO;RENDER=FULL;", ".mpg"},
  };
  for (const Case& c : cases)
    if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP() << c.fixture;
  flt::Watchdog dog(900);
  for (const Case& c : cases) {
    for (double in : {0.0, 0.4, 0.56}) {
      SCOPED_TRACE(std::string(c.name) + ", in-point " + std::to_string(in));
      FacadeJoin j(c.ext);
      ASSERT_TRUE(j.Add(c.fixture, in, in + 1.0, 0.0));
      EngineCancelFlag cancel{0};
      ASSERT_EQ(1, EngineSetTargetProperties(j.target, c.props));
      ASSERT_EQ(1, EngineOpenTargetOutput(j.target, j.out.c_str()));
      ASSERT_EQ(1, EngineStartJoblist(j.joblist, &cancel, j.target));
      while (EngineIsJoblistRunning(j.joblist)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(1, EngineTargetSucceeded(j.target)) << (j.notes.lines.empty() ? "" : j.notes.lines.back());
      EXPECT_EQ("", peer::DecodeErrors(j.out));
      const std::vector<double> sync = peer::SyncOffsets(j.out);
      std::printf("%s, in-point %.2f:", c.name, in);
      for (double d : sync) std::printf(" %+.4f", d);
      std::printf("\n");
      ASSERT_FALSE(sync.empty());
      for (double d : sync) EXPECT_LE(std::fabs(d), 1.0 / c.fps + 0.002) << d;
      EXPECT_NEAR(c.flash - in, peer::FlashTime(j.out, c.fps), 1.0 / c.fps + 0.002);
    }
  }
}

TEST(WriterPins, TheSoundNeverTakesThePicturesPin) {
  auto* f = new TwoInputs;
  f->NonDelegatingAddRef();
  IPin* video = KvDShowEncodingInst::FindFreeWriterPin(f, PINDIR_INPUT, 1);
  IPin* audio = KvDShowEncodingInst::FindFreeWriterPin(f, PINDIR_INPUT, 2, video);
  ASSERT_NE(nullptr, video);
  ASSERT_NE(nullptr, audio);
  EXPECT_NE(video, audio);
  PIN_INFO vi{}, ai{};
  video->QueryPinInfo(&vi);
  audio->QueryPinInfo(&ai);
  EXPECT_EQ(std::u16string(u"Input 01"), std::u16string(vi.achName));
  EXPECT_EQ(std::u16string(u"Input 02"), std::u16string(ai.achName));
  if (vi.pFilter) vi.pFilter->Release();
  if (ai.pFilter) ai.pFilter->Release();
  EXPECT_EQ(nullptr, KvDShowEncodingInst::FindFreeWriterPin(f, PINDIR_OUTPUT, 0));
  video->Release();
  audio->Release();
  f->NonDelegatingRelease();
}

}  // namespace
}  // namespace enctest
