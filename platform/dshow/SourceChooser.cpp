/*
 * Picks the source filter class and stream type for a file name or URL. ChooseSourceFilter tries
 * the protocol, then the extension, then the file's bytes, and at the first two stages asks the
 * in-process tables before the registry. The Register functions fill those tables, which are
 * shared by all threads under one mutex. Byte patterns from the registry and the tables are joined
 * in one list and tested by MatchCheckBytes against the start and end of the file.
 */
#include "platform/dshow/SourceChooser.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/com/ComBase.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/WinRegistry.h"

namespace dshow {
namespace {

// Size of both the head and the tail buffer, and therefore also the longest run that a pattern may
// test.
constexpr size_t kProbeBytes = 4096;

// One pattern and its result. The bytes stay as text and are parsed at each match, so a malformed
// entry simply never matches.
struct CheckEntry {
  GUID major;
  GUID subtype;
  std::string bytes;
  CLSID source;
};

// The mutex guards all three lists. Order counts in each, as searches stop at the first match.
struct Tables {
  std::mutex mu;
  std::vector<std::pair<std::string, CLSID>> protocols;
  std::vector<std::pair<std::string, SourceChoice>> extensions;
  std::vector<CheckEntry> checks;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Built once, on first use, and never freed, so registrations from other static initialisers work
// and no destructor runs at exit while the tables may still be in use.
Tables& TheTables() {
  static Tables* t = [] {
    auto* tables = new Tables;
    // The stream types whose splitters and parsers the decoder choice names.
    tables->checks = {
        {MEDIATYPE_Stream, MEDIASUBTYPE_Avi, "0,4,,52494646,8,4,,41564920", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_WAVE, "0,4,,52494646,8,4,,57415645", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System, "0,5,FFFFFFFFF1,000001BA21", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, "0,5,FFFFFFFFC0,000001BA40", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Video, "0,4,,000001B3", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_QTMovie, "4,4,,6D6F6F76", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_QTMovie, "4,4,,6D646174", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_QTMovie, "4,4,,66747970", CLSID_AsyncReader},
        {MEDIATYPE_Stream, MEDIASUBTYPE_Asf, "0,8,,3026B2758E66CF11", CLSID_AsyncReader},
        // Raw DV: a DIF header block, then a subcode block.
        {MEDIATYPE_Stream, MEDIASUBTYPE_dvsd, "0,3,,1F0700,80,3,,3F0700", CLSID_AsyncReader},
    };
    return tables;
  }();
  return *t;
}

bool ParseHex(const std::string& s, std::vector<unsigned char>* out) {
  // Two digits make a byte, so an odd count is refused. Empty text succeeds with no bytes;
  // MatchCheckBytes rejects that through its length test.
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<unsigned char>(h * 16 + l));
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool ParseLong(const std::string& s, long long* v) {
  std::string t = Trim(s);
  // At most 18 characters, sign included, keeps the value below 10^18, so the multiplication
  // further down can't overflow a long long.
  if (t.empty() || t.size() > 18) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i >= t.size()) return false;
  long long r = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    r = r * 10 + (t[i] - '0');
  }
  *v = neg ? -r : r;
  return true;
}

// The caller closes the key. Null stands for any failure, whether the key is missing or access is
// denied.
HKEY Open(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return nullptr;
  return k;
}

bool ReadString(HKEY key, const char* name, std::string* value) {
  char buf[1024];
  // One byte is held back for the terminator, which registry strings may lack. Data longer than
  // 1023 bytes makes the query fail, so it counts as absent rather than being cut.
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  buf[std::min<DWORD>(size, sizeof buf - 1)] = 0;
  *value = buf;
  return true;
}

bool ReadGuid(HKEY key, const char* name, GUID* g) {
  std::string s;
  return ReadString(key, name, &s) && com::GuidFromString(s, g);
}

std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Goes in as the buffer size and comes back as the name's length, so it has to be set again
    // for each key.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  return out;
}

