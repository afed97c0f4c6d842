/*
 * Maps compiled Qt resource files into the process-wide resource tree and serves strings and bytes
 * from them. LoadBundle tries each folder and hands a candidate path to LoadBundleFile, which
 * registers the file under a root of its own and runs the .rc scripts in it through
 * ParseStringTable. From then on string lookups come from the map in memory, while Data, Script
 * and Files go back to the resource tree through root_. The mapping therefore has to last as long
 * as the bundle, and the destructor takes it down.
 */
#include "ResBundle.h"

#include <QDir>
#include <QFile>
#include <QResource>
#include <QString>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/win/WinModule.h"

namespace res {
namespace {
// Numbers the roots, so loading one name twice gives /cwres1/editres and /cwres2/editres, and
// neither hides the other's files.
std::atomic<int> g_mapCount{0};

// '\r' counts as a blank so that the empty lines of a CRLF script are still seen as empty.
void SkipBlanks(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
}

std::string UpperWord(const std::string& s) {
  std::string r;
  for (char c : s) r += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Reads a quoted text starting at s[i] == '"'.
bool ReadQuoted(const std::string& s, size_t& i, std::string& out) {
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      // A doubled quote is one quote of the text, so "a""b" reads as a"b; a single one ends it.
      if (i < s.size() && s[i] == '"') {
        out += '"';
        ++i;
        continue;
      }
      return true;
    }
    if (c == '\\' && i < s.size()) {
      char e = s[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '0': out += '\0'; break;
        case 'x': {
          // At most two hex digits are taken: \x41B gives 4 * 16 + 1 = 65, 'A', and then a plain
          // B.
          int v = 0, n = 0;
          while (n < 2 && i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (std::tolower(s[i]) - 'a' + 10));
            ++i;
            ++n;
          }
          out += static_cast<char>(v);
          break;
        }
        default: out += '\\'; out += e; break;
      }
      continue;
    }
    out += c;
  }
  return false;
}

// Walks depth first with rel as the path so far; folders are entered but not listed. Sorting by
// name fixes the order in which LoadBundleFile reads the scripts, and so which duplicate id wins.
void CollectFiles(const QString& dir, const QString& rel, std::vector<std::string>& out) {
  QDir d(dir);
  for (const QString& e : d.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    QString full = dir + "/" + e;
    QString r = rel.isEmpty() ? e : rel + "/" + e;
    if (QFileInfo(full).isDir())
      CollectFiles(full, r, out);
    else
      out.push_back(r.toStdString());
  }
}
}  // namespace

bool ParseStringTable(const std::string& script, std::map<uint32_t, std::string>& out, std::string* error) {
  std::map<std::string, uint32_t> defines;
  // Two flags hold the state: inTable from STRINGTABLE on, inBlock from BEGIN on, both cleared by
  // END. Outside a table other lines are passed over, so dialogs and menus may share the script.
  bool inTable = false, inBlock = false;
  size_t lineNo = 0, pos = 0;
  auto fail = [&](const std::string& msg) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + msg;
    return false;
  };
  while (pos <= script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    size_t i = 0;
    SkipBlanks(line, i);
    if (i >= line.size() || line.compare(i, 2, "//") == 0) {
      if (end == script.size()) break;
      continue;
    }
    if (line[i] == '#') {
      // #define NAME VALUE; other directives are ignored.
      if (line.compare(i, 7, "#define") == 0) {
        i += 7;
        SkipBlanks(line, i);
        size_t s = i;
        while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
        std::string name = line.substr(s, i - s);
        SkipBlanks(line, i);
        std::string val = line.substr(i);
        char* e = nullptr;
        unsigned long v = std::strtoul(val.c_str(), &e, 0);
        // When no digits are read e has not moved, and a #define without a number is left out.
        if (!name.empty() && e != val.c_str()) defines[name] = static_cast<uint32_t>(v);
      }
      if (end == script.size()) break;
      continue;
    }
    size_t s = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != ',' && line[i] != '"') ++i;
    std::string word = line.substr(s, i - s);
    std::string up = UpperWord(word);
    if (!inTable) {
      if (up == "STRINGTABLE") inTable = true;
    } else if (!inBlock) {
      if (up == "BEGIN" || up == "{") inBlock = true;
      else if (!word.empty() && up != "DISCARDABLE" && up != "PRELOAD" && up != "MOVEABLE")
        return fail("BEGIN expected after STRINGTABLE");
    } else if (up == "END" || up == "}") {
      inTable = inBlock = false;
    } else {
      uint32_t id;
      if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
        char* e = nullptr;
        // Base 0 accepts 0x10 as 16 and reads a leading zero as octal; leftover characters, as in
        // 12ab, make the id bad.
        id = static_cast<uint32_t>(std::strtoul(word.c_str(), &e, 0));
        if (*e) return fail("bad id " + word);
      } else {
        auto it = defines.find(word);
        if (it == defines.end()) return fail("unknown id " + word);
        id = it->second;
      }
      SkipBlanks(line, i);
      if (i < line.size() && line[i] == ',') ++i;
      SkipBlanks(line, i);
      if (i >= line.size() || line[i] != '"') return fail("text expected");
      std::string text;
      if (!ReadQuoted(line, i, text)) return fail("unterminated text");
      out[id] = text;
    }
    if (end == script.size()) break;
  }
  if (inTable) return fail("STRINGTABLE not closed");
  return true;
}

