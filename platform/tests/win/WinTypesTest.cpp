/*
 * Pins down the binary layout of the Windows types and the rules for building bitmaps. The sizes
 * and offsets matter because such structures are copied to and from file bytes as they are. The
 * bitmap test starts from one valid header and varies it, so each refusal can be traced to the
 * field that was changed.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/win/WinTypes.h"
#include "platform/win/WinBitmap.h"

TEST(WinTypes, LayoutsMatchWindows) {
  EXPECT_EQ(sizeof(DWORD), 4u);
  EXPECT_EQ(sizeof(LONG), 4u);
  EXPECT_EQ(sizeof(WPARAM), sizeof(void*));
  EXPECT_EQ(sizeof(LPARAM), sizeof(void*));
  // Three 4-byte fields and one 2-byte field come before it: 12 + 2 = 14.
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biBitCount), 14u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biClrImportant), 36u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, nSamplesPerSec), 4u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, cbSize), 16u);
  EXPECT_EQ(offsetof(BITMAPFILEHEADER, bfOffBits), 10u);
  // The first character takes the lowest byte, so in little-endian memory the code reads in order.
  EXPECT_EQ(MAKEFOURCC('d', 'v', 's', 'd'), 0x64737664u);
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(WinBitmap, StridesAndChecks) {
  // Rows are padded to a multiple of 4 bytes: 7 pixels of 24 bits take 21 bytes and become 24, and
  // 33 single bits take 5 and become 8.
  EXPECT_EQ(DibStride(1, 24), 4u);
  EXPECT_EQ(DibStride(7, 24), 24u);
  EXPECT_EQ(DibStride(8, 24), 24u);
  EXPECT_EQ(DibStride(9, 8), 12u);
  EXPECT_EQ(DibStride(33, 1), 8u);

  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 5;
  h.biHeight = 3;
  h.biPlanes = 1;
  h.biBitCount = 24;
  // Five pixels take 15 bytes, padded to 16, for three rows: 48 bytes.
  std::vector<uint8_t> bits(16 * 3, 0xAB);
  HBITMAP b = CreateDibBitmap(&h, nullptr, bits.data(), bits.size());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->header.biSizeImage, 48u);
  EXPECT_EQ(b->bits.size(), 48u);
  EXPECT_TRUE(DeleteBitmap(b));
  EXPECT_FALSE(DeleteBitmap(nullptr));

  // Too few bytes for stride x height, and headers that must be refused.
  EXPECT_EQ(CreateDibBitmap(&h, nullptr, bits.data(), 47), nullptr);
  struct Case { const char* what; void (*edit)(BITMAPINFOHEADER&); } cases[] = {
      {"short header", [](BITMAPINFOHEADER& x) { x.biSize = 12; }},
      {"zero width", [](BITMAPINFOHEADER& x) { x.biWidth = 0; }},
      {"negative width", [](BITMAPINFOHEADER& x) { x.biWidth = -4; }},
      {"zero height", [](BITMAPINFOHEADER& x) { x.biHeight = 0; }},
      {"odd depth", [](BITMAPINFOHEADER& x) { x.biBitCount = 12; }},
      {"compressed", [](BITMAPINFOHEADER& x) { x.biCompression = MAKEFOURCC('M', 'J', 'P', 'G'); }},
      {"huge palette", [](BITMAPINFOHEADER& x) { x.biClrUsed = 257; }},
      {"absurd size", [](BITMAPINFOHEADER& x) { x.biWidth = 32768; x.biHeight = 32768; }},
  };
  for (auto& c : cases) {
    BITMAPINFOHEADER bad = h;
    c.edit(bad);
    // Passing no pixels is not what is refused here, as the top-down case below succeeds the same
    // way.
    EXPECT_EQ(CreateDibBitmap(&bad, nullptr, nullptr, 0), nullptr) << c.what;
  }
  // Top-down bitmaps are accepted.
  BITMAPINFOHEADER td = h;
  td.biHeight = -3;
  HBITMAP t = CreateDibBitmap(&td, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->header.biSizeImage, 48u);
  DeleteBitmap(t);
}
