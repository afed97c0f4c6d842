// The AC-3 decoder core against ffmpeg's AC-3 decoder, and its exact behaviours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "tests/harness/TestEnv.h"
#include "tonalax/Ac3Decoder.h"
#include "tonalax/Ac3Tables.h"
#include "tonalax/tests/Ac3FrameWriter.h"
#include "tonalax/tests/Ac3TestStreams.h"

using namespace ac3test;

namespace {

// Decodes recorded, edited and test-written AC-3 streams and judges the output in two ways. The
// peer tests give the same stream to ffmpeg, fold its float output down with ReferenceDownmix and
// demand a least signal-to-noise ratio for each output channel. The exact tests compare two
// decodes of our own sample by sample, or check fixed results such as silence, saturation and an
// unmoved input pointer. Dither is switched off with EditFrames wherever its noise would hide the
// effect under test.
constexpr int kFramePcm = 1536 * 2;  // int16 values per frame

// FfmpegDecode takes a path, so a stream built in memory has to be written out first. A failed
// write marks the test as failed but does not stop it; the path is returned either way.
std::string Stage(const std::vector<uint8_t>& data, const char* name) {
  const std::string path = cwtest::MakeTempDir("ac3") + "/" + name;
  EXPECT_TRUE(WriteBytes(path, data));
  return path;
}

// The ratios are in dB, index 0 for left and 1 for right. The counts frames and bad come from our
// decoder, while refSamples counts the int16 values of the reference over both channels.
struct PeerResult {
  double snr[2];
  int frames, bad;
  size_t refSamples;
};

// The bytes in stream and the file at path must be the same, since our decoder reads the one and
// ffmpeg the other. The downmix is set up from the first frame alone, so the channel mode must not
// change within the stream. dualMonoChannel goes to both sides so that the same half of a 1+1
// stream is compared.
PeerResult CompareWithFfmpeg(const std::vector<uint8_t>& stream, const std::string& path,
                             int dualMonoChannel = 0) {
  PeerResult r{};
  const Decoded mine = DecodeAll(stream, dualMonoChannel);
  std::vector<float> ff;
  int channels = 0;
  EXPECT_TRUE(FfmpegDecode(path, &ff, &channels)) << path;
  const std::vector<int16_t> ref =
      ReferenceDownmix(ff, channels, FirstFrameInfo(stream), dualMonoChannel);
  r.snr[0] = SnrDb(mine.pcm, ref, 0);
  r.snr[1] = SnrDb(mine.pcm, ref, 1);
  r.frames = mine.frames;
  r.bad = mine.bad;
  r.refSamples = ref.size();
  EXPECT_EQ(mine.pcm.size(), ref.size()) << path;
  return r;
}

struct PeerCase {
  const char* fixture;
  double dithered;  // least SNR of the stream as encoded (dither noise differs between decoders)
  double clean;     // least SNR with dither switched off in every block
};

// Thresholds: the first measurement (in the comment) less about 3 dB; with dither off both
// decoders compute the same values and differ by float rounding only (76 to 83 dB measured).
const PeerCase kPeerCases[] = {
    {"tonalax_20_48k_192k.ac3", 11, 70},       // 14.3
    {"tonalax_20_48k_96k_cpl.ac3", 47, 70},    // 50.1
    {"tonalax_20_44k_128k.ac3", 17, 70},       // 20.7
    {"tonalax_20_32k_64k.ac3", 38, 70},        // 40.9
    {"tonalax_10_48k_64k.ac3", 18, 70},        // 21.3
    {"tonalax_30_48k_192k.ac3", 40, 70},       // 43.7
    {"tonalax_21_48k_192k.ac3", 40, 70},       // 43.3
    {"tonalax_51_44k_384k.ac3", 16, 70},       // 19.7
    {"tonalax_51_48k_192k_cpl.ac3", 42, 70},   // 45.8
    {"tonalax_50_32k_320k.ac3", 11, 70},       // 14.3
    {"tonalax_51_48k_448k_mix.ac3", 9, 70},    // 12.8
    {"tonalax_51_48k_448k_mix0.ac3", 8, 70},   // 11.6
    {"tonalax_20_tone.ac3", 70, 75},           // 76.2
};

}  // namespace

