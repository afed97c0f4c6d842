/*
 * Takes apart property strings such as "A=1;B=2": NextToken cuts off one piece at a time,
 * SplitPair divides it at the first "=", and FindValue looks up one key directly.
 */
#include "engine/PropertyText.h"

namespace proptext {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool NextToken(std::string& text, std::string_view delims, std::string& token) {
  // Leading delimiters are skipped, so empty pieces do not appear: ";;a;b" gives "a" and leaves
  // "b".
  size_t b = text.find_first_not_of(delims);
  if (b == std::string::npos) {
    text.clear();
    return false;
  }
  size_t e = text.find_first_of(delims, b);
  if (e == std::string::npos) {
    token = text.substr(b);
    text.clear();
  } else {
    token = text.substr(b, e - b);
    text.erase(0, e + 1);
  }
  return true;
}

void SplitPair(std::string_view token, std::string& key, std::string& value) {
  size_t eq = token.find('=');
  if (eq == std::string_view::npos) {
    key.clear();
    value.clear();
    return;
  }
  key = Upper(Trim(token.substr(0, eq)));
  // The value is upper-cased too, so its case is lost.
  value = Upper(Trim(token.substr(eq + 1)));
}

std::string FindValue(std::string_view props, std::string_view key) {
  std::string needle = Upper(key) + "=";
  // Only the key is upper-cased here, so props must already hold its keys in upper case.
  size_t at = props.find(needle);
  if (at == std::string_view::npos) return {};
  size_t b = at + needle.size();
  size_t e = props.find(';', b);
  if (e == std::string_view::npos) e = props.size();
  return std::string(props.substr(b, e - b));
}

}  // namespace proptext
