#pragma once
// Resource bundles: the program's own resources and the libraries of resources loaded by name
// ("editres", "localepack").  A bundle is a Qt resource file NAME.rcc holding text resource
// scripts (*.rc) and the files they name.  This header is free of Qt.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace res {

class Bundle {
 public:
  ~Bundle();
  const std::string& Name() const { return name_; }
  // The string table entry with this id.
  std::optional<std::string> String(uint32_t id) const;
  // Every string table entry.
  const std::map<uint32_t, std::string>& Strings() const { return strings_; }
  // A file of the bundle by its path inside it ("skin/skin.zip").
  std::optional<std::vector<uint8_t>> Data(const std::string& path) const;
  // The text of a resource script of the bundle ("strings.rc").
  std::optional<std::string> Script(const std::string& path) const;
  // Paths of the files the bundle holds.
  std::vector<std::string> Files() const;

 private:
  friend Bundle* LoadBundle(const std::string& name);
  friend Bundle* LoadBundleFile(const std::string& path, const std::string& name);
  Bundle() = default;
  std::string name_;
  std::string root_;  // where the bundle is mapped in Qt's resource tree
  std::string file_;
  std::map<uint32_t, std::string> strings_;
};

// The folders bundles are looked for in, in order: those of CUTWEAVE_RES_PATH (colon-separated),
// then the program's folder and the installed program's data folder (win::DataDirs).
std::vector<std::string> BundleDirs();
// Loads NAME.rcc (a trailing ".dll" is dropped) from the first of BundleDirs() that holds it.
// NULL, silently, when it is absent or unreadable.
Bundle* LoadBundle(const std::string& name);
// Loads a bundle from an explicit file.
Bundle* LoadBundleFile(const std::string& path, const std::string& name);
void FreeBundle(Bundle* b);

// Parses the STRINGTABLE blocks of a resource script into `out` (later entries win).
// Lines: `#define NAME 123`, `STRINGTABLE`, `BEGIN`/`{`, `ID[,] "text"`, `END`/`}`; ids are numbers
// or defined names; texts take the escapes \n \t \r \\ \" \xHH and "" for a quote.  Returns
// false with a message for a malformed line (the entries read so far are kept).
bool ParseStringTable(const std::string& script, std::map<uint32_t, std::string>& out, std::string* error);

// printf-style check of a format string taken from a bundle: true when its conversions are
// exactly `expected` in order, each written as its conversion letter ("d", "s", "f", ...;
// length modifiers ignored, "%%" skipped).
bool FormatMatches(const std::string& format, const std::string& expected);

}  // namespace res
