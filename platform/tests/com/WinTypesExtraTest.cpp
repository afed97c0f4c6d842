/*
 * Pins down what the Windows layer promises its callers: the byte layout of media format blocks,
 * error codes and their texts, modules found by name, conversion between UTF-8 and UTF-16, and
 * scaled integer arithmetic. The tests are independent, but a module marked absent stays so for
 * the process, so the test that marks one also restores it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/win/ModuleTable.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

TEST(WinTypesExtra, FormatBlocksHaveWindowsOffsets) {
  // Two 16-byte rectangles and two 4-byte rates come first: 32 + 8 = 40.
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, AvgTimePerFrame), 40u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader), 48u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags), 48u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, bmiHeader), 72u);
  EXPECT_EQ(offsetof(MPEG1VIDEOINFO, bSequenceHeader), 96u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwSequenceHeader), 132u);
  // The header's 132 fixed bytes plus 12 of sequence data.
  EXPECT_EQ(SIZE_MPEG2VIDEOINFO(12), 144u);
  // Holds only while the enum and LONG before it take 4 bytes each, even where the compiler's long
  // has 8.
  EXPECT_EQ(offsetof(Quality, Late), 8u);
}

TEST(WinTypesExtra, ErrorTextsThroughQuartz) {
  EXPECT_EQ(VFW_E_NOT_CONNECTED, static_cast<HRESULT>(0x80040209u));
  EXPECT_EQ(VFW_E_WRONG_STATE, static_cast<HRESULT>(0x80040227u));
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, 0x00040103);
  EXPECT_EQ(HRESULT_FROM_WIN32(2), static_cast<HRESULT>(0x80070002u));

  // The engine looks the lookup up by name in "Quartz.dll".
  HMODULE q = LoadLibraryA("Quartz.dll");
  ASSERT_NE(q, nullptr);
  auto fn = reinterpret_cast<DWORD (*)(HRESULT, char*, DWORD)>(GetProcAddress(q, "AMGetErrorTextA"));
  ASSERT_NE(fn, nullptr);
  char buf[160];
  DWORD n = fn(VFW_E_WRONG_STATE, buf, sizeof buf);
  // The returned length leaves out the closing zero.
  EXPECT_EQ(n, std::strlen(buf));
  EXPECT_STREQ(buf, "The operation could not be performed because the filter is in the wrong state.");
  // A code without a text yields length 0.
  EXPECT_EQ(fn(static_cast<HRESULT>(0x8ABC0001u), buf, sizeof buf), 0u);
  char small[8];
  EXPECT_EQ(fn(E_FAIL, small, sizeof small), 7u);  // cut to the buffer, zero-terminated
  EXPECT_STREQ(small, "Unspeci");
  EXPECT_EQ(GetProcAddress(q, "NoSuchExport"), nullptr);
  EXPECT_TRUE(FreeLibrary(q));

  // Absent on demand, as on a machine without the runtime.
  win::SetModuleAbsent("quartz", true);
  EXPECT_EQ(LoadLibraryA("Quartz.dll"), nullptr);
  win::SetModuleAbsent("wmvcore.dll", true);
  EXPECT_EQ(LoadLibraryA("wmvcore.dll"), nullptr);  // the Windows Media runtime, made absent
  win::SetModuleAbsent("wmvcore.dll", false);
  HMODULE wm = LoadLibraryA("wmvcore.dll");
  EXPECT_NE(wm, nullptr);
  EXPECT_NE(GetProcAddress(wm, "WMCreateProfileManager"), nullptr);
  FreeLibrary(wm);
  // Undoes the mark set as "quartz": case and the extension do not matter in module names.
  win::SetModuleAbsent("QUARTZ.DLL", false);
  HMODULE again = LoadLibraryA("quartz");
  EXPECT_NE(again, nullptr);
  FreeLibrary(again);
}

TEST(WinTypesExtra, WideStringsConvert) {
  const std::string utf8 = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac";  // A é € 🎬
  std::u16string w = win::Utf8ToWide(utf8);
  // The last character lies beyond 0xFFFF and needs a surrogate pair: 0x1F3AC - 0x10000 = 0xF3AC,
  // whose upper bits give 0xD83C and lower ten 0xDFAC.
  EXPECT_EQ(w, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83C, 0xDFAC}));
  EXPECT_EQ(win::WideToUtf8(w), utf8);
  EXPECT_EQ(win::WideToUtf8(w.c_str()), utf8);
  EXPECT_EQ(win::WideToUtf8(static_cast<const WCHAR*>(nullptr)), "");
  // Malformed input becomes U+FFFD and never reads past the end.
  EXPECT_EQ(win::Utf8ToWide(std::string("\xe2\x82", 2)), (std::u16string{0xFFFD, 0xFFFD}));
  // An overlong form of "/" must not decode to it; each byte is replaced separately.
  EXPECT_EQ(win::Utf8ToWide("\xc0\xaf"), (std::u16string{0xFFFD, 0xFFFD}));
  // Half of a surrogate pair has no UTF-8 form.
  EXPECT_EQ(win::WideToUtf8(std::u16string{0xD800}), "\xef\xbf\xbd");
}

#include "platform/win/WinMath.h"

TEST(WinTypesExtra, MulDivRoundsAndRefuses) {
  EXPECT_EQ(MulDiv(1536, 10000000, 48000), 320000);
  // The exact quotient is about 348299.32, so it rounds down.
  EXPECT_EQ(MulDiv(1536, 10000000, 44100), 348299);
  EXPECT_EQ(MulDiv(1536, 10000000, 32000), 480000);
  EXPECT_EQ(MulDiv(3, 1, 2), 2);    // half away from zero
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
  EXPECT_EQ(MulDiv(0x40000000, 4, 1), -1);  // does not fit
  // The product is 2^80, so the intermediate must be wider than 64 bits; the fourth argument is
  // added after the division.
  EXPECT_EQ(llMulDiv(1LL << 40, 1LL << 40, 1LL << 30, 5), (1LL << 50) + 5);
  // 3.5 is cut to 3 here, while a last argument of 1 lifts it to 4.
  EXPECT_EQ(llMulDiv(7, 1, 2, 0, 0), 3);
  EXPECT_EQ(llMulDiv(7, 1, 2, 0, 1), 4);
}
