// A program registers the servers it ships from where it finds them: only when the store names
// no file, or another one, for their classes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/com/ComCreate.h"
#include "platform/com/ComServerRegistration.h"
#include "testserver/TestServer.h"
#include "tests/harness/TestEnv.h"

namespace {
namespace fs = std::filesystem;

std::string Bin(const std::string& name) { return std::string(CW_BINARY_DIR) + "/bin/" + name; }

std::string StoreText() {
  std::ifstream in(std::getenv("CUTWEAVE_REGISTRY"), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Registered() {
  CoInitialize(nullptr);
  std::string p = com::RegisteredServerPath(CLSID_CwTestCounter);
  CoUninitialize();
  return p;
}
}  // namespace

TEST(ServerRegistration, FollowsTheCopyThatStartsAndLeavesAMatchingStoreAlone) {
  // Two copies of the same server, as two installed copies of a program have.
  const std::string dir = cwtest::MakeTempDir("serverreg");
  const std::string first = dir + "/first/cwtest_server.so", second = dir + "/second/cwtest_server.so";
  for (const std::string& copy : {first, second}) {
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(Bin("libcwtest_server.so"), copy);
  }
  std::string error;
  // Nothing registered yet: it registers.
  EXPECT_EQ(S_OK, com::EnsureServerRegistered(first, CLSID_CwTestCounter, &error)) << error;
  EXPECT_EQ(first, Registered());
  // Registered to this very file: the store is not written again.
  const std::string before = StoreText();
  EXPECT_EQ(S_FALSE, com::EnsureServerRegistered(first, CLSID_CwTestCounter, &error));
  EXPECT_EQ(before, StoreText());
  // Another copy starts: the registration follows it.
  EXPECT_EQ(S_OK, com::EnsureServerRegistered(second, CLSID_CwTestCounter, &error)) << error;
  EXPECT_EQ(second, Registered());
  // The first copy comes back after the second was deleted: it takes the registration back
  // (the store names a file that is gone).
  fs::remove_all(fs::path(second).parent_path());
  EXPECT_EQ(S_OK, com::EnsureServerRegistered(first, CLSID_CwTestCounter, &error)) << error;
  EXPECT_EQ(first, Registered());
}

TEST(ServerRegistration, ALibraryThatCannotServeIsReportedByName) {
  std::string error;
  const std::string missing = cwtest::MakeTempDir("serverreg") + "/gone.so";
  EXPECT_TRUE(FAILED(com::EnsureServerRegistered(missing, CLSID_CwTestCounter, &error)));
  EXPECT_NE(std::string::npos, error.find("gone.so")) << error;
  // A library without the entry points: loaded, but it cannot register.
  const com::ServerCall call = com::CallServerRegistration(Bin("libcwtest_module.so"), false);
  EXPECT_EQ(com::ServerCallResult::kNoEntryPoint, call.result);
  EXPECT_NE(std::string::npos, call.error.find("DllRegisterServer")) << call.error;
}
