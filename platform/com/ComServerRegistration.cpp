/*
 * Runs a server library's own registration entry point and reports the outcome as a ServerCall.
 * CallServerRegistration resolves the path, loads the library, calls the entry point and unloads
 * it again, while EnsureServerRegistered goes through it only when the class is not already
 * registered to the same file.
 */
#include "platform/com/ComServerRegistration.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "platform/com/ComCreate.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinModule.h"

namespace com {

ServerCall CallServerRegistration(const std::string& library, bool unregister) {
  ServerCall call;
  call.path = library;
  // With a null buffer realpath allocates the result itself, hence the free below.
  char* real = realpath(library.c_str(), nullptr);
  if (!real) {
    call.error = library + ": no such library";
    return call;
  }
  call.path = real;
  free(real);
  CoInitialize(nullptr);
  HMODULE mod = LoadLibraryA(call.path.c_str());
  if (!mod) {
    call.error = "cannot load " + call.path + ": " + win::LastModuleError();
    CoUninitialize();
    return call;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(mod, entry));
  if (!fn) {
    call.result = ServerCallResult::kNoEntryPoint;
    call.error = call.path + " has no " + entry;
  } else {
    call.hr = fn();
    call.result = FAILED(call.hr) ? ServerCallResult::kFailed : ServerCallResult::kDone;
    if (FAILED(call.hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(call.hr));
      const char* text = win::HResultText(call.hr);
      call.error = std::string(entry) + " in " + call.path + " failed: " + code + (text ? std::string(" ") + text : "");
    }
  }
  FreeLibrary(mod);
  CoUninitialize();
  return call;
}

HRESULT EnsureServerRegistered(const std::string& library, REFCLSID probe, std::string* error) {
  const std::string registered = RegisteredServerPath(probe);
  std::error_code ec;
  // Compares the files themselves and not the path text, so a symbolic link to the library counts
  // as the same. An error, such as a registered file that has vanished, leads to registering
  // again.
  if (!registered.empty() && std::filesystem::equivalent(registered, library, ec) && !ec) return S_FALSE;
  ServerCall call = CallServerRegistration(library, false);
  if (call.result == ServerCallResult::kDone) return S_OK;
  if (error) *error = call.error;
  // A library that did not load or lacks the entry point leaves hr at S_OK, so E_FAIL stands in
  // for it.
  return FAILED(call.hr) ? call.hr : E_FAIL;
}

}  // namespace com
