// Main of every test program: the settings and the registry store live in a private folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TestEnv.h"

namespace cwtest { void CleanupHome(); }

int main(int argc, char** argv) {
  const std::string& home = cwtest::TempHome();
  std::filesystem::create_directories(home + "/config");
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("CUTWEAVE_REGISTRY", (home + "/config/Tavolex/registry.dat").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  cwtest::CleanupHome();
  return rc;
}
