// The edit target's smart AVI and DV ways through the facade, with the output settings chosen
// as the dialogs' same-as-source choice makes them: copied stretches keep the source's samples
// byte for byte (ffprobe's packet hashes) and start on the source's key frames, re-encoded
// stretches start with a key frame and show their own source frames, the output holds exactly
// the timeline's frames, decodes without an error and keeps its sound with its pictures; DV
// stretches of the other type or sound rate are converted first.  Failures and stops end as
// failures (with a text, unless stopped) and leave nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvAviFile.h"
#include "engine/KvAviSettingsLogic.h"
#include "engine/KvAviSmartTarget.h"
#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvDVSmartTarget.h"
#include "engine/KvEditDialogs.h"
#include "engine/tests/SmartTestKit.h"
#include "mpeg/tests/PeerTools.h"
#include "platform/tests/vfw/DvTestFile.h"
#include "platform/vfw/AviFile.h"
#include "tests/harness/TestEnv.h"

namespace {

struct Notes {
  std::vector<std::string> errors, messages, logs;
  std::vector<std::pair<int, int>> cuts;  // " Real cut [f,l]"
  std::string stopAt;                     // a log line that starts with this asks the job to stop
  bool stop = false;
  std::string workDir;
  // On a log line that starts with this, the working files whose names hold `spoil` are taken
  // away (a directory of the same name stands in their place).
  std::string spoilAt, spoil;
  int spoiled = 0;
};

void Spoil(Notes* n) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(n->workDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(n->spoil) == std::string::npos || e.is_directory()) continue;
    std::filesystem::remove(e.path(), ec);
    std::filesystem::create_directory(e.path(), ec);
    ++n->spoiled;
  }
}

int Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* n = static_cast<Notes*>(user);
  const int c = code > 10 && code < 20 ? code - 10 : code;
  const std::string t = text ? text : "";
  if (c == 1) {
    n->messages.push_back(t);
    int f = 0, l = 0;
    if (std::sscanf(t.c_str(), " Real cut [%d,%d]", &f, &l) == 2) n->cuts.emplace_back(f, l);
  }
  if (c == 2) {
    n->logs.push_back(t);
    if (!n->stopAt.empty() && t.rfind(n->stopAt, 0) == 0) n->stop = true;
    if (!n->spoilAt.empty() && t.rfind(n->spoilAt, 0) == 0) Spoil(n);
  }
  if (c == 3) n->errors.push_back(t);
  if (code == 40 && answer) *answer = 1;
  return 1;
}

int GoOn(void* user) { return static_cast<Notes*>(user)->stop ? 0 : 1; }

using smarttest::Clip;
using smarttest::LumaFrames;
using smarttest::Shell;

// The video packets of a file in file order: key flag and ffprobe's hash of the data.
struct Packet {
  bool key = false;
  std::string hash;
};
std::vector<Packet> VideoPackets(const std::string& path) {
  std::istringstream lines(Shell("ffprobe -v error -select_streams v:0 -show_packets -show_data_hash md5 "
                                 "-show_entries packet=flags,data_hash -of csv=p=0 " +
                                 peer::Quote(path)));
  std::vector<Packet> out;
  for (std::string line; std::getline(lines, line);) {
    Packet p;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) {
      if (f.rfind("MD5:", 0) == 0) p.hash = f;
      else if (!f.empty() && (f[0] == 'K' || f[0] == '_')) p.key = f[0] == 'K';
    }
    out.push_back(p);
  }
  return out;
}

// The normalised cross-correlation of two pictures: 1 for the same picture, whatever its
// brightness and contrast (the re-encoded stretches come out brighter than their sources).
double Correlation(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : (aa == bb ? 1 : 0);
}