// The check-byte entries of the registry.
std::vector<CheckEntry> RegistryChecks() {
  std::vector<CheckEntry> out;
  HKEY root = Open("Media Type");
  if (!root) return out;
  for (const std::string& majorText : SubKeys(root)) {
    GUID major{};
    // Keys whose names aren't GUIDs are passed over; the Extensions key read by ChooseSourceFilter
    // lies under this same root.
    if (!com::GuidFromString(majorText, &major)) continue;
    HKEY mk = nullptr;
    if (RegOpenKeyExA(root, majorText.c_str(), 0, KEY_READ, &mk) != ERROR_SUCCESS) continue;
    for (const std::string& subText : SubKeys(mk)) {
      GUID sub{};
      if (!com::GuidFromString(subText, &sub)) continue;
      HKEY sk = nullptr;
      if (RegOpenKeyExA(mk, subText.c_str(), 0, KEY_READ, &sk) != ERROR_SUCCESS) continue;
      // Stays in force when the key has no Source Filter value.
      CLSID source = CLSID_AsyncReader;
      ReadGuid(sk, "Source Filter", &source);
      // Patterns are values named 0, 1, 2 and so on. The first gap ends the list: with 0, 1 and 3
      // present, 3 is never read.
      for (int i = 0; i < 100; ++i) {
        std::string bytes;
        if (!ReadString(sk, std::to_string(i).c_str(), &bytes)) break;
        out.push_back({major, sub, bytes, source});
      }
      RegCloseKey(sk);
    }
    RegCloseKey(mk);
  }
  RegCloseKey(root);
  return out;
}

}  // namespace

void RegisterSourceProtocol(const std::string& protocol, REFCLSID source) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> g(t.mu);
  // Appended, while the search runs from the front, so the first registration of a protocol wins
  // over later ones.
  t.protocols.emplace_back(Lower(protocol), source);
}

void RegisterSourceExtension(const std::string& extension, REFCLSID source, REFGUID major, REFGUID subtype) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> g(t.mu);
  // The extension must include its dot, because the lookup compares from the dot onwards: ".abc"
  // can match, "abc" can't.
  t.extensions.emplace_back(Lower(extension), SourceChoice{source, major, subtype});
}

void RegisterCheckBytes(REFGUID major, REFGUID subtype, const std::string& checkBytes, REFCLSID source) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> g(t.mu);
  // Put in front, so the newest pattern is tried before earlier ones and the built-in ones, the
  // reverse of the two lists above.
  t.checks.insert(t.checks.begin(), CheckEntry{major, subtype, checkBytes, source});
}

// The text is a list of groups of four fields: offset, length, mask, value. Every group has to
// match, and any malformed field makes the whole pattern fail. Head and tail are the first and
// last bytes of the same file and may overlap when it is small.
bool MatchCheckBytes(const std::string& text, const unsigned char* head, size_t headSize, const unsigned char* tail,
                     size_t tailSize, long long fileSize) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // "0,4,,52494646,8,4,,41564920" splits into 8 parts, the empty masks included, and so makes two
  // groups.
  if (parts.empty() || parts.size() % 4) return false;
  for (size_t i = 0; i < parts.size(); i += 4) {
    long long offset = 0, length = 0;
    if (!ParseLong(parts[i], &offset) || !ParseLong(parts[i + 1], &length)) return false;
    if (length <= 0 || length > static_cast<long long>(kProbeBytes)) return false;
    std::vector<unsigned char> mask, value;
    if (!ParseHex(Trim(parts[i + 3]), &value) || static_cast<long long>(value.size()) != length) return false;
    std::string maskText = Trim(parts[i + 2]);
    // An empty mask compares every bit.
    if (maskText.empty()) {
      mask.assign(value.size(), 0xFF);
    } else if (!ParseHex(maskText, &mask) || mask.size() != value.size()) {
      return false;
    }
    const unsigned char* bytes = nullptr;
    if (offset >= 0) {
      // A run past the bytes read is a mismatch, which also covers files shorter than the pattern.
      if (offset + length > static_cast<long long>(headSize)) return false;
      bytes = head + offset;
    } else {
      // From the end: the tail holds the file's last tailSize bytes.
      long long fromEnd = -offset;
      // The run must start within the tail and end within the file. With offset -16, length 4 and
      // a full tail of 4096, it starts at index 4080.
      if (fromEnd > static_cast<long long>(tailSize) || fromEnd > fileSize || length > fromEnd) return false;
      bytes = tail + (tailSize - fromEnd);
    }
    // Only the file's byte is masked. With mask F1 and value 21, a byte 2F gives 21 and matches,
    // while 44 gives 40 and fails; a value bit outside the mask could never match.
    for (long long b = 0; b < length; ++b)
      if ((bytes[b] & mask[b]) != value[b]) return false;
  }
  return true;
}