TEST(Ac3DecoderPeer, MatchesFfmpegOnEncodedStreams) {
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.fixture);
    // ASSERT returns from the test body, so a missing fixture ends the whole loop here and not
    // just this case.
    ASSERT_TRUE(cwtest::HaveFixture(c.fixture));
    const std::string path = cwtest::Fixture(c.fixture);
    const std::vector<uint8_t> stream = ReadBytes(path);
    const PeerResult as = CompareWithFfmpeg(stream, path);
    EXPECT_EQ(as.bad, 0);
    EXPECT_GT(as.frames, 20);
    // The second pass removes the noise in which the decoders may differ, which is why its limit
    // can be as high as 70 dB even where the first pass allows only 8.
    const std::vector<uint8_t> clean = EditFrames(stream, DitherOff);
    const PeerResult cl = CompareWithFfmpeg(clean, Stage(clean, "clean.ac3"));
    EXPECT_EQ(cl.bad, 0);
    std::printf("%-30s frames %3d  dithered %6.2f %6.2f dB  dither off %6.2f %6.2f dB\n", c.fixture,
                as.frames, as.snr[0], as.snr[1], cl.snr[0], cl.snr[1]);
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_GE(as.snr[ch], c.dithered) << "channel " << ch;
      EXPECT_GE(cl.snr[ch], c.clean) << "channel " << ch;
    }
  }
}

// ffmpeg's encoder never switches to short blocks: set blksw in a pattern over the channels and
// blocks of encoded frames (the field does not change the syntax) and compare the transforms.
TEST(Ac3DecoderPeer, BlockSwitchingMatchesFfmpeg) {
  for (const char* name : {"tonalax_20_48k_192k.ac3", "tonalax_51_48k_192k_cpl.ac3"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> stream = ReadBytes(cwtest::Fixture(name));
    ASSERT_FALSE(stream.empty());
    const std::vector<uint8_t> edited =
        EditFrames(stream, [](uint8_t* f, int n, const Ac3FrameInfo& info, int index) {
          // With dither left on, its noise would swamp the differences between the transforms that
          // this test measures.
          DitherOff(f, n, info, index);
          const int nch = ac3::kChannels[info.acmod];
          // The blksw flags open each block, one bit per full-bandwidth channel. In frame 0,
          // channel 0 gets short blocks at 0 and 3 and channel 1 at 2 and 5, so long and short
          // blocks overlap in both orders and the channels switch at different times.
          for (int blk = 0; blk < 6; ++blk)
            for (int ch = 0; ch < nch; ++ch)
              PutBits(f, info.blockBit[blk] + ch, 1, ((blk + ch + index) % 3) == 0 ? 1 : 0);
        });
    const PeerResult r = CompareWithFfmpeg(edited, Stage(edited, "blksw.ac3"));
    std::printf("%-30s block switching %6.2f %6.2f dB\n", name, r.snr[0], r.snr[1]);
    EXPECT_EQ(r.bad, 0);
    EXPECT_GE(r.snr[0], 70);  // 76.6 to 79.7 measured
    EXPECT_GE(r.snr[1], 70);
  }
}

// 1+1 mode, delta bit allocation and the optional fields ffmpeg's encoder never writes (dynamic
// range and compression words are read and not applied; ffmpeg runs with -drc_scale 0): frames
// written by the tests' own writer, decoded by both.
TEST(Ac3DecoderPeer, WrittenFramesMatchFfmpeg) {
  struct Case {
    int acmod;
    bool delta, extras;
  };
  // In AC-3, acmod 0 is 1+1 (two independent mono programmes), 1 is mono, 2 is stereo and 7 is
  // three front and two surround channels.
  for (const Case c : {Case{0, false, false}, Case{0, true, true}, Case{1, true, false}, Case{2, true, false},
                       Case{2, false, true}, Case{7, true, true}}) {
    SCOPED_TRACE(testing::Message() << "acmod " << c.acmod << " delta " << c.delta << " extras " << c.extras);
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 24; ++i) {
      const std::vector<uint8_t> f = WriteFrame(FrameSpec{c.acmod, c.delta, i + 1, c.extras});
      ASSERT_FALSE(f.empty());
      stream.insert(stream.end(), f.begin(), f.end());
    }
    const std::string path = Stage(stream, "written.ac3");
    // A 1+1 stream is decoded twice, once for each programme; the other modes have just one output
    // to compare.
    for (int dual = 0; dual < (c.acmod == 0 ? 2 : 1); ++dual) {
      const PeerResult r = CompareWithFfmpeg(stream, path, dual);
      std::printf("written acmod %d delta %d extras %d channel %d: %6.2f %6.2f dB\n", c.acmod, c.delta,
                  c.extras, dual, r.snr[0], r.snr[1]);
      EXPECT_EQ(r.frames, 24);
      EXPECT_EQ(r.bad, 0);
      const Decoded d = DecodeAll(stream, dual);
      // A high ratio proves little if the signal is nearly silent or mostly clipped, so the level
      // is checked as well. For 24 frames, or 73728 values, more than 18432 must exceed 300 in
      // size and fewer than 73 may sit at a limit.
      size_t loud = 0, clipped = 0;
      for (int16_t v : d.pcm) {
        loud += std::abs(int(v)) > 300;
        clipped += v == 32767 || v == -32768;
      }
      EXPECT_GT(loud, d.pcm.size() / 4);
      EXPECT_LT(clipped, d.pcm.size() / 1000);
      EXPECT_GE(r.snr[0], 70);
      EXPECT_GE(r.snr[1], 70);
    }
  }
}