// The output settings as the AVI dialog's same-as-source choice and the DV dialog's
// from-source-clip choice make them, for the first candidate clip.
class SameAsSource : public KvEditDialogs {
 public:
  int OutputKind(void*, KvOutputKindState&) override { return 0; }
  int MpegSettings(void*, KvMpegSettingsState&) override { return 0; }
  int DvSettings(void*, KvDvSettingsState& s) override {
    if (s.candidates.empty()) return 0;
    s.selected = 0;
    DvSettingsRefresh(s);
    s.fromSourceClip = 1;
    s.typeChoice = dvType1 ? 0 : 1;
    s.audioChoice = 1;  // 48000 Hz
    return 1;
  }
  int AviSettings(void*, KvAviSettingsState& s) override {
    if (s.candidates.empty()) return 0;
    s.sameAsSource = 1;
    s.selected = 0;
    auto* src = dynamic_cast<KvAviFile*>(s.candidates[0]->GetSource());
    if (!src) return 0;
    s.width = src->GetWidth();
    s.height = src->GetHeight();
    s.frameRateText = AviFrameRateText(src->GetFrameRate());
    const KvCompressorList list = AviEnumCompressors(0);
    const int i = AviCompressorForHandler(list.displayNames, src->VideoHandler());
    s.videoCompressor = !videoCompressor.empty() ? videoCompressor
                        : i >= 0                 ? list.displayNames[static_cast<size_t>(i)]
                                                 : std::string();
    return 1;
  }
  int dvType1 = 1;
  std::string videoCompressor;  // empty: the one the source's handler names
};

struct Result {
  bool ok = false;
  Notes notes;
  std::string dir, out;
  int frames = 0;              // timeline frames
  std::vector<int> clipStart;  // timeline frame of each clip
};

enum class Output { Avi, Dv1, Dv2 };

class SmartAvi : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    SetEditDialogs(&dialogs);
  }
  void TearDown() override {
    SetEditDialogs(nullptr);
    EngineExit();
  }

  // Joins the clips into a new file (over a user's old one) with the same-as-source settings.
  Result Join(const std::vector<Clip>& clips, Output kind, rlim_t fileLimit = 0, bool stoppable = false,
              Notes preset = {}) {
    Result r;
    r.notes = preset;
    r.dir = cwtest::MakeTempDir("smartavi");
    r.out = r.dir + "/joined.avi";
    std::ofstream(r.out) << "the user's old file";
    const std::string temp = r.dir + "/work";
    r.notes.workDir = temp;
    EngineHandle jl = EngineCreateJoblist("Editor", Notify, &r.notes, temp.c_str());
    EngineHandle target = EngineCreateTarget(jl, 3);
    int at = 0;
    for (const Clip& c : clips) {
      EngineHandle file = EngineOpenFile(c.fixture.c_str(), jl);
      EXPECT_NE(file, nullptr) << c.fixture;
      if (!file) return r;
      const double fps = EngineGetFrameRate(file);
      if (c.at >= 0) at = c.at;
      r.clipStart.push_back(at);
      EXPECT_NE(EngineAddClip(target, file, c.in / fps, c.out / fps, at / fps), nullptr);
      at += c.out - c.in;
    }
    r.frames = at;
    dialogs.dvType1 = kind == Output::Dv1;
    EXPECT_EQ(EngineConfigureTarget(nullptr, target, kind == Output::Avi ? "TYPE=AVI;" : "TYPE=DVAVI;"), 1);
    EXPECT_EQ(static_cast<KvDShowEditTarget*>(target)->GetRenderMode(), KvDShowEditTarget::kRenderSmartAvi);
    EngineSetJoblistProperty(jl, "ProgressView", "0");
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (fileLimit) {
      struct rlimit small = old;
      small.rlim_cur = fileLimit;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    r.ok = EngineOpenTargetOutput(target, r.out.c_str()) &&
           EngineRunJoblist(jl, stoppable ? GoOn : nullptr, &r.notes, target) && EngineTargetSucceeded(target);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EngineDeleteJoblist(jl);
    return r;
  }

  // What every smart output must show.  `keyEvery`: the source's key-frame distance (1 for
  // all-key sources); `interleaved`: the source is type-1 DV (cut on multiples of 30 frames);
  // `converted`: the copied stretches were converted, so their pictures (not their bytes) are
  // the source's.
  void Check(const Result& r, const std::vector<Clip>& clips, int keyEvery, bool interleaved, bool converted,
             const std::string& sourcePath, int w, int h);

  SameAsSource dialogs;
};

