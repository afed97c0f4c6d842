/*
 * Creates COM objects from a server's template table and writes or removes their registry entries.
 * GetClassObjectFromTemplates wraps the matching table entry in a factory, whose CreateInstance
 * calls the entry's function and queries the new object. Factories point into the table, so it
 * must outlive them. CanUnloadNow combines the lock count with the count of live objects.
 * RegisterTemplates walks the same kind of table and builds keys under HKEY_CLASSES_ROOT from a
 * class part and an optional filter part.
 */
#include "CClassFactory.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "platform/com/ComBase.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinStrings.h"

namespace {
std::atomic<LONG> g_locks{0};
}

CClassFactory::CClassFactory(const CFactoryTemplate* templ) : CBaseObject("Class Factory"), m_pTemplate(templ) {}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return NOERROR;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG CClassFactory::Release() {
  LONG r = --m_cRef;
  if (r == 0) delete this;
  return static_cast<ULONG>(r);
}

HRESULT CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object must first give its outer the non-delegating IUnknown, so no other
  // interface can be asked for here.
  if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT hr = NOERROR;
  CUnknown* obj = m_pTemplate->CreateInstance(outer, &hr);
  if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // The creation function can report failure through hr and still return an object, which
    // nothing else owns yet.
    delete obj;
    return hr;
  }
  // The temporary reference keeps the object alive while the query takes and drops its own. The
  // non-delegating calls count on the object itself; the delegating ones would go to outer when
  // there is one.
  obj->NonDelegatingAddRef();
  hr = obj->NonDelegatingQueryInterface(riid, ppv);
  obj->NonDelegatingRelease();
  return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock) {
    ++g_locks;
  } else if (g_locks > 0) {
    --g_locks;
  }
  return NOERROR;
}

BOOL CClassFactory::IsLocked() { return g_locks > 0 ? TRUE : FALSE; }

namespace dshow {
HRESULT GetClassObjectFromTemplates(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid,
                                    void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (!templates[i].IsClassID(clsid)) continue;
    auto* f = new CClassFactory(&templates[i]);
    // The factory starts with a count of zero. This reference belongs to the caller, and the last
    // Release deletes the factory.
    f->AddRef();
    *ppv = static_cast<IClassFactory*>(f);
    return NOERROR;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The factory is a CBaseObject too, so a client that holds only a factory also keeps the module
// loaded.
HRESULT CanUnloadNow() { return (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0) ? S_FALSE : S_OK; }

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "";
  // realpath allocates its result, hence the free, which accepts null. If it fails, the loader's
  // name for the module is used as it stands.
  char* real = realpath(info.dli_fname, nullptr);
  std::string path = real ? real : info.dli_fname;
  free(real);
  return path;
}

namespace {
bool SetString(HKEY key, const char* name, const std::string& value) {
  // The size includes the terminating null that REG_SZ data carries: "Both" is stored as 5 bytes.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

bool SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) == ERROR_SUCCESS;
}

// Opens the key if it already exists. Answers null on failure; otherwise the caller must close the
// key.
HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return key;
}

bool RemoveTree(const std::string& path) {
  LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
  // A missing key counts as removed, so unregistering twice succeeds.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}
}  // namespace

