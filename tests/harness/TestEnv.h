#pragma once
// Test environment shared by every test program.
#include <string>

namespace cwtest {
// The private folder of this test process (removed at exit unless CW_KEEP_TEST_HOME is set).
const std::string& TempHome();
// A fresh empty folder below TempHome().
std::string MakeTempDir(const char* tag);
// Absolute path of a file in the build's media fixture folder.
std::string Fixture(const std::string& name);
// Absolute path below the source tree.
std::string SourcePath(const std::string& rel);
// True when the named fixture exists (tests skip with a message otherwise); when CI is set, a
// missing fixture is also a failure of the calling test.
bool HaveFixture(const std::string& name);
// Runs a shell command, returns its exit status and fills out with its standard output.
int RunCommand(const std::string& cmd, std::string* out = nullptr);
}  // namespace cwtest