TEST(Ac3DecoderExact, FlippedBitGivesOneSilentFrameAndDecodingGoesOn) {
  // Without dither a frame's samples depend on its own data and the overlap only, so everything
  // outside the damaged stretch can be compared for equality.
  const std::vector<uint8_t> clean =
      EditFrames(ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3")), DitherOff);
  const Decoded ref = DecodeAll(clean);
  const auto frames = SplitFrames(clean);
  ASSERT_GT(frames.size(), 12u);
  // The three places are the checksum word after the sync word (bits 16 to 31), the body of the
  // frame, and the checksum word that ends the frame.
  for (size_t bitInFrame : {size_t(20), size_t(300), frames[5].second * 8 - 3}) {
    SCOPED_TRACE(bitInFrame);
    std::vector<uint8_t> broken = clean;
    const size_t bit = frames[5].first * 8 + bitInFrame;
    // Bits are numbered from the top of each byte: bit 20 of the frame is in its byte 2 under mask
    // 0x08.
    broken[bit / 8] ^= uint8_t(0x80u >> (bit % 8));
    const Decoded d = DecodeAll(broken);
    // The bad frame still counts and still yields a full frame of output, so later frames keep
    // their positions in the PCM.
    ASSERT_EQ(d.frames, ref.frames);
    ASSERT_EQ(d.badIndex, std::vector<int>{5});
    for (int i = 5 * kFramePcm; i < 6 * kFramePcm; ++i) ASSERT_EQ(d.pcm[i], 0);
    EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.begin() + 5 * kFramePcm, ref.pcm.begin()));
    // The frame after the silent one starts without overlap; from the next one on all is equal.
    EXPECT_TRUE(std::equal(d.pcm.begin() + 7 * kFramePcm, d.pcm.end(), ref.pcm.begin() + 7 * kFramePcm));
  }
}

TEST(Ac3DecoderExact, MonoGivesEqualChannels) {
  const Decoded d = DecodeAll(ReadBytes(cwtest::Fixture("tonalax_10_48k_64k.ac3")));
  ASSERT_GT(d.frames, 0);
  int nonzero = 0;
  for (size_t i = 0; i + 1 < d.pcm.size(); i += 2) {
    ASSERT_EQ(d.pcm[i], d.pcm[i + 1]) << i;
    nonzero += d.pcm[i] != 0;
  }
  // Counting one per pair, this asks for sound in more than half of the pairs; equal channels
  // alone would also be true of silence.
  EXPECT_GT(nonzero, int(d.pcm.size() / 4));
}