void SmartAvi::Check(const Result& r, const std::vector<Clip>& clips, int keyEvery, bool interleaved, bool converted,
                     const std::string& sourcePath, int w, int h) {
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  EXPECT_TRUE(r.notes.errors.empty()) << r.notes.errors[0];
  if (std::getenv("CW_VERBOSE")) {
    for (const std::string& l : r.notes.logs) std::printf("log: %s\n", l.c_str());
    for (const std::string& m : r.notes.messages) std::printf("message: %s\n", m.c_str());
  }
  EXPECT_EQ(peer::DecodeErrors(r.out), "");
  ASSERT_EQ(peer::CountFrames(r.out), r.frames);

  // Where the plan puts the copies: inside each clip past the margins, moved inwards onto the
  // source's key frames (or multiples of 30 for interleaved DV); the key frame that ends the
  // range is not copied.
  ASSERT_EQ(r.notes.cuts.size(), clips.size());
  std::vector<int> source(static_cast<size_t>(r.frames), -1);
  std::vector<bool> copied(static_cast<size_t>(r.frames), false);
  int copiedFrames = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    const Clip& c = clips[i];
    for (int t = 0; t < c.out - c.in; ++t) source[static_cast<size_t>(r.clipStart[i] + t)] = c.in + t;
    int first = c.in + kSmartAviMargin + 1, last = c.out - kSmartAviMargin - 1;
    if (interleaved) {
      first = (first + 29) / 30 * 30;
      last = last / 30 * 30;
    } else {
      first = (first + keyEvery - 1) / keyEvery * keyEvery;
      last = last / keyEvery * keyEvery;
    }
    EXPECT_EQ(r.notes.cuts[i], std::make_pair(first, last)) << "clip " << i;
    for (int s = first; s < last; ++s) {
      copied[static_cast<size_t>(r.clipStart[i] + s - c.in)] = true;
      ++copiedFrames;
    }
  }
  // Copied samples are the source's, byte for byte, with their key flags, and they decode to
  // the source's pictures in their places (a decoder that shows the pictures of a stretch one
  // frame early or late across a seam fails this); every stretch starts with a key frame.
  const std::vector<Packet> out = VideoPackets(r.out), src = VideoPackets(sourcePath);
  ASSERT_EQ(out.size(), static_cast<size_t>(r.frames));
  const std::vector<std::string> outPictures = peer::FrameHashes(r.out);
  const std::vector<std::string> srcPictures = peer::FrameHashes(sourcePath);
  ASSERT_EQ(outPictures.size(), static_cast<size_t>(r.frames));
  for (int t = 0; t < r.frames; ++t) {
    const size_t ti = static_cast<size_t>(t);
    const bool starts = t == 0 || copied[ti] != copied[ti - 1];
    if (starts) {
      EXPECT_TRUE(out[ti].key) << "frame " << t << " starts a stretch";
    }
    if (!copied[ti]) continue;
    const size_t s = static_cast<size_t>(source[ti]);
    if (converted) {
      ASSERT_EQ(outPictures.at(ti), srcPictures.at(s)) << "converted frame " << t;
    } else {
      ASSERT_EQ(out[ti].hash, src.at(s).hash) << "copied frame " << t;
      ASSERT_EQ(out[ti].key, src.at(s).key) << "copied frame " << t;
      ASSERT_EQ(outPictures.at(ti), srcPictures.at(s)) << "copied frame " << t << " decodes to another picture";
    }
  }
  // Every other frame shows its own source frame: closer to it than to the frames beside it.
  auto outLuma = LumaFrames(r.out, r.dir, w, h);
  auto srcLuma = LumaFrames(sourcePath, r.dir, w, h);
  ASSERT_EQ(outLuma.size(), static_cast<size_t>(r.frames));
  int reencoded = 0;
  for (int t = 0; t < r.frames; ++t) {
    const size_t ti = static_cast<size_t>(t);
    if (copied[ti]) continue;
    ++reencoded;
    if (source[ti] < 0) continue;
    const size_t s = static_cast<size_t>(source[ti]);
    double mean = 0, spread = 0;
    for (uint8_t y : srcLuma[s]) mean += y;
    mean /= static_cast<double>(srcLuma[s].size());
    for (uint8_t y : srcLuma[s]) spread += (y - mean) * (y - mean);
    if (std::sqrt(spread / static_cast<double>(srcLuma[s].size())) < 8) {
      // A flat picture (the white flash) has no pattern to correlate: it must stay bright.
      double outMean = 0;
      for (uint8_t y : outLuma[ti]) outMean += y;
      EXPECT_NEAR(outMean / static_cast<double>(outLuma[ti].size()), mean, 40) << "re-encoded flat frame " << t;
      continue;
    }
    const double own = Correlation(outLuma[ti], srcLuma[s]);
    EXPECT_GT(own, 0.9) << "re-encoded frame " << t;
    for (size_t n : {s - 1, s + 1})
      if (n < srcLuma.size() && Correlation(srcLuma[n], srcLuma[s]) < 0.9999) {
        EXPECT_GT(own, Correlation(outLuma[ti], srcLuma[n]))
            << "re-encoded frame " << t << " looks like source frame " << n;
      }
  }
  std::printf("[ %s ] %d frames, %d copied, %d re-encoded\n", r.out.c_str(), r.frames, copiedFrames, reencoded);
  // The sound: as long as the pictures and in step with them.
  EXPECT_NEAR(peer::AudioSeconds(r.out), r.frames / 25.0, 0.03);
  std::vector<double> sync = peer::SyncOffsets(r.out);
  EXPECT_GE(sync.size(), 1u);
  for (double d : sync) EXPECT_LE(std::fabs(d), 0.04) << "flash and beep apart";
  EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir + "/work")), "") << "working files left behind";
}

