// The in-process server of cwfx: class factories for the plug-ins and their pages, the unload
// answer and the registration (the class, its library and the filter mode it serves).
#include <string>

#include "platform/com/ComCreate.h"
#include "platform/dshow/FilterSetup.h"
#include "platform/win/WinRegistry.h"
#include "plugins/cwfx/CwfxPage.h"
#include "plugins/cwfx/CwfxPlugins.h"
#include "platform/com/ComObject.h"

// The server's entry points stay visible whatever the library's default visibility is.
#define CWFX_EXPORT extern "C" __attribute__((visibility("default")))

namespace cwfx {
namespace {

// One factory type serves both the plug-ins and their pages, with page_ choosing between them. It
// keeps a reference to its table row, which lives as long as the library.
class Factory final : public com::ComObject<IClassFactory, &IID_IClassFactory> {
 public:
  // A living factory counts as an object, so DllCanUnloadNow refuses while a client still holds
  // one.
  Factory(const PluginClass& cls, bool page) : cls_(cls), page_(page) { ++g_objects; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The cast through IDispatch settles which IUnknown base of the plug-in is meant. A page gets
    // the same class description as its plug-in, and so shows the same properties.
    IUnknown* object = page_ ? static_cast<IUnknown*>(new CwfxPage(*cls_.desc))
                             : static_cast<IUnknown*>(static_cast<IDispatch*>(cls_.create()));
    HRESULT hr = object->QueryInterface(riid, ppv);
    // Drops the creation reference. After a successful query the caller's reference remains; after
    // a failed one this destroys the object.
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) ++g_locks;
    else --g_locks;
    return S_OK;
  }

 private:
  ~Factory() override { --g_objects; }
  const PluginClass& cls_;
  bool page_;
};

// The address of the class table lies inside this library, which is how the module to be
// registered is identified.
std::string LibraryPath() { return dshow::ModulePathOf(reinterpret_cast<const void*>(&kPluginClasses)); }

// Stores the mode as a DWORD below the class's own key. The key is opened if it exists and created
// if not, and it is closed before the result of the write is examined.
HRESULT SetFilterMode(REFCLSID clsid, int mode) {
  const std::string key = "CLSID\\" + com::GuidToString(clsid);
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  const DWORD v = static_cast<DWORD>(mode);
  LONG rc = RegSetValueExA(k, kPluginFilterModeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

}  // namespace
}  // namespace cwfx

CWFX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (int i = 0; i < cwfx::kPluginClassCount; ++i) {
    const cwfx::PluginClass& c = cwfx::kPluginClasses[i];
    // A class id may name a plug-in or its page; this flag remembers which, so that one loop finds
    // both.
    const bool page = clsid == *c.desc->page;
    if (clsid != *c.desc->clsid && !page) continue;
    auto* f = new cwfx::Factory(c, page);
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The library may go when neither counted objects nor server locks remain; either one alone keeps
// it loaded.
CWFX_EXPORT HRESULT DllCanUnloadNow() { return cwfx::g_objects == 0 && cwfx::g_locks == 0 ? S_OK : S_FALSE; }

// Enters each plug-in, its mode and then its page. The first failure ends the run and is returned,
// and the entries made before it stay.
CWFX_EXPORT HRESULT DllRegisterServer() {
  const std::string path = cwfx::LibraryPath();
  if (path.empty()) return SELFREG_E_CLASS;
  for (int i = 0; i < cwfx::kPluginClassCount; ++i) {
    const cwfx::ClassDesc& d = *cwfx::kPluginClasses[i].desc;
    HRESULT hr = dshow::RegisterClassServer(*d.clsid, std::string("Cutweave ") + d.name, path, TRUE);
    if (SUCCEEDED(hr)) hr = cwfx::SetFilterMode(*d.clsid, d.mode);
    if (SUCCEEDED(hr)) hr = dshow::RegisterClassServer(*d.page, std::string("Cutweave ") + d.name + " page", path, TRUE);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Carries on after a failure so that one stubborn entry does not keep the others registered. The
// last failure is the one returned.
CWFX_EXPORT HRESULT DllUnregisterServer() {
  const std::string path = cwfx::LibraryPath();
  HRESULT result = S_OK;
  for (int i = 0; i < cwfx::kPluginClassCount; ++i) {
    const cwfx::ClassDesc& d = *cwfx::kPluginClasses[i].desc;
    for (const CLSID* c : {d.clsid, d.page}) {
      HRESULT hr = dshow::RegisterClassServer(*c, "", path, FALSE);
      if (FAILED(hr)) result = hr;
    }
  }
  return result;
}
