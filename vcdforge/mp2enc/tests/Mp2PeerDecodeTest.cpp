// Streams of the encoder against the peer decoder: ffmpeg decodes every stream without a
// message and with exactly frames x 1,152 samples per channel, ffprobe reports the codec,
// rate, channels and bit rate, and the decoded signal keeps its quality.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "Mp2FrameParser.h"
#include "Mp2Snr.h"
#include "Mp2TestSignals.h"
#include "TestEnv.h"

using namespace mp2test;

namespace {

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds each sample from two bytes, low byte first, so the result doesn't depend on the host's
// byte order. An odd last byte is dropped, and a file that can't be opened gives an empty vector,
// which the callers notice by the sample count or the delay.
std::vector<int16_t> ReadPcm(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) | (static_cast<uint8_t>(b[2 * i + 1]) << 8));
  return v;
}

// Messages of ffmpeg at warning level and above, without the demuxer's note that it estimates
// the duration of a raw stream from its bit rate.
std::string Messages(const std::string& log) {
  // Works line by line, so other text on the line of the duration note goes with it. An empty
  // result means that ffmpeg had nothing else to say.
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("Estimating duration from bitrate") == std::string::npos) out += line + "\n";
  return out;
}

// What the peer made of one stream: its messages, the interleaved 16-bit samples and the text
// printed by ffprobe.
struct Decoded {
  std::string messages;
  std::vector<int16_t> pcm;
  std::string probe;
};

Decoded DecodeWithPeer(const std::vector<uint8_t>& stream, const std::string& dir, const std::string& name) {
  const std::string mp2 = dir + "/" + name + ".mp2", raw = dir + "/" + name + ".raw";
  WriteBytes(mp2, stream);
  Decoded d;
  std::string log;
  // Standard error joins the captured log, since ffmpeg writes its messages there. The -nostdin
  // option keeps it from consuming the test's own input, and -y lets it replace an existing file
  // without asking.
  const int rc = cwtest::RunCommand("ffmpeg -nostdin -hide_banner -v warning -y -i '" + mp2 +
                                        "' -f s16le -acodec pcm_s16le '" + raw + "' 2>&1",
                                    &log);
  d.messages = Messages(log);
  // The exit status is added to the messages, so a run that fails without a word still breaks the
  // callers' comparison with an empty string.
  if (rc != 0) d.messages += "exit status " + std::to_string(rc);
  d.pcm = ReadPcm(raw);
  cwtest::RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate -of "
                     "default=nw=1 '" + mp2 + "' 2>&1",
                     &d.probe);
  return d;
}

}  // namespace

