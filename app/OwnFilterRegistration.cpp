/*
 * Finds each bundled plug-in library and has it registered, collecting a message for each failure
 * and going on to the next plug-in; a build without the engine registers nothing and returns an
 * empty list.
 */
#include "app/OwnFilterRegistration.h"

#include "platform/com/ComServerRegistration.h"
#include "platform/win/WinModule.h"

#ifdef CW_HAVE_ENGINE
#include "engine/GraphHelpers.h"
#endif
#include "plugins/cwfx/CwfxGuids.h"

std::vector<std::string> RegisterOwnFilters() {
  std::vector<std::string> problems;
#ifdef CW_HAVE_ENGINE
  struct Plugin {
    const char* name;
    const GUID* probe;  // a class the library serves
  };
  static const Plugin kPlugins[] = {{"tonalax", &CLSID_TonalaxAc3Decoder}, {"cwfx", &CLSID_CwfxColourEffect}};
  for (const Plugin& p : kPlugins) {
    const std::string file = win::FindLibraryFile(p.name);
    if (file.empty()) {
      problems.push_back(std::string(p.name) + ".so is not installed beside the program");
      continue;
    }
    std::string error;
    if (FAILED(com::EnsureServerRegistered(file, *p.probe, &error))) problems.push_back(error);
  }
#endif
  return problems;
}