HRESULT RegisterClassServer(REFCLSID clsid, const std::string& name, const std::string& libraryPath, BOOL reg) {
  std::string base = "CLSID\\" + com::GuidToString(clsid);
  // Removes the whole class key, including the merit and pins that RegisterFilterSetup writes in
  // it.
  if (!reg) return RemoveTree(base) ? S_OK : SELFREG_E_CLASS;
  if (libraryPath.empty()) return SELFREG_E_CLASS;
  HKEY key = CreateKey(base);
  if (!key) return SELFREG_E_CLASS;
  bool ok = SetString(key, nullptr, name);
  RegCloseKey(key);
  key = CreateKey(base + "\\InprocServer32");
  if (!key) return SELFREG_E_CLASS;
  ok = SetString(key, nullptr, libraryPath) && SetString(key, "ThreadingModel", "Both") && ok;
  RegCloseKey(key);
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT RegisterFilterSetup(const AMOVIESETUP_FILTER& setup, BOOL reg) {
  if (!setup.clsID) return E_POINTER;
  std::string id = com::GuidToString(*setup.clsID);
  std::string base = "CLSID\\" + id;
  std::string instance = "CLSID\\" + com::GuidToString(CLSID_LegacyAmFilterCategory) + "\\Instance\\" + id;
  if (!reg) {
    // Each removal is tried even after one failed, because the call stands before "&& ok". The
    // class key itself is left to RegisterClassServer.
    bool ok = RemoveTree(base + "\\Pins");
    ok = RemoveTree("Filter\\" + id) && ok;
    ok = RemoveTree(instance) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
  }
  std::string name = win::WideToUtf8(setup.strName);
  bool ok = true;
  HKEY key = CreateKey(base);
  // A key that cannot be created ends the registration at once and leaves what was written so far;
  // a failed value only clears ok and the rest goes on.
  if (!key) return SELFREG_E_CLASS;
  ok = SetDword(key, "Merit", setup.dwMerit) && ok;
  RegCloseKey(key);
  RemoveTree(base + "\\Pins");  // a new registration replaces the old pin list
  for (UINT p = 0; p < setup.nPins && setup.lpPin; ++p) {
    const AMOVIESETUP_PIN& pin = setup.lpPin[p];
    std::string pinPath = base + "\\Pins\\" + win::WideToUtf8(pin.strName);
    key = CreateKey(pinPath);
    if (!key) return SELFREG_E_CLASS;
    ok = SetDword(key, "Direction", pin.bOutput ? 1 : 0) && ok;
    ok = SetDword(key, "IsRendered", pin.bRendered ? 1 : 0) && ok;
    ok = SetDword(key, "AllowedZero", pin.bZero ? 1 : 0) && ok;
    ok = SetDword(key, "AllowedMany", pin.bMany ? 1 : 0) && ok;
    ok = SetString(key, "ConnectsToFilter", com::GuidToString(pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : GUID_NULL)) && ok;
    ok = SetString(key, "ConnectsToPin", win::WideToUtf8(pin.strConnectsToPin)) && ok;
    RegCloseKey(key);
    for (UINT t = 0; t < pin.nMediaTypes && pin.lpMediaType; ++t) {
      const REGPINTYPES& mt = pin.lpMediaType[t];
      // A media type is recorded by its key path alone, major type then minor type, without
      // values. A null pointer is written as GUID_NULL.
      key = CreateKey(pinPath + "\\Types\\" + com::GuidToString(mt.clsMajorType ? *mt.clsMajorType : GUID_NULL) +
                      "\\" + com::GuidToString(mt.clsMinorType ? *mt.clsMinorType : GUID_NULL));
      if (!key) return SELFREG_E_CLASS;
      RegCloseKey(key);
    }
  }
  key = CreateKey("Filter\\" + id);
  if (!key) return SELFREG_E_CLASS;
  ok = SetString(key, nullptr, name) && ok;
  RegCloseKey(key);
  key = CreateKey(instance);
  if (!key) return SELFREG_E_CLASS;
  ok = SetString(key, "FriendlyName", name) && SetString(key, "CLSID", id) && SetDword(key, "Merit", setup.dwMerit) && ok;
  RegCloseKey(key);
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, BOOL reg, const std::string& libraryPath) {
  HRESULT first = S_OK;
  for (int i = 0; i < count; ++i) {
    const CFactoryTemplate& t = templates[i];
    if (!t.m_ClsID) continue;
    HRESULT hr = S_OK;
    if (reg) {
      hr = RegisterClassServer(*t.m_ClsID, win::WideToUtf8(t.m_Name), libraryPath, TRUE);
      if (SUCCEEDED(hr) && t.m_pAMovieSetup_Filter) hr = RegisterFilterSetup(*t.m_pAMovieSetup_Filter, TRUE);
    } else {
      // The filter part goes first, the reverse of registration. The class is removed even if that
      // failed, and the filter's error is then the one kept.
      if (t.m_pAMovieSetup_Filter) hr = RegisterFilterSetup(*t.m_pAMovieSetup_Filter, FALSE);
      HRESULT hr2 = RegisterClassServer(*t.m_ClsID, "", libraryPath, FALSE);
      if (SUCCEEDED(hr)) hr = hr2;
    }
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}
}  // namespace dshow
