#include "platform/dshow/DeviceEnum.h"

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/DeviceMoniker.h"
#include "platform/dshow/FilterMapper.h"
#include "platform/win/WinRegistry.h"

namespace dshow {
namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

class SystemDeviceEnum final : public ICreateDevEnum {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICreateDevEnum) {
      *ppv = static_cast<ICreateDevEnum*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    LONG r = --refs_;
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }

  HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** e, DWORD) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    std::vector<std::string> instances;
    for (const BuiltinDevice& d : BuiltinDevices(category)) instances.push_back(d.instance);
    HKEY key = nullptr;
    std::string path = "CLSID\\" + com::GuidToString(category) + "\\Instance";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      for (DWORD i = 0;; ++i) {
        char name[512];
        DWORD chars = sizeof name;
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::string n(name, chars);
        bool dup = false;
        for (const std::string& s : instances) dup = dup || SameNoCase(s, n);
        if (!dup) instances.push_back(n);
      }
      RegCloseKey(key);
    }
    if (instances.empty()) return S_FALSE;
    std::vector<IMoniker*> monikers;
    for (const std::string& inst : instances) {
      IMoniker* m = nullptr;
      if (SUCCEEDED(CreateDeviceMoniker(category, inst, &m))) monikers.push_back(m);
    }
    HRESULT hr = CreateMonikerEnum(monikers, e);
    for (IMoniker* m : monikers) m->Release();
    return hr;
  }

 private:
  ~SystemDeviceEnum() = default;
  std::atomic<LONG> refs_{1};
};

struct Installer {
  Installer() { com::RegisterBuiltinClass(CLSID_SystemDeviceEnum, &CreateSystemDeviceEnum); }
} g_installer;

}  // namespace

HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* d = new SystemDeviceEnum;
  HRESULT hr = d->QueryInterface(riid, ppv);
  d->Release();
  return hr;
}

}  // namespace dshow