// Collects the conversion letters and compares them at the end: "%5.2f of %ld%%" gives "fd". A
// mismatch matters because printf would read arguments of the wrong type or number.
bool FormatMatches(const std::string& format, const std::string& expected) {
  std::string found;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    if (i < format.size() && format[i] == '%') continue;
    // strchr also finds the terminating NUL, so the test of format[i] keeps an embedded '\0' from
    // passing as a flag.
    while (i < format.size() && format[i] && std::strchr("-+ #0123456789.*", format[i])) {
      if (format[i] == '*') return false;  // widths from arguments are never expected
      ++i;
    }
    while (i < format.size() && format[i] && std::strchr("hlLqjzt", format[i])) ++i;
    if (i >= format.size()) return false;
    char c = format[i];
    if (!c || !std::strchr("diouxXeEfgGcsp", c)) return false;
    found += c;
  }
  return found == expected;
}

Bundle::~Bundle() {
  if (!file_.empty()) QResource::unregisterResource(QString::fromStdString(file_), QString::fromStdString(root_));
}

std::optional<std::string> Bundle::String(uint32_t id) const {
  auto it = strings_.find(id);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

// An absent file gives nullopt, an empty one an empty vector.
std::optional<std::vector<uint8_t>> Bundle::Data(const std::string& path) const {
  QFile f(QString::fromStdString(":" + root_ + "/" + path));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray a = f.readAll();
  return std::vector<uint8_t>(a.begin(), a.end());
}

std::optional<std::string> Bundle::Script(const std::string& path) const {
  auto d = Data(path);
  if (!d) return std::nullopt;
  return std::string(d->begin(), d->end());
}

std::vector<std::string> Bundle::Files() const {
  std::vector<std::string> out;
  CollectFiles(QString::fromStdString(":" + root_), QString(), out);
  return out;
}

Bundle* LoadBundleFile(const std::string& path, const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::string root = "/cwres" + std::to_string(++g_mapCount) + "/" + name;
  if (!QResource::registerResource(QString::fromStdString(path), QString::fromStdString(root))) return nullptr;
  auto* b = new Bundle;
  b->name_ = name;
  b->root_ = root;
  b->file_ = path;
  // Files and Script read through root_, so it must be set by now. A malformed script is not
  // fatal: its message is dropped and the entries before the bad line stay.
  for (const std::string& f : b->Files()) {
    // The size test keeps f.size() - 3 from wrapping below zero.
    if (f.size() < 3 || f.compare(f.size() - 3, 3, ".rc") != 0) continue;
    if (auto text = b->Script(f)) ParseStringTable(*text, b->strings_, nullptr);
  }
  return b;
}

std::vector<std::string> BundleDirs() {
  std::vector<std::string> dirs = win::PathListFromEnv("CUTWEAVE_RES_PATH");
  for (auto& d : win::DataDirs()) dirs.push_back(d);
  return dirs;
}

Bundle* LoadBundle(const std::string& name) {
  std::string base = win::ModuleBaseName(name);
  // A slash would let the name lead out of the listed folders.
  if (base.empty() || base.find('/') != std::string::npos) return nullptr;
  for (const auto& dir : BundleDirs()) {
    std::string path = dir + "/" + base + ".rcc";
    // A file that is there but cannot be registered does not end the search.
    if (Bundle* b = LoadBundleFile(path, base)) return b;
  }
  return nullptr;
}

void FreeBundle(Bundle* b) { delete b; }

}  // namespace res