TEST(Ac3DecoderExact, JunkBeforeTheFirstSyncWordIsSkipped) {
  const std::vector<uint8_t> stream = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  std::vector<uint8_t> junk;
  uint32_t seed = 12345;
  for (int i = 0; i < 3001; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint8_t b = uint8_t(seed >> 16);
    // A sync word is 0x0B 0x77, so leaving out 0x0B makes sure that the random bytes hold none,
    // nor form one with the stream that follows.
    if (b == 0x0B) b = 0x0C;
    junk.push_back(b);
  }
  // Also a false sync word whose header is invalid (sample-rate code 3).
  const uint8_t fake[] = {0x0B, 0x77, 0x12, 0x34, 0xC5, 0x00};
  // With these 6 bytes the junk is 3007 bytes long. That is odd, so the first real frame does not
  // start on a 16-bit boundary.
  junk.insert(junk.begin() + 1000, fake, fake + sizeof fake);
  junk.insert(junk.end(), stream.begin(), stream.end());
  const Decoded a = DecodeAll(stream), b = DecodeAll(junk);
  EXPECT_EQ(b.frames, a.frames);
  EXPECT_EQ(b.bad, 0);
  EXPECT_EQ(b.pcm, a.pcm);
}

TEST(Ac3DecoderExact, TruncatedLastFrameIsNotDecoded) {
  const std::vector<uint8_t> stream = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  const auto frames = SplitFrames(stream);
  ASSERT_GT(frames.size(), 3u);
  std::vector<uint8_t> cut(stream.begin(), stream.begin() + long(frames.back().first + frames.back().second / 2));
  const Decoded all = DecodeAll(stream), d = DecodeAll(cut);
  EXPECT_EQ(d.frames, all.frames - 1);
  EXPECT_EQ(d.bad, 0);
  // The range is that of the shorter decode; going by all.pcm would read past the end of d.pcm.
  EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.end(), all.pcm.begin()));
  // The decoder leaves the input on the partial frame and asks for more.
  Ac3Decoder dec;
  uint8_t pcm[Ac3Decoder::kFrameOutputBytes];
  Ac3InputSpan span{};
  span.input = cut.data() + frames.back().first;
  span.inputEnd = cut.data() + cut.size();
  span.output = pcm;
  span.capacity = sizeof pcm;
  // Leaving the pointer in place lets a caller append the rest of the frame and call again without
  // losing its first half.
  EXPECT_EQ(dec.Decode(&span), kAc3NeedMore);
  EXPECT_EQ(span.input, cut.data() + frames.back().first);
  EXPECT_EQ(span.produced, 0);
}

TEST(Ac3DecoderExact, NeverWritesPastTheCapacity) {
  const std::vector<uint8_t> stream = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  Ac3Decoder dec;
  // The filler makes a stray write visible, even one of zeros.
  std::vector<uint8_t> pcm(Ac3Decoder::kFrameOutputBytes, 0xA5);
  Ac3InputSpan span{};
  span.input = stream.data();
  span.inputEnd = stream.data() + stream.size();
  span.output = pcm.data();
  // One byte short of a frame is the tightest refusal. It must come before any input is consumed,
  // or the caller could not repeat the call with more room.
  span.capacity = Ac3Decoder::kFrameOutputBytes - 1;
  EXPECT_EQ(dec.Decode(&span), kAc3NoRoom);
  EXPECT_EQ(span.input, stream.data());
  EXPECT_EQ(span.produced, 0);
  for (uint8_t b : pcm) ASSERT_EQ(b, 0xA5);
}

TEST(Ac3DecoderExact, AlternatingFrameLengthsAt44kDecodeFully) {
  const std::vector<uint8_t> stream = ReadBytes(cwtest::Fixture("tonalax_20_44k_128k.ac3"));
  std::set<size_t> sizes;
  for (const auto& f : SplitFrames(stream)) sizes.insert(f.second);
  // At 44.1 kHz and 128 kbit/s a frame averages about 557.3 bytes, which is no whole number of
  // 16-bit words, so lengths of 556 and 558 bytes are mixed.
  EXPECT_EQ(sizes.size(), 2u);
  size_t total = 0;
  for (const auto& f : SplitFrames(stream)) total += f.second;
  EXPECT_EQ(total, stream.size());
  const Decoded d = DecodeAll(stream);
  EXPECT_EQ(d.bad, 0);
  EXPECT_EQ(d.pcm.size(), size_t(d.frames) * kFramePcm);
}

