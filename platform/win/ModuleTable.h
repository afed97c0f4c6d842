#pragma once
// Libraries that the platform itself provides under their Windows names ("Quartz.dll",
// "wmvcore.dll"): LoadLibraryA finds them here before it looks for a file, and GetProcAddress
// answers their functions.  Tests can make a library absent on demand, as on a machine without it.
#include <string>
#include <utility>
#include <vector>

#include "WinModule.h"

namespace win {
using ModuleExports = std::vector<std::pair<std::string, FARPROC>>;

// Adds (or replaces) a built-in library; the name compares like LoadLibraryA's bare names
// ("Quartz.dll", "quartz" and "QUARTZ.DLL" are one library).
void RegisterBuiltinModule(const std::string& name, ModuleExports exports);
// While absent, LoadLibraryA fails for the name (built-in or file).  The environment variable
// CUTWEAVE_ABSENT_MODULES (names separated by ':') makes libraries absent from the start.
void SetModuleAbsent(const std::string& name, bool absent);
bool IsModuleAbsent(const std::string& name);

// Used by LoadLibraryA and GetProcAddress.
bool HasBuiltinModule(const std::string& name);
FARPROC FindBuiltinExport(const std::string& name, const char* symbol);
}  // namespace win
