// The library face: open results and texts, samples per call, block handling, encoder lifetime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Mp2FrameParser.h"
#include "Mp2TestSignals.h"
#include "vcdforge/mp2enc/Mp2Encoder.h"

using namespace mp2test;

namespace {

struct Closer {
  ~Closer() { Mp2EncClose(); }
};

std::vector<uint8_t> Frame() {
  const uint8_t* b = Mp2EncGetBuffer();
  return std::vector<uint8_t>(b, b + Mp2EncGetSize());
}

}  // namespace

TEST(Mp2Encoder, OpenRefusesWhatItCannotCodeWithATextAndNoOutput) {
  struct Case {
    int layer, kbps, rate, channels;
    const char* text;
  } cases[] = {
      {2, 224, 8000, 2, "Invalid format parameters"},
      {2, 224, 96000, 1, "Invalid format parameters"},
      {2, 100, 44100, 2, "BitrateIndex: 100 (HEADER 2) is not a legal bitrate\n"},
      {2, 0, 48000, 2, "BitrateIndex: 0 (HEADER 2) is not a legal bitrate\n"},       // free format
      {2, 224, 24000, 2, "BitrateIndex: 224 (HEADER 2) is not a legal bitrate\n"},   // not a lower-rate value
      {1, 224, 44100, 2, "Layer 1 is not supported; only Layer II is coded"},
      {3, 128, 48000, 2, "Layer 3 is not supported; only Layer II is coded"},
      {2, 224, 44100, 0, "0 channels cannot be coded; only 1 or 2"},
      {2, 224, 44100, 6, "6 channels cannot be coded; only 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.layer) + "/" + std::to_string(c.kbps) + "/" + std::to_string(c.rate));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uint32_t perCall = 77;
    EXPECT_EQ(kMp2BadFormat, Mp2EncOpen(c.layer, c.kbps, c.rate, c.channels, &perCall, nullptr));
    EXPECT_STREQ(c.text, Mp2EncoderErrorText());
    EXPECT_EQ(77u, perCall);
    // Nothing to encode with: the encode call fails instead of coding invalid frames.
    const int16_t pcm[2304] = {};
    EXPECT_NE(0, Mp2EncEncodeFrame(pcm, 2304));
    EXPECT_EQ(0, Mp2EncClose());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
}

TEST(Mp2Encoder, OpenGivesSamplesPerCallAndTheBufferSizeBeforeTheFirstFrame) {
  Closer closer;
  uint32_t perCall = 0;
  ASSERT_EQ(0, Mp2EncOpen(2, 224, 44100, 2, &perCall, nullptr));
  EXPECT_EQ(2304u, perCall);
  EXPECT_EQ(16000u, Mp2EncGetSize());
  EXPECT_STREQ("", Mp2EncoderErrorText());
  ASSERT_EQ(0, Mp2EncOpen(2, 128, 48000, 1, &perCall, nullptr));
  EXPECT_EQ(1152u, perCall);
  const int16_t pcm[1152] = {};
  ASSERT_EQ(0, Mp2EncEncodeFrame(pcm, 1152));
  const ParsedFrame f = ParseFrame(Mp2EncGetBuffer(), Mp2EncGetSize());
  EXPECT_EQ("", f.error);
  EXPECT_EQ(3, f.mode);
  EXPECT_EQ(1, f.channels);
}

TEST(Mp2Encoder, TheLowHalfRatesAreCodedAs44100HzFrames) {
  for (int rate : {11025, 22050}) {
    SCOPED_TRACE(rate);
    std::vector<uint32_t> sizes;
    const std::vector<uint8_t> s = EncodeStream(MakeSignal(Signal::kSine, rate, 2, 7), rate, 2, 224, &sizes);
    std::string error;
    const std::vector<ParsedFrame> frames = ParseStream(s, &error);
    ASSERT_EQ("", error);
    ASSERT_EQ(7u, frames.size());
    for (const ParsedFrame& f : frames) {
      EXPECT_EQ(1, f.version);
      EXPECT_EQ(44100, f.rateHz);
    }
    EXPECT_EQ((std::vector<uint32_t>{731, 732, 731, 732, 731, 732, 731}), sizes);
  }
}

TEST(Mp2Encoder, ShortAndOverlongBlocks) {
  Closer closer;
  const std::vector<int16_t> pcm = MakeSignal(Signal::kNoise, 48000, 2, 2);  // 4,608 values
  uint32_t perCall = 0;

  // A block of 2,303 values codes 1,151 pairs followed by silence: the last value is ignored.
  ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 2, &perCall, nullptr));
  std::vector<int16_t> padded(pcm.begin(), pcm.begin() + 2302);
  padded.resize(2304, 0);
  ASSERT_EQ(0, Mp2EncEncodeFrame(padded.data(), 2304));
  const std::vector<uint8_t> expected = Frame();
  ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 2, &perCall, nullptr));
  ASSERT_EQ(0, Mp2EncEncodeFrame(pcm.data(), 2303));
  EXPECT_EQ(expected, Frame());

  // More values than one frame holds: only the first 2,304 are coded, nothing is overrun.
  ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 2, &perCall, nullptr));
  ASSERT_EQ(0, Mp2EncEncodeFrame(pcm.data(), 2304));
  const std::vector<uint8_t> exact = Frame();
  ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 2, &perCall, nullptr));
  ASSERT_EQ(0, Mp2EncEncodeFrame(pcm.data(), 4608));
  EXPECT_EQ(exact, Frame());
  ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 1, &perCall, nullptr));
  ASSERT_EQ(0, Mp2EncEncodeFrame(pcm.data(), 1 << 30));
  EXPECT_EQ(576u, Mp2EncGetSize());

  // Count 0 (and a negative count) give a full-size frame of silence.
  ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 2, &perCall, nullptr));
  const std::vector<int16_t> zeros(2304, 0);
  ASSERT_EQ(0, Mp2EncEncodeFrame(zeros.data(), 2304));
  const std::vector<uint8_t> silent = Frame();
  EXPECT_EQ(576u, silent.size());
  for (int count : {0, -5}) {
    ASSERT_EQ(0, Mp2EncOpen(2, 192, 48000, 2, &perCall, nullptr));
    ASSERT_EQ(0, Mp2EncEncodeFrame(pcm.data(), count));
    EXPECT_EQ(silent, Frame());
  }
}