// Rematrixing switched on in every band of a 2/0 stream that was coded without it: the left
// output becomes L + R and overshoots; it must clip where ffmpeg's float output passes full scale.
TEST(Ac3DecoderExact, OvershootSaturates) {
  const std::vector<uint8_t> stream = ReadBytes(cwtest::Fixture("tonalax_20_quadrature.ac3"));
  ASSERT_FALSE(stream.empty());
  auto bit = [](const uint8_t* f, int pos) { return (f[pos >> 3] >> (7 - (pos & 7))) & 1; };
  int edited = 0;
  const std::vector<uint8_t> loud =
      EditFrames(stream, [&](uint8_t* f, int n, const Ac3FrameInfo& info, int index) {
        // The bit positions below hold for two channels only: two blksw and two dithflag bits make
        // the 4 that are skipped.
        ASSERT_EQ(info.acmod, 2);
        DitherOff(f, n, info, index);
        for (int blk = 0; blk < 6; ++blk) {
          int pos = info.blockBit[blk] + 4;        // blksw, dithflag
          // The dynrng flag is one bit and, when set, is followed by an 8-bit word, hence 9 or 1.
          pos += bit(f, pos) ? 9 : 1;              // dynrng
          if (bit(f, pos++)) {
            ASSERT_EQ(bit(f, pos++), 0);           // coupling strategy: not in use
          }
          // Only blocks that already carry the four flags are changed, because adding them
          // elsewhere would shift all later bits. A block without them goes on using the last ones
          // sent.
          if (bit(f, pos++)) { PutBits(f, pos, 4, 0xF); ++edited; }  // rematrixing flags
        }
      });
  ASSERT_GT(edited, 0);
  const std::string path = Stage(loud, "loud.ac3");
  const Decoded d = DecodeAll(loud);
  EXPECT_EQ(d.bad, 0);
  std::vector<float> ff;
  int channels = 0;
  ASSERT_TRUE(FfmpegDecode(path, &ff, &channels));
  ASSERT_EQ(channels, 2);
  ASSERT_EQ(ff.size(), d.pcm.size());
  int clipped = 0;
  for (size_t i = 0; i < ff.size(); ++i) {
    // The half step beyond each limit leaves borderline values to the tolerance below. For
    // example, 1.1 gives 36043.7 and must come out as 32767, while 1.0 gives 32767.0 and may be
    // off by up to 2.
    const double want = ff[i] * 32767.0;
    if (want > 32767.5) { ++clipped; ASSERT_EQ(d.pcm[i], 32767) << i; }
    else if (want < -32768.5) { ++clipped; ASSERT_EQ(d.pcm[i], -32768) << i; }
    else ASSERT_NEAR(d.pcm[i], want, 2.0) << i;
  }
  // Without enough clipped samples the loop above could pass and say nothing about saturation.
  EXPECT_GT(clipped, 1000);
}

TEST(Ac3DecoderExact, LfeAloneGivesSilence) {
  const Decoded d = DecodeAll(ReadBytes(cwtest::Fixture("tonalax_51_lfe_only.ac3")));
  ASSERT_GT(d.frames, 0);
  EXPECT_EQ(d.bad, 0);
  // The low-frequency channel has no part in the stereo output; a difference of one step is
  // allowed for rounding remains.
  for (int16_t v : d.pcm) ASSERT_LE(std::abs(int(v)), 1);
}

TEST(Ac3DecoderExact, ResetClearsTheOverlap) {
  const std::vector<uint8_t> clean =
      EditFrames(ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3")), DitherOff);
  const auto frames = SplitFrames(clean);
  ASSERT_GT(frames.size(), 21u);
  auto decodeFrame = [&](Ac3Decoder& dec, size_t i, uint8_t* pcm) {
    Ac3InputSpan span{};
    // The input runs to the end of the stream, but one call decodes one frame, so the start offset
    // alone picks which.
    span.input = clean.data() + frames[i].first;
    span.inputEnd = clean.data() + clean.size();
    span.output = pcm;
    span.capacity = Ac3Decoder::kFrameOutputBytes;
    return dec.Decode(&span);
  };
  uint8_t a[Ac3Decoder::kFrameOutputBytes], b[Ac3Decoder::kFrameOutputBytes];
  Ac3Decoder used, fresh;
  for (size_t i = 0; i < 10; ++i) decodeFrame(used, i, a);
  // Frame 20 does not follow frame 9. Were the overlap kept, the first block of frame 20 would be
  // added to the tail of frame 9 and differ from the fresh decoder's.
  used.Reset();
  ASSERT_EQ(decodeFrame(used, 20, a), kAc3Decoded);
  ASSERT_EQ(decodeFrame(fresh, 20, b), kAc3Decoded);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}
