#include "WinModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ModuleTable.h"

struct WinModuleObject {
  void* handle;
  std::string builtin;  // name of a library the platform provides itself, when handle is null
};

namespace {
thread_local std::string t_error;

std::vector<std::string> SearchDirs() {
  std::vector<std::string> dirs{win::ProgramDir()};
  if (const char* extra = std::getenv("CUTWEAVE_LIB_PATH")) {
    std::string s(extra);
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) dirs.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  }
  return dirs;
}
}  // namespace

namespace win {
std::string ProgramDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return p.parent_path().string();
}

std::string ModuleBaseName(const std::string& name) {
  std::string base = name;
  auto dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = base.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".dll" || ext == ".ax" || ext == ".so") base.erase(dot);
  }
  return base;
}

std::string LastModuleError() { return t_error; }
}  // namespace win

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) return nullptr;
  std::string n(name);
  if (win::IsModuleAbsent(n)) {
    t_error = n + ": not installed";
    return nullptr;
  }
  if (win::HasBuiltinModule(n)) return new WinModuleObject{nullptr, n};
  void* h = nullptr;
  if (n.find('/') != std::string::npos) {
    h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    std::string base = win::ModuleBaseName(n);
    for (const auto& dir : SearchDirs()) {
      for (const std::string& file : {"lib" + base + ".so", base + ".so"}) {
        std::string path = dir + "/" + file;
        if (access(path.c_str(), R_OK) != 0) continue;
        h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) break;
      }
      if (h) break;
    }
    if (!h) h = dlopen(("lib" + base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!h) {
    const char* err = dlerror();
    t_error = err ? err : "not found";
    return nullptr;
  }
  return new WinModuleObject{h, {}};
}

BOOL FreeLibrary(HMODULE mod) {
  if (!mod) return FALSE;
  if (!mod->handle) {
    delete mod;
    return TRUE;
  }
  int rc = dlclose(mod->handle);
  delete mod;
  return rc == 0 ? TRUE : FALSE;
}

FARPROC GetProcAddress(HMODULE mod, const char* symbol) {
  if (!mod || !symbol) return nullptr;
  if (!mod->handle) return win::FindBuiltinExport(mod->builtin, symbol);
  void* p = dlsym(mod->handle, symbol);
  return reinterpret_cast<FARPROC>(p);
}