bool HaveFixtures() {
  for (const char* f : {"smart_mjpeg.avi", "smart_mpeg4.avi", "smart_dv2.avi", "smart_dv2_32k.avi", "smart_dv.dv",
                        "smart_keys25.avi", "smart_keys100.avi", "smart_keys250.avi"})
    if (!cwtest::HaveFixture(f)) return false;
  return true;
}

// The type-1 DV fixture (one interleaved stream), made once per run from the raw DV.
std::string DvType1() {
  static const std::string path = [] {
    const std::string p = cwtest::MakeTempDir("smartdv1") + "/smart_dv1.avi";
    return SUCCEEDED(dvtest::WriteDvType1(cwtest::Fixture("smart_dv.dv"), p, 0)) ? p : std::string();
  }();
  return path;
}

}  // namespace

// The key-frame search on sources with key frames every 25, 100 and 250 frames, and the DV
// form's multiples of 30 on an interleaved stream.
TEST(SmartAviPlan, CopyRangesMoveInwardsOntoKeyFrames) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  struct Case {
    const char* fixture;
    int first, last;
    int ok, wantFirst, wantLast;
  } cases[] = {
      {"smart_keys25.avi", 31, 269, 1, 50, 250},
      {"smart_keys100.avi", 31, 269, 1, 100, 200},
      {"smart_keys250.avi", 31, 269, 0, 0, 0},
      {"smart_keys25.avi", 31, 60, 0, 0, 0},  // key frames 50 and 50: closer than the margin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    int first = c.first, last = c.last, index = -1;
    ASSERT_EQ(KvAviSmartTarget::FindCopyRange(cwtest::Fixture(c.fixture), &first, &last, &index), c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.wantFirst);
      EXPECT_EQ(last, c.wantLast);
      EXPECT_EQ(index, 0);
    }
  }
  // An interleaved stream of 300 frames (its contents do not matter to the search).
  const std::string iavs = cwtest::MakeTempDir("iavs") + "/iavs.avi";
  {
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpen(&f, iavs.c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
    AVISTREAMINFO si{};
    si.fccType = streamtypeINTERLEAVED;
    si.fccHandler = MAKEFOURCC('d', 'v', 's', 'd');
    si.dwScale = 1;
    si.dwRate = 25;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileCreateStream(f, &s, &si), AVIERR_OK);
    uint8_t fmt[32] = {};
    ASSERT_EQ(AVIStreamSetFormat(s, 0, fmt, sizeof fmt), AVIERR_OK);
    uint8_t frame[16] = {};
    for (LONG i = 0; i < 300; ++i) ASSERT_EQ(AVIStreamWrite(s, i, 1, frame, sizeof frame, AVIIF_KEYFRAME, nullptr, nullptr), AVIERR_OK);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
  int first = 31, last = 269, index = -1;
  ASSERT_EQ(KvDVSmartTarget::FindDvCopyRange(iavs, &first, &last, &index), 1);
  EXPECT_EQ(std::make_pair(first, last), std::make_pair(60, 240));
  first = 31, last = 70;
  EXPECT_EQ(KvDVSmartTarget::FindDvCopyRange(iavs, &first, &last, &index), 0);
  // The AVI form takes video streams only.
  first = 31, last = 269;
  EXPECT_EQ(KvAviSmartTarget::FindCopyRange(iavs, &first, &last, &index), 0);
  EXPECT_EQ(KvAviSmartTarget::VideoLength(iavs), 300);
  EXPECT_EQ(KvAviSmartTarget::FindCopyRange(iavs + ".missing", &first, &last, &index), 0);
}

