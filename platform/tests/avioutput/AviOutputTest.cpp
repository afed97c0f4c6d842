// Output graphs behind the tests' own sources: the AVI Mux over our OpenDML writer, the video
// and audio compressors bound from their categories' monikers, checked by ffprobe, ffmpeg and
// our own AVI reader.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/dshow/filters/AudioCompressorFilter.h"
#include "platform/tests/avioutput/OutputKit.h"
#include "platform/vfw/AudioCompression.h"
#include "platform/vfw/AviReader.h"
#include "platform/vfw/VideoCompressor.h"
#include "platform/win/WinErrors.h"

namespace {

using namespace outkit;

// Each test gets its own fixture object, with COM initialised for its thread and a directory for
// the files it writes.
class AviOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    dir_ = cwtest::MakeTempDir("aviout");
  }
  void TearDown() override { CoUninitialize(); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// The code is compared as the four bytes it has in memory, which on a little-endian machine read
// as the FOURCC's text. Case counts: "cvid" and "CVID" are different codes.
bool HasEncoder(const std::string& code) {
  for (const auto& e : vfw::AvailableVideoCompressors())
    if (std::string(reinterpret_cast<const char*>(&e.code), 4) == code) return true;
  return false;
}

// The frames and the sound of a written file against what the sources fed.
void CheckFile(const std::string& path, const OutputSpec& spec, const char* codec, double psnrFloor, bool exactAudio) {
  // The file is judged twice, by ffmpeg and ffprobe and then by AviReader, so an error shared by
  // our writer and our reader would still show. A failing ASSERT leaves only this function; the
  // calling test goes on.
  EXPECT_EQ(DecodeErrors(path), "");
  if (spec.video) {
    const std::string v = ProbeStream(path, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames");
    EXPECT_NE(v.find(std::string("codec_name=") + codec), std::string::npos) << v;
    EXPECT_NE(v.find("width=" + std::to_string(spec.w)), std::string::npos) << v;
    EXPECT_NE(v.find("height=" + std::to_string(spec.h)), std::string::npos) << v;
    EXPECT_NE(v.find("r_frame_rate=25/1"), std::string::npos) << v;
    EXPECT_NE(v.find("nb_read_frames=" + std::to_string(spec.frames)), std::string::npos) << v;
    const auto frames = DecodeFrames(path, spec.w, spec.h);
    ASSERT_EQ(frames.size(), static_cast<size_t>(spec.frames));
    // Keeps the lowest value over all pictures, so a single bad frame fails the test where an
    // average could hide it.
    double worst = 99;
    for (int i = 0; i < spec.frames; ++i) worst = std::min(worst, Psnr(frames[static_cast<size_t>(i)], Picture(spec.w, spec.h, i)));
    std::fprintf(stderr, "%s: lowest PSNR %.2f dB\n", codec, worst);
    if (psnrFloor >= 99) {
      EXPECT_EQ(worst, 99) << "a lossless file must decode to the very pictures fed";
    } else {
      EXPECT_GE(worst, psnrFloor);
    }
  }
  if (spec.audio && exactAudio) {
    const auto pcm = DecodeSound(path, spec.channels, spec.rate);
    ASSERT_EQ(pcm.size(), static_cast<size_t>(spec.samples * spec.channels));
    // Looks at every 997th sample on each channel, which for 44100 samples makes 45 positions; the
    // size check above covers the length. Channels are interleaved, so sample n of channel c is at
    // n * channels + c.
    for (int64_t n = 0; n < spec.samples; n += 997)
      for (int c = 0; c < spec.channels; ++c) ASSERT_EQ(pcm[static_cast<size_t>(n * spec.channels + c)], Tone(n, c, spec.rate));
  }
  vfw::AviReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), S_OK);
  // The two flags add up to the number of streams: 2 with both, 1 with either alone.
  ASSERT_EQ(reader.StreamCount(), static_cast<size_t>(spec.video + spec.audio));
  if (spec.video) {
    EXPECT_EQ(reader.Stream(0).SampleCount(), static_cast<uint64_t>(spec.frames));
  }
  if (spec.audio && exactAudio) {
    // WriteAvi connects the picture branch to the mux before the sound, so sound is stream 1 in a
    // file with both and stream 0 when it is alone.
    EXPECT_EQ(reader.Stream(spec.video ? 1 : 0).SampleCount(), static_cast<uint64_t>(spec.samples));
  }
}

