#pragma once
// Parsers of the values of the skin description text (picture and colour specifications, child
// positions, sizes, styles, raster operations).  Free of Qt.
#include <cstdint>
#include <string>

namespace skinvalues {

using COLORREF = uint32_t;  // 0x00BBGGRR
constexpr COLORREF Rgb(unsigned r, unsigned g, unsigned b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }

// Style bits of a skin object.
enum : int { XINC = 0x01, YINC = 0x02, XFIT = 0x04, YFIT = 0x08, CASCADE = 0x10, REGION = 0x20 };
constexpr int kAfterPrevious = -32767;  // the "_" offset of a group child

// A size value "n" or "n%": pixels, or a negative percentage (-100 = 100 %), percent set.
bool ParseSize(const std::string& v, int& size, bool& percent);

// "{RRGGBB}" (or the colour field alone): the COLORREF of the six hexadecimal digits; a field
// that does not start with a hexadecimal digit reads as black.
COLORREF ParseHexColor(const std::string& field);

struct ImageSpec {
  std::string file;   // as written (upper-cased by the loader)
  bool numbers = false;
  int v[4] = {0, 0, 0, 0};       // x, y, w, h
  bool pct[4] = {false, false, false, false};
  int flags = 0;                 // XINC, YINC, XFIT, YFIT from flag words
};
// A picture specification "file[,x,y,w,h]" or "file[,word...]"; false without a file name.
bool ParseImageSpec(const std::string& spec, ImageSpec& out);

struct ColorSpec {
  COLORREF color = 0;
  int width = 0, height = 0;
  int flags = 0;  // XINC / YINC for percentages
};
// "{RRGGBB,w,h}"; false when the braces hold no first field.
bool ParseColorSpec(const std::string& spec, ColorSpec& out);

// The text after "CHILD" of a group's child key ("(x,y)"): x and y ("_" = kAfterPrevious).
void ParseChildPos(const std::string& rest, int& x, int& y);
// The name in parentheses after "CHILD" ("(ON)" -> "ON"), trimmed.
std::string ParseChildName(const std::string& rest);

// Applies style words (separated by commas or spaces) known to every object; unknown words are
// reported by returning false (the known ones are still applied).
bool ParseBaseStyle(const std::string& value, int& flags);
// True when the word list contains the word (any case).
bool HasStyleWord(const std::string& value, const char* word);

// The GDI raster-operation code of a name (any case); 0 when unknown.
uint32_t RopByName(const std::string& name);
constexpr uint32_t SRCCOPY = 0xCC0020;

// Picture type by the file name's extension: 1 JPEG, 2 GIF, 4 PNG, 0 BMP.
int PictureType(const std::string& fileName);

// Reads an integer as atoi does (leading blanks, sign, digits; 0 when none), clamped to int.
int ToInt(const std::string& s);

}  // namespace skinvalues
