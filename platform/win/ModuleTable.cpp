/*
 * Keeps a process-wide table of built-in libraries and their functions, together with the set of
 * library names that are to count as missing. Names are reduced to one canonical spelling before
 * they are stored or looked up, and one mutex guards both collections. The two are independent:
 * lookups of modules and exports don't consult the absent set, so a caller has to ask
 * IsModuleAbsent itself.
 */
#include "ModuleTable.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "WinErrors.h"

namespace {
// Drops any directory and lowers the case after ModuleBaseName has run, so a path and a bare name
// give the same key.
std::string Canonical(const std::string& name) {
  std::string base = win::ModuleBaseName(name);
  auto slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

struct Table {
  std::mutex mu;
  std::map<std::string, win::ModuleExports> modules;
  std::set<std::string> absent;
  Table() {
    if (const char* env = std::getenv("CUTWEAVE_ABSENT_MODULES")) {
      std::string s(env);
      size_t start = 0;
      // Splits at colons and skips empty pieces: "a::b" adds a and b. At the last piece end is
      // s.size(), so start becomes size + 1 and the loop stops.
      while (start <= s.size()) {
        size_t end = s.find(':', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) absent.insert(Canonical(s.substr(start, end - start)));
        start = end + 1;
      }
    }
    // The key is written directly, without Canonical, so it must already be in canonical form.
    modules["quartz"] = {{"AMGetErrorTextA", reinterpret_cast<FARPROC>(&AMGetErrorTextA)},
                         {"AMGetErrorTextW", reinterpret_cast<FARPROC>(&AMGetErrorTextW)}};
  }
};

Table& TheTable() {
  // Created on first use, so registration from static initialisers works in any order, and
  // deliberately never deleted, so it stays valid for calls during process exit.
  static Table* t = new Table;
  return *t;
}
}  // namespace

namespace win {
void RegisterBuiltinModule(const std::string& name, ModuleExports exports) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.mu);
  t.modules[Canonical(name)] = std::move(exports);
}

void SetModuleAbsent(const std::string& name, bool absent) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.mu);
  if (absent) {
    t.absent.insert(Canonical(name));
  } else {
    t.absent.erase(Canonical(name));
  }
}

bool IsModuleAbsent(const std::string& name) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.mu);
  return t.absent.count(Canonical(name)) != 0;
}

bool HasBuiltinModule(const std::string& name) {
  // A name with a slash means a particular file, which a built-in must not replace. Canonical
  // would strip the directory and hide that.
  if (name.find('/') != std::string::npos) return false;
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.mu);
  return t.modules.count(Canonical(name)) != 0;
}

FARPROC FindBuiltinExport(const std::string& name, const char* symbol) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.modules.find(Canonical(name));
  if (it == t.modules.end() || !symbol) return nullptr;
  // Symbols compare with exact case, unlike library names; if one is listed twice, the first wins.
  for (const auto& [sym, fn] : it->second)
    if (sym == symbol) return fn;
  return nullptr;
}
}  // namespace win
