/*
 * Checks string and data lookup in loaded bundles, the parser that fills a map from string table
 * scripts, and the match of format strings against expected argument kinds. A bundle from
 * LoadBundle goes back through FreeBundle after its last use.
 */
#include <gtest/gtest.h>

#include "platform/res/ResBundle.h"

TEST(ResBundle, StringsByIdAndAbsentBundles) {
  res::Bundle* b = res::LoadBundle("cwtest_strings.dll");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->String(100), "Hello");
  EXPECT_EQ(b->String(101), "Value %d of %s");
  EXPECT_EQ(b->String(102), "Quote \" and \"escape\"\nnext");
  // An unknown id gives nullopt, which callers can tell from an empty string.
  EXPECT_EQ(b->String(999), std::nullopt);
  auto blob = b->Data("res/data/blob.bin");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), 9u);
  EXPECT_EQ(b->Data("res/none"), std::nullopt);
  res::FreeBundle(b);

  EXPECT_EQ(res::LoadBundle("cwtest_no_such_bundle"), nullptr);
  EXPECT_EQ(res::LoadBundle("../escape"), nullptr);
}

TEST(ResBundle, StringTableScripts) {
  struct Case { const char* script; bool ok; uint32_t id; const char* text; } cases[] = {
      {"STRINGTABLE\nBEGIN\n 1, \"a\"\nEND\n", true, 1, "a"},
      {"STRINGTABLE DISCARDABLE\r\n{\r\n 0x10 \"hex\"\r\n}\r\n", true, 16, "hex"},
      {"#define X 5\nSTRINGTABLE\nBEGIN\n X \"named\"\nEND", true, 5, "named"},
      {"STRINGTABLE\nBEGIN\n 2 \"tab\\tend\\x41\"\nEND\n", true, 2, "tab\tendA"},
      {"STRINGTABLE\nBEGIN\n 3 \"open\nEND\n", false, 0, nullptr},
      {"STRINGTABLE\nBEGIN\n Y \"unknown\"\nEND\n", false, 0, nullptr},
      {"STRINGTABLE\nBEGIN\n 4 \"never closed\"\n", false, 0, nullptr},
  };
  for (auto& c : cases) {
    std::map<uint32_t, std::string> out;
    std::string err;
    bool ok = res::ParseStringTable(c.script, out, &err);
    EXPECT_EQ(ok, c.ok) << c.script << " " << err;
    // Indexing adds an empty string for a missing id, so a lost entry fails the comparison and
    // does not throw.
    if (c.ok) EXPECT_EQ(out[c.id], c.text) << c.script;
    else EXPECT_FALSE(err.empty());
  }
}

TEST(ResBundle, FormatChecks) {
  EXPECT_TRUE(res::FormatMatches("Value %d of %s", "ds"));
  EXPECT_TRUE(res::FormatMatches("100%% done %5.1f", "f"));
  // The length modifier does not count: %lld still matches the kind d.
  EXPECT_TRUE(res::FormatMatches("%lld frames", "d"));
  EXPECT_FALSE(res::FormatMatches("%s of %d", "ds"));
  EXPECT_FALSE(res::FormatMatches("%d %d", "d"));
  // The star would take an extra argument that "d" does not list.
  EXPECT_FALSE(res::FormatMatches("%*d", "d"));
  EXPECT_FALSE(res::FormatMatches("trailing %", ""));
}
