/*
 * Turns a registry tree into checksummed text and back. Serialize writes a header line, walks both
 * roots depth first through WriteKey, then closes with a record count and a CRC of all the text
 * before the closing line. Parse reads the same form line by line: a K record selects the key that
 * the V records after it fill, and the end record is checked against the count and bytes seen so
 * far. Both sides must change together, as must AppendEscaped and Unescape, or stored files stop
 * loading.
 */
#include "RegistryFile.h"

#include <charconv>
#include <cstring>

namespace reg {
namespace {
constexpr const char* kRootNames[kRootCount] = {"HKCU", "HKCR"};
// Limits that apply on reading: path components in one key record, and bytes in one unescaped
// field. The depth limit also bounds WriteKey's recursion for a tree that came from Parse.
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxName = 16383;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char kHex[] = "0123456789abcdef";

// An empty value name becomes a bare "@", so a real "@" has to be written as "%40" to stay
// distinct. An empty key path is written as nothing. Blanks and newlines are escaped too ("a b"
// gives "a%20b"), which lets Parse split on them. The backslash is left alone because it separates
// path components.
void AppendEscaped(std::string& out, const std::string& name, bool isPath) {
  if (name.empty() && !isPath) {
    out.push_back('@');
    return;
  }
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7E || c == '%' || c == '@') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  if (in == "@") return true;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the field: in "%4" i + 2 is 2, equal to the size, so it is
      // refused before in[2] is read.
      if (i + 2 >= in.size()) return false;
      int h = HexDigit(in[i + 1]), l = HexDigit(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '@' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
      return false;
    } else {
      out->push_back(c);
    }
  }
  return out->size() <= kMaxName;
}

// Emits a key before its subkeys, and its values directly after it, since a V record belongs to
// the latest K record. Every K and V line adds one to `records`, exactly as Parse counts them.
void WriteKey(std::string& out, size_t& records, const char* root, const std::string& path, const Key& key) {
  out += "K ";
  out += root;
  out.push_back(' ');
  AppendEscaped(out, path, true);
  out.push_back('\n');
  ++records;
  for (const auto& [name, v] : key.values) {
    out += "V ";
    AppendEscaped(out, name, false);
    out.push_back(' ');
    out += std::to_string(v.type);
    out.push_back(' ');
    for (uint8_t b : v.data) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out.push_back('\n');
    ++records;
  }
  for (const auto& [name, sub] : key.subkeys) WriteKey(out, records, root, path.empty() ? name : path + "\\" + name, sub);
}

// Splits a line into at most n fields separated by single blanks; the last field may be empty.
bool Fields(std::string_view line, size_t n, std::string_view* f) {
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 == n) {
      // The last field takes the whole rest of the line, further blanks included. A value without
      // data thus still needs the blank after its type: "@ 1 " gives "@", "1" and "".
      f[i] = line;
      return true;
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    f[i] = line.substr(0, sp);
    line.remove_prefix(sp + 1);
  }
  return true;
}

template <typename T>
bool Number(std::string_view s, T* v, int base = 10) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v, base);
  // The whole field must be consumed, so "12x" fails, as does a number too large for T.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

// Orders names with only A-Z folded; UTF-8 bytes above 0x7F compare as they are, unsigned. "Run"
// and "RUN" are one map entry, and a prefix sorts first.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    // Stepping past the separator ends the loop once `end` is the path's size. "A\\B" with two
    // separators gives an empty piece at 2, which is dropped, leaving "A" and "B".
    start = end + 1;
  }
  return parts;
}

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  static uint32_t table[256];
  static const bool init = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)init;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Inverting on entry and exit lets a result be passed back in as `crc` to continue over the next
  // block. The nine bytes "123456789" give cbf43926.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string Serialize(const Tree& tree) {
  std::string out = "CWREG 1\n";
  size_t records = 0;
  for (int r = 0; r < kRootCount; ++r) WriteKey(out, records, kRootNames[r], "", tree.roots[r]);
  // Taken before the end record is appended, so the checksum never covers itself.
  uint32_t crc = Crc32(out.data(), out.size());
  char buf[16];
  // At most eight digits, without leading zeros or a terminating null; res.ptr marks the end.
  auto res = std::to_chars(buf, buf + sizeof buf, crc, 16);
  out += "END " + std::to_string(records) + " " + std::string(buf, res.ptr);
  out.push_back('\n');
  return out;
}

