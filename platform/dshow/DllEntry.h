#pragma once
// The exported entry points of an in-process server built on this layer.  Include this header in
// exactly one file of the server, which defines the template table:
//   CFactoryTemplate g_Templates[] = {...};
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
// DllGetClassObject and DllCanUnloadNow come from here; the server writes DllRegisterServer and
// DllUnregisterServer itself, usually as AMovieDllRegisterServer2(TRUE) and (FALSE).
#include "platform/dshow/CClassFactory.h"
#include "platform/win/Export.h"

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

CW_EXPORT_C HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  return dshow::GetClassObjectFromTemplates(g_Templates, g_cTemplates, clsid, riid, ppv);
}

CW_EXPORT_C HRESULT DllCanUnloadNow() { return dshow::CanUnloadNow(); }

// Registers or unregisters the server's classes and filters, with this library's own path.
static inline HRESULT AMovieDllRegisterServer2(BOOL reg) {
  return dshow::RegisterTemplates(g_Templates, g_cTemplates, reg,
                                  dshow::ModulePathOf(reinterpret_cast<const void*>(&g_Templates)));
}