// S_OK doesn't mean that the content was recognised: a readable file that matches nothing keeps
// the defaults set here, with GUID_NULL as its subtype. Callers that need a known type have to
// check for that.
HRESULT ChooseSourceFilter(const std::string& name, SourceChoice* choice) {
  if (!choice) return E_POINTER;
  *choice = SourceChoice{CLSID_AsyncReader, MEDIATYPE_Stream, GUID_NULL};
  Tables& t = TheTables();

  // Protocol.
  size_t scheme = name.find("://");
  if (scheme != std::string::npos && scheme > 1) {
    std::string protocol = Lower(name.substr(0, scheme));
    {
      // The block ends the lock before the slower registry lookup.
      std::lock_guard<std::mutex> g(t.mu);
      for (const auto& [p, clsid] : t.protocols)
        if (p == protocol) {
          choice->source = clsid;
          return S_OK;
        }
    }
    if (HKEY k = Open(protocol)) {
      CLSID clsid{};
      bool found = ReadGuid(k, "Source Filter", &clsid);
      RegCloseKey(k);
      if (found) {
        choice->source = clsid;
        return S_OK;
      }
    }
    // An unknown protocol ends the search here; a URL is never tried as a file name.
    return VFW_E_UNKNOWN_FILE_TYPE;
  }

  // Extension.
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of("/\\");
  // The dot has to come after the last slash: in "a.b/clip" the dot is at 1 and the slash at 3, so
  // there is no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = Lower(name.substr(dot));
    {
      std::lock_guard<std::mutex> g(t.mu);
      for (const auto& [e, c] : t.extensions)
        if (e == ext) {
          *choice = c;
          return S_OK;
        }
    }
    if (HKEY k = Open("Media Type\\Extensions\\" + ext)) {
      CLSID clsid{};
      if (ReadGuid(k, "Source Filter", &clsid)) {
        choice->source = clsid;
        // Both types are optional; a missing value leaves the default stream type or the null
        // subtype in place.
        ReadGuid(k, "Media Type", &choice->majorType);
        ReadGuid(k, "Subtype", &choice->subtype);
        RegCloseKey(k);
        return S_OK;
      }
      RegCloseKey(k);
    }
  }

  // Check bytes.
  FILE* f = std::fopen(name.c_str(), "rb");
  // 2 is the system's code for file not found and 5 for access denied, which stands in for every
  // other reason.
  if (!f) return HRESULT_FROM_WIN32(errno == ENOENT ? 2u : 5u);
  unsigned char head[kProbeBytes], tail[kProbeBytes];
  size_t headSize = std::fread(head, 1, sizeof head, f);
  long long fileSize = 0;
  size_t tailSize = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    fileSize = std::ftell(f);
    // A file of 10000 bytes is read from 5904 on. One of 4096 bytes or fewer is read from 0, so
    // the tail then holds the whole file.
    long long from = fileSize > static_cast<long long>(kProbeBytes) ? fileSize - static_cast<long long>(kProbeBytes) : 0;
    if (fileSize > 0 && std::fseek(f, from, SEEK_SET) == 0) tailSize = std::fread(tail, 1, sizeof tail, f);
  }
  std::fclose(f);
  std::vector<CheckEntry> entries;
  {
    std::lock_guard<std::mutex> g(t.mu);
    // Copied so that the registry walk and the matching run without the lock.
    entries = t.checks;
  }
  std::vector<CheckEntry> reg = RegistryChecks();
  // Registry patterns go first and so override registered ones, which in turn come before the
  // built-in ones.
  entries.insert(entries.begin(), reg.begin(), reg.end());
  for (const CheckEntry& e : entries)
    if (MatchCheckBytes(e.bytes, head, headSize, tail, tailSize, fileSize)) {
      *choice = SourceChoice{e.source, e.major, e.subtype};
      return S_OK;
    }
  return S_OK;
}

}  // namespace dshow