bool Parse(const char* data, size_t size, Tree* tree, std::string* error) {
  *tree = Tree{};
  auto fail = [&](size_t line, const char* what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  std::string_view text(data, size);
  size_t pos = 0, lineNo = 0, records = 0;
  Key* current = nullptr;
  bool ended = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Even the last line needs its newline, so a file cut off within a line is caught here.
    if (nl == std::string_view::npos) return fail(lineNo + 1, "unterminated line (truncated file)");
    std::string_view line = text.substr(pos, nl - pos);
    size_t lineStart = pos;
    pos = nl + 1;
    ++lineNo;
    if (ended) return fail(lineNo, "data after the end record");
    if (lineNo == 1) {
      if (line != "CWREG 1") return fail(lineNo, "not a registry store");
      continue;
    }
    // Lets through one-letter records and "END "; a line such as "E 1" also passes and is refused
    // in its own case.
    if (line.size() < 2 || (line[1] != ' ' && line.substr(0, 4) != "END ")) return fail(lineNo, "malformed record");
    std::string_view f[4];
    switch (line[0]) {
      case 'K': {
        if (!Fields(line.substr(2), 2, f)) return fail(lineNo, "malformed key record");
        int root = -1;
        for (int r = 0; r < kRootCount; ++r)
          if (f[0] == kRootNames[r]) root = r;
        if (root < 0) return fail(lineNo, "unknown root key");
        std::string path;
        if (!f[1].empty() && !Unescape(f[1], &path)) return fail(lineNo, "bad key name");
        auto parts = SplitPath(path);
        if (parts.size() > kMaxDepth) return fail(lineNo, "key too deep");
        current = &tree->roots[root];
        // operator[] creates missing parents, and a path seen before, in whatever case, leads back
        // to the existing key. Map nodes don't move, so `current` stays valid as the tree grows.
        for (const auto& p : parts) current = &current->subkeys[p];
        ++records;
        break;
      }
      case 'V': {
        if (!current) return fail(lineNo, "value before any key");
        if (!Fields(line.substr(2), 3, f)) return fail(lineNo, "malformed value record");
        std::string name;
        if (!Unescape(f[0], &name)) return fail(lineNo, "bad value name");
        Value v;
        if (!Number(f[1], &v.type)) return fail(lineNo, "bad value type");
        if (f[2].size() % 2) return fail(lineNo, "odd number of hex digits");
        v.data.resize(f[2].size() / 2);
        for (size_t i = 0; i < v.data.size(); ++i) {
          int h = HexDigit(f[2][2 * i]), l = HexDigit(f[2][2 * i + 1]);
          if (h < 0 || l < 0) return fail(lineNo, "bad hex digit");
          v.data[i] = static_cast<uint8_t>(h * 16 + l);
        }
        // A repeated value name replaces the earlier data, though both records count.
        current->values[name] = std::move(v);
        ++records;
        break;
      }
      case 'E': {
        if (line.substr(0, 4) != "END ") return fail(lineNo, "malformed record");
        if (!Fields(line.substr(4), 2, f)) return fail(lineNo, "malformed end record");
        size_t count = 0;
        uint32_t crc = 0;
        if (!Number(f[0], &count) || !Number(f[1], &crc, 16)) return fail(lineNo, "malformed end record");
        if (count != records) return fail(lineNo, "record count does not match");
        // lineStart is the offset of the end record, so this covers the same bytes Serialize
        // hashed.
        if (crc != Crc32(data, lineStart)) return fail(lineNo, "checksum does not match");
        ended = true;
        break;
      }
      default:
        return fail(lineNo, "unknown record");
    }
  }
  if (lineNo == 0) return fail(1, "empty file");
  if (!ended) return fail(lineNo, "no end record (truncated file)");
  return true;
}

}  // namespace reg
