// regsvr [-u] [-s] LIBRARY
// Loads an in-process server library and calls its DllRegisterServer (or, with -u,
// DllUnregisterServer).  -s prints nothing on success.  Exit status: 0 done, 1 bad command line,
// 2 the library cannot be loaded, 3 it lacks the entry point, 4 the entry point failed.
#include <cstdio>
#include <cstring>

#include "platform/com/ComServerRegistration.h"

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
  const com::ServerCall call = com::CallServerRegistration(library, unregister);
  switch (call.result) {
    case com::ServerCallResult::kDone:
      if (!silent)
        std::printf("%s in %s succeeded.\n", unregister ? "DllUnregisterServer" : "DllRegisterServer", call.path.c_str());
      return 0;
    case com::ServerCallResult::kNotLoaded: std::fprintf(stderr, "regsvr: %s\n", call.error.c_str()); return 2;
    case com::ServerCallResult::kNoEntryPoint: std::fprintf(stderr, "regsvr: %s\n", call.error.c_str()); return 3;
    case com::ServerCallResult::kFailed: std::fprintf(stderr, "regsvr: %s\n", call.error.c_str()); return 4;
  }
  return 4;
}