// Motion JPEG (two clips with a gap) and MPEG-4 part 2 with B frames in closed groups of 25.
TEST_F(SmartAvi, MotionJpegAndMpeg4KeepTheirSamplesBetweenKeyFrames) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  {
    SCOPED_TRACE("Motion JPEG, two clips and a gap");
    const std::string f = cwtest::Fixture("smart_mjpeg.avi");
    const std::vector<Clip> clips = {{f, 5, 110}, {f, 20, 140, 115}};
    Result r = Join(clips, Output::Avi);
    Check(r, clips, 1, false, false, f, 160, 120);
  }
  {
    SCOPED_TRACE("MPEG-4 with B frames");
    const std::string f = cwtest::Fixture("smart_mpeg4.avi");
    const std::vector<Clip> clips = {{f, 7, 146}};
    Result r = Join(clips, Output::Avi);
    Check(r, clips, 25, false, false, f, 160, 120);
  }
}

// A source whose key frames lie too far apart for a copy (every 250 frames) and that has no
// sound: the planned copy is re-encoded with its neighbours, every frame once.
TEST_F(SmartAvi, ACopyWithoutKeyFramesIsReencodedWithItsNeighbours) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  const std::string f = cwtest::Fixture("smart_keys250.avi");
  Result r = Join({{f, 10, 290}}, Output::Avi);
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  EXPECT_TRUE(r.notes.cuts.empty());
  bool said = false;
  for (const std::string& l : r.notes.logs) said = said || l.find("could not be copied") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(peer::DecodeErrors(r.out), "");
  EXPECT_EQ(peer::CountFrames(r.out), 280);
  const std::vector<Packet> out = VideoPackets(r.out);
  ASSERT_EQ(out.size(), 280u);
  EXPECT_TRUE(out[0].key);
  // The pictures are the source's (its neighbours are too alike at this size to tell apart).
  auto o = LumaFrames(r.out, r.dir, 64, 48), s = LumaFrames(f, r.dir, 64, 48);
  ASSERT_EQ(o.size(), 280u);
  for (size_t t = 0; t < o.size(); t += 7) EXPECT_GT(Correlation(o[t], s[t + 10]), 0.95) << "frame " << t;
  EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir + "/work")), "") << "working files left behind";
}

// DV of either type into output of its own type: type 1 copied on multiples of 30 frames with
// the sound inside its frames, type 2 copied frame for frame with the sound rendered anew.
TEST_F(SmartAvi, DvOfTheOutputsTypeIsCopied) {
  if (!HaveFixtures() || DvType1().empty()) GTEST_SKIP() << "media fixtures missing";
  {
    SCOPED_TRACE("type 1 into type 1");
    const std::vector<Clip> clips = {{DvType1(), 3, 123}};
    Result r = Join(clips, Output::Dv1);
    Check(r, clips, 1, true, false, DvType1(), 180, 144);
  }
  {
    SCOPED_TRACE("type 2 into type 2");
    const std::string f = cwtest::Fixture("smart_dv2.avi");
    const std::vector<Clip> clips = {{f, 3, 123}};
    Result r = Join(clips, Output::Dv2);
    Check(r, clips, 1, false, false, f, 180, 144);
  }
}

