#pragma once
// Conversions between UTF-8 (the program's own strings) and UTF-16 wide strings (OLECHAR).
#include <string>

#include "WinTypes.h"

namespace win {
// Malformed input becomes U+FFFD; never reads past the end.
std::u16string Utf8ToWide(const std::string& s);
std::string WideToUtf8(const std::u16string& s);
// A zero-terminated wide string (nullptr gives "").
std::string WideToUtf8(const WCHAR* s);
size_t WideLength(const WCHAR* s);
}  // namespace win
