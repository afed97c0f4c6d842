/*
 * Turns the text values of a skin description into numbers, colours, flags and names. The list
 * parsers work on a copy of the text, cut it with NextToken and pass numbers through ToInt, so
 * they share its limits. They keep no state between calls and report trouble by a return value or
 * a default such as 0. Numbers out of range are clamped rather than refused.
 */
#include "app/skin/SkinValues.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "app/skin/SkinTextReader.h"

namespace skinvalues {
using skintext::Trim;
using skintext::Upper;

int ToInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    v = v * 10 + (s[i++] - '0');
    // Clamping after each digit keeps v small enough that the next multiplication cannot overflow,
    // however long the run of digits is. "-99999999999" gives -2147483647.
    if (v > INT_MAX) v = INT_MAX;
  }
  return static_cast<int>(neg ? -v : v);
}

bool ParseSize(const std::string& v, int& size, bool& percent) {
  std::string t = Trim(v);
  percent = !t.empty() && t.back() == '%';
  // ToInt stops at the percent sign, so "50%" gives 50 here and leaves as size -50. The sign marks
  // a percentage, which is why negative input is first raised to 0.
  int n = ToInt(t);
  // Percentages are kept within what the layout can multiply without overflow.
  if (percent) {
    if (n > 10000) n = 10000;
    if (n < 0) n = 0;
    size = -n;
  } else {
    if (n > 100000) n = 100000;
    if (n < 0) n = 0;
    size = n;
  }
  return true;
}

COLORREF ParseHexColor(const std::string& field) {
  std::string t = Trim(field);
  if (!t.empty() && t[0] == '{') t = Trim(t.substr(1));
  unsigned v = 0;
  size_t n = 0;
  while (n < t.size() && n < 6 && std::isxdigit(static_cast<unsigned char>(t[n]))) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[n])));
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
    ++n;
  }
  if (n == 0) return 0;
  // A short field is filled with zeros on the right: "FF" gives v = 0xFF with n = 2, is shifted by
  // 16 bits and becomes 0xFF0000, full red.
  if (n < 6) v <<= 4 * (6 - n);
  return Rgb(v >> 16, v >> 8, v);
}

bool ParseImageSpec(const std::string& spec, ImageSpec& out) {
  out = ImageSpec();
  std::string src = spec, tok;
  if (!NextToken(src, ",", tok)) return false;
  out.file = Trim(tok);
  if (out.file.empty()) return false;
  std::string rest = Trim(src);
  // The first character after the file name decides for the whole list. A digit or sign means up
  // to four numbers, and those left out stay 0; otherwise the words are read as flags and unknown
  // ones are skipped.
  if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '-' || rest[0] == '+')) {
    out.numbers = true;
    for (int i = 0; i < 4 && NextToken(src, ",", tok); ++i) {
      std::string t = Trim(tok);
      out.pct[i] = !t.empty() && t.back() == '%';
      out.v[i] = ToInt(t);
      if (out.pct[i]) {
        if (out.v[i] > 10000) out.v[i] = 10000;
        if (out.v[i] < -10000) out.v[i] = -10000;
      }
    }
  } else {
    while (NextToken(src, ",", tok)) {
      std::string w = Upper(Trim(tok));
      if (w == "XINC") out.flags |= XINC;
      else if (w == "YINC") out.flags |= YINC;
      else if (w == "XFIT") out.flags |= XINC | XFIT;
      else if (w == "YFIT") out.flags |= YINC | YFIT;
    }
  }
  return true;
}

bool ParseColorSpec(const std::string& spec, ColorSpec& out) {
  out = ColorSpec();
  std::string src = spec, tok;
  if (!NextToken(src, "{,}", tok) || Trim(tok).empty()) return false;
  out.color = ParseHexColor(tok);
  bool pct = false;
  if (NextToken(src, ",}", tok)) {
    ParseSize(tok, out.width, pct);
    // "{C6D4E4,100%,100%}" ends with width and height at -100 and both XINC and YINC set.
    if (pct) out.flags |= XINC;
  }
  if (NextToken(src, ",}", tok)) {
    ParseSize(tok, out.height, pct);
    if (pct) out.flags |= YINC;
  }
  return true;
}

void ParseChildPos(const std::string& rest, int& x, int& y) {
  std::string src = rest, tok;
  x = y = 0;
  int* dst[2] = {&x, &y};
  for (int i = 0; i < 2 && NextToken(src, "(),", tok); ++i) {
    std::string t = Trim(tok);
    *dst[i] = t == "_" ? kAfterPrevious : ToInt(t);
    if (*dst[i] < kAfterPrevious) *dst[i] = kAfterPrevious;
  }
}

std::string ParseChildName(const std::string& rest) {
  std::string src = rest, tok;
  if (!NextToken(src, "()", tok)) return std::string();
  return Trim(tok);
}

// Bits are added to flags, so those the caller has already set stay. "xinc,cascade" sets XINC and
// returns false, since CASCADE is not among the words handled here.
bool ParseBaseStyle(const std::string& value, int& flags) {
  std::string src = value, tok;
  bool all = true;
  while (NextToken(src, ", ", tok)) {
    std::string w = Upper(tok);
    if (w == "XINC") flags |= XINC;
    else if (w == "YINC") flags |= YINC;
    else all = false;
  }
  return all;
}

// The word must be passed in upper case, because just the words of the list are converted before
// the comparison.
bool HasStyleWord(const std::string& value, const char* word) {
  std::string src = value, tok;
  while (NextToken(src, ", ", tok))
    if (Upper(tok) == word) return true;
  return false;
}

uint32_t RopByName(const std::string& name) {
  static const struct { const char* n; uint32_t c; } kRops[] = {
      {"BLACKNESS", 0x42},        {"DSTINVERT", 0x550009},  {"MERGECOPY", 0xC000CA},
      {"MERGEPAINT", 0xBB0226},   {"NOTSRCCOPY", 0x330008}, {"NOTSRCERASE", 0x1100A6},
      {"PATCOPY", 0xF00021},      {"PATINVERT", 0x5A0049},  {"PATPAINT", 0xFB0A09},
      {"SRCAND", 0x8800C6},       {"SRCCOPY", 0xCC0020},    {"SRCERASE", 0x440328},
      {"SRCINVERT", 0x660046},    {"SRCPAINT", 0xEE0086},   {"WHITENESS", 0xFF0062}};
  std::string u = Upper(Trim(name));
  for (const auto& r : kRops)
    if (u == r.n) return r.c;
  return 0;
}

int PictureType(const std::string& fileName) {
  size_t dot = fileName.rfind('.');
  // A leading dot does not start an extension, so ".png" gives 0.
  if (dot == std::string::npos || dot == 0) return 0;
  std::string ext = Upper(fileName.substr(dot + 1));
  if (ext == "JPG" || ext == "JPEG") return 1;
  if (ext == "GIF") return 2;
  if (ext == "PNG") return 4;
  return 0;
}

}  // namespace skinvalues
