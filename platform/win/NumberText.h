#pragma once
// Numbers as text in the C locale, whatever the user's locale is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win {
// "%d" / "%lld"
std::string FormatInt(int64_t v);
// "%.*f" (fixed notation, `decimals` digits after the point; 6 as printf's "%f")
std::string FormatFixed(double v, int decimals = 6);
// Shortest text that reads back as the same double.
std::string FormatDouble(double v);
// Whole text must be a number (leading and trailing blanks allowed); "1,5" is not 1.5.
std::optional<int64_t> ParseInt(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);
// atoi/atof as the C library gives them in the C locale: the leading number, 0 when none.
int64_t LeadingInt(std::string_view text);
double LeadingDouble(std::string_view text);
}  // namespace win