// Checks in one direction only: each compressor on offer must appear in the category under its
// friendly name, while further entries in the category are accepted.
TEST_F(AviOutputTest, CategoriesListOurCompressorsByTheirCodes) {
  const auto video = CategoryEntries(CLSID_VideoCompressorCategory);
  const auto offered = vfw::AvailableVideoCompressors();
  ASSERT_GE(offered.size(), 4u);
  for (const auto& e : offered) {
    const std::string code(reinterpret_cast<const char*>(&e.code), 4);
    bool found = false;
    for (auto& [friendly, display] : video)
      if (friendly == e.friendlyName) {
        found = true;
        // The code is the part of the display name after the last backslash. Without a backslash,
        // rfind gives npos, adding 1 wraps to 0, and the whole name is compared.
        EXPECT_EQ(display.substr(display.rfind('\\') + 1), code);
      }
    EXPECT_TRUE(found) << e.friendlyName;
  }
  const auto audio = CategoryEntries(CLSID_AudioCompressorCategory);
  bool pcm = false;
  for (auto& [friendly, display] : audio) {
    if (friendly == "PCM") {
      pcm = true;
      EXPECT_EQ(display.substr(display.rfind('\\') + 1), "1PCM");
    }
  }
  EXPECT_TRUE(pcm);
}

// With no compressor named in the spec, WriteAvi joins the sources to the mux without one, so
// whatever differs afterwards comes from the muxing and writing.
TEST_F(AviOutputTest, UncompressedPicturesAndPcmComeBackExactly) {
  OutputSpec spec;
  const std::string path = Path("raw.avi");
  OutputResult r = WriteAvi(path, spec);
  ASSERT_EQ(r.build, S_OK);
  ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
  CheckFile(path, spec, "rawvideo", 99, true);
  const std::string a = ProbeStream(path, "a:0", "codec_name,sample_rate,channels");
  EXPECT_NE(a.find("codec_name=pcm_s16le"), std::string::npos) << a;
  EXPECT_NE(a.find("sample_rate=44100"), std::string::npos) << a;
  EXPECT_NE(a.find("channels=2"), std::string::npos) << a;
}

TEST_F(AviOutputTest, EachVideoCompressorWritesWhatFfmpegDecodes) {
  struct Case {
    const char* code;
    const char* codec;
    double psnr;  // 99: exact
  } cases[] = {
      // Floors: the lowest PSNR measured at the default quality (quantiser 9: Motion JPEG 29.8,
      // MPEG-4 28.8, Xvid 29.0, MPEG-4 V2 28.6, WMV 8 28.6, Cinepak 29.1 dB) less about 2 dB.
      {"MJPG", "mjpeg", 27.5},   {"FMP4", "mpeg4", 26.5},   {"XVID", "mpeg4", 26.5}, {"MP42", "msmpeg4v2", 26.5},
      {"WMV2", "wmv2", 26.5},    {"cvid", "cinepak", 27},   {"HFYU", "huffyuv", 99}, {"FFVH", "ffvhuff", 99},
      {"ULRG", "utvideo", 99}, {"FFV1", "ffv1", 99},
  };
  int done = 0;
  for (const Case& c : cases) {
    // An encoder that is not available here is passed over; the count at the end keeps the test
    // from succeeding with fewer than four of the ten.
    if (!HasEncoder(c.code)) continue;
    SCOPED_TRACE(c.code);
    OutputSpec spec;
    spec.videoCompressor = VideoCompressorName(c.code);
    const std::string path = Path(std::string(c.code) + ".avi");
    OutputResult r = WriteAvi(path, spec);
    ASSERT_EQ(r.build, S_OK);
    ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
    CheckFile(path, spec, c.codec, c.psnr, true);
    ++done;
  }
  EXPECT_GE(done, 4);
}

