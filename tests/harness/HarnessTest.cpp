// The shared test harness itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestEnv.h"

namespace {

class CiVariable {
 public:
  explicit CiVariable(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old, had_ = true;
    if (value) setenv("CI", value, 1);
    else unsetenv("CI");
  }
  ~CiVariable() {
    if (had_) setenv("CI", old_.c_str(), 1);
    else unsetenv("CI");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// In CI a test whose fixture is missing fails; elsewhere it only learns that it is missing.
TEST(Harness, MissingFixtureFailsOnlyUnderCi) {
  {
    CiVariable ci("true");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(cwtest::HaveFixture("no-such-fixture.mpg")), "no-such-fixture.mpg is missing");
  }
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "false"}) {
    CiVariable ci(off);
    EXPECT_FALSE(cwtest::HaveFixture("no-such-fixture.mpg"));
  }
}

}  // namespace
