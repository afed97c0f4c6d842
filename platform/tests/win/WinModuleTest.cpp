/*
 * Loads a small test library by name, calls its exported function, and checks that absent names
 * and symbols give null.
 */
#include <gtest/gtest.h>

#include "platform/win/WinModule.h"

TEST(WinModule, LoadsByNameAndFailsCleanly) {
  // The test library is built next to the test program.
  HMODULE m = LoadLibraryA("cwtest_module.dll");
  ASSERT_NE(m, nullptr) << win::LastModuleError();
  auto fn = reinterpret_cast<int (*)()>(GetProcAddress(m, "CwTestModuleAnswer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(GetProcAddress(m, "NoSuchSymbol"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));

  EXPECT_EQ(LoadLibraryA("cwtest_absent_library"), nullptr);
  // The error text must be filled in by the failed load just above.
  EXPECT_FALSE(win::LastModuleError().empty());
  EXPECT_EQ(LoadLibraryA(""), nullptr);
  EXPECT_EQ(LoadLibraryA("/nonexistent/dir/libx.so"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
  // The base name drops the extension, whichever it is here.
  EXPECT_EQ(win::ModuleBaseName("Quartz.dll"), "Quartz");
  EXPECT_EQ(win::ModuleBaseName("tonalax.ax"), "tonalax");
}
