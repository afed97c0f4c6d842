// regsvr [-u] [-s] LIBRARY
// Loads an in-process server library and calls its DllRegisterServer (or, with -u,
// DllUnregisterServer).  -s prints nothing on success.  Exit status: 0 done, 1 bad command line,
// 2 the library cannot be loaded, 3 it lacks the entry point, 4 the entry point failed.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/ComCreate.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinModule.h"

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      unregister = true;
    } else if (std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "/s") == 0) {
      silent = true;
    } else if (!library && argv[i][0] != '-') {
      library = argv[i];
    } else {
      library = nullptr;
      break;
    }
  }
  if (!library) {
    std::fprintf(stderr, "usage: regsvr [-u] [-s] LIBRARY\n");
    return 1;
  }
  // The server records the path it was loaded from: load it by its absolute path.
  char* real = realpath(library, nullptr);
  if (!real) {
    std::fprintf(stderr, "regsvr: %s: no such library\n", library);
    return 2;
  }
  std::string path = real;
  free(real);
  CoInitialize(nullptr);
  HMODULE mod = LoadLibraryA(path.c_str());
  if (!mod) {
    std::fprintf(stderr, "regsvr: cannot load %s: %s\n", path.c_str(), win::LastModuleError().c_str());
    CoUninitialize();
    return 2;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(mod, entry));
  if (!fn) {
    std::fprintf(stderr, "regsvr: %s has no %s\n", path.c_str(), entry);
    FreeLibrary(mod);
    CoUninitialize();
    return 3;
  }
  HRESULT hr = fn();
  FreeLibrary(mod);
  CoUninitialize();
  if (FAILED(hr)) {
    const char* text = win::HResultText(hr);
    std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X%s%s\n", entry, path.c_str(), static_cast<unsigned>(hr),
                 text ? " " : "", text ? text : "");
    return 4;
  }
  if (!silent) std::printf("%s in %s succeeded.\n", entry, path.c_str());
  return 0;
}
