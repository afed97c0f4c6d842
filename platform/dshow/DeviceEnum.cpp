/*
 * Answers a request for a device category with an enumerator over monikers. CreateClassEnumerator
 * collects instance names first, then makes a moniker for each name and hands the set to
 * CreateMonikerEnum. The registry supplies only names here; an entry's properties are read later,
 * when its moniker is bound. A global object registers CreateSystemDeviceEnum as the class's
 * creator during static initialisation.
 */
#include "platform/dshow/DeviceEnum.h"

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/ComObject.h"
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

class SystemDeviceEnum final : public com::ComObject<ICreateDevEnum, &IID_ICreateDevEnum> {
 public:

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
        // A name already listed is skipped whatever its case. DeviceMoniker looks in the built-in
        // table first, so a second moniker of that name would bind to the same built-in entry.
        for (const std::string& s : instances) dup = dup || SameNoCase(s, n);
        if (!dup) instances.push_back(n);
      }
      RegCloseKey(key);
    }
    // S_FALSE passes SUCCEEDED, yet *e is still null: callers must compare with S_OK before using
    // the enumerator.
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
  // Drops the creation reference, so a failed QueryInterface destroys the object.
  d->Release();
  return hr;
}

}  // namespace dshow
