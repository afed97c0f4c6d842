// Codec and audio tag names for the information windows and dialogs, checked against the
// names the ffmpeg command line lists for the same codecs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/vfw/AudioCompression.h"
#include "platform/vfw/VideoCompressor.h"
#include "tests/harness/TestEnv.h"

namespace {

// The description `ffmpeg -codecs` gives a codec ("mjpeg" -> "Motion JPEG").
std::string FfmpegLongName(const std::string& codec) {
  // The listing is static, so ffmpeg runs once for all lookups; if the output came back empty, the
  // next call tries again.
  static std::string list;
  if (list.empty()) cwtest::RunCommand("ffmpeg -hide_banner -codecs", &list);
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string flags, name;
    ls >> flags >> name;
    // A row counts when its second word is the codec name and its first is as wide as the
    // six-character flag column, which passes over headings.
    if (name != codec || flags.size() != 6) continue;
    std::string rest;
    std::getline(ls, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    // Both positions are measured in the uncut text. As each cut keeps the beginning, the shorter
    // one wins, and a missing marker leaves the text whole.
    return rest.substr(0, rest.find(" (decoders:")).substr(0, rest.find(" (encoders:"));
  }
  // An unlisted codec gives an empty string, which the video test checks for so that two empty
  // names cannot pass as equal.
  return {};
}

// The cast keeps the low byte of each character, which is enough for the ASCII names compared
// here.
std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w);
  return s;
}

}  // namespace

TEST(VfwCodecNames, VideoCompressorsAreNamedByTheirCode) {
  struct {
    FOURCC code;
    const char* codec;
  } cases[] = {
      {MAKEFOURCC('M', 'J', 'P', 'G'), "mjpeg"},     {MAKEFOURCC('d', 'v', 's', 'd'), "dvvideo"},
      {MAKEFOURCC('D', 'V', 'S', 'D'), "dvvideo"},   {MAKEFOURCC('F', 'M', 'P', '4'), "mpeg4"},
      {MAKEFOURCC('D', 'I', 'V', '3'), "msmpeg4v3"}, {MAKEFOURCC('x', 'v', 'i', 'd'), "mpeg4"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.codec);
    HIC h = ICOpen(ICTYPE_VIDEO, c.code, ICMODE_QUERY);
    ASSERT_NE(h, nullptr);
    ICINFO info;
    // On success the call returns the number of bytes copied.
    ASSERT_EQ(ICGetInfo(h, &info, sizeof info), static_cast<LRESULT>(sizeof info));
    EXPECT_EQ(info.dwSize, sizeof info);
    EXPECT_EQ(info.fccHandler, c.code);
    EXPECT_EQ(Narrow(info.szName), c.codec);
    const std::string peer = FfmpegLongName(c.codec);
    EXPECT_FALSE(peer.empty());
    EXPECT_EQ(Narrow(info.szDescription), peer);
    // A short buffer gets only what fits.
    ICINFO part{};
    // Eight bytes cover dwSize and fccType, so fccHandler at offset 8 must keep its zero.
    EXPECT_EQ(ICGetInfo(h, &part, 8), 8);
    EXPECT_EQ(part.fccHandler, 0u);
    EXPECT_EQ(ICClose(h), ICERR_OK);
  }
  HIC enc = ICOpen(ICTYPE_VIDEO, MAKEFOURCC('M', 'J', 'P', 'G'), ICMODE_COMPRESS);
  EXPECT_NE(enc, nullptr);
  ICClose(enc);
  // The next four opens each spoil one thing: an unknown code, a type other than video, a drawing
  // mode, and a zero code.
  EXPECT_EQ(ICOpen(ICTYPE_VIDEO, MAKEFOURCC('Z', 'Z', 'Z', '9'), ICMODE_QUERY), nullptr);
  EXPECT_EQ(ICOpen(MAKEFOURCC('a', 'u', 'd', 'c'), MAKEFOURCC('M', 'J', 'P', 'G'), ICMODE_QUERY), nullptr);
  EXPECT_EQ(ICOpen(ICTYPE_VIDEO, MAKEFOURCC('M', 'J', 'P', 'G'), ICMODE_DRAW), nullptr);
  EXPECT_EQ(ICOpen(ICTYPE_VIDEO, 0, ICMODE_QUERY), nullptr);
  EXPECT_EQ(ICGetInfo(nullptr, nullptr, 0), 0);
  EXPECT_EQ(ICClose(nullptr), ICERR_BADHANDLE);
}

TEST(VfwCodecNames, AudioTagsAreNamedByTheirTag) {
  struct {
    DWORD tag;
    const char* codec;
  } cases[] = {{0x0001, "pcm_s16le"}, {0x0055, "mp3"}, {0x0050, "mp2"}, {0x0161, "wmav2"}, {0x2000, "ac3"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.codec);
    ACMFORMATTAGDETAILSA d{};
    d.cbStruct = sizeof d;
    d.dwFormatTag = c.tag;
    ASSERT_EQ(acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_NOERROR);
    // The name field holds 48 characters with its terminator, so the ffmpeg name is cut to 47
    // before comparing.
    EXPECT_EQ(std::string(d.szFormatTag), FfmpegLongName(c.codec).substr(0, 47));
    EXPECT_EQ(d.dwFormatTag, c.tag);
  }
  ACMFORMATTAGDETAILSA d{};
  d.cbStruct = sizeof d;
  d.dwFormatTag = 0x7A7A;
  EXPECT_EQ(acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), ACMERR_NOTPOSSIBLE);
  EXPECT_EQ(d.szFormatTag[0], 0);
  // Tag 1 was found above, so this refusal must come from the index query.
  d.dwFormatTag = 1;
  EXPECT_EQ(acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_INDEX), MMSYSERR_NOTSUPPORTED);
  // Twenty bytes is less than the structure, so the size check must refuse a tag that is otherwise
  // known.
  d.cbStruct = 20;
  EXPECT_EQ(acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_INVALPARAM);
}
