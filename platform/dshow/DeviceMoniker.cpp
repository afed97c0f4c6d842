/*
 * Keeps the table of built-in devices and implements the monikers that name a device by category
 * and instance. A moniker stores just those two values; each bind looks the entry up afresh, first
 * in the table and then in the registry. BindToStorage yields the entry's property bag, and
 * BindToObject builds on it, reading the class from the bag and creating the object. Display names
 * are composed and parsed here too, and a parser for them is registered during static
 * initialisation. The table is shared by all callers and guarded by its own mutex.
 */
#include "platform/dshow/DeviceMoniker.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/com/ComCreate.h"
#include "platform/com/ComObject.h"
#include "platform/com/PropertyBag.h"
#include "platform/dshow/CompressInterfaces.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinStrings.h"

namespace dshow {
namespace {

struct DeviceTable {
  std::mutex mu;
  std::vector<BuiltinDevice> devices;
};

DeviceTable& Devices() {
  // Built on first use and never deleted, so a call from another file's static initialiser finds
  // it ready and a lookup during process exit does not meet a destroyed table.
  static DeviceTable* t = new DeviceTable;
  return *t;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string InstanceKey(REFGUID category, const std::string& instance) {
  return "CLSID\\" + com::GuidToString(category) + "\\Instance\\" + instance;
}

// A read-only bag over a built-in entry's strings.
class MemoryPropertyBag final : public com::ComObject<IPropertyBag, &IID_IPropertyBag> {
 public:
  explicit MemoryPropertyBag(std::vector<std::pair<std::string, std::string>> props) : props_(std::move(props)) {}
  HRESULT Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    if (!name || !v) return E_POINTER;
    std::string key = win::WideToUtf8(name);
    for (const auto& [k, value] : props_)
      if (EqualNoCase(k, key)) {
        // The caller's vt says what type it wants. Only "no preference" and a string are served; a
        // request for a number, say, fails instead of being converted.
        if (v->vt != VT_EMPTY && v->vt != VT_BSTR) return E_FAIL;
        v->vt = VT_BSTR;
        v->bstrVal = com::BstrFromUtf8(value);
        return v->bstrVal ? S_OK : E_OUTOFMEMORY;
      }
    return E_INVALIDARG;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  ~MemoryPropertyBag() = default;
  std::vector<std::pair<std::string, std::string>> props_;
};

bool RegistryInstanceExists(REFGUID category, const std::string& instance) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, InstanceKey(category, instance).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

bool FindBuiltin(REFGUID category, const std::string& instance, BuiltinDevice* out) {
  DeviceTable& t = Devices();
  // The entry is copied out under the lock because a later RegisterBuiltinDevice may overwrite it
  // or make the vector reallocate. A pointer into the table would not survive that.
  std::lock_guard<std::mutex> g(t.mu);
  for (const BuiltinDevice& d : t.devices)
    if (d.category == category && EqualNoCase(d.instance, instance)) {
      *out = d;
      return true;
    }
  return false;
}

class DeviceMoniker final : public com::ComObject<IMoniker, &IID_IMoniker> {
 public:
  DeviceMoniker(REFGUID category, std::string instance) : category_(category), instance_(std::move(instance)) {}

  HRESULT BindToObject(IBindCtx* bc, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IPropertyBag* bag = nullptr;
    HRESULT hr = BindToStorage(bc, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
    if (FAILED(hr)) return hr;
    VARIANT v;
    VariantInit(&v);
    // Presetting the type asks the bag for a string, which is the form the code below reads from
    // bstrVal.
    v.vt = VT_BSTR;
    hr = bag->Read(u"CLSID", &v, nullptr);
    if (FAILED(hr)) {
      bag->Release();
      return hr;
    }
    CLSID clsid{};
    bool ok = com::GuidFromString(com::Utf8FromBstr(v.bstrVal), &clsid);
    VariantClear(&v);
    // The entry exists but its "CLSID" text is no GUID, so the result is the same code as for a
    // class that is not registered.
    if (!ok) {
      bag->Release();
      return REGDB_E_CLASSNOTREG;
    }
    IUnknown* obj = nullptr;
    // The object is requested as IUnknown first, so that its settings can be loaded before the
    // caller's interface is handed out. A failed Load fails the whole bind and *ppv stays null.
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&obj));
    if (SUCCEEDED(hr)) {
      // An object that keeps its settings in a property bag (a compressor: which codec it is)
      // is loaded from the entry's bag.
      IPersistPropertyBag* persist = nullptr;
      if (SUCCEEDED(obj->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist))) && persist) {
        hr = persist->Load(bag, nullptr);
        persist->Release();
      }
      if (SUCCEEDED(hr)) hr = obj->QueryInterface(riid, ppv);
      // After this the caller's reference from QueryInterface is the only one left from this call;
      // if a step above failed, the new object loses its last one here.
      obj->Release();
    }
    bag->Release();
    return hr;
  }

  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The property bag is the only storage offered, which is also what makes the cast of ppv to
    // IPropertyBag** further down valid.
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    BuiltinDevice builtin;
    if (FindBuiltin(category_, instance_, &builtin)) {
      *ppv = static_cast<IPropertyBag*>(new MemoryPropertyBag(builtin.properties));
      return S_OK;
    }
    // Checked up front so that a moniker whose entry is absent reports MK_E_NOOBJECT at binding;
    // creating the moniker checks nothing.
    if (!RegistryInstanceExists(category_, instance_)) return MK_E_NOOBJECT;
    return com::CreateRegistryPropertyBag(HKEY_CLASSES_ROOT, InstanceKey(category_, instance_),
                                          reinterpret_cast<IPropertyBag**>(ppv));
  }

  HRESULT IsEqual(IMoniker* other) override {
    if (!other) return S_FALSE;
    LPOLESTR a = nullptr;
    if (FAILED(other->GetDisplayName(nullptr, nullptr, &a))) return S_FALSE;
    // Equality goes by display name, ignoring case, so it also works against an IMoniker of
    // another class. One that cannot give its name counts as different.
    bool same = EqualNoCase(win::WideToUtf8(a), DeviceDisplayName(category_, instance_));
    CoTaskMemFree(a);
    return same ? S_OK : S_FALSE;
  }

  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override {
    if (!out) return E_POINTER;
    std::u16string text = win::Utf8ToWide(DeviceDisplayName(category_, instance_));
    // The caller frees the text with CoTaskMemFree, hence this allocator. The extra element holds
    // the terminating null, which the memcpy below copies along with the text.
    auto* mem = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!mem) return E_OUTOFMEMORY;
    std::memcpy(mem, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    *out = mem;
    return S_OK;
  }

 private:
  ~DeviceMoniker() = default;
  GUID category_;
  std::string instance_;
};

