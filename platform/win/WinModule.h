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
// lib<name>.so and <name>.so in the folder of the running program, then in the folders of
// CUTWEAVE_LIB_PATH (colon-separated), then by the system's own search.  A name with a "/"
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
// Text of the last loader failure on this thread.
std::string LastModuleError();
}  // namespace win
