/*
 * Turns the bytes of a skin text into section and property calls on a sink. ReadLine strips
 * comments from the raw lines, SplitLine makes an upper-case key and value of each, and RunPasses
 * dispatches them while reading the file twice. The reader remembers an open block comment from
 * one line to the next.
 */
#include "app/skin/SkinTextReader.h"

#include <cctype>
#include <cstring>

size_t SkinFile::Read(void* buf, size_t n) {
  size_t left = pos < data.size() ? data.size() - pos : 0;
  if (n > left) n = left;
  if (n) std::memcpy(buf, data.data() + pos, n);
  pos += n;
  return n;
}

// A carriage return or a zero byte ends a line and line feeds are dropped, so a CR LF pair ends
// one line, not two.
bool CSkinTextReader::ReadRawLine(std::string& line) {
  line.clear();
  uint8_t b;
  while (file_->Get(b)) {
    if (b == '\r' || b == 0) return true;
    if (b == '\n') continue;
    line += static_cast<char>(b);
  }
  return false;
}

bool CSkinTextReader::ReadLine(std::string& line) {
  std::string raw;
  std::string rest;
  for (;;) {
    if (!ReadRawLine(raw)) return false;
    if (inComment_) {
      size_t e = raw.find("*/");
      if (e == std::string::npos) continue;
      inComment_ = false;
      rest = raw.substr(e + 2);
    } else {
      rest = raw;
    }
    break;
  }
  line.clear();
  for (;;) {
    size_t sl = rest.find("//");
    size_t bl = rest.find("/*");
    // Whichever marker comes first wins, so line-comment slashes inside a block comment do not cut
    // the line.
    if (bl != std::string::npos && (sl == std::string::npos || bl < sl)) {
      line += rest.substr(0, bl);
      // Searching from bl + 2 keeps the star of the opening mark from also closing the comment.
      size_t e = rest.find("*/", bl + 2);
      if (e == std::string::npos) {
        inComment_ = true;
        return true;
      }
      if (e + 2 >= rest.size()) return true;
      rest = rest.substr(e + 2);
      continue;
    }
    line += sl == std::string::npos ? rest : rest.substr(0, sl);
    return true;
  }
}

// Takes one token off the front of source: with a comma as delimiter, ",,A,B" gives A and leaves
// B. When nothing but delimiters is left, source is cleared and token stays unchanged.
bool NextToken(std::string& source, const char* delimiters, std::string& token) {
  size_t i = 0;
  while (i < source.size() && std::strchr(delimiters, source[i]) && source[i]) ++i;
  if (i >= source.size()) {
    source.clear();
    return false;
  }
  size_t e = i;
  while (e < source.size() && !(source[e] && std::strchr(delimiters, source[e]))) ++e;
  token = source.substr(i, e - i);
  source = e < source.size() ? source.substr(e + 1) : std::string();
  return true;
}

namespace skintext {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// Returns 0 for a line without a key, 1 for a section and 2 for a property. "Size = 10 = x" gives
// SIZE and 10, since a second equals sign ends the value; "[ main ]" gives MAIN.
int SplitLine(const std::string& line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  key = Upper(Trim(line.substr(0, eq)));
  value.clear();
  if (eq != std::string::npos) {
    size_t eq2 = line.find('=', eq + 1);
    value = Upper(Trim(line.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1)));
  }
  if (key.empty()) return 0;
  if (key.size() >= 3 && key.front() == '[' && key.back() == ']') {
    key = Trim(key.substr(1, key.size() - 2));
    return 1;
  }
  return 2;
}

// The first pass creates the objects and the second sets their properties, so a property can name
// an object whose section comes later in the text.
void RunPasses(SkinFile& file, Sink& sink) {
  for (int pass = 1; pass <= 2; ++pass) {
    file.SeekToBegin();
    CSkinTextReader reader(&file);
    std::string line, key, value, section;
    bool current = false;
    while (reader.ReadLine(line)) {
      int kind = SplitLine(line, key, value);
      if (kind == 0) continue;
      if (kind == 1) {
        section = key;
        if (pass == 2) current = sink.EnterSection(section);
        continue;
      }
      if (pass == 1) {
        if (!section.empty() && key == "TYPE") {
          sink.CreateSection(section, value);
          // With the name cleared, a further TYPE line in the same section creates nothing.
          section.clear();
        }
      } else if (current) {
        sink.SetProperty(key, value);
      }
    }
  }
}

}  // namespace skintext
