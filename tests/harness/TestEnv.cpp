/*
 * Gives a test process one private folder, made on first use, and builds scratch directories below
 * it. Fixture and source paths come from folders fixed at build time, and shell commands run
 * through a pipe. CleanupHome has to come last, since the folder's name stays remembered after
 * removal.
 */
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>

namespace cwtest {
namespace {
std::string g_home;
int g_counter = 0;
}

const std::string& TempHome() {
  if (g_home.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cwtest.XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so tmpl holds the real name
    // afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    g_home = tmpl;
  }
  return g_home;
}

std::string MakeTempDir(const char* tag) {
  // The counter keeps folders with the same tag apart, as in a.1 and a.2.
  std::string dir = TempHome() + "/" + tag + "." + std::to_string(++g_counter);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Fixture(const std::string& name) { return std::string(CW_FIXTURE_DIR) + "/" + name; }
std::string SourcePath(const std::string& rel) { return std::string(CW_SOURCE_DIR) + "/" + rel; }
bool HaveFixture(const std::string& name) {
  if (std::filesystem::exists(Fixture(name))) return true;
  // Locally a test without its fixture skips; in CI the run must not pass without it.
  const char* ci = std::getenv("CI");
  if (ci && *ci && std::string(ci) != "0" && std::string(ci) != "false")
    ADD_FAILURE() << "fixture " << name << " is missing (CI is set, so a skip counts as a failure)";
  return false;
}

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // Output is drained even when out is null, so the command cannot block on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void CleanupHome() {
  if (!g_home.empty() && !std::getenv("CW_KEEP_TEST_HOME")) {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  }
}
}  // namespace cwtest
