/*
 * Checks that number formatting and parsing keep the decimal point whatever the process locale
 * says. A guard object switches to a comma locale for the length of the test and puts the old one
 * back when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/win/NumberText.h"

namespace {
// Runs a check under a comma-decimal locale when the machine has one.
struct CommaLocale {
  // A copy, because later setlocale calls may overwrite the string they return.
  std::string old;
  bool active = false;
  CommaLocale() {
    old = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
      // C.UTF-8 can be set but uses a point, so active stays false with it.
      if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') {
        active = true;
        break;
      }
    }
  }
  ~CommaLocale() { std::setlocale(LC_ALL, old.c_str()); }
};
}  // namespace

TEST(NumberText, FormatsAndParsesInTheCLocale) {
  CommaLocale loc;
  if (!loc.active) GTEST_LOG_(INFO) << "no comma-decimal locale here; the C-locale rules are checked alone";
  EXPECT_EQ(win::FormatFixed(12.5), "12.500000");
  EXPECT_EQ(win::FormatFixed(-0.25, 2), "-0.25");
  EXPECT_EQ(win::FormatFixed(29.97, 3), "29.970");
  EXPECT_EQ(win::FormatInt(-1234567890123LL), "-1234567890123");
  EXPECT_EQ(win::FormatDouble(0.1), "0.1");
  EXPECT_EQ(win::ParseDouble("25.000"), 25.0);
  EXPECT_EQ(win::ParseDouble(" 1e3 "), 1000.0);
  EXPECT_EQ(win::ParseDouble("1,5"), std::nullopt);
  EXPECT_EQ(win::ParseDouble(""), std::nullopt);
  EXPECT_EQ(win::ParseInt("+720"), 720);
  EXPECT_EQ(win::ParseInt("72a"), std::nullopt);
  EXPECT_EQ(win::LeadingInt("576;"), 576);
  EXPECT_EQ(win::LeadingInt("-3x"), -3);
  EXPECT_EQ(win::LeadingInt("x"), 0);
  EXPECT_DOUBLE_EQ(win::LeadingDouble("29.97fps"), 29.97);
}
