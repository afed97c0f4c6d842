/*
 * Creates COM objects by class identifier, looking first in a process-wide table of creation
 * functions and then for a shared library named in the registry. CoCreateInstance gets a class
 * factory from CoGetClassObject, has it make the object and releases it. Loaded libraries stay in
 * the table, keyed by path, until CoFreeUnusedLibraries finds that they can go. One mutex guards
 * both maps, but creation functions and DllGetClassObject run outside it, so they can create
 * further objects through this code without deadlock.
 */
#include "ComCreate.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/ComObject.h"
#include "platform/win/WinModule.h"
#include "platform/win/WinRegistry.h"

namespace {

// The class factory of a built-in class.
class BuiltinFactory final : public com::ComObject<IClassFactory, &IID_IClassFactory> {
 public:
  explicit BuiltinFactory(com::CreateFunction fn) : fn_(fn) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregating outer object must ask for IUnknown, because it needs the inner object's own
    // unknown to control it.
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return fn_(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ~BuiltinFactory() = default;
  com::CreateFunction fn_;
};

struct ServerLib {
  HMODULE module;
  LPFNGETCLASSOBJECT getClassObject;
  LPFNCANUNLOADNOW canUnloadNow;
};

struct ClassTable {
  std::mutex mu;
  std::map<GUID, com::CreateFunction> builtins;
  std::map<std::string, ServerLib> servers;  // by library path
};

// Built on first use and never destroyed, so it can be used from static constructors and
// destructors in whatever order they run.
ClassTable& Table() {
  static ClassTable* t = new ClassTable;
  return *t;
}
}  // namespace

namespace com {
std::string RegisteredServerPath(REFCLSID clsid) {
  std::string sub = "CLSID\\" + com::GuidToString(clsid) + "\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  char buf[4096];
  // One byte is held back for the zero written below, since registry strings may be stored without
  // one. A value too long for the buffer makes the query fail and gives "".
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
  buf[size] = 0;
  return std::string(buf);
}

void RegisterBuiltinClass(REFCLSID clsid, CreateFunction create) {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  t.builtins[clsid] = create;
}

int LoadedServerCount() {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return static_cast<int>(t.servers.size());
}
}  // namespace com

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (com::ThreadInitCount() == 0) return CO_E_NOTINITIALIZED;
  // A handler-only context (0x2) passes here and can reach a built-in class, but is turned away
  // below before a library is looked up.
  if (!(context & CLSCTX_INPROC)) return REGDB_E_CLASSNOTREG;  // no out-of-process servers here
  ClassTable& t = Table();
  com::CreateFunction builtin = nullptr;
  {
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.builtins.find(clsid);
    if (it != t.builtins.end()) builtin = it->second;
  }
  if (builtin) {
    auto* f = new BuiltinFactory(builtin);
    HRESULT hr = f->QueryInterface(riid, ppv);
    // Drops the creator's reference, leaving the factory held only through the pointer handed to
    // the caller.
    f->Release();
    return hr;
  }
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path = com::RegisteredServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  LPFNGETCLASSOBJECT get = nullptr;
  {
    // The lock is held across the load so that two threads asking for the same path cannot both
    // load and enter it.
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.servers.find(path);
    if (it == t.servers.end()) {
      HMODULE m = LoadLibraryA(path.c_str());
      if (!m) return CO_E_DLLNOTFOUND;
      auto gp = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m, "DllGetClassObject"));
      auto cu = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(m, "DllCanUnloadNow"));
      // DllGetClassObject is required; a missing DllCanUnloadNow is accepted, and such a library
      // is never unloaded.
      if (!gp) {
        FreeLibrary(m);
        return CO_E_ERRORINDLL;
      }
      it = t.servers.emplace(path, ServerLib{m, gp, cu}).first;
    }
    get = it->second.getClassObject;
  }
  // C++ exceptions must not cross the COM boundary, so they become an error result with a null
  // pointer.
  try {
    return get(clsid, riid, ppv);
  } catch (...) {
    *ppv = nullptr;
    return CO_E_ERRORINDLL;
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  // Callers get a null pointer on failure, whatever the factory left there.
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  ClassTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto it = t.servers.begin(); it != t.servers.end();) {
    if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
      FreeLibrary(it->second.module);
      // erase returns the next entry, so the loop advances itself only when a library is kept.
      it = t.servers.erase(it);
    } else {
      ++it;
    }
  }
}
