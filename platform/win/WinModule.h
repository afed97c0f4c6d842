#pragma once
// Libraries loaded by name at run time, as LoadLibrary/GetProcAddress do.
#include <string>
#include <vector>

#include "WinTypes.h"

struct WinModuleObject;
using HMODULE = WinModuleObject*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();

// Loads a library by name.  A bare name ("editres", "editres.dll") is looked up as
// lib<name>.so and <name>.so in the folders of win::LibraryDirs, then by the system's own search.  A name with a "/"
// is opened as it stands.  Returns NULL when it cannot be found or loaded.
HMODULE LoadLibraryA(const char* name);
BOOL FreeLibrary(HMODULE mod);
FARPROC GetProcAddress(HMODULE mod, const char* symbol);

namespace win {
// Folder that holds the running program (no trailing "/").
std::string ProgramDir();
// The candidate file names LoadLibraryA tries for a bare name, in order.
std::string ModuleBaseName(const std::string& name);
// The folders named by a colon-separated environment variable (empty entries dropped).
std::vector<std::string> PathListFromEnv(const char* variable);
// Where libraries loaded by name are looked for, in order: the folder of the running program,
// the installed program's library folder (../lib/cutweave beside bin/, when it exists), then the
// folders of CUTWEAVE_LIB_PATH (colon-separated).
std::vector<std::string> LibraryDirs();
// The program's folder, then the installed program's data folder (../share/cutweave beside bin/,
// when it exists): where resource bundles and the manual are looked for.
std::vector<std::string> DataDirs();
// The first readable lib<base>.so or <base>.so in LibraryDirs() for a bare name, or "".
std::string FindLibraryFile(const std::string& name);
// Text of the last loader failure on this thread.
std::string LastModuleError();
}  // namespace win