// The quality set through IAMVideoCompression reaches the encoder: a low quality makes a
// smaller file with a lower PSNR.
TEST_F(AviOutputTest, TheQualitySettingChangesTheCompression) {
  double psnr[2] = {0, 0};
  uintmax_t size[2] = {0, 0};
  const double quality[2] = {0.2, 0.95};
  for (int i = 0; i < 2; ++i) {
    OutputSpec spec;
    // Without sound, the difference in file size comes from the pictures.
    spec.audio = false;
    spec.videoCompressor = VideoCompressorName("MJPG");
    spec.quality = quality[i];
    const std::string path = Path("q" + std::to_string(i) + ".avi");
    OutputResult r = WriteAvi(path, spec);
    ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
    size[i] = std::filesystem::file_size(path);
    const auto frames = DecodeFrames(path, spec.w, spec.h);
    ASSERT_EQ(frames.size(), 25u);
    psnr[i] = Psnr(frames[5], Picture(spec.w, spec.h, 5));
  }
  // The larger file must be more than one and a half times the smaller: 200000 bytes at low
  // quality call for over 300000 at high. The PSNR must rise by more than 3 dB as well, so size
  // alone does not satisfy the test.
  EXPECT_LT(size[0] * 3 / 2, size[1]);
  EXPECT_LT(psnr[0] + 3, psnr[1]);
}

TEST_F(AviOutputTest, EachSoundCompressorWritesWhatFfmpegDecodes) {
  struct Case {
    WORD tag;
    const char* codec;
    DWORD rate, avgBytes;  // the format chosen through the compressor's IAMStreamConfig (0: its first)
  } cases[] = {
      {0x0002, "adpcm_ms", 44100, 0},       {0x0011, "adpcm_ima_wav", 44100, 0}, {0x0006, "pcm_alaw", 22050, 0},
      {0x0007, "pcm_mulaw", 8000, 0},       {0x0031, "gsm_ms", 8000, 0},         {0x0055, "mp3", 44100, 16000},
      {0x0050, "mp2", 48000, 24000},        {0x2000, "ac3", 48000, 24000},       {0x0001, "pcm_s16le", 22050, 88200},
  };
  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string name = AudioCompressorName(c.tag);
    // An empty name means no compressor for this tag is available. At least six of the nine have
    // to run for the test to pass.
    if (name.empty()) continue;
    const auto& formats = vfw::AudioFormatsOfTag(c.tag);
    std::vector<uint8_t> format;
    for (const auto& f : formats) {
      const auto* w = reinterpret_cast<const WAVEFORMATEX*>(f.format.data());
      // The last condition keeps the first match, since format is no longer empty after it. An
      // avgBytes of 0 leaves the rate as the only criterion; for MP3, 16000 bytes a second picks
      // the 128 kbit/s format.
      if (w->nSamplesPerSec == c.rate && (!c.avgBytes || w->nAvgBytesPerSec == c.avgBytes) && format.empty()) format = f.format;
    }
    ASSERT_FALSE(format.empty());
    // Points into format, which must stay alive and unchanged for as long as w is used below.
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(format.data());
    OutputSpec spec;
    spec.video = false;
    spec.audioCompressor = name;
    spec.audioFormat = format;
    const std::string path = Path(std::string(c.codec) + ".avi");
    OutputResult r = WriteAvi(path, spec);
    ASSERT_EQ(r.build, S_OK);
    ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
    EXPECT_EQ(DecodeErrors(path), "");
    const std::string a = ProbeStream(path, "a:0", "codec_name,sample_rate,channels");
    EXPECT_NE(a.find(std::string("codec_name=") + c.codec), std::string::npos) << a;
    EXPECT_NE(a.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << a;
    EXPECT_NE(a.find("channels=" + std::to_string(w->nChannels)), std::string::npos) << a;
    // One second fed: as long within a block of the codec and its encoder delay.
    const auto pcm = DecodeSound(path, w->nChannels, static_cast<int>(c.rate));
    // The size counts values of all channels: 88200 values over 2 channels at 44100 Hz are 1.0
    // second.
    const double seconds = static_cast<double>(pcm.size()) / w->nChannels / c.rate;
    EXPECT_NEAR(seconds, 1.0, 0.1);
    // The tone is still there: a loud sound, not silence or noise bursts.
    double energy = 0;
    for (int16_t s : pcm) energy += static_cast<double>(s) * s;
    // The divisor is at least 1, so an empty decode gives an RMS of 0 and fails the lower limit
    // instead of dividing by zero.
    const double rms = std::sqrt(energy / std::max<size_t>(pcm.size(), 1));
    EXPECT_GT(rms, 3000);
    EXPECT_LT(rms, 9000);
    vfw::AviReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), S_OK);
    ASSERT_EQ(reader.StreamCount(), 1u);
    EXPECT_GT(reader.Stream(0).totalBytes, 0u);
    ++done;
  }
  EXPECT_GE(done, 6);
}

