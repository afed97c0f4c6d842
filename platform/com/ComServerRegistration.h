#pragma once
// Registration of in-process server libraries: calling a library's DllRegisterServer or
// DllUnregisterServer (what tools/regsvr does), and registering a library only when the store
// does not already name that very file for one of its classes (what a program does at start for
// the plug-ins it ships, so that the registration follows wherever the program was installed).
#include <string>

#include "platform/win/WinTypes.h"

namespace com {

enum class ServerCallResult {
  kDone,          // the entry point answered success
  kNotLoaded,     // the library cannot be found or loaded
  kNoEntryPoint,  // it lacks DllRegisterServer / DllUnregisterServer
  kFailed,        // the entry point answered a failure (see hr)
};

struct ServerCall {
  ServerCallResult result = ServerCallResult::kNotLoaded;
  HRESULT hr = S_OK;
  std::string path;   // the library's absolute path
  std::string error;  // what went wrong, for messages
};

// Loads the library by its absolute path (the server records the path it was loaded from) and
// calls DllRegisterServer, or DllUnregisterServer when `unregister` is set.  Initialises COM on
// the calling thread for the call.
ServerCall CallServerRegistration(const std::string& library, bool unregister);

// Registers `library` unless the class `probe` (one the library serves) is registered to that
// same file already.  S_FALSE when nothing had to be done, S_OK when it registered, otherwise
// the failure with its text in *error.
HRESULT EnsureServerRegistered(const std::string& library, REFCLSID probe, std::string* error);

}  // namespace com
