#pragma once
// The skin description text: the line reader with its comment rules, the token splitter shared
// by the loader and every SetProperty, and the two loader passes.  Free of Qt, so that the
// parsing can be fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A readable file of the skin, as the open-file callback hands it out (a memory file).
struct SkinFile {
  std::vector<uint8_t> data;
  size_t pos = 0;
  void SeekToBegin() { pos = 0; }
  // Reads one byte; false at the end.
  bool Get(uint8_t& b) {
    if (pos >= data.size()) return false;
    b = data[pos++];
    return true;
  }
  // Reads up to n bytes into buf; the count read.
  size_t Read(void* buf, size_t n);
};

// Returns a file of the skin positioned at its start (the caller deletes it), or NULL.
using SkinOpenFileProc = SkinFile* (*)(const char* name);

class CSkinTextReader {
 public:
  explicit CSkinTextReader(SkinFile* file) : file_(file) {}
  // The next line without its end (CR or NUL; LF is ignored wherever it stands).  FALSE at the
  // end of the file; a last line without an end is not returned.
  bool ReadRawLine(std::string& line);
  // The next line with "//" and "/* */" comments removed.  FALSE at the end of the file.
  bool ReadLine(std::string& line);

 private:
  SkinFile* file_;
  bool inComment_ = false;
};

// Cuts the next token off the front of source (see the loader's description of the format):
// leading delimiters are dropped; FALSE when nothing but delimiters remains.
bool NextToken(std::string& source, const char* delimiters, std::string& token);

namespace skintext {
std::string Trim(const std::string& s);
std::string Upper(std::string s);
bool EqualNoCase(const std::string& a, const std::string& b);

// Receiver of the loader's passes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Pass 1: a section with a class word; the receiver creates the object (replacing an older one
  // of that name) when it knows the word.
  virtual void CreateSection(const std::string& section, const std::string& typeWord) = 0;
  // Pass 2: a section header; true when an object is registered under the name.
  virtual bool EnterSection(const std::string& section) = 0;
  // Pass 2: a key line of the current section (called only while EnterSection said true).
  virtual void SetProperty(const std::string& key, const std::string& value) = 0;
};

// Splits one comment-free line: kind 0 ignored, 1 section header (name in key), 2 key line.
int SplitLine(const std::string& line, std::string& key, std::string& value);

// Runs both passes over the file.
void RunPasses(SkinFile& file, Sink& sink);
}  // namespace skintext
