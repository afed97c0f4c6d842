// An in-process server with one aggregatable class, built on the layer's class factory.
#include "TestServer.h"

#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/DllEntry.h"

namespace {
class CwTestCounter final : public CUnknown, public ICwTestCounter {
 public:
  CwTestCounter(LPUNKNOWN outer, HRESULT* phr) : CUnknown("CwTestCounter", outer, phr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Only the counter's own interface is answered here; the rest, IUnknown included, goes to
    // CUnknown.
    if (riid == IID_ICwTestCounter) return GetInterface(static_cast<ICwTestCounter*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Increment() override {
    ++value_;
    return S_OK;
  }
  HRESULT Get(LONG* value) override {
    if (!value) return E_POINTER;
    *value = value_;
    return S_OK;
  }
  // Held as a plain function pointer in g_Templates; a null outer gives a stand-alone object, a
  // non-null one makes the counter part of that outer object.
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new CwTestCounter(outer, phr); }

 private:
  LONG value_ = 0;
};

const AMOVIESETUP_MEDIATYPE kInTypes[] = {{&MEDIATYPE_CwTest, &MEDIASUBTYPE_PCM}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_MEDIATYPE kOutTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The type counts are written by hand, 2 for the input and 1 for the output, so a new entry in
// either array needs its count changed too.
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 2, kInTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, kOutTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_CwTestCounter, u"Cutweave Test Counter", MERIT_NORMAL, 2, kPins};
}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Cutweave Test Counter", &CLSID_CwTestCounter, &CwTestCounter::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// Both calls go through g_Templates, so a class is registered and removed by having an entry
// there.
CW_EXPORT_C HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
CW_EXPORT_C HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
