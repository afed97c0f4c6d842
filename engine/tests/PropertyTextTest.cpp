// Property and capability strings: the shared syntax, a file's property string, the target's
// parsers, and numbers in the C locale under a comma-decimal locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestDoubles.h"
#include "TestEnv.h"
#include "engine/KvJoblist.h"
#include "engine/PropertyText.h"

namespace {

// Switches to a comma-decimal locale for a scope, compiling one into the test's folder when the
// system has none installed.
struct CommaLocale {
  std::string old;
  bool active = false;
  CommaLocale() {
    // Called with a null name, setlocale only reports the current locale. The name is copied at
    // once because later setlocale calls may overwrite the returned buffer.
    old = std::setlocale(LC_ALL, nullptr);
    if (Try()) return;
    std::string dir = cwtest::MakeTempDir("locale");
    if (cwtest::RunCommand("localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1") == 0) {
      // glibc searches LOCPATH for locales, so the second Try can find the de_DE.UTF-8 folder just
      // compiled. If that fails too, active stays false and the caller decides what it can still
      // check.
      setenv("LOCPATH", dir.c_str(), 1);
      Try();
    }
  }
  bool Try() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      // A locale that loads is not enough: its decimal point must be a comma, otherwise the next
      // name is tried.
      if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') return active = true;
    }
    return false;
  }
  // The locale is process-wide, so without this later tests would run with comma decimals.
  ~CommaLocale() { std::setlocale(LC_ALL, old.c_str()); }
};

TEST(PropertyText, ValuesAreFoundByPlainSubstringSearch) {
  // SIZE is no key of its own here but matches inside FILESIZE and yields 1:16. An empty value and
  // an absent key both give an empty string.
  const std::string props = "WIDTH=352;HEIGHT=;TYPE=MPEG;FILESIZE=1:16;LAST=END";
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"width", "352"}, {"HEIGHT", ""},   {"absent", ""},   {"type", "MPEG"},
               {"SIZE", "1:16"}, {"filesize", "1:16"}, {"last", "END"}};
  for (const Case& c : cases) EXPECT_EQ(proptext::FindValue(props, c.key), c.value) << c.key;

  // NextToken consumes text as it goes, which is what ends the loop, and runs of separators yield
  // no empty tokens.
  std::string text = ";;a;b;;c", token;
  std::vector<std::string> tokens;
  while (KvTarget::NextToken(text, ";", token)) tokens.push_back(token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  std::string none = ";;;";
  EXPECT_EQ(KvTarget::NextToken(none, ";", token), 0);
}

TEST(PropertyText, AFilesPropertyStringIsUpperCaseWithBothParts) {
  KvJoblist jl("P", nullptr, nullptr, "");
  auto* f = new FixedFile(&jl, "/m/a.mpg", 12.5, 29.97, 720, 480);
  // 0x100000010 is 2^32 + 16, so FILESIZE reads 1:16: the high 32 bits, then the low 32 bits, both
  // in decimal.
  f->SetSize(0x100000010LL);
  jl.AddFile(f);
  CommaLocale comma;
  if (!comma.active) GTEST_LOG_(INFO) << "no comma-decimal locale could be made; C-locale rules checked alone";
  if (comma.active) {
    char b[16];
    std::snprintf(b, sizeof b, "%.1f", 1.5);
    ASSERT_STREQ(b, "1,5");  // the locale really is in force
  }
  EXPECT_EQ(f->GetProperty(nullptr),
            "WIDTH=720;HEIGHT=480;COLOR=24;FRAMERATE=29.970000;BITRATE=1150000;SAMPLERATE=48000;CHANNEL=2;"
            "FILESIZE=1:16;DURATION=12.500000;");
  EXPECT_EQ(f->GetProperty("size"), "1:16");
  EXPECT_EQ(f->GetProperty("width"), "720");
  // This form drops trailing zeros, unlike the six decimals of FRAMERATE in the property string.
  EXPECT_EQ(f->FormatFrameRate(), "29.97");
}

