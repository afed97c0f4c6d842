// The converter filters: the conversion's fixed points, chroma placement and orientation, and
// whole decoded files through the filters against ffmpeg's own conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "engine/ColorConvert.h"
#include "engine/CvtColorFilter.h"
#include "engine/Yuy2Filter.h"
#include "platform/tests/filters/ChainKit.h"
#include "platform/win/WinMediaTypes.h"

namespace {

using namespace flt;

// A YUY2 picture with every pixel (y, u, v).
std::vector<uint8_t> Uniform(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> p(colorconv::Yuy2RowBytes(w) * static_cast<size_t>(h));
  for (size_t i = 0; i + 3 < p.size(); i += 4) {
    p[i] = y;
    p[i + 1] = u;
    p[i + 2] = y;
    p[i + 3] = v;
  }
  return p;
}

TEST(ColorConvert, FixedPointsOfTheConversion) {
  struct Row {
    uint8_t y, u, v, b, g, r;
  };
  const Row rows[] = {{16, 128, 128, 0, 0, 0},       {126, 128, 128, 127, 127, 127}, {235, 128, 128, 253, 253, 253},
                      {255, 128, 128, 255, 255, 255}, {81, 90, 240, 0, 0, 253}};
  for (const Row& r : rows) {
    const int w = 16, h = 2;
    std::vector<uint8_t> src = Uniform(w, h, r.y, r.u, r.v);
    std::vector<uint8_t> dst(DibStride(w, 24) * h);
    colorconv::ConvertYuy2ToRgb24(src.data(), dst.data(), w, h);
    EXPECT_EQ(r.b, dst[0]) << int(r.y);
    EXPECT_EQ(r.g, dst[1]) << int(r.y);
    EXPECT_EQ(r.r, dst[2]) << int(r.y);
  }
}

TEST(ColorConvert, ChromaOfUpperRowsColoursTwoPixelsOfBothRows) {
  const int w = 198, h = 6;  // not a multiple of 8 or 16
  std::vector<uint8_t> src = Uniform(w, h, 126, 128, 128);
  const size_t row = colorconv::Yuy2RowBytes(w);
  src[2 * row + 4 * 5 + 3] = 240;  // pixel pair 5 of row 2 (upper row of pair 1): red
  src[3 * row + 4 * 7 + 3] = 240;  // lower row of the same pair: ignored
  std::vector<uint8_t> dst(DibStride(w, 24) * h, 0xEE);
  colorconv::ConvertYuy2ToRgb24(src.data(), dst.data(), w, h);
  auto px = [&](int x, int y) { return dst.data() + DibStride(w, 24) * static_cast<size_t>(h - 1 - y) + 3 * x; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool red = (y == 2 || y == 3) && (x == 10 || x == 11);
      EXPECT_EQ(red ? 255 : 127, px(x, y)[2]) << x << "," << y;
    }
  // Row padding is written (zero), nothing beyond the picture.
  for (int y = 0; y < h; ++y) EXPECT_EQ(0, px(w, y)[0]);
}

TEST(ColorConvert, BottomUpOutputAndRowOrderOfRgb32) {
  const int w = 720, h = 480;
  std::vector<uint8_t> src = Uniform(w, h, 126, 128, 128);
  for (size_t i = 0; i < colorconv::Yuy2RowBytes(w); i += 2) src[i] = 235;  // the top row white
  std::vector<uint8_t> dst(DibStride(w, 24) * h);
  colorconv::ConvertYuy2ToRgb24(src.data(), dst.data(), w, h);
  EXPECT_EQ(253, dst[DibStride(w, 24) * (h - 1)]);  // last memory row: the picture's top
  EXPECT_EQ(127, dst[0]);
  // 32 to 24 bits keeps the row order; a width of 197 has padded 24-bit rows.
  const int w2 = 197, h2 = 3;
  std::vector<uint8_t> s32(static_cast<size_t>(w2) * 4 * h2);
  for (size_t i = 0; i < s32.size(); ++i) s32[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> d24(DibStride(w2, 24) * h2, 0xEE);
  colorconv::ConvertRgb32ToRgb24(s32.data(), d24.data(), w2, h2);
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(s32[(static_cast<size_t>(y) * w2 + x) * 4 + c], d24[DibStride(w2, 24) * y + 3 * x + c]);
}

// Both members of the row converter, byte for byte, on random rows.  Values outside the
// nominal ranges make the 16-bit sums wrap; the widths leave remainders of the eight-pixel step.
struct MemberCase {
  const char* name;
  int w, h;
  int lo, hi;         // sample values drawn from lo..hi
  bool extremesOnly;  // only lo or hi
  friend void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }
};

class YuvMembers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(YuvMembers, SimdMatchesPlain) {
  const MemberCase& c = GetParam();
  std::mt19937 rng(20261219u + static_cast<unsigned>(c.w * 31 + c.h));
  std::uniform_int_distribution<int> dist(c.lo, c.hi);
  auto draw = [&] { return static_cast<uint8_t>(c.extremesOnly ? (rng() & 1 ? c.hi : c.lo) : dist(rng)); };
  // Row level: exact-size buffers, so a step past the last pair is an overrun.
  const int pairs = (c.w + 1) / 2;
  std::vector<uint8_t> yA(2 * static_cast<size_t>(pairs)), yB(yA.size()), u(static_cast<size_t>(pairs)),
      v(u.size());
  for (int round = 0; round < 20; ++round) {
    for (auto* p : {&yA, &yB, &u, &v})
      for (uint8_t& b : *p) b = draw();
    std::vector<uint8_t> pa(6 * static_cast<size_t>(pairs)), pb(pa.size()), sa(pa.size()), sb(pa.size());
    colorconv::YuvToRgb24RowsPlain(pa.data(), pb.data(), yA.data(), yB.data(), u.data(), v.data(), pairs);
    colorconv::YuvToRgb24RowsSse2(sa.data(), sb.data(), yA.data(), yB.data(), u.data(), v.data(), pairs);
    ASSERT_EQ(pa, sa) << c.name << " round " << round;
    ASSERT_EQ(pb, sb) << c.name << " round " << round;
  }
  // Whole frames through the chosen member, once forced plain and once SIMD.
  std::vector<uint8_t> src(colorconv::Yuy2RowBytes(c.w) * static_cast<size_t>(c.h));
  for (uint8_t& b : src) b = draw();
  std::vector<uint8_t> plain(DibStride(c.w, 24) * static_cast<size_t>(c.h), 0xEE), simd(plain);
  ::setenv("CUTWEAVE_PLAIN_KERNELS", "1", 1);
  bool usedSimd = true;
  colorconv::SelectYuvRows(&usedSimd);
  EXPECT_FALSE(usedSimd);
  colorconv::ConvertYuy2ToRgb24(src.data(), plain.data(), c.w, c.h);
  ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
  colorconv::SelectYuvRows(&usedSimd);
  EXPECT_TRUE(usedSimd);
  colorconv::ConvertYuy2ToRgb24(src.data(), simd.data(), c.w, c.h);
  EXPECT_EQ(plain, simd) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, YuvMembers,
    ::testing::Values(MemberCase{"Full", 720, 480, 0, 255, false}, MemberCase{"Nominal", 352, 240, 16, 240, false},
                      MemberCase{"Extremes", 64, 4, 0, 255, true}, MemberCase{"Odd", 197, 7, 0, 255, false},
                      MemberCase{"Narrow", 3, 3, 0, 255, false}, MemberCase{"Width10", 10, 2, 0, 255, true},
                      MemberCase{"Width22", 22, 5, 0, 255, false}, MemberCase{"Width1", 1, 1, 0, 255, true}),
    [](const ::testing::TestParamInfo<MemberCase>& i) { return std::string(i.param.name); });

TEST(ColorFilters, OutputTypeOnlyAfterTheInputConnects) {
  auto* y = new Yuy2Filter;
  y->NonDelegatingAddRef();
  CMediaType mt;
  EXPECT_EQ(E_UNEXPECTED, y->GetMediaType(0, &mt));
  y->NonDelegatingRelease();
}

struct ViaConverter {
  const char* fixture;
  GUID subtype;
  CLSID splitter;
  CLSID decoder;
  bool yuy2;  // Yuy2Filter after the MPEG-2 decoder's YUY2; else CvtColorFilter after RGB32
};

class ConverterChains : public ::testing::TestWithParam<ViaConverter> {};

TEST_P(ConverterChains, FramesMatchFfmpeg) {
  const ViaConverter& c = GetParam();
  if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP();
  Watchdog dog(60);
  std::string path = cwtest::Fixture(c.fixture);
  Chain chain(ReadAll(path), c.subtype, c.splitter);
  ASSERT_EQ(S_OK, chain.result.splitterConnect);
  CTransformFilter* conv = c.yuy2 ? static_cast<CTransformFilter*>(new Yuy2Filter) : new CvtColorFilter;
  conv->NonDelegatingAddRef();
  HRESULT hr = chain.Connect(MEDIATYPE_Video, c.decoder, conv, false);
  // The converter's output format, with DIB rows.
  CMediaType out;
  ASSERT_EQ(S_OK, conv->GetMediaType(0, &out));
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, conv->GetMediaType(1, &out));
  conv->NonDelegatingRelease();
  ASSERT_EQ(S_OK, hr);
  ASSERT_TRUE(chain.RunToEnd());
  CMediaType vt = chain.vsink->Type();
  int w = Vih(vt)->bmiHeader.biWidth, h = Vih(vt)->bmiHeader.biHeight;
  EXPECT_EQ(DibStride(w, 24) * static_cast<DWORD>(h), Vih(vt)->bmiHeader.biSizeImage);
  // The YUY2 converter's fixed-point arithmetic is held against ffmpeg's quick conversion, the
  // RGB32 road against its exact one (the decoder's own).
  std::vector<std::string> peer = PeerFrames(path, w, h, c.yuy2 ? "" : kPeerRgbFlags);
  std::vector<Rendered> got = chain.vsink->Take();
  ASSERT_EQ(peer.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(Vih(vt)->bmiHeader.biSizeImage, got[i].data.size());
    // YUY2 keeps the upper row's chroma only: a small difference on colour edges.
    EXPECT_LT(MeanDiff(peer[i], Unpad(got[i].data, w, h)), c.yuy2 ? 4.0 : 0.5) << "frame " << i;
  }
}