TEST(Mp2Encoder, EveryEncoderStartsFromACleanState) {
  // The second and third encodes of one process give the same bytes as the first, also after
  // an encoder of another rate and channel count and one closed in the middle of its stream.
  const std::vector<int16_t> pcm = MakeSignal(Signal::kSweep, 44100, 2, 23);
  const std::vector<uint8_t> first = EncodeStream(pcm, 44100, 2, 224);
  ASSERT_FALSE(first.empty());
  EncodeStream(MakeSignal(Signal::kNoise, 32000, 1, 5), 32000, 1, 64);
  uint32_t perCall = 0;
  ASSERT_EQ(0, Mp2EncOpen(2, 224, 44100, 2, &perCall, nullptr));
  ASSERT_EQ(0, Mp2EncEncodeFrame(pcm.data() + 2304 * 5, 2304));
  Mp2EncClose();
  EXPECT_EQ(first, EncodeStream(pcm, 44100, 2, 224));
  EXPECT_EQ(first, EncodeStream(pcm, 44100, 2, 224));
}

TEST(Mp2Encoder, CallsWithoutAnOpenEncoderAreRefused) {
  Mp2EncClose();
  const int16_t pcm[2304] = {};
  EXPECT_EQ(kMp2NotOpen, Mp2EncEncodeFrame(pcm, 2304));
  EXPECT_EQ(nullptr, Mp2EncGetBuffer());
  EXPECT_EQ(0u, Mp2EncGetSize());
  EXPECT_EQ(0, Mp2EncClose());
  uint32_t perCall = 0;
  ASSERT_EQ(0, Mp2EncOpen(2, 224, 44100, 2, &perCall, nullptr));
  EXPECT_EQ(kMp2Ok, Mp2EncEncodeFrame(nullptr, 2304));  // no samples: a frame of silence
  EXPECT_EQ(731u, Mp2EncGetSize());
  Mp2EncClose();
}
