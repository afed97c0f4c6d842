// Joins written to AVI through the encoding instance's AVI graph: the editors' streams through
// compressors bound by their display names into the AVI Mux, on the job thread of a started
// job list.  Every file is judged by ffprobe and ffmpeg, by its picture and sample counts, by
// its flash and beep staying together, and by our own AVI reader; the audio dub copies a
// written picture beside newly rendered sound; failures say why and leave nothing behind.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/Engine.h"
#include "engine/dshow/tests/EncodeTestKit.h"
#include "engine/dshow/tests/MarkerKit.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/vfw/AudioCompression.h"
#include "platform/vfw/AviReader.h"
#include "platform/vfw/VideoCompressor.h"

namespace enctest {
namespace {

class AviEncode : public JoinSuite {};

std::string VideoName(const char* code) {
  return "@device:cm:" + com::GuidToString(CLSID_VideoCompressorCategory) + "\\" + code;
}
std::string AudioName(WORD tag) {
  for (const auto& e : vfw::AvailableAudioCompressors())
    if (e.tag == tag) return "@device:cm:" + com::GuidToString(CLSID_AudioCompressorCategory) + "\\" + std::to_string(tag) + e.name;
  return {};
}
// The first format the compressor offers at that rate with two channels (and that bit rate).
std::vector<uint8_t> AudioFormat(WORD tag, DWORD rate, DWORD avgBytes = 0) {
  for (const auto& f : vfw::AudioFormatsOfTag(tag)) {
    WAVEFORMATEX w;
    std::memcpy(&w, f.format.data(), sizeof w);
    if (w.nSamplesPerSec == rate && w.nChannels == 2 && (!avgBytes || w.nAvgBytesPerSec == avgBytes)) return f.format;
  }
  return {};
}

struct AviJoin {
  bool ran = false;
  int done = 0;
  std::string path;
  std::vector<std::string> lines;
};

// The timeline: join_m1 (0 .. 1.2) at 0, then join_mj (0.4 .. 1.6) right after: 60 pictures.
AviJoin Join(const std::string& dir, const std::function<void(KvEncodeSettings&)>& tweak, int w = 320, int h = 240) {
  Timeline tl(w, h, 25, 44100);
  AviJoin r;
  KvFile* a = tl.Open("join_m1.mpg");
  KvFile* b = tl.Open("join_mj.avi");
  if (!a || !b) return r;
  tl.Place(a, 0.0, 1.2, 0.0);
  tl.Place(b, 0.4, 1.6, 1.2);
  KvEncodeSettings& s = tl.target()->settings;
  s.outputType = 2;
  if (tweak) tweak(s);
  r.path = dir + "/join.avi";
  r.ran = tl.RunJoin(r.path, &r.done);
  std::lock_guard<std::mutex> g(tl.notes.mu);
  r.lines = tl.notes.lines;
  return r;
}

std::string Probe(const std::string& path, const char* stream, const char* entries) {
  return Shell("ffprobe -v error -count_frames -select_streams " + std::string(stream) + " -show_entries stream=" +
               entries + " -of default=nw=1 " + peer::Quote(path));
}

// What every AVI join must show: the streams and their codecs, the size and rate, 60 pictures,
// sound as long as the picture (exactly for PCM), a clean decode, the markers together and our
// own reader reading it back.
void CheckJoin(const AviJoin& r, const char* vcodec, const char* acodec, bool pcm) {
  ASSERT_TRUE(r.ran);
  ASSERT_EQ(1, r.done) << (r.lines.empty() ? "" : r.lines.back());
  EXPECT_EQ("", peer::DecodeErrors(r.path));
  const std::string v = Probe(r.path, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames");
  EXPECT_NE(std::string::npos, v.find(std::string("codec_name=") + vcodec)) << v;
  EXPECT_NE(std::string::npos, v.find("width=320")) << v;
  EXPECT_NE(std::string::npos, v.find("height=240")) << v;
  EXPECT_NE(std::string::npos, v.find("r_frame_rate=25/1")) << v;
  EXPECT_NE(std::string::npos, v.find("nb_read_frames=60")) << v;
  const std::string a = Probe(r.path, "a:0", "codec_name,sample_rate,channels");
  EXPECT_NE(std::string::npos, a.find(std::string("codec_name=") + acodec)) << a;
  EXPECT_NE(std::string::npos, a.find("channels=2")) << a;
  const std::vector<int16_t> sound = Sound(r.path, 44100);
  // The sound ends with the pictures, to the sample.
  const size_t fed = static_cast<size_t>(2.4 * 44100);
  if (pcm) {
    EXPECT_EQ(fed, sound.size());
  } else {
    // A compressed sound ends on a whole block of its codec, with its encoder delay.
    EXPECT_NEAR(2.4, static_cast<double>(sound.size()) / 44100, 0.08);
  }
  const std::vector<double> flashes = FlashTimes(FrameLevels(r.path), 25);
  const std::vector<double> beeps = BeepTimes(sound, 44100);
  const double v0 = StreamStart(r.path, "v:0"), a0 = StreamStart(r.path, "a:0");
  ASSERT_EQ(2u, flashes.size());
  ASSERT_GE(beeps.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(v0 + flashes[i], a0 + beeps[i], pcm ? 0.04 : 0.065) << "marker " << i;
  vfw::AviReader reader;
  ASSERT_EQ(S_OK, reader.Open(r.path.c_str()));
  ASSERT_EQ(2u, reader.StreamCount());
  EXPECT_EQ(60u, reader.Stream(0).SampleCount());
  if (pcm) {
    EXPECT_EQ(fed, reader.Stream(1).SampleCount());
  }
}

TEST_F(AviEncode, JoinsToAviUncompressedAndThroughCompressors) {
  flt::Watchdog dog(1500);
  struct Case {
    const char* name;
    const char* code;  // NULL: uncompressed
    WORD tag;          // 0: PCM as rendered
    DWORD avgBytes;
    const char* vcodec;
    const char* acodec;
  } cases[] = {
      {"uncompressed", nullptr, 0, 0, "rawvideo", "pcm_s16le"},
      {"Motion JPEG", "MJPG", 0, 0, "mjpeg", "pcm_s16le"},
      {"MPEG-4 and MP3", "FMP4", WAVE_FORMAT_MPEGLAYER3, 16000, "mpeg4", "mp3"},
      {"Huffyuv and Microsoft ADPCM", "HFYU", 0x0002, 0, "huffyuv", "adpcm_ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AviJoin r = Join(cwtest::MakeTempDir("avijoin"), [&](KvEncodeSettings& s) {
      if (c.code) s.aviVideoCompressor = VideoName(c.code);
      if (c.tag) {
        s.aviAudioCompressor = AudioName(c.tag);
        s.aviAudioFormat = AudioFormat(c.tag, 44100, c.avgBytes);
      }
    });
    CheckJoin(r, c.vcodec, c.acodec, c.tag == 0);
  }
}

TEST_F(AviEncode, FailuresSayWhyAndLeaveNoFile) {
  flt::Watchdog dog(900);
  struct Case {
    const char* name;
    std::function<void(KvEncodeSettings&)> tweak;
    rlim_t limit;
    const char* said;
  } cases[] = {
      {"no such video compressor", [](KvEncodeSettings& s) { s.aviVideoCompressor = VideoName("ZZZ9"); }, 0,
       "is not installed"},
      {"no such audio compressor",
       [](KvEncodeSettings& s) {
         s.aviAudioCompressor = "@device:cm:" + com::GuidToString(CLSID_AudioCompressorCategory) + "\\99999Nothing";
       },
       0, "is not installed"},
      {"a refused sound format",
       [](KvEncodeSettings& s) {
         s.aviAudioCompressor = AudioName(WAVE_FORMAT_MPEGLAYER3);
         s.aviAudioFormat = AudioFormat(0x0002, 44100);  // an ADPCM format for the MP3 compressor
       },
       0, "refuses the chosen sound format"},
      {"a full disk", nullptr, 200000, "not enough space on the disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = cwtest::MakeTempDir("avifail");
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.limit) {
      struct rlimit small = old;
      small.rlim_cur = c.limit;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    AviJoin r = Join(dir, c.tweak);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(0, r.done);
    bool said = false;
    for (const std::string& l : r.lines) said = said || (l.rfind("13 ", 0) == 0 && l.find(c.said) != std::string::npos);
    EXPECT_TRUE(said) << (r.lines.empty() ? "" : r.lines.back());
    EXPECT_EQ("", Shell("ls -A " + peer::Quote(dir))) << "output left behind";
  }
}

// The audio dub: the picture of an AVI already written is copied packet for packet, the
// timeline's sound is rendered beside it (here through an audio compressor).
TEST_F(AviEncode, AudioDubCopiesThePictureAndRendersTheSound) {
  flt::Watchdog dog(600);
  Timeline tl(320, 240, 25, 44100);
  KvFile* a = tl.Open("join_m1.mpg");
  KvFile* b = tl.Open("join_mj.avi");
  ASSERT_TRUE(a && b);
  tl.Place(a, 0.0, 1.2, 0.0);
  tl.Place(b, 0.4, 1.6, 1.2);
  const std::string dir = cwtest::MakeTempDir("avidub");
  const std::string out = dir + "/dub.avi";
  ASSERT_TRUE(tl.target()->OpenOutput(out));
  const std::string picture = cwtest::Fixture("join_mj.avi");  // 40 MJPEG pictures
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  ASSERT_NE(nullptr, g);
  KvEncodeSettings s;
  s.outputType = 2;
  s.aviAudioCompressor = AudioName(0x0002);
  s.aviAudioFormat = AudioFormat(0x0002, 44100);
  auto* inst = new KvDShowEncodingInst(tl.target(), g, s);
  inst->AddTrackInst(0, tl.video->CreateTrackInst(inst, g));
  inst->AddTrackInst(1, tl.audio->CreateTrackInst(inst, g));
  const int r = inst->RenderRange(0.0, 1.6, picture.c_str(), nullptr, 1);
  inst->Detach();
  g->Release();
  inst->Release();
  ASSERT_EQ(1, r) << (tl.notes.lines.empty() ? "" : tl.notes.lines.back());
  ASSERT_EQ(1, tl.target()->FinishOutput(1));
  EXPECT_EQ("", peer::DecodeErrors(out));
  const std::string v = Probe(out, "v:0", "codec_name,width,height,nb_read_frames");
  EXPECT_NE(std::string::npos, v.find("codec_name=mjpeg")) << v;
  EXPECT_NE(std::string::npos, v.find("nb_read_frames=40")) << v;
  const std::string au = Probe(out, "a:0", "codec_name,sample_rate");
  EXPECT_NE(std::string::npos, au.find("codec_name=adpcm_ms")) << au;
  // The pictures are the source's own bytes.
  const std::string ours = Shell("ffmpeg -nostdin -v error -i " + peer::Quote(out) + " -map 0:v -c copy -f framemd5 - | grep -v '^#'");
  const std::string src = Shell("ffmpeg -nostdin -v error -i " + peer::Quote(picture) + " -map 0:v -c copy -f framemd5 - | grep -v '^#'");
  auto hashes = [](const std::string& text) {
    std::vector<std::string> h;
    for (size_t p = 0, q; p < text.size(); p = q + 1) {
      q = text.find('\n', p);
      if (q == std::string::npos) q = text.size();
      const std::string line = text.substr(p, q - p);
      if (!line.empty()) h.push_back(line.substr(line.rfind(',') + 1));
    }
    return h;
  };
  EXPECT_EQ(hashes(src), hashes(ours));
  // The sound is the timeline's: join_m1's beep at 0.4 s.
  const std::vector<double> beeps = BeepTimes(Sound(out, 44100), 44100);
  ASSERT_FALSE(beeps.empty());
  EXPECT_NEAR(0.4, beeps[0], 0.03);
  vfw::AviReader reader;
  ASSERT_EQ(S_OK, reader.Open(out.c_str()));
  EXPECT_EQ(2u, reader.StreamCount());
}

}  // namespace
}  // namespace enctest
