#pragma once
// The tree of the registry store and its file form.
//
// File form (UTF-8 text, one record a line):
//   CWREG 1
//   K <root> <path>                 a key; <root> is HKCU or HKCR, <path> its names joined by '\'
//   V <name> <type> <hex bytes>     a value of the key above; "@" is the default (unnamed) value
//   END <records> <crc32>           record count and CRC-32 of every byte before this line
// Names are escaped: bytes outside '!'..'~' and the characters '%' and '@' are written %XX.
// A file without its END line, or whose count or CRC differ, is damaged.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace reg {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Key {
  std::map<std::string, Key, CaseLess> subkeys;
  std::map<std::string, Value, CaseLess> values;
};

enum Root { kCurrentUser = 0, kClassesRoot = 1, kRootCount = 2 };

struct Tree {
  Key roots[kRootCount];
};

// Splits a key path at '\' (empty components are dropped).
std::vector<std::string> SplitPath(const std::string& path);

std::string Serialize(const Tree& tree);
// Parses a whole file; on failure answers false and sets *error (the tree is then unspecified).
bool Parse(const char* data, size_t size, Tree* tree, std::string* error);

uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace reg
