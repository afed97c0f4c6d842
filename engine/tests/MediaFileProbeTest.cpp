// The AVI (and DV-AVI) and Windows Media media files probed over the real filters, against
// ffprobe's view of the same fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "engine/GraphHelpers.h"
#include "engine/KvAsfFile.h"
#include "engine/KvAviFile.h"
#include "engine/KvDShowMediaServices.h"
#include "engine/KvJoblist.h"
#include "engine/KvMediaServices.h"
#include "platform/com/ComCreate.h"
#include "platform/com/ComInit.h"
#include "platform/tests/filters/ChainKit.h"
#include "platform/tests/vfw/DvTestFile.h"
#include "platform/win/WinStrings.h"
#include "tests/harness/TestEnv.h"

namespace {

class Probes : public ::testing::Test {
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

std::string Peer(const std::string& path, const std::string& args) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error " + args + " -of csv=p=0 '" + path + "'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

double PeerRate(const std::string& path) {
  std::string r = Peer(path, "-select_streams v:0 -show_entries stream=r_frame_rate");
  size_t slash = r.find('/');
  if (slash == std::string::npos) return 0;
  return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

std::string Type1File() {
  static std::string made;
  if (made.empty() && cwtest::HaveFixture("avf_dv_raw.dv")) {
    std::string p = cwtest::MakeTempDir("type1") + "/dv_type1.avi";
    if (dvtest::WriteDvType1(cwtest::Fixture("avf_dv_raw.dv"), p, 0) == S_OK) made = p;
  }
  return made;
}

struct AviCase {
  const char* fixture;  // "" for the type-1 file our writer makes
  const char* handler;
  const char* typeText;
  int dv, type1;
};

class AviProbes : public Probes, public ::testing::WithParamInterface<AviCase> {};

TEST_P(AviProbes, AsFfprobeSeesThem) {
  const AviCase& c = GetParam();
  std::string path = *c.fixture ? (cwtest::HaveFixture(c.fixture) ? cwtest::Fixture(c.fixture) : "") : Type1File();
  if (path.empty()) GTEST_SKIP() << "fixture missing";
  KvAviFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(path));
  ASSERT_EQ(1, f.Probe());
  EXPECT_EQ(Peer(path, "-select_streams v:0 -show_entries stream=width,height"),
            std::to_string(f.GetWidth()) + "," + std::to_string(f.GetHeight()));
  EXPECT_NEAR(PeerRate(path), f.GetFrameRate(), 1e-6);
  EXPECT_NEAR(std::stod(Peer(path, "-show_entries format=duration")), f.GetDuration(), 0.05);
  EXPECT_EQ(Peer(path, "-select_streams a:0 -show_entries stream=sample_rate,channels"),
            std::to_string(f.GetAudioFormat()->nSamplesPerSec) + "," + std::to_string(f.GetAudioFormat()->nChannels));
  EXPECT_EQ(c.handler, f.VideoHandler());
  EXPECT_EQ(c.dv, f.IsDv());
  EXPECT_EQ(c.type1, f.IsDvType1());
  std::string props = f.GetProperty(nullptr);
  EXPECT_NE(std::string::npos, props.find(c.typeText)) << props;
  if (c.dv) {
    int res = -1, ntsc = -1;
    ASSERT_EQ(1, f.GetDvResolution(&res, &ntsc));
    EXPECT_EQ(0, res);
    EXPECT_EQ(0, ntsc);
    // Type 1: the picture and sound come from the DV splitter's pins.
    if (c.type1) {
      EXPECT_EQ(MAKEFOURCC('d', 'v', 's', 'd'), f.GetVideoFormat()->biCompression);
      EXPECT_EQ(WAVE_FORMAT_PCM, f.GetAudioFormat()->wFormatTag);
      EXPECT_EQ(0, f.IsAudioNot48k());
    }
  } else {
    EXPECT_EQ(0, f.GetDvResolution(nullptr, nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AviProbes,
                         ::testing::Values(AviCase{"avf_mjpeg_pcm.avi", "MJPG", "TYPE=AVI;", 0, 0},
                                           AviCase{"avf_mpeg4_mp3.avi", "FMP4", "TYPE=AVI;", 0, 0},
                                           AviCase{"avf_dv_type2.avi", "dvsd", "TYPE=DVAVI;SUBTYPE=TYPE2;", 1, 0},
                                           AviCase{"", "dvsd", "TYPE=DVAVI;SUBTYPE=TYPE1;", 1, 1}));

// Byte surgery on a copy of a fixture.
std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
std::string Write(const std::vector<char>& b, const char* name) {
  std::string p = cwtest::MakeTempDir("surgery") + "/" + name;
  std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  return p;
}
size_t Find(const std::vector<char>& b, const char* tag) {
  std::string s(b.begin(), b.end());
  return s.find(tag);
}
void Put32(std::vector<char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A video stream whose rate and scale are 0 gives frame rate 0, never a division by zero;
// a video format shorter than a bitmap header is not read past its end: the picture comes
// from the stream's frame rectangle.
TEST_F(Probes, ZeroRateAndShortFormatAreSafe) {
  if (!cwtest::HaveFixture("avf_mjpeg_pcm.avi")) GTEST_SKIP();
  std::vector<char> b = Bytes(cwtest::Fixture("avf_mjpeg_pcm.avi"));
  size_t strh = Find(b, "strh");
  size_t strf = Find(b, "strf");
  ASSERT_NE(std::string::npos, strh);
  ASSERT_NE(std::string::npos, strf);
  std::vector<char> zero = b;
  Put32(zero, strh + 8 + 20, 0);  // dwScale
  Put32(zero, strh + 8 + 24, 0);  // dwRate
  {
    KvAviFile f(nullptr);
    ASSERT_EQ(1, f.SetFile(Write(zero, "zero_rate.avi")));
    f.Probe();
    EXPECT_TRUE(std::isfinite(f.GetFrameRate()));
    EXPECT_EQ(0.0, f.GetFrameRate());
    EXPECT_EQ(352, f.GetWidth());
  }
  // 'strf' of 20 bytes followed by a JUNK chunk filling the rest of the old 40.
  std::vector<char> shortFmt = b;
  ASSERT_EQ(40u, static_cast<uint8_t>(b[strf + 4]) | (static_cast<uint8_t>(b[strf + 5]) << 8));
  Put32(shortFmt, strf + 4, 20);
  std::memcpy(&shortFmt[strf + 8 + 20], "JUNK", 4);
  Put32(shortFmt, strf + 8 + 24, 12);
  {
    KvAviFile f(nullptr);
    ASSERT_EQ(1, f.SetFile(Write(shortFmt, "short_format.avi")));
    f.Probe();
    EXPECT_EQ(20u, f.VideoFormatBlock().size());
    EXPECT_EQ(352, f.GetVideoFormat()->biWidth);
    EXPECT_EQ(288, f.GetVideoFormat()->biHeight);
    EXPECT_EQ(24, f.GetVideoFormat()->biBitCount);
    EXPECT_EQ(40u, f.GetVideoFormat()->biSize);
  }
}

// Files that differ only in audio bit depth can share video, not audio; a stream address
// probes as known without reading anything; a missing file is refused.
TEST_F(Probes, CompatibilityAndNames) {
  if (!cwtest::HaveFixture("avf_mjpeg_pcm.avi") || !cwtest::HaveFixture("avf_mjpeg_pcm8.avi")) GTEST_SKIP();
  KvAviFile a(nullptr), b(nullptr), dv(nullptr);
  a.SetFile(cwtest::Fixture("avf_mjpeg_pcm.avi"));
  b.SetFile(cwtest::Fixture("avf_mjpeg_pcm8.avi"));
  EXPECT_EQ(1, a.IsCompatible(&b, 1, 0));
  EXPECT_EQ(0, a.IsCompatible(&b, 0, 1));
  EXPECT_EQ(1, a.IsCompatible(&a, 1, 1));
  if (cwtest::HaveFixture("avf_dv_type2.avi")) {
    dv.SetFile(cwtest::Fixture("avf_dv_type2.avi"));
    EXPECT_EQ(0, a.IsCompatible(&dv, 0, 0));  // DV and not DV
  }
  KvAviFile net(nullptr);
  net.SetName("http://example.invalid/live.avi");
  EXPECT_EQ(1, net.Probe());
  EXPECT_EQ(1, net.IsNetworkName());
  EXPECT_EQ(0, net.HasVideo());
  KvAviFile missing(nullptr);
  missing.SetName(cwtest::TempHome() + "/none.avi");
  EXPECT_EQ(0, missing.Probe());
}

// ---- Windows Media files

constexpr GUID kStreamProperties{0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kAudioMedia{0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};

// Offsets of the stream properties objects, and whether each is the audio one.
std::vector<std::pair<size_t, bool>> StreamObjects(const std::vector<char>& b) {
  std::vector<std::pair<size_t, bool>> v;
  std::string s(b.begin(), b.end());
  std::string sp(reinterpret_cast<const char*>(&kStreamProperties), 16);
  std::string au(reinterpret_cast<const char*>(&kAudioMedia), 16);
  for (size_t at = s.find(sp); at != std::string::npos; at = s.find(sp, at + 16))
    v.emplace_back(at, s.compare(at + 24, 16, au) == 0);
  return v;
}

std::vector<std::string> g_errors;
int CollectErrors(void*, const char*, int code, const char* text, int*) {
  if (code == KvJoblist::kError && text) g_errors.emplace_back(text);
  return 0;
}

TEST_F(Probes, WindowsMediaAsFfprobeSeesThem) {
  if (!cwtest::HaveFixture("avf_wmv2_wmav2.wmv") || !cwtest::HaveFixture("avf_tone.wma")) GTEST_SKIP();
  const std::string wmv = cwtest::Fixture("avf_wmv2_wmav2.wmv");
  KvAsfFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(wmv));
  ASSERT_EQ(1, f.Probe());
  EXPECT_EQ(Peer(wmv, "-select_streams v:0 -show_entries stream=width,height"),
            std::to_string(f.GetWidth()) + "," + std::to_string(f.GetHeight()));
  EXPECT_NEAR(std::stod(Peer(wmv, "-show_entries format=duration")), f.GetDuration(), 0.1);
  EXPECT_EQ(29.97, f.GetFrameRate());  // a 25 fps file too
  EXPECT_EQ(24, f.GetVideoFormat()->biBitCount);
  EXPECT_EQ(WAVE_FORMAT_PCM, f.GetAudioFormat()->wFormatTag);
  EXPECT_EQ(Peer(wmv, "-select_streams a:0 -show_entries stream=sample_rate,channels"),
            std::to_string(f.GetAudioFormat()->nSamplesPerSec) + "," + std::to_string(f.GetAudioFormat()->nChannels));
  KvAsfFile a(nullptr);
  ASSERT_EQ(1, a.SetFile(cwtest::Fixture("avf_tone.wma")));
  ASSERT_EQ(1, a.Probe());
  EXPECT_EQ(0, a.HasVideo());
  EXPECT_EQ(1, a.HasAudio());
  EXPECT_EQ(44100u, a.GetAudioFormat()->nSamplesPerSec);
  EXPECT_EQ(WAVE_FORMAT_PCM, a.GetAudioFormat()->wFormatTag);  // decoded, as it reaches the renderer
  // A plain audio file named .wma reads through the same source filter.
  KvFile plain(nullptr);
  ASSERT_EQ(1, plain.SetFile(cwtest::Fixture("avf_tone.wma")));
  ASSERT_EQ(1, plain.Probe());
  EXPECT_EQ(1, plain.HasAudio());
  EXPECT_NEAR(std::stod(Peer(cwtest::Fixture("avf_tone.wma"), "-show_entries format=duration")), plain.GetDuration(), 0.1);
}

// A protected file is refused with a message and never decoded; a file in which no stream
// can be decoded is refused on every probe, not only the first.
TEST_F(Probes, WindowsMediaRefusals) {
  if (!cwtest::HaveFixture("avf_wmv2_wmav2.wmv")) GTEST_SKIP();
  std::vector<char> b = Bytes(cwtest::Fixture("avf_wmv2_wmav2.wmv"));
  auto objs = StreamObjects(b);
  ASSERT_EQ(2u, objs.size());
  std::vector<char> enc = b;
  enc[objs[0].first + 73] = static_cast<char>(enc[objs[0].first + 73] | 0x80);
  KvJoblist jobs("probe", &CollectErrors, nullptr, cwtest::TempHome());
  g_errors.clear();
  {
    KvAsfFile f(&jobs);
    ASSERT_EQ(1, f.SetFile(Write(enc, "protected.wmv")));
    EXPECT_EQ(0, f.Probe());
    EXPECT_EQ(0, f.HasVideo());
    ASSERT_FALSE(g_errors.empty());
    EXPECT_NE(std::string::npos, g_errors.back().find("protected")) << g_errors.front();
  }
  // Both streams turned into command streams: nothing to decode.
  const GUID command{0x59DACFC0, 0x59E6, 0x11D0, {0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}};
  std::vector<char> unknown = b;
  for (auto [at, audio] : objs) std::memcpy(&unknown[at + 24], &command, 16);
  KvAsfFile f(nullptr);
  ASSERT_EQ(1, f.SetFile(Write(unknown, "undecodable.wmv")));
  EXPECT_EQ(0, f.Probe());
  EXPECT_EQ(0, f.Probe());
  EXPECT_EQ(0, f.IsProbed());
}

// ---- frames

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

// The frame at 0.52 s of every AVI, DV and Windows Media fixture, through the same
// frame grabber graphs as the MPEG files, is the picture ffmpeg decodes at that time.
TEST_F(Probes, FramesAtAGivenTime) {
  struct Row {
    std::string path;
    bool asf;
  };
  std::vector<Row> rows;
  for (const char* fx : {"avf_mjpeg_pcm.avi", "avf_mpeg4_mp3.avi", "avf_dv_type2.avi"})
    if (cwtest::HaveFixture(fx)) rows.push_back({cwtest::Fixture(fx), false});
  if (!Type1File().empty()) rows.push_back({Type1File(), false});
  if (cwtest::HaveFixture("avf_wmv2_wmav2.wmv")) rows.push_back({cwtest::Fixture("avf_wmv2_wmav2.wmv"), true});
  if (rows.empty()) GTEST_SKIP();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    std::unique_ptr<KvFile> f(r.asf ? static_cast<KvFile*>(new KvAsfFile(nullptr)) : new KvAviFile(nullptr));
    ASSERT_EQ(1, f->SetFile(r.path));
    Grab g;
    ASSERT_EQ(1, f->ExtractFrame(0.52, &OnFrame, &g, 0, 0));
    ASSERT_EQ(1, g.calls);
    const int w = g.header.biWidth, h = g.header.biHeight;
    EXPECT_EQ(Peer(r.path, "-select_streams v:0 -show_entries stream=width,height"),
              std::to_string(w) + "," + std::to_string(h));
    std::vector<std::string> peer = flt::PeerFrames(r.path, w, h);
    // ffmpeg's first picture with a time not before 0.52 s.
    std::string times;
    cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + r.path + "'",
                       &times);
    int want = 0;
    for (size_t at = 0; at < times.size(); ++want) {
      size_t nl = times.find('\n', at);
      if (std::stod(times.substr(at, nl - at)) >= 0.52 - 1e-6) break;
      at = nl == std::string::npos ? times.size() : nl + 1;
    }
    double diff = 0;
    EXPECT_EQ(want, flt::WhichFrame(peer, flt::Unpad(g.bits, w, h), &diff)) << diff;
  }
}

TEST(DvFrameSizes, Table) {
  const int rows[][4] = {{0, 720, 480, 576}, {1, 360, 240, 288}, {2, 180, 120, 144}, {3, 88, 60, 72}};
  for (const auto& r : rows) {
    int w = 0, h = 0;
    ASSERT_EQ(1, DvFrameSize(r[0], 1, &w, &h));
    EXPECT_EQ(r[1], w);
    EXPECT_EQ(r[2], h);
    ASSERT_EQ(1, DvFrameSize(r[0], 0, &w, &h));
    EXPECT_EQ(r[3], h);
  }
  EXPECT_EQ(0, DvFrameSize(4, 0, nullptr, nullptr));
  EXPECT_EQ(0, DvFrameSize(-1, 0, nullptr, nullptr));
}

}  // namespace
