// The zip reader over archives written by our writer (checked by unzip, a real peer, when present)
// and over archives the zip tool made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/skin/ZipArchive.h"
#include "app/skin/tools/ZipWriter.h"
#include "tests/harness/TestEnv.h"

namespace {
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Sample() {
  ZipWriter w;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\r\n";
  w.Add("skinblue.txt", Bytes(big), true);
  w.Add("button\\Play.bmp", Bytes("stored bytes"), false);
  w.Add("pics/Logo.bmp", Bytes("deflated bytes"), true);
  return w.Finish();
}

// Reads an entry fully; -1 when damaged.
long ReadAll(CZipArchive& z, int index, std::string& out) {
  out.clear();
  if (!z.OpenFile(index)) return -1;
  char buf[1000];
  long n;
  while ((n = z.ReadFile(buf, sizeof buf)) > 0) out.append(buf, n);
  bool closed = z.CloseFile();
  return n < 0 || !closed ? -1 : static_cast<long>(out.size());
}
}  // namespace

TEST(ZipArchive, StoredDeflatedAndNames) {
  std::vector<uint8_t> zip = Sample();
  CZipArchive z;
  ASSERT_TRUE(z.Open(zip.data(), zip.size())) << z.LastError();
  ASSERT_EQ(z.GetCount(), 3);
  EXPECT_EQ(z.FindFile("SKINBLUE.TXT"), 0);
  EXPECT_EQ(z.FindFile("skinblue.txt", true), 0);
  EXPECT_EQ(z.FindFile("SKINBLUE.TXT", true), -1);
  EXPECT_EQ(z.FindFile("BUTTON/PLAY.BMP"), 1);   // "/" finds "\"
  EXPECT_EQ(z.FindFile("pics\\logo.bmp"), 2);    // "\" finds "/"
  EXPECT_EQ(z.FindFile("missing.bmp"), -1);
  std::string s;
  EXPECT_EQ(ReadAll(z, 1, s), 12);
  EXPECT_EQ(s, "stored bytes");
  EXPECT_EQ(ReadAll(z, 2, s), 14);
  EXPECT_EQ(s, "deflated bytes");
  ASSERT_GT(ReadAll(z, 0, s), 100000);
  EXPECT_EQ(s.substr(0, 8), "line 0\r\n");
  EXPECT_FALSE(z.OpenFile(3));

  // A real peer accepts what the writer made.
  std::string dir = cwtest::MakeTempDir("zip");
  std::string path = dir + "/sample.zip";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), zip.size());
  if (cwtest::RunCommand("command -v unzip >/dev/null") == 0) {
    EXPECT_EQ(cwtest::RunCommand("unzip -tqq " + path + " >/dev/null 2>&1"), 0);
  }
}

TEST(ZipArchive, DamagedArchives) {
  std::vector<uint8_t> good = Sample();
  // Bad CRC: a flipped byte in the stored entry's data.
  {
    std::vector<uint8_t> zip = good;
    CZipArchive z;
    ASSERT_TRUE(z.Open(zip.data(), zip.size()));
    std::string name = "button\\Play.bmp";
    auto it = std::search(zip.begin(), zip.end(), name.begin(), name.end());
    ASSERT_NE(it, zip.end());
    *(it + static_cast<long>(name.size())) ^= 0x20;
    std::string s;
    EXPECT_EQ(ReadAll(z, 1, s), -1);
  }
  // Bad deflate data.
  {
    std::vector<uint8_t> zip = good;
    CZipArchive z;
    ASSERT_TRUE(z.Open(zip.data(), zip.size()));
    for (size_t i = 60; i < 300; ++i) zip[i] ^= 0x5A;
    std::string s;
    EXPECT_EQ(ReadAll(z, 0, s), -1);
  }
  // Truncated archives: the end record or entry data is missing.
  for (size_t cut : {good.size() - 1, good.size() / 2, size_t{21}, size_t{0}}) {
    CZipArchive z;
    EXPECT_FALSE(z.Open(good.data(), cut)) << cut;
  }
  // Absurd sizes in the central directory: an entry claiming 4 GB, an offset beyond the end.
  {
    std::vector<uint8_t> zip = good;
    size_t eocd = zip.size() - 22;
    uint32_t cd = zip[eocd + 16] | (zip[eocd + 17] << 8) | (zip[eocd + 18] << 16) | (static_cast<uint32_t>(zip[eocd + 19]) << 24);
    for (int i = 0; i < 4; ++i) zip[cd + 24 + i] = 0xFF;   // uncompressed size of entry 0
    for (int i = 0; i < 4; ++i) zip[cd + 20 + i] = 0xFF;   // compressed size
    CZipArchive z;
    ASSERT_TRUE(z.Open(zip.data(), zip.size()));
    EXPECT_FALSE(z.OpenFile(0));
    zip[eocd + 16] = 0xF0;  // central directory beyond the end
    zip[eocd + 19] = 0x7F;
    EXPECT_FALSE(z.Open(zip.data(), zip.size()));
  }
  // Not a zip at all.
  std::vector<uint8_t> junk(500, 'x');
  CZipArchive z;
  EXPECT_FALSE(z.Open(junk.data(), junk.size()));
  EXPECT_FALSE(z.LastError().empty());
}

// Archives made by the zip tool (stored, deflated, written to a pipe with data descriptors,
// folders, a "\" in a name, an entry from standard input): the entries the tool lists, each
// with the bytes it was made of.
TEST(ZipArchive, ArchivesOfTheZipTool) {
  std::string logo;
  for (int i = 1; i <= 400; ++i) logo += "row " + std::to_string(i) + " of a picture that compresses well\n";
  const std::vector<std::pair<std::string, std::string>> made = {
      {"skinblue.txt", "skin text\r\nline two\r\n"}, {"pics/", ""}, {"pics/small/", ""},
      {"pics/small/dot.bmp", std::string(3000, 'A')}, {"pics/Logo.bmp", logo}, {"empty/", ""},
      {"button\\Play.bmp", "back"}, {"-", "streamed bytes"}};
  for (const char* fx : {"app_zip_stored.zip", "app_zip_deflated.zip", "app_zip_piped.zip"}) {
    SCOPED_TRACE(fx);
    if (!cwtest::HaveFixture(fx)) GTEST_SKIP();
    const std::string path = cwtest::Fixture(fx);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string listed;
    ASSERT_EQ(0, cwtest::RunCommand("unzip -Z1 '" + path + "'", &listed));
    CZipArchive z;
    ASSERT_TRUE(z.Open(zip.data(), zip.size())) << z.LastError();
    std::string names;
    for (int i = 0; i < z.GetCount(); ++i) names += z.GetName(i) + "\n";
    EXPECT_EQ(listed, names);
    for (const auto& [name, bytes] : made) {
      const int i = z.FindFile(name, true);
      if (name == "-" && std::string(fx) == "app_zip_piped.zip") {
        EXPECT_EQ(-1, i);  // written to a pipe, the tool had no standard input to take
        continue;
      }
      ASSERT_GE(i, 0) << name;
      std::string s;
      EXPECT_EQ(static_cast<long>(bytes.size()), ReadAll(z, i, s)) << name << ": " << z.LastError();
      EXPECT_EQ(bytes, s) << name;
    }
    EXPECT_EQ(z.FindFile("button\\Play.bmp"), z.FindFile("BUTTON/play.bmp"));
    EXPECT_EQ(z.FindFile("pics/small/dot.bmp"), z.FindFile("pics\\small\\DOT.BMP"));
  }
}