TEST(Mp2PeerDecode, EveryRateModeAndBitRateDecodesCleanly) {
  const std::string dir = cwtest::MakeTempDir("mp2peer");
  const Signal signals[] = {Signal::kSine, Signal::kNoise, Signal::kSweep, Signal::kSilence, Signal::kSquare};
  const int v1[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  const int v0[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const int frames = 8;
  int n = 0;
  // Five rates, two channel counts and 14 bit rates make 140 streams. The signal counter n runs on
  // across them, and since 14 is not a multiple of 5, a given index i starts on another signal in
  // the next group; over the ten groups it meets each signal twice.
  for (int rate : {32000, 44100, 48000, 16000, 24000})
    for (int channels : {1, 2})
      for (int i = 0; i < 14; ++i) {
        const int kbps = rate >= 32000 ? v1[i] : v0[i];
        const Signal sig = signals[n++ % 5];
        const std::string name = std::to_string(rate) + "_" + std::to_string(channels) + "_" +
                                 std::to_string(kbps) + "_" + SignalName(sig);
        SCOPED_TRACE(name);
        const std::vector<uint8_t> stream =
            EncodeStream(MakeSignal(sig, rate, channels, frames), rate, channels, kbps);
        std::string error;
        // ParseStream stops at a bad frame, so a wrong count or a message shows here, before
        // ffmpeg is started.
        ASSERT_EQ(static_cast<size_t>(frames), ParseStream(stream, &error).size());
        ASSERT_EQ("", error);
        const Decoded d = DecodeWithPeer(stream, dir, name);
        EXPECT_EQ("", d.messages);
        // The size counts single values, not pairs: 8 frames in stereo give 8 * 1152 * 2 = 18,432.
        EXPECT_EQ(static_cast<size_t>(frames) * 1152 * channels, d.pcm.size());
        std::ostringstream expected;
        expected << "codec_name=mp2\nsample_rate=" << rate << "\nchannels=" << channels
                 << "\nbit_rate=" << kbps * 1000 << "\n";
        // Compares the whole text, so an extra line, such as an error that ffprobe prints, fails
        // the test as well as a wrong value.
        EXPECT_EQ(expected.str(), d.probe);
      }
}

TEST(Mp2PeerDecode, DecodedSignalKeepsItsQuality) {
  const std::string dir = cwtest::MakeTempDir("mp2snr");
  const int frames = 40;
  struct Case {
    int rate, channels, kbps;
    Signal signal;
    double minSnr;  // dB, from a first measurement with a margin
  } cases[] = {
      {48000, 2, 224, Signal::kNoise, 3.5},   // measured 4.52
      {48000, 2, 224, Signal::kSine, 48.0},   // 53.08
      {48000, 2, 224, Signal::kSweep, 11.0},  // 12.59
      {48000, 2, 224, Signal::kSquare, 22.0}, // 24.40
      {44100, 2, 224, Signal::kNoise, 4.3},   // 5.34
      {44100, 2, 224, Signal::kSweep, 11.0},  // 12.67
      {44100, 1, 128, Signal::kSine, 61.0},   // 66.10
      {32000, 2, 192, Signal::kSweep, 16.0},  // 17.98
      {24000, 1, 64, Signal::kSweep, 10.5},   // 12.16
      {16000, 2, 96, Signal::kSine, 39.0},    // 43.01
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rate) + "_" + std::to_string(c.channels) + "_" +
                             std::to_string(c.kbps) + "_" + SignalName(c.signal);
    SCOPED_TRACE(name);
    const std::vector<int16_t> pcm = MakeSignal(c.signal, c.rate, c.channels, frames);
    const Decoded d = DecodeWithPeer(EncodeStream(pcm, c.rate, c.channels, c.kbps), dir, name);
    // Without a clean decode the ratio below would say nothing, so the test ends here.
    ASSERT_EQ("", d.messages);
    // Broadband signals find the delay by cross-correlation; periodic ones would find it only
    // modulo their period, so they are aligned within one filter-bank block of it.
    const bool periodic = c.signal == Signal::kSine || c.signal == Signal::kSquare;
    // The periodic search covers 465 to 497, which is 33 candidates. The shortest period of a left
    // channel among these cases is 16000 / 440, about 36 samples, so a whole period doesn't fit in
    // the window.
    const SnrResult r = periodic ? AlignedSnr(pcm, d.pcm, c.channels, 481 + 16, 481 - 16)
                                 : AlignedSnr(pcm, d.pcm, c.channels);
    // The delay is checked apart from the ratio: 481 samples per channel at each rate, mono or
    // stereo.
    EXPECT_EQ(481, r.delay);
    // Printed for passing cases too, so the margin over minSnr can be read from the log.
    printf("snr %-28s %.2f dB\n", name.c_str(), r.snr);
    EXPECT_GT(r.snr, c.minSnr);
  }

  // Silence decodes to silence.
  const Decoded d = DecodeWithPeer(EncodeStream(MakeSignal(Signal::kSilence, 48000, 2, 10), 48000, 2, 224), dir,
                                   "silence");
  // The count comes first, because an empty result would pass the loop below without a single
  // comparison.
  ASSERT_EQ(10u * 2304, d.pcm.size());
  for (int16_t v : d.pcm) ASSERT_EQ(0, v);
}
