/*
 * Loads libraries by name and resolves their symbols, either through the dynamic loader or from a
 * table of built-in modules. LoadLibraryA picks the source and records it in the module object: a
 * null handle marks a built-in, and GetProcAddress and FreeLibrary branch on that. The search
 * folders derive from the running program's location plus an environment variable. Loader failures
 * leave a per-thread text for LastModuleError.
 */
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

// Where an installed program keeps its private libraries and plug-ins, relative to the
// program's folder; the build tree keeps everything beside the program.
#ifndef CW_REL_LIBDIR
#define CW_REL_LIBDIR "../lib/cutweave"
#endif
#ifndef CW_REL_DATADIR
#define CW_REL_DATADIR "../share/cutweave"
#endif

// The program's folder, then the folder `relative` to it when that exists and is another one.
std::vector<std::string> OwnDirs(const char* relative) {
  const std::string own = win::ProgramDir();
  std::vector<std::string> dirs{own};
  std::error_code ec;
  std::filesystem::path other = (std::filesystem::path(own) / relative).lexically_normal();
  // Normalizing can leave a trailing slash: "/opt/app/bin" with "." gives "/opt/app/bin/". Without
  // removing it the comparison below would miss that this is the program's own folder and list it
  // twice.
  if (!other.empty() && other.string().back() == '/') other = other.parent_path();
  if (other.string() != own && std::filesystem::is_directory(other, ec)) dirs.push_back(other.string());
  return dirs;
}
}  // namespace

namespace win {
std::string ProgramDir() {
  std::error_code ec;
  // The link names the executable itself, so the result doesn't depend on the working directory.
  // If it can't be read, "." stands in.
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
    // Only these endings are removed, in any case, and only once: "Editres.DLL" gives "Editres",
    // while "codec.v2" stays whole.
    if (ext == ".dll" || ext == ".ax" || ext == ".so") base.erase(dot);
  }
  return base;
}

std::vector<std::string> PathListFromEnv(const char* variable) {
  std::vector<std::string> dirs;
  const char* value = std::getenv(variable);
  if (!value) return dirs;
  std::string s(value);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) dirs.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

std::string LastModuleError() { return t_error; }

std::vector<std::string> LibraryDirs() {
  std::vector<std::string> dirs = OwnDirs(CW_REL_LIBDIR);
  for (auto& d : PathListFromEnv("CUTWEAVE_LIB_PATH")) dirs.push_back(d);
  return dirs;
}

std::vector<std::string> DataDirs() { return OwnDirs(CW_REL_DATADIR); }

std::string FindLibraryFile(const std::string& name) {
  std::string base = ModuleBaseName(name);
  // A name with a slash is a path, not a bare name, and isn't searched for.
  if (base.empty() || base.find('/') != std::string::npos) return {};
  for (const auto& dir : LibraryDirs())
    for (const std::string& file : {"lib" + base + ".so", base + ".so"}) {
      std::string path = dir + "/" + file;
      if (access(path.c_str(), R_OK) == 0) return path;
    }
  return {};
}
}  // namespace win

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) return nullptr;
  std::string n(name);
  // Asked before the built-in table, so a module listed as absent is refused even if a built-in
  // exists.
  if (win::IsModuleAbsent(n)) {
    t_error = n + ": not installed";
    return nullptr;
  }
  if (win::HasBuiltinModule(n)) return new WinModuleObject{nullptr, n};
  void* h = nullptr;
  if (n.find('/') != std::string::npos) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a first call; RTLD_LOCAL keeps the
    // library's symbols from satisfying those of later ones.
    h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    std::string base = win::ModuleBaseName(n);
    for (const auto& dir : win::LibraryDirs()) {
      for (const std::string& file : {"lib" + base + ".so", base + ".so"}) {
        std::string path = dir + "/" + file;
        if (access(path.c_str(), R_OK) != 0) continue;
        // A readable file that fails to load doesn't end the search; the next candidate is tried.
        h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) break;
      }
      if (h) break;
    }
    // Without a slash in the name, dlopen uses the system's own search path.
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
  // dlclose drops one reference, and each successful LoadLibraryA took one, so loads and frees
  // must pair up. Function pointers from GetProcAddress must not be called once the library is
  // unloaded.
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