TEST(PropertyText, TargetsParsePropertyTextsInTheCLocale) {
  KvJoblist jl("P", nullptr, nullptr, "");
  auto* t = new RecordingTarget(&jl);
  jl.AddTarget(t);
  CommaLocale comma;
  struct Case {
    const char* text;
    int result, width, height;
    double fps;
    unsigned rate;
  } cases[] = {
      {" width = 720 ; height= 480;framerate =25; samplerate=48000", 1, 720, 480, 25, 48000},
      {"width=720;height=480;framerate=23.976;samplerate=44100;color=16;bitrate=6000000;channel=1", 1, 720, 480,
       23.976, 44100},
      {"width=720;height=480;framerate=25", 0, 720, 480, 25, 44100},     // no sample rate
      {"width=720;height=480;framerate=29,97;samplerate=1", 1, 720, 480, 29, 1},  // a comma ends the number
      {"width=0;height=480;framerate=25;samplerate=48000", 0, 352, 240, 29.97, 44100},
      {"width=720;height=99999;framerate=25;samplerate=48000", 0, 720, 240, 29.97, 44100},
      {"width=-5;height=480;framerate=25;samplerate=48000", 0, 352, 240, 29.97, 44100},
      {"garbage;=x;height=1", 0, 352, 240, 29.97, 44100},
  };
  // One target serves all the cases, and each call starts again from 352x240, 29.97 and 44100.
  // Values apply in the order width, height, frame rate, sample rate until one is missing or out
  // of range: height=99999 keeps width 720 but leaves the later fields at their defaults.
  for (const Case& c : cases) {
    EXPECT_EQ(t->SetProperties(c.text), c.result) << c.text;
    EXPECT_EQ(t->GetVideoFormat()->biWidth, c.width) << c.text;
    EXPECT_EQ(t->GetVideoFormat()->biHeight, c.height) << c.text;
    EXPECT_DOUBLE_EQ(t->GetFrameRate(), c.fps) << c.text;
    EXPECT_EQ(t->GetAudioFormat()->nSamplesPerSec, c.rate) << c.text;
  }
  t->SetProperties("width=720;height=480;framerate=23.976;samplerate=44100;color=16;bitrate=6000000;channel=1");
  // At color=16 a pixel takes 2 bytes, giving 691200 for the picture.
  EXPECT_EQ(t->GetVideoFormat()->biSizeImage, 2u * 720 * 480);
  EXPECT_EQ(t->GetAudioFormat()->nBlockAlign, 2);
  // The text comes out in a fixed order, not the order given, and with decimal points even under
  // the comma locale.
  EXPECT_EQ(t->GetFormatString(),
            "width=720;height=480;color=16;framerate=23.976000;bitrate=6000000;samplerate=44100;channel=1;");
  t->SetProperties("");
  EXPECT_NE(t->GetFormatString().find("framerate=29.970000;"), std::string::npos);
  // The map is filled although this text has no width. Keys and values are upper-cased, so key and
  // KEY collide and the last one wins.
  t->SetProperties("garbage;=x;key=1;KEY=2");
  EXPECT_EQ(t->GetPropertyMap().at(""), "X");
  EXPECT_EQ(t->GetPropertyMap().at("KEY"), "2");
}

TEST(PropertyText, CapabilityTextsKeepTheFirstListOfAKey) {
  KvJoblist jl("P", nullptr, nullptr, "");
  auto* t = new RecordingTarget(&jl);
  jl.AddTarget(t);
  // Here the first list of a repeated key wins, unlike in the property map. Empty pieces between
  // bars are dropped, but a single space counts as a value.
  EXPECT_EQ(t->SetCapabilities(nullptr, "subtype = mpeg1|vcd ; subtype=dvd; mode=a| |b; x=c||d; bare;"), 1);
  const auto& caps = t->GetCapabilityMap();
  EXPECT_EQ(caps.at("SUBTYPE"), (std::vector<std::string>{"MPEG1", "VCD"}));
  EXPECT_EQ(caps.at("MODE"), (std::vector<std::string>{"A", " ", "B"}));
  EXPECT_EQ(caps.at("X"), (std::vector<std::string>{"C", "D"}));
  // The item without an equals sign is stored under the empty key with no values.
  EXPECT_TRUE(caps.at("").empty());
  // A null text succeeds and clears the earlier capabilities.
  EXPECT_EQ(t->SetCapabilities(nullptr, nullptr), 1);
  EXPECT_TRUE(t->GetCapabilityMap().empty());
}

}  // namespace