// On success the whole name counts as eaten, measured in UTF-16 units and not in the bytes of the
// UTF-8 string: an "é" in the instance adds one, not two. On a syntax error neither output is
// touched.
HRESULT ParseDevice(IBindCtx*, const std::string& name, ULONG* eaten, IMoniker** moniker) {
  GUID category{};
  std::string instance;
  if (!ParseDeviceDisplayName(name, &category, &instance)) return MK_E_SYNTAX;
  *moniker = new DeviceMoniker(category, instance);
  *eaten = static_cast<ULONG>(win::Utf8ToWide(name).size());
  return S_OK;
}

struct ParserInstaller {
  ParserInstaller() { com::RegisterMonikerParser("@device:", &ParseDevice); }
} g_parserInstaller;

}  // namespace

void RegisterBuiltinDevice(const BuiltinDevice& device) {
  DeviceTable& t = Devices();
  std::lock_guard<std::mutex> g(t.mu);
  for (BuiltinDevice& d : t.devices)
    if (d.category == device.category && EqualNoCase(d.instance, device.instance)) {
      // Replacing in place keeps the entry's position, so registering a device again does not
      // change the order in which the category is listed.
      d = device;
      return;
    }
  t.devices.push_back(device);
}

std::vector<BuiltinDevice> BuiltinDevices(REFGUID category) {
  DeviceTable& t = Devices();
  std::lock_guard<std::mutex> g(t.mu);
  std::vector<BuiltinDevice> out;
  for (const BuiltinDevice& d : t.devices)
    if (d.category == category) out.push_back(d);
  return out;
}

const char* DeviceKind(REFGUID category) {
  if (category == CLSID_VideoCompressorCategory || category == CLSID_AudioCompressorCategory) return "cm";
  return "sw";
}

std::string DeviceDisplayName(REFGUID category, const std::string& instance) {
  return std::string("@device:") + DeviceKind(category) + ":" + com::GuidToString(category) + "\\" + instance;
}

// For "@device:sw:{category}\name" the prefix takes indexes 0 to 7, kindEnd is 10 and the GUID
// text starts at 11. With a 38-character GUID the backslash is at 49 and the instance starts at
// 50. The first backslash ends the GUID, so the instance may contain further ones. An empty kind
// or an empty instance is refused, and *instance is written only after everything else has parsed.
bool ParseDeviceDisplayName(const std::string& name, GUID* category, std::string* instance) {
  static const std::string prefix = "@device:";
  if (name.size() < prefix.size() || !EqualNoCase(name.substr(0, prefix.size()), prefix)) return false;
  size_t kindEnd = name.find(':', prefix.size());
  if (kindEnd == std::string::npos || kindEnd == prefix.size()) return false;
  size_t slash = name.find('\\', kindEnd + 1);
  if (slash == std::string::npos || slash + 1 >= name.size()) return false;
  if (!com::GuidFromString(name.substr(kindEnd + 1, slash - kindEnd - 1), category)) return false;
  *instance = name.substr(slash + 1);
  return true;
}

HRESULT CreateDeviceMoniker(REFGUID category, const std::string& instance, IMoniker** moniker) {
  if (!moniker) return E_POINTER;
  *moniker = new DeviceMoniker(category, instance);
  return S_OK;
}

}  // namespace dshow
