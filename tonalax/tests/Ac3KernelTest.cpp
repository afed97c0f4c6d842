// The two members of the transform and of the final overlap give the same bits: on random and
// extreme blocks, and on whole streams (with and without block switching) through the decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tests/harness/TestEnv.h"
#include "tonalax/Ac3Imdct.h"
#include "tonalax/Ac3Tables.h"
#include "tonalax/tests/Ac3TestStreams.h"

using ac3::Ac3Imdct;
using ac3::KernelMember;

namespace {

// Blocks of 256 coefficients: seeded random of several scales, zeros, full scale, alternating.
std::vector<std::vector<float>> Blocks() {
  std::vector<std::vector<float>> blocks;
  std::mt19937 rng(20261219);
  // Fifty blocks per scale, from tiny values to far beyond the 16-bit range; with the four fixed
  // blocks below that makes 204.
  for (float scale : {1.0f, 1e-6f, 32767.0f * 2.0f, 1e6f}) {
    std::uniform_real_distribution<float> d(-scale, scale);
    for (int i = 0; i < 50; ++i) {
      std::vector<float> b(256);
      for (float& v : b) v = d(rng);
      blocks.push_back(b);
    }
  }
  blocks.emplace_back(256, 0.0f);
  blocks.emplace_back(256, 65534.0f);
  blocks.emplace_back(256, -65534.0f);
  std::vector<float> alt(256);
  for (int i = 0; i < 256; ++i) alt[i] = i % 2 ? -40000.0f : 40000.0f;
  blocks.push_back(alt);
  return blocks;
}

// Compares bits, not values: +0 and -0 count as different, and a NaN equals itself when its bits
// match.
bool Same(const float* a, const float* b, int n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

}  // namespace

TEST(Ac3Kernels, MembersGiveTheSameBits) {
  Ac3Imdct plain(KernelMember::kPlain), simd(KernelMember::kSse2);
  // The object reports the member it really uses, so a processor without SSE2 skips the test
  // instead of comparing plain with plain.
  if (simd.Member() != KernelMember::kSse2) GTEST_SKIP() << "no SSE2 on this processor";
  const auto blocks = Blocks();
  std::mt19937 rng(7);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const float* c0 = blocks[i].data();
    // A second, different block for the pair transform, wrapping at the end: block 190 is paired
    // with block 3.
    const float* c1 = blocks[(i + 17) % blocks.size()].data();
    float a[512], b[512], a1[512], b1[512];
    plain.Long(c0, a);
    simd.Long(c0, b);
    EXPECT_TRUE(Same(a, b, 512)) << "long";
    plain.Short(c0, a);
    simd.Short(c0, b);
    EXPECT_TRUE(Same(a, b, 512)) << "short";
    // Short has overwritten a, so the long transform runs again before the comparison with
    // LongPair. Its results a and a1 then feed both overlap calls, which keeps a transform
    // difference out of the overlap check.
    plain.Long(c0, a);
    plain.Long(c1, a1);
    simd.LongPair(c0, c1, b, b1);
    EXPECT_TRUE(Same(a, b, 512) && Same(a1, b1, 512)) << "long pair";

    // The overlap with random delay lines, both members; results reach past the 16-bit range.
    float d0p[256], d1p[256], d0s[256], d1s[256];
    std::uniform_real_distribution<float> d(-40000.0f, 40000.0f);
    // Each member gets its own copy of the same delay lines, because OverlapToPcm updates them and
    // the updated contents are compared too.
    for (int k = 0; k < 256; ++k) d0p[k] = d0s[k] = d(rng), d1p[k] = d1s[k] = d(rng);
    int16_t pp[512], ps[512];
    ac3::OverlapToPcm(a, a1, d0p, d1p, pp, KernelMember::kPlain);
    ac3::OverlapToPcm(a, a1, d0s, d1s, ps, KernelMember::kSse2);
    EXPECT_EQ(std::memcmp(pp, ps, sizeof pp), 0) << "overlap";
    EXPECT_TRUE(Same(d0p, d0s, 256) && Same(d1p, d1s, 256)) << "delay lines";
  }
}

// Decodes each stream twice, first with the variable unset and then with it set to 1, and expects
// identical PCM. ChosenMember(true) has to follow each change of the variable and precede
// DecodeAll, so that the new choice is in force when the decoder is built.
TEST(Ac3Kernels, PlainKernelsForcedByTheEnvironmentDecodeTheSameStreams) {
  struct Case {
    const char* fixture;
    bool blockSwitch;
  };
  for (const Case& c : {Case{"tonalax_20_48k_192k.ac3", false}, Case{"tonalax_51_48k_448k_mix.ac3", false},
                        Case{"tonalax_20_48k_192k.ac3", true}, Case{"tonalax_51_48k_192k_cpl.ac3", true}}) {
    SCOPED_TRACE(c.fixture);
    std::vector<uint8_t> stream = ac3test::ReadBytes(cwtest::Fixture(c.fixture));
    ASSERT_FALSE(stream.empty());
    if (c.blockSwitch) {
      stream = ac3test::EditFrames(stream, [](uint8_t* f, int, const Ac3FrameInfo& info, int index) {
        const int nch = ac3::kChannels[info.acmod];
        // Sets the block switch flag of every third channel, moving on by one with each block and
        // frame. In block 0 of frame 0 channel 0 is switched and channel 1 is not, so long and
        // short transforms meet within one block.
        for (int blk = 0; blk < 6; ++blk)
          for (int ch = 0; ch < nch; ++ch)
            ac3test::PutBits(f, info.blockBit[blk] + ch, 1, ((blk + ch + index) % 3) == 0 ? 1 : 0);
      });
    }
    ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
    ac3::ChosenMember(true);
    const ac3test::Decoded simd = ac3test::DecodeAll(stream);
    ::setenv("CUTWEAVE_PLAIN_KERNELS", "1", 1);
    EXPECT_EQ(ac3::ChosenMember(true), KernelMember::kPlain);
    const ac3test::Decoded plain = ac3test::DecodeAll(stream);
    ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
    // Makes the choice again with the variable unset, so that later tests in this process don't
    // inherit the plain kernels.
    ac3::ChosenMember(true);
    // Two decodes that both produced nothing would compare equal, so at least one frame is
    // required.
    ASSERT_GT(plain.frames, 0);
    EXPECT_EQ(plain.frames, simd.frames);
    EXPECT_TRUE(plain.pcm == simd.pcm);
  }
}