// A decoded MPEG-2 file through the YUY2 converter: the same frames with the plain member forced.
std::vector<Rendered> Yuy2ChainFrames(const std::string& path) {
  Chain chain(ReadAll(path), MEDIASUBTYPE_MPEG2_PROGRAM, CLSID_Mpeg2PsSplitter);
  EXPECT_EQ(S_OK, chain.result.splitterConnect);
  auto* conv = new Yuy2Filter;
  conv->NonDelegatingAddRef();
  HRESULT hr = chain.Connect(MEDIATYPE_Video, CLSID_Mpeg2VideoDecoder, conv, false);
  conv->NonDelegatingRelease();
  EXPECT_EQ(S_OK, hr);
  if (hr != S_OK || !chain.RunToEnd()) return {};
  return chain.vsink->Take();
}

TEST(ColorFilters, PlainOverrideGivesTheSameFrames) {
  if (!cwtest::HaveFixture("flt_ps_mp2.mpg")) GTEST_SKIP();
  Watchdog dog(120);
  std::string path = cwtest::Fixture("flt_ps_mp2.mpg");
  bool simd = false;
  ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
  colorconv::SelectYuvRows(&simd);
  EXPECT_TRUE(simd);
  std::vector<Rendered> fast = Yuy2ChainFrames(path);
  ::setenv("CUTWEAVE_PLAIN_KERNELS", "1", 1);
  colorconv::SelectYuvRows(&simd);
  EXPECT_FALSE(simd);
  std::vector<Rendered> plain = Yuy2ChainFrames(path);
  ::unsetenv("CUTWEAVE_PLAIN_KERNELS");
  colorconv::SelectYuvRows();
  ASSERT_FALSE(fast.empty());
  ASSERT_EQ(fast.size(), plain.size());
  for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i].data, plain[i].data) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConverterChains,
                         ::testing::Values(ViaConverter{"flt_ps_mp2.mpg", MEDIASUBTYPE_MPEG2_PROGRAM,
                                                        CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder, true},
                                           ViaConverter{"flt_movie.mov", MEDIASUBTYPE_QTMovie, CLSID_QTMovieParser,
                                                        CLSID_AVIDec, false}),
                         [](const ::testing::TestParamInfo<ViaConverter>& i) { return i.param.yuy2 ? "Yuy2" : "Rgb32"; });

}  // namespace
