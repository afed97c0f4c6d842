#pragma once
// Object creation by class identifier.  Classes come from the built-in class table (the
// platform's own classes, added by the modules that provide them) and from in-process servers:
// shared libraries named by HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 in the registry store,
// loaded once and exporting DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer.  Creation needs COM initialised on the calling thread.
#include <string>

#include "platform/com/ComBase.h"
#include "platform/com/ComInit.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Entry points of an in-process server.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, void**);
using LPFNCANUNLOADNOW = HRESULT (*)();
using LPFNREGISTERSERVER = HRESULT (*)();

// REGDB_E_CLASSNOTREG for an unknown class; CO_E_DLLNOTFOUND when the server cannot be loaded;
// CO_E_ERRORINDLL when it lacks DllGetClassObject; CO_E_NOTINITIALIZED without CoInitialize.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
// Unloads the servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

namespace com {
// Creates an object of a built-in class, as a class factory's CreateInstance does.
using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);
// Adds a class to the built-in table (a later entry for the same identifier replaces it).
void RegisterBuiltinClass(REFCLSID clsid, CreateFunction create);
// The library registered for the class (HKCR\CLSID\{clsid}\InprocServer32), or "".
std::string RegisteredServerPath(REFCLSID clsid);
// The number of in-process server libraries loaded now.
int LoadedServerCount();
}  // namespace com
