/*
 * Checks that COM initialisation is counted per thread and that a first call, a repeated call and
 * a change of mode answer differently.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/ComInit.h"

TEST(ComInit, PerThreadCounting) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // The refused change of mode does not count: three calls leave 2.
  EXPECT_EQ(com::ThreadInitCount(), 2);
  std::thread t([] {
    // Another thread starts from scratch.
    EXPECT_EQ(com::ThreadInitCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
  t.join();
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(com::ThreadInitCount(), 0);
  CoUninitialize();  // unbalanced extra call is harmless
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}
