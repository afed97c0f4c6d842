// Colours through the re-encoding roads.  Clips of coloured and grey pictures of the ranges and
// matrices the decoders meet are joined through the facade, and ffmpeg's decode of each output
// is held against ffmpeg's own decode of the source: the mean of each plane (Y, Cb, Cr) and the
// PSNR of each plane over all pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "engine/dshow/tests/EncodeTestKit.h"
#include "engine/dshow/tests/MarkerKit.h"
#include "mpeg/tests/PeerTools.h"

namespace enctest {
namespace {

// The pictures of a file as planar 4:2:0 studio-range frames of w x h, decoded by ffmpeg.
// `filters` come before the conversion to 4:2:0.
struct Yuv {
  int w = 0, h = 0;
  std::vector<std::string> frames;
};

Yuv Decode(const std::string& path, int w, int h, const std::string& filters = "") {
  Yuv y;
  y.w = w;
  y.h = h;
  const std::string vf = (filters.empty() ? "" : filters + ",") + "scale=" + std::to_string(w) + ":" +
                         std::to_string(h) + ":flags=bicubic+accurate_rnd+full_chroma_int,format=yuv420p";
  const std::string raw = Shell("ffmpeg -nostdin -v error -threads 1 -i " + peer::Quote(path) + " -map 0:v:0 -vf " +
                                peer::Quote(vf) + " -f rawvideo -");
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
  for (size_t off = 0; off + n <= raw.size(); off += n) y.frames.push_back(raw.substr(off, n));
  return y;
}

struct PlaneStats {
  double mean[3] = {0, 0, 0};  // of the output
  double ref[3] = {0, 0, 0};   // of the reference
  double psnr[3] = {0, 0, 0};
  size_t frames = 0;
};

// Plane means and PSNR of `out` against `ref`, picture for picture.
PlaneStats Compare(const Yuv& out, const Yuv& ref) {
  PlaneStats s;
  s.frames = std::min(out.frames.size(), ref.frames.size());
  const size_t ys = static_cast<size_t>(out.w) * static_cast<size_t>(out.h), cs = ys / 4;
  const size_t start[3] = {0, ys, ys + cs}, size[3] = {ys, cs, cs};
  double sum[3] = {0, 0, 0}, rsum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
  for (size_t f = 0; f < s.frames; ++f)
    for (int p = 0; p < 3; ++p)
      for (size_t i = start[p]; i < start[p] + size[p]; ++i) {
        const int a = static_cast<unsigned char>(out.frames[f][i]), b = static_cast<unsigned char>(ref.frames[f][i]);
        sum[p] += a;
        rsum[p] += b;
        sq[p] += static_cast<double>((a - b) * (a - b));
      }
  for (int p = 0; p < 3; ++p) {
    const double n = static_cast<double>(size[p] * s.frames);
    if (n == 0) continue;
    s.mean[p] = sum[p] / n;
    s.ref[p] = rsum[p] / n;
    const double mse = sq[p] / n;
    s.psnr[p] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  }
  return s;
}

// One clip of a whole fixture (0 .. 1 s), joined through the facade on the job list's thread.
struct FacadeRun {
  Notes notes;
  std::string dir, out;
  bool ok = false;
  FacadeRun(const char* fixture, const std::string& props, const char* name) {
    dir = cwtest::MakeTempDir("colour");
    out = dir + "/" + name;
    EngineHandle jl = EngineCreateJoblist("Editor", &Notes::Proc, &notes, dir.c_str());
    EngineHandle target = EngineCreateTarget(jl, 3);
    EngineHandle file = EngineOpenFile(cwtest::Fixture(fixture).c_str(), jl);
    EngineCancelFlag cancel{0};
    ok = target && file && EngineAddClip(target, file, 0.0, 1.0, 0.0) &&
         EngineSetTargetProperties(target, props.c_str()) == 1 && EngineOpenTargetOutput(target, out.c_str()) == 1 &&
         EngineStartJoblist(jl, &cancel, target) == 1;
    if (ok) {
      while (EngineIsJoblistRunning(jl)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ok = EngineTargetSucceeded(target) == 1;
    }
    EngineDeleteJoblist(jl);
  }
};

class ColourJoin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EngineInit(); }
  static void TearDownTestSuite() { EngineExit(); }
};

const char* const kPlane[3] = {"Y", "Cb", "Cr"};

void Report(const char* what, const PlaneStats& s) {
  std::printf("%-34s", what);
  for (int p = 0; p < 3; ++p)
    std::printf("  %s %7.2f (ref %7.2f, %+5.2f) %5.2f dB", kPlane[p], s.mean[p], s.ref[p], s.mean[p] - s.ref[p],
                s.psnr[p]);
  std::printf("\n");
}

// MPEG joins (MPEG-1 in the VideoCD format, and MPEG-2 at the same size, so that no picture is
// resized) of sources of each kind: no plane's mean moves by more than a fraction of a level,
// and the pictures keep a PSNR that only the coding costs.  The reference of the MPEG-2 source
// marked BT.709 is its decode carried into BT.601, the matrix our outputs are marked with; the
// reference of the darkened source is its decode carried through 24-bit RGB and back, because
// those colours lie outside what any RGB picture holds and every road through RGB clips them.
TEST_F(ColourJoin, MpegJoinsKeepEveryPlanesLevel) {
  // Floors and bounds measured on both outputs, then set with a margin: a plane's mean within
  // `level` of the reference's (before the mend, every Y was 0.4 to 0.8 low, every MPEG-2 Cb and
  // Cr up to 0.8 high, greys' Cb and Cr 129 in MPEG-2) and its PSNR at least `psnr` (the source
  // marked BT.709 was read with the BT.601 matrix: Y at 23 dB).
  struct Source {
    const char* fixture;
    const char* reference;  // ffmpeg filters that make the reference from the source's decode
    double level[3];
    double psnr[3];
  } sources[] = {
      {"colour_m2.mpg", "", {0.25, 0.3, 0.45}, {38.5, 29.5, 26.5}},
      {"colour_mj.avi", "", {0.25, 0.3, 0.45}, {39, 29.5, 26.5}},
      {"colour_709.mpg", "colormatrix=bt709:bt601", {0.3, 0.3, 0.6}, {33, 28, 25}},
      {"colour_bars.mpg", "", {0.35, 0.3, 0.3}, {44.5, 33, 33.5}},
      {"colour_grey.mpg", "", {0.15, 0.01, 0.01}, {42.5, 60, 60}},
      {"colour_dark.mpg", "scale=flags=accurate_rnd+full_chroma_int,format=bgr24", {0.15, 0.3, 0.3}, {42.5, 33, 31}},
  };
  struct Kind {
    const char* name;
    const char* props;
  } kinds[] = {
      {"VCD", "TYPE=MPEG;SUBTYPE=VCD;NTSC=NO;RENDER=FULL;"},
      {"MPEG-2", "TYPE=MPEG;SUBTYPE=MPEG2;WIDTH=352;HEIGHT=288;FRAMERATE=25;SAMPLERATE=48000;BITRATE=4000000;RENDER=FULL;"},
  };
  for (const Source& src : sources)
    if (!cwtest::HaveFixture(src.fixture)) GTEST_SKIP() << src.fixture;
  flt::Watchdog dog(900);
  for (const Source& src : sources) {
    const Yuv ref = Decode(cwtest::Fixture(src.fixture), 352, 288, src.reference);
    ASSERT_EQ(25u, ref.frames.size()) << src.fixture;
    for (const Kind& k : kinds) {
      const std::string what = std::string(src.fixture) + " to " + k.name;
      SCOPED_TRACE(what);
      FacadeRun run(src.fixture, k.props, "join.mpg");
      ASSERT_TRUE(run.ok) << (run.notes.lines.empty() ? "" : run.notes.lines.back());
      EXPECT_EQ("", peer::DecodeErrors(run.out));
      const Yuv out = Decode(run.out, 352, 288);
      // Every picture of the source, also where its last pictures carry no time stamp of their
      // own (the still colour bars: small pictures share a packet, which stamps only the first).
      EXPECT_EQ(ref.frames.size(), out.frames.size());
      const PlaneStats s = Compare(out, ref);
      Report(what.c_str(), s);
      for (int p = 0; p < 3; ++p) {
        EXPECT_NEAR(s.ref[p], s.mean[p], src.level[p]) << kPlane[p];
        EXPECT_GE(s.psnr[p], src.psnr[p]) << kPlane[p];
      }
    }
  }
}

// The other writers of a join, from a DVD-sized MPEG-2 source: AVI (the default, uncompressed
// 24-bit RGB: the decoders' side alone), DV-AVI and Windows Media (640 x 480, resized) through
// libavcodec's encoders, and DVD through ours.  Plane means within 0.45 of the source's; PSNR
// floors measured, then set with a margin.
TEST_F(ColourJoin, OtherWritersKeepEveryPlanesLevel) {
  if (!cwtest::HaveFixture("colour_dvd.mpg")) GTEST_SKIP();
  struct Writer {
    const char* name;
    const char* props;
    const char* file;
    double psnr[3];
  } writers[] = {
      {"AVI", "TYPE=AVI;WIDTH=720;HEIGHT=576;FRAMERATE=25;SAMPLERATE=48000;CHANNEL=2;", "join.avi", {48, 38, 35}},
      {"DV-AVI", "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=NO;", "join.avi", {46.5, 36.5, 34}},
      {"WMV", "TYPE=ASF;WIDTH=640;HEIGHT=480;FRAMERATE=25;SAMPLERATE=44100;CHANNEL=2;", "join.wmv", {23, 23, 18}},
      {"DVD", "TYPE=MPEG;SUBTYPE=DVD;NTSC=NO;RENDER=FULL;", "join.mpg", {45, 31.5, 28.5}},
  };
  flt::Watchdog dog(900);
  const Yuv ref = Decode(cwtest::Fixture("colour_dvd.mpg"), 720, 576);
  ASSERT_EQ(25u, ref.frames.size());
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    FacadeRun run("colour_dvd.mpg", w.props, w.file);
    ASSERT_TRUE(run.ok) << (run.notes.lines.empty() ? "" : run.notes.lines.back());
    EXPECT_EQ("", peer::DecodeErrors(run.out));
    const PlaneStats s = Compare(Decode(run.out, 720, 576), ref);
    Report((std::string("colour_dvd.mpg to ") + w.name).c_str(), s);
    EXPECT_EQ(25u, s.frames);
    for (int p = 0; p < 3; ++p) {
      EXPECT_NEAR(s.ref[p], s.mean[p], 0.45) << kPlane[p];
      EXPECT_GE(s.psnr[p], w.psnr[p]) << kPlane[p];
    }
  }
}

}  // namespace
}  // namespace enctest
