// The skin text's line reader, tokenizer, line splitting and both loader passes; the value parsers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/skin/SkinValues.h"
#include "app/skin/SkinTextReader.h"

namespace {
// Copies by the string's length, not up to a terminator, so the zero bytes of the "NUL" case reach
// the reader.
SkinFile FileOf(const std::string& s) {
  SkinFile f;
  f.data.assign(s.begin(), s.end());
  return f;
}
// Collects lines until the reader returns false. An unterminated tail is therefore missing from
// the result: "a\r\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text, bool raw) {
  SkinFile f = FileOf(text);
  CSkinTextReader r(&f);
  std::vector<std::string> out;
  std::string l;
  while (raw ? r.ReadRawLine(l) : r.ReadLine(l)) out.push_back(l);
  return out;
}

// Stands in for the real skin objects: CreateSection fills the map and EnterSection answers from
// it, so the recorded properties show which sections the loader entered.
struct Recorder : skintext::Sink {
  std::map<std::string, std::string> types;  // section -> class word of its object
  std::vector<std::string> props;            // "SECTION.KEY=VALUE"
  std::string cur;
  void CreateSection(const std::string& s, const std::string& w) override {
    // A later call for the same section would overwrite the entry. A second TYPE passed on here
    // would turn A from GROUP into BUTTON and fail the test.
    if (w == "GROUP" || w == "BUTTON") types[s] = w;
  }
  bool EnterSection(const std::string& s) override {
    cur = s;
    // False makes the loader pass over the section's keys. That is why C, whose class word is not
    // stored, has no WIDTH=5 among the properties.
    return types.count(s) != 0;
  }
  void SetProperty(const std::string& k, const std::string& v) override { props.push_back(cur + "." + k + "=" + v); }
};
}  // namespace