// DV of the other type, or with sound at another rate, is converted before it is joined: type 2
// with 32 kHz sound into type 1 at 48 kHz (through the DV Mux and the ACM Wrapper), type 1 into
// type 2 (through the DV Splitter).  A conversion that fails re-encodes its frames instead.
TEST_F(SmartAvi, DvOfTheOtherTypeOrRateIsConvertedFirst) {
  if (!HaveFixtures() || DvType1().empty()) GTEST_SKIP() << "media fixtures missing";
  {
    SCOPED_TRACE("type 2 at 32 kHz into type 1 at 48 kHz");
    const std::string f = cwtest::Fixture("smart_dv2_32k.avi");
    const std::vector<Clip> clips = {{f, 3, 123}};
    Result r = Join(clips, Output::Dv1);
    Check(r, clips, 1, false, true, f, 180, 144);
    bool converted = false;
    for (const std::string& l : r.notes.logs) converted = converted || l.find("could not be converted") != std::string::npos;
    EXPECT_FALSE(converted);
  }
  {
    SCOPED_TRACE("type 2 into type 1");
    const std::string f = cwtest::Fixture("smart_dv2.avi");
    const std::vector<Clip> clips = {{f, 3, 123}};
    Result r = Join(clips, Output::Dv1);
    Check(r, clips, 1, false, true, f, 180, 144);
  }
  {
    SCOPED_TRACE("type 1 into type 2");
    const std::vector<Clip> clips = {{DvType1(), 3, 123}};
    Result r = Join(clips, Output::Dv2);
    Check(r, clips, 1, true, true, DvType1(), 180, 144);
  }
  {
    SCOPED_TRACE("a conversion that fails");
    Notes spoil;
    spoil.spoilAt = "Step 3:";  // the conversion's step, after the two re-encodes
    spoil.spoil = "_dvconvert";
    const std::string f = cwtest::Fixture("smart_dv2.avi");
    Result r = Join({{f, 3, 123}}, Output::Dv1, 0, false, spoil);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    EXPECT_EQ(r.notes.spoiled, 1);
    bool said = false;
    for (const std::string& l : r.notes.logs) said = said || l.find("could not be converted") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(peer::DecodeErrors(r.out), "");
    EXPECT_EQ(peer::CountFrames(r.out), 120);
    // Every frame is re-encoded, none of the source's own bytes (with their empty sound) is left.
    const std::vector<Packet> out = VideoPackets(r.out), src = VideoPackets(f);
    ASSERT_EQ(out.size(), 120u);
    for (size_t t = 0; t < out.size(); ++t) EXPECT_NE(out[t].hash, src[t + 3].hash) << "frame " << t;
    EXPECT_NEAR(peer::AudioSeconds(r.out), 120 / 25.0, 0.03);
    std::filesystem::remove_all(r.dir + "/work/" + "_dvconvert.avi");
  }
}

// A compressor that cannot be had, a disk that fills up, a piece taken away before the join:
// each fails the join with a text, the user's old file stays and no working file is left.
TEST_F(SmartAvi, FailuresFailTheJoinWithATextAndLeaveNothing) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  const std::string f = cwtest::Fixture("smart_mjpeg.avi");
  struct Case {
    const char* name;
    std::string compressor;
    rlim_t limit;
    const char* spoilAt;
    const char* said;
  } cases[] = {
      {"no compressor for the re-encoded frames",
       "@device:cm:{33D9A760-90C8-11D0-BD43-00A0C911CE86}\\ZZZ9", 0, nullptr, "could not be re-encoded"},
      {"a full disk", "", 1500000, nullptr, "could not be"},
      {"a piece taken away", "", 0, "Joining the parts", "could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.videoCompressor = c.compressor;
    Notes spoil;
    if (c.spoilAt) {
      spoil.spoilAt = c.spoilAt;
      spoil.spoil = "filted_v";
    }
    Result r = Join({{f, 5, 125}}, Output::Avi, c.limit, false, spoil);
    dialogs.videoCompressor.clear();
    EXPECT_FALSE(r.ok);
    bool said = false;
    for (const std::string& e : r.notes.errors) said = said || e.find(c.said) != std::string::npos;
    EXPECT_TRUE(said) << (r.notes.errors.empty() ? "no error" : r.notes.errors.back());
    EXPECT_EQ(Shell("cat " + peer::Quote(r.out)), "the user's old file");
    if (c.spoilAt) {
      EXPECT_GE(r.notes.spoiled, 1);
      for (const auto& e : std::filesystem::directory_iterator(r.dir + "/work"))
        if (e.is_directory()) std::filesystem::remove_all(e.path());
    }
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir + "/work")), "") << "working files left behind";
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir)), "joined.avi\nwork\n") << "a working output left behind";
  }
}

// A stop at each step: the first re-encode, the second, the copy into the joined picture and the
// sound pass.
TEST_F(SmartAvi, AStopAtEveryStepLeavesNoOutput) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  const std::string f = cwtest::Fixture("smart_mpeg4.avi");
  for (const char* step : {"Step 1:", "Step 2:", "Copying segment", "Multiplexer: packing"}) {
    SCOPED_TRACE(step);
    Notes stop;
    stop.stopAt = step;
    Result r = Join({{f, 7, 146}}, Output::Avi, 0, true, stop);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.notes.stop) << "the step was never reached";
    EXPECT_EQ(Shell("cat " + peer::Quote(r.out)), "the user's old file");
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir + "/work")), "") << "working files left behind";
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir)), "joined.avi\nwork\n") << "a working output left behind";
  }
}
