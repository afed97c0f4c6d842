#pragma once
// Class factories of in-process servers built on this layer: a server lists its classes in a
// table of factory templates, g_Templates with g_cTemplates entries, and includes
// "platform/dshow/DllEntry.h" in one of its files for its exported entry points.
#include <atomic>

#include "platform/dshow/CUnknown.h"
#include "platform/dshow/FilterSetup.h"

using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN outer, HRESULT* phr);
using LPFNInitRoutine = void (*)(BOOL loading, const CLSID* clsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid ? TRUE : FALSE; }
  CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) const { return m_lpfnNew(outer, phr); }
};

class CClassFactory final : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* templ);
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // An outer unknown is only accepted together with IID_IUnknown (E_NOINTERFACE otherwise).
  HRESULT CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL lock) override;
  static BOOL IsLocked();

 private:
  const CFactoryTemplate* m_pTemplate;
  std::atomic<LONG> m_cRef{0};
};

namespace dshow {
// The shared parts of a server's entry points, over its template table.
HRESULT GetClassObjectFromTemplates(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid,
                                    void** ppv);
HRESULT CanUnloadNow();
// Registers (TRUE) or unregisters (FALSE) every class of the table and the filters' setup
// records; the first failure is answered (registration goes on with the other entries).
HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, BOOL reg, const std::string& libraryPath);
}  // namespace dshow