TEST_F(AviOutputTest, AcmStreamsCompressPcmAndListFormats) {
  DWORD largest = 0;
  ASSERT_EQ(acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &largest), MMSYSERR_NOERROR);
  // 18 bytes are the WAVEFORMATEX itself and 32 the ADPCM extension: two 16-bit fields and seven
  // coefficient pairs of 4 bytes. The buffer is sized from this answer so that any enumerated
  // format fits.
  EXPECT_GE(largest, 18u + 32u);  // Microsoft ADPCM carries its coefficients
  std::vector<uint8_t> buf(largest);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(buf.data());
  ACMFORMATDETAILSA d{};
  d.cbStruct = sizeof d;
  d.pwfx = wfx;
  d.cbwfx = largest;
  // Together with ACM_FORMATENUMF_WFORMATTAG this limits the enumeration to PCM; without the flag
  // the tag would not act as a filter.
  wfx->wFormatTag = WAVE_FORMAT_PCM;
  std::vector<std::string> texts;
  // The lambda captures nothing, as it has to convert to a plain function pointer, so the vector
  // travels through the user value. Returning TRUE asks for the next format.
  auto cb = [](HACMDRIVERID, ACMFORMATDETAILSA* det, DWORD_PTR user, DWORD) -> BOOL {
    reinterpret_cast<std::vector<std::string>*>(user)->push_back(det->szFormat);
    return TRUE;
  };
  ASSERT_EQ(acmFormatEnumA(nullptr, &d, cb, reinterpret_cast<DWORD_PTR>(&texts), ACM_FORMATENUMF_WFORMATTAG), MMSYSERR_NOERROR);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "44,100 Hz, 16 Bit, Stereo"), texts.end());
  // The user value is 0 here, so the call has to be refused before the callback runs, which would
  // otherwise write through a null vector.
  EXPECT_EQ(acmFormatEnumA(nullptr, &d, cb, 0, 0), MMSYSERR_NOTSUPPORTED);
  // PCM to MP3 through a conversion stream: the input in pieces, the end flushed.
  const auto& mp3 = vfw::AudioFormatsOfTag(WAVE_FORMAT_MPEGLAYER3);
  // The format listing has been checked by now; only the conversion is skipped.
  if (mp3.empty()) GTEST_SKIP() << "no MP3 encoder";
  AudioSource src(44100, 2, 44100);
  WAVEFORMATEX in = src.Format();
  HACMSTREAM s = nullptr;
  ASSERT_EQ(acmStreamOpen(&s, nullptr, &in, reinterpret_cast<const WAVEFORMATEX*>(mp3.back().format.data()), nullptr, 0, 0, 0),
            MMSYSERR_NOERROR);
  std::vector<int16_t> pcm(44100 * 2);
  for (int n = 0; n < 44100; ++n)
    for (int c = 0; c < 2; ++c) pcm[static_cast<size_t>(n * 2 + c)] = Tone(n, c, 44100);
  std::vector<uint8_t> out;
  // A tenth of a second: 4410 samples of 4 bytes make 17640 bytes, and the 176400 bytes of input
  // take ten rounds.
  const size_t piece = 4410 * 4;
  for (size_t off = 0; off < pcm.size() * 2; off += piece) {
    // Asks for the output space that a full piece of input may need, so the buffer is also large
    // enough for a shorter last piece.
    DWORD room = 0;
    ASSERT_EQ(acmStreamSize(s, static_cast<DWORD>(piece), &room, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    std::vector<uint8_t> dst(room);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = reinterpret_cast<BYTE*>(pcm.data()) + off;
    h.cbSrcLength = static_cast<DWORD>(std::min(piece, pcm.size() * 2 - off));
    h.pbDst = dst.data();
    h.cbDstLength = room;
    // A header has to be prepared before it is converted; this first call is expected to be
    // refused and to leave the stream usable.
    ASSERT_EQ(acmStreamConvert(s, &h, 0), ACMERR_UNPREPARED);
    ASSERT_EQ(acmStreamPrepareHeader(s, &h, 0), MMSYSERR_NOERROR);
    // True in the tenth round, where 158760 + 17640 reaches 176400. The end flag makes the encoder
    // give out what it still holds, without which the tail of the sound would be lost.
    const bool last = off + piece >= pcm.size() * 2;
    ASSERT_EQ(acmStreamConvert(s, &h, last ? ACM_STREAMCONVERTF_END : 0), MMSYSERR_NOERROR);
    // The loop moves on by a whole piece each time, so input left unused would be dropped; this
    // check makes sure there is none.
    EXPECT_EQ(h.cbSrcLengthUsed, h.cbSrcLength);
    out.insert(out.end(), dst.begin(), dst.begin() + h.cbDstLengthUsed);
    // Done before dst and h go out of scope at the end of the round, since the prepared header
    // refers to both.
    ASSERT_EQ(acmStreamUnprepareHeader(s, &h, 0), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(acmStreamClose(s, 0), MMSYSERR_NOERROR);
  const std::string mp3Path = Path("acm.mp3");
  FILE* f = std::fopen(mp3Path.c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  EXPECT_EQ(DecodeErrors(mp3Path), "");
  const auto back = DecodeSound(mp3Path, 2, 44100);
  EXPECT_NEAR(static_cast<double>(back.size()) / 2 / 44100, 1.0, 0.1);
  // A format no compressor here writes is refused.
  WAVEFORMATEX odd = in;
  odd.wFormatTag = 0x7A7A;
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &in, &odd, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
}

TEST_F(AviOutputTest, LargeFilesGoIntoOpenDmlPartsThatEveryReaderFollows) {
  OutputSpec spec;
  // At about ten pictures a part, 50 pictures are spread over roughly five parts, so the reading
  // has to cross several part borders.
  spec.frames = 50;
  spec.samples = 2 * 44100;
  spec.riffLimit = 600 * 1024;  // about ten pictures a part
  const std::string path = Path("parts.avi");
  OutputResult r = WriteAvi(path, spec);
  ASSERT_EQ(r.build, S_OK);
  ASSERT_EQ(r.event, EC_COMPLETE) << r.why;
  vfw::AviReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), S_OK);
  EXPECT_TRUE(reader.IsOpenDml());
  CheckFile(path, spec, "rawvideo", 99, true);
  std::string riffs;
  // AVIX is the type of each RIFF part after the first, so one match proves that the file was
  // split. grep exits with 1 when it finds nothing, and "|| true" turns that into a plain count of
  // 0.
  cwtest::RunCommand("grep -c AVIX '" + path + "' || true", &riffs);
  EXPECT_GE(std::atoi(riffs.c_str()), 1);
}

TEST_F(AviOutputTest, RefusalsAndWriteFailuresAreReportedAndNamed) {
  // A compressor that needs even sizes refuses an odd picture.
  OutputSpec odd;
  // The width is even and the height odd, so one odd side has to be enough for the refusal.
  odd.w = 162;
  odd.h = 121;
  odd.audio = false;
  odd.videoCompressor = VideoCompressorName("MJPG");
  OutputResult r = WriteAvi(Path("odd.avi"), odd);
  EXPECT_TRUE(FAILED(r.build));
  // No compressor of that name binds.
  OutputSpec none;
  // The name must not be empty for this to work: WriteAvi takes an empty name as a wish for no
  // compressor and would build the graph.
  none.videoCompressor = VideoCompressorName("ZZZ9");
  EXPECT_EQ(WriteAvi(Path("none.avi"), none).build, CW_E_NO_COMPRESSOR);
  char text[160] = {};
  EXPECT_GT(AMGetErrorTextA(CW_E_NO_COMPRESSOR, text, sizeof text), 0u);
  // A device that takes no bytes: the write fails and the graph ends with the writer's error.
  OutputSpec full;
  // On Linux /dev/full can be opened but fails each write with "no space left", so building
  // succeeds and the error comes only while running.
  r = WriteAvi("/dev/full", full);
  ASSERT_EQ(r.build, S_OK);
  EXPECT_EQ(r.event, EC_ERRORABORT);
  // 112 is the Win32 code ERROR_DISK_FULL; EC_ERRORABORT carries the HRESULT as its first
  // parameter.
  EXPECT_EQ(static_cast<HRESULT>(r.eventParam), HRESULT_FROM_WIN32(112));
}

}  // namespace