TEST(SkinTextReader, LineEndsAndComments) {
  struct Case {
    const char* name;
    std::string text;
    bool raw;
    std::vector<std::string> want;
  } cases[] = {
      {"CR LF", "a\r\nb\r\n", true, {"a", "b"}},
      {"CR alone", "a\rb\r", true, {"a", "b"}},
      {"NUL", std::string("a\0b\0", 4), true, {"a", "b"}},
      {"LF alone is no line end", "a\nb\n", true, {}},
      {"last line without end is not read", "a\r\nb", true, {"a"}},
      {"line comment", "width = 209//225\r", false, {"width = 209"}},
      {"line starting with //", "// note\r", false, {""}},
      {"block comment on one line keeps both sides", "key/* c */=value\r", false, {"key=value"}},
      {"block over lines", "a /* x\r\nskipped\r\nstill */ rest\r\nnext\r", false, {"a ", " rest", "next"}},
      {"block then line comment", "a/*x*/b//c\r", false, {"ab"}},
      {"line comment hides block opener", "a//b/*\rc\r", false, {"a", "c"}},
      {"block closing at line end", "a/*b*/\r", false, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(c.text, c.raw), c.want) << c.name;
}

TEST(SkinTextReader, NextTokenAndSplitLine) {
  // NextToken takes what it reads off the front of src, which is what ends the loop. Empty fields
  // between, before and after commas yield no token.
  std::string src = ",,a,b,,c,", tok;
  std::vector<std::string> got;
  while (NextToken(src, ",", tok)) got.push_back(tok);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  // The separators are a set of characters. Taken as one string, ", " would leave the last comma
  // over as a token.
  src = ", ,";
  tok = "keep";
  EXPECT_FALSE(NextToken(src, ", ", tok));
  EXPECT_EQ(tok, "keep");

  std::string k, v;
  // The result tells the kind of line: 2 for a key, 1 for a section header, 0 when there is no
  // key. A second "=" ends the value, so "= c" is dropped.
  EXPECT_EQ(skintext::SplitLine(" a = b = c", k, v), 2);
  EXPECT_EQ(k + "|" + v, "A|B");
  EXPECT_EQ(skintext::SplitLine("[ Main ]", k, v), 1);
  EXPECT_EQ(k, "MAIN");
  EXPECT_EQ(skintext::SplitLine("style = cascade ,xinc,yinc", k, v), 2);
  EXPECT_EQ(v, "CASCADE ,XINC,YINC");
  // v still holds the style list from the call before, so this also checks that a missing value
  // clears it.
  EXPECT_EQ(skintext::SplitLine("novalue", k, v), 2);
  EXPECT_EQ(k + "|" + v, "NOVALUE|");
  EXPECT_EQ(skintext::SplitLine("  = x", k, v), 0);
  EXPECT_EQ(skintext::SplitLine("[]", k, v), 2);  // too short for a header
}

TEST(SkinLoader, TwoPasses) {
  const std::string text =
      "type = group\r\n"          // before any section: no effect
      "[A]\r\nchild(0,0) = *B\r\ntype = group\r\ntype = button\r\n"  // second TYPE ignored
      "[B]\r\ntype = button\r\nchild(R) = b.bmp\r\n"
      "[C]\r\ntype = nonsense\r\nwidth = 5\r\n"
      "[a]\r\ntype = group\r\nwidth = 7\r\n";  // redefinition: keys of both definitions
  SkinFile f = FileOf(text);
  Recorder r;
  skintext::RunPasses(f, r);
  // Checked before the lookup by [], which would itself add a missing section. [a] folds into A
  // and C has no entry, leaving A and B.
  EXPECT_EQ(r.types.size(), 2u);
  EXPECT_EQ(r.types["A"], "GROUP");
  // Properties come in file order, and the ignored second TYPE still arrives as one; it just has
  // no say in the object's class.
  EXPECT_EQ(r.props, (std::vector<std::string>{"A.CHILD(0,0)=*B", "A.TYPE=GROUP", "A.TYPE=BUTTON", "B.TYPE=BUTTON",
                                               "B.CHILD(R)=B.BMP", "A.TYPE=GROUP", "A.WIDTH=7"}));
  // The same text with LF line ends is one unterminated line: nothing is read.
  std::string lf = text;
  for (size_t p; (p = lf.find('\r')) != std::string::npos;) lf.erase(p, 1);
  SkinFile g = FileOf(lf);
  Recorder r2;
  skintext::RunPasses(g, r2);
  EXPECT_TRUE(r2.types.empty());
  EXPECT_TRUE(r2.props.empty());
}

TEST(SkinValues, Values) {
  using namespace skinvalues;
  ImageSpec is;
  ASSERT_TRUE(ParseImageSpec("FRAME.BMP,-30,0,30,31", is));
  EXPECT_TRUE(is.numbers);
  EXPECT_EQ(is.v[0], -30);
  EXPECT_EQ(is.v[3], 31);
  ASSERT_TRUE(ParseImageSpec("BUTTON\\SLIDER_TOP.BMP,0,0,52,50%", is));
  EXPECT_TRUE(is.pct[3]);
  EXPECT_FALSE(is.pct[2]);
  // An image percentage stays positive with its own flag, whereas ParseColorSpec and ParseSize
  // return percentages as negative numbers.
  EXPECT_EQ(is.v[3], 50);
  ASSERT_TRUE(ParseImageSpec("MAIN_MB.BMP, xfit", is));
  // XFIT brings XINC with it, and the blank after the comma and the lower case do no harm.
  EXPECT_EQ(is.flags, XINC | XFIT);
  EXPECT_FALSE(ParseImageSpec("", is));

  ColorSpec cs;
  ASSERT_TRUE(ParseColorSpec("{CFDBE6,100%,100%}", cs));
  EXPECT_EQ(cs.color, 0xE6DBCFu);  // COLORREF: blue first
  EXPECT_EQ(cs.width, -100);
  EXPECT_EQ(cs.flags, XINC | YINC);
  ASSERT_TRUE(ParseColorSpec("{E1E8EE,20,7}", cs));
  EXPECT_EQ(cs.width, 20);
  EXPECT_EQ(cs.height, 7);
  // cs is reused, so the flags set by the percentages before must be reset by plain sizes.
  EXPECT_EQ(cs.flags, 0);
  EXPECT_FALSE(ParseColorSpec("{}", cs));

  int x, y;
  ParseChildPos("(-130,0)", x, y);
  EXPECT_EQ(x, -130);
  EXPECT_EQ(y, 0);
  ParseChildPos("(0,_)", x, y);
  EXPECT_EQ(y, kAfterPrevious);
  ParseChildPos("(5)", x, y);
  EXPECT_EQ(x, 5);
  // A missing second coordinate becomes 0, replacing the kAfterPrevious left in y by the call
  // before.
  EXPECT_EQ(y, 0);
  EXPECT_EQ(ParseChildName("( ON )"), "ON");

  int size;
  bool pct;
  ParseSize("209", size, pct);
  EXPECT_EQ(size, 209);
  ParseSize("50%", size, pct);
  EXPECT_EQ(size, -50);
  EXPECT_TRUE(pct);

  int flags = 0;
  // False reports an unknown word, yet the known words after it still set their flags, so the
  // caller can handle CASCADE itself.
  EXPECT_FALSE(ParseBaseStyle("CASCADE ,XINC,YINC", flags));  // CASCADE is a group's word
  EXPECT_EQ(flags, XINC | YINC);
  EXPECT_EQ(RopByName("srcand"), 0x8800C6u);
  EXPECT_EQ(RopByName("bogus"), 0u);
  EXPECT_EQ(PictureType("A.JPG"), 1);
  EXPECT_EQ(PictureType("a.png"), 4);
  EXPECT_EQ(PictureType("noext"), 0);
  // A leading dot with no name before it does not count as an extension.
  EXPECT_EQ(PictureType(".gif"), 0);
  EXPECT_EQ(ParseHexColor("{FF0000}"), 0x0000FFu);
}
