// Every motion type the settings can reach, coded and checked against ffmpeg's decode of the
// stream frame by frame, so that no prediction drifts along a group of pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "VencTestUtil.h"
#include "tests/harness/TestEnv.h"

using namespace venctest;
using venc::MacroblockInfo;

namespace {

// Macroblock counts by kind: "intra", "skipped", "frame", "field", "16x8", "dual".
std::map<std::string, int> g_counts;

void CountMacroblocks(venc::VideoEncoderCore& enc) {
  enc.onPictureCoded = [](const MacroblockInfo* mbs, int n, int type, int structure) {
    if (type == venc::I_TYPE) return;
    for (int k = 0; k < n; ++k) {
      const MacroblockInfo& m = mbs[k];
      if (m.macroblock_type & venc::MB_INTRA) ++g_counts["intra"];
      else if (m.skipped) ++g_counts["skipped"];
      else if (!(m.macroblock_type & (venc::MB_FORWARD | venc::MB_BACKWARD))) ++g_counts["nomc"];
      else if (m.motion_type == venc::MC_DMV) ++g_counts["dual"];
      else if (structure == venc::FRAME_PICTURE) ++g_counts[m.motion_type == venc::MC_FRAME ? "frame" : "field"];
      else ++g_counts[m.motion_type == venc::MC_FIELD ? "field" : "16x8"];
    }
  };
}

template <int TopFirst>
void FieldPictures(venc::VideoEncoderCore& enc) {
  CountMacroblocks(enc);
  enc.settingsHook = [](venc::EncoderSettings& b) {
    b.fieldPictures = 1;
    b.progressiveSequence = 0;
    b.progressiveFrame = 0;
    b.topFieldFirst = TopFirst;
  };
}

// Sets concealment_motion_vectors in every picture type on top of a case's own hook.
void (*g_caseHook)(venc::VideoEncoderCore&) = nullptr;
void WithConcealment(venc::VideoEncoderCore& enc) {
  g_caseHook(enc);
  auto inner = enc.settingsHook;
  enc.settingsHook = [inner](venc::EncoderSettings& b) {
    if (inner) inner(b);
    for (int k = 0; k < 3; ++k) b.concealmentMotionVectors[k] = 1;
  };
}

// The picture layer of an MPEG-2 video stream as far as field pictures constrain it.
struct PictureLayer {
  int temporalReference = -1, type = 0, structure = 0, topFieldFirst = -1, framePredFrameDct = -1;
  int concealment = -1, repeatFirstField = -1, progressiveFrame = -1;
  int fcode[4] = {0, 0, 0, 0};
  std::vector<int> slices;  // slice_vertical_position of each slice in stream order
  std::vector<size_t> sliceOffsets;  // byte position of each slice start code
};

std::vector<PictureLayer> ReadPictureLayer(const std::vector<uint8_t>& s) {
  std::vector<PictureLayer> pictures;
  for (size_t k = 0; k + 8 < s.size(); ++k) {
    if (s[k] != 0 || s[k + 1] != 0 || s[k + 2] != 1) continue;
    const uint8_t* b = &s[k + 4];
    int code = s[k + 3];
    if (code == 0x00) {
      PictureLayer p;
      p.temporalReference = (b[0] << 2) | (b[1] >> 6);
      p.type = (b[1] >> 3) & 7;
      pictures.push_back(p);
    } else if (code == 0xB5 && (b[0] >> 4) == 8 && !pictures.empty() && pictures.back().slices.empty()) {
      PictureLayer& p = pictures.back();
      p.fcode[0] = b[0] & 15;
      p.fcode[1] = b[1] >> 4;
      p.fcode[2] = b[1] & 15;
      p.fcode[3] = b[2] >> 4;
      p.structure = b[2] & 3;
      p.topFieldFirst = b[3] >> 7;
      p.framePredFrameDct = (b[3] >> 6) & 1;
      p.concealment = (b[3] >> 5) & 1;
      p.repeatFirstField = (b[3] >> 1) & 1;
      p.progressiveFrame = b[4] >> 7;
    } else if (code >= 0x01 && code <= 0xAF && !pictures.empty()) {
      pictures.back().slices.push_back(code);
      pictures.back().sliceOffsets.push_back(k);
    }
    k += 3;
  }
  return pictures;
}

// The rules of ISO/IEC 13818-2 for the two field pictures of a frame that ffmpeg does not check:
// opposite parities in the order of the setting, one temporal reference, the picture types
// I+I, I+P, P+P or B+B, top_field_first, frame_pred_frame_dct, repeat_first_field and
// progressive_frame 0, f_codes 15 exactly where a picture type has no vectors (an I picture has
// forward ones for its concealment vectors), and one slice per macroblock row of the field,
// counted from 1.
void ExpectFieldPictureLayer(const std::vector<uint8_t>& stream, int frames, int topFirst, int fieldRows,
                             int concealment) {
  std::vector<PictureLayer> p = ReadPictureLayer(stream);
  ASSERT_EQ(static_cast<int>(p.size()), 2 * frames);
  std::vector<int> rows;
  for (int r = 1; r <= fieldRows; ++r) rows.push_back(r);
  for (size_t k = 0; k < p.size(); ++k) {
    const PictureLayer& f = p[k];
    bool first = k % 2 == 0;
    SCOPED_TRACE("field picture " + std::to_string(k));
    EXPECT_EQ(f.structure, first == (topFirst != 0) ? venc::TOP_FIELD : venc::BOTTOM_FIELD);
    EXPECT_EQ(f.topFieldFirst, 0);
    EXPECT_EQ(f.framePredFrameDct, 0);
    EXPECT_EQ(f.concealment, concealment);
    EXPECT_EQ(f.repeatFirstField, 0);
    EXPECT_EQ(f.progressiveFrame, 0);
    EXPECT_EQ(f.slices, rows);
    bool forward = f.type != venc::I_TYPE || concealment, backward = f.type == venc::B_TYPE;
    EXPECT_EQ(f.fcode[0] == 15 && f.fcode[1] == 15, !forward);
    EXPECT_EQ(f.fcode[2] == 15 && f.fcode[3] == 15, !backward);
    if (first) continue;
    const PictureLayer& a = p[k - 1];
    EXPECT_EQ(f.temporalReference, a.temporalReference);
    if (a.type == venc::I_TYPE) EXPECT_TRUE(f.type == venc::I_TYPE || f.type == venc::P_TYPE);
    else EXPECT_EQ(f.type, a.type);
  }
}

struct Case {
  const char* name;
  int M, interlace, fieldPictures;  // fieldPictures: 0 frame pictures, 1 top field first, 2 bottom first
  std::vector<const char*> kinds;
  int topFirst = 1;  // top_field_first of interlaced frame pictures
  int concealment = 0;  // concealment_motion_vectors in every picture type
  int kbps = 3000;
};

class MotionTypes : public ::testing::TestWithParam<Case> {};

TEST_P(MotionTypes, ReachedAndReconstructedLikeTheDecoder) {
  const Case& c = GetParam();
  g_counts.clear();
  EncodeSpec s;
  s.type = 2;
  s.kbps = c.kbps;
  s.vbv = 112;
  s.M = c.M;
  s.N = 12;
  s.interlace = c.interlace;
  s.topFieldFirst = c.topFirst;
  s.frames = 16;
  std::string path = cwtest::MakeTempDir("venc_mt") + "/" + c.name + ".m2v";
  void (*hook)(venc::VideoEncoderCore&) = c.fieldPictures == 0   ? CountMacroblocks
                                          : c.fieldPictures == 1 ? FieldPictures<1>
                                                                 : FieldPictures<0>;
  if (c.concealment) {
    g_caseHook = hook;
    hook = WithConcealment;
  }
  EncodeResult r = Encode(path, s, hook);
  ASSERT_EQ(r.openResult, 0);
  ASSERT_EQ(r.closeResult, 0);
  if (c.fieldPictures)
    ExpectFieldPictureLayer(ReadFile(path), s.frames, c.fieldPictures == 1, 288 / 32, c.concealment);
  std::string options = std::string("-idct int ") + (c.fieldPictures ? kFieldPictureDecodeOptions : "");
  Decoded d = DecodeWithFfmpeg(path, 352, 288, options.c_str());
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.messages, "");
  ASSERT_EQ(static_cast<int>(d.frames.size()), s.frames);
  double worst = 99;
  for (int k = 0; k < s.frames; ++k) worst = std::min(worst, Psnr(r.recon[k].data(), d.frames[k].data(), d.frames[k].size()));
  std::printf("%s: worst reconstruction PSNR %.2f dB;", c.name, worst);
  for (auto& [kname, n] : g_counts) std::printf(" %s %d", kname.c_str(), n);
  std::printf("\n");
  EXPECT_GE(worst, 70.0);
  if (c.fieldPictures) {
    // The same decode still fails on a fault that only its strict mode turns into an error: a
    // slice of the bottom field with quantiser_scale_code 0.
    std::vector<uint8_t> bytes = ReadFile(path);
    std::vector<PictureLayer> p = ReadPictureLayer(bytes);
    ASSERT_GE(p.size(), 2u);
    const PictureLayer& bottom = p[c.fieldPictures == 1 ? 1 : 0];
    ASSERT_EQ(bottom.structure, venc::BOTTOM_FIELD);
    bytes[bottom.sliceOffsets[bottom.sliceOffsets.size() / 2] + 4] &= 0x07;
    std::string damaged = path + ".damaged.m2v";
    FILE* f = std::fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    Decoded bad = DecodeWithFfmpeg(damaged, 352, 288, options.c_str());
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.messages, "");
  }
  for (const char* kind : c.kinds) EXPECT_GT(g_counts[kind], 0) << kind;
}

INSTANTIATE_TEST_SUITE_P(
    Venc, MotionTypes,
    ::testing::Values(Case{"progressive", 3, 0, 0, {"frame", "intra", "skipped"}},
                      Case{"interlaced_frame", 3, 1, 0, {"frame", "field", "skipped"}},
                      Case{"dual_prime_frame", 1, 1, 0, {"dual", "field", "frame"}},
                      Case{"dual_prime_frame_bottom_first", 1, 1, 0, {"dual", "field", "frame"}, 0},
                      // At a lower rate, so that more than a borderline macroblock or two of the still parts
                      // are skipped.
                      Case{"field_pictures", 3, 0, 1, {"field", "16x8", "skipped"}, 1, 0, 1500},
                      Case{"field_pictures_bottom_first", 3, 0, 2, {"field", "16x8"}},
                      Case{"dual_prime_field", 1, 0, 1, {"dual", "field"}},
                      // Intra macroblocks with concealment vectors among searched ones: the vectors'
                      // predictors must follow the decoder's, or the pictures drift.
                      Case{"progressive_concealment", 3, 0, 0, {"frame", "intra", "skipped"}, 1, 1},
                      Case{"field_pictures_concealment", 3, 0, 1, {"field", "16x8", "intra"}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
