/*
 * Merges the filters built into the process with those listed in the registry and finds the ones
 * that fit a wanted merit, pin direction and media type. RegisterBuiltinFilter copies a setup
 * record into a mutex-guarded list and also announces it as a device. A query enters at
 * EnumMatchingFilters, which packs its arguments into a FilterQuery; MatchFilters then filters and
 * sorts what RegisteredFilters gathers, and each result becomes a moniker. The registry is read
 * again on every query, so changes there show up without a restart. The built-in list is the only
 * state the queries share.
 */
#include "platform/dshow/FilterMapper.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/com/ComPtrEnum.h"
#include "platform/com/ComCreate.h"
#include "platform/com/ComObject.h"
#include "platform/dshow/DeviceMoniker.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinStrings.h"

namespace dshow {
namespace {

struct BuiltinFilters {
  std::mutex mu;
  std::vector<RegisteredFilter> list;
};

// Allocated on first use and never deleted, so static constructors elsewhere can register filters
// at startup and the list stays valid during static destruction.
BuiltinFilters& Builtins() {
  static BuiltinFilters* b = new BuiltinFilters;
  return *b;
}

// Stops at the first error, whether that is the end of the keys or a real failure, so a key
// without children gives an empty list.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[512];
    // RegEnumKeyExA overwrites this with the name's length, so it must be reset on each pass. Left
    // at 38 after one name, it would make a longer name fail and end the loop early.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, chars);
  }
  return out;
}

// Leaves *value alone on failure; callers rely on that to keep their defaults, such as merit 0.
bool ReadDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0, size = sizeof(DWORD);
  DWORD v = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) return false;
  if (type != REG_DWORD || size != sizeof(DWORD)) return false;
  *value = v;
  return true;
}

// Asks for the size first, then reads the data. REG_EXPAND_SZ text is returned with its variables
// unexpanded.
bool ReadString(HKEY key, const char* name, std::string* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::string buf(size, '\0');
  if (size && RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return false;
  // The reported size may include the terminator: "abc" stored as 4 bytes is cut back to 3
  // characters by the loop below. The minimum keeps resize from ever growing the buffer.
  buf.resize(std::min<size_t>(size, buf.size()));
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  *value = buf;
  return true;
}

// The caller must close a non-null result with RegCloseKey.
HKEY OpenKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// The pins of CLSID\{C}\Pins.
void ReadPins(const std::string& clsidText, RegisteredFilter* f) {
  std::string base = "CLSID\\" + clsidText + "\\Pins";
  HKEY pins = OpenKey(HKEY_CLASSES_ROOT, base);
  // A filter without a Pins key keeps an empty pin list and can then only match queries that ask
  // nothing about pins.
  if (!pins) return;
  for (const std::string& pinName : SubKeys(pins)) {
    HKEY pk = OpenKey(pins, pinName);
    if (!pk) continue;
    RegisteredPin pin;
    pin.name = pinName;
    DWORD v = 0;
    // A missing value leaves the pin as an input, and so does any number other than 1.
    if (ReadDword(pk, "Direction", &v)) pin.output = v == 1;
    if (ReadDword(pk, "IsRendered", &v)) pin.rendered = v != 0;
    if (HKEY types = OpenKey(pk, "Types")) {
      for (const std::string& major : SubKeys(types)) {
        GUID mj{};
        if (!com::GuidFromString(major, &mj)) continue;
        HKEY mk = OpenKey(types, major);
        if (!mk) continue;
        std::vector<std::string> minors = SubKeys(mk);
        // A major type without subkeys is stored with GUID_NULL as subtype, which GuidMatches
        // treats as a wildcard unless the match is exact.
        if (minors.empty()) pin.types.emplace_back(mj, GUID_NULL);
        for (const std::string& minor : minors) {
          GUID mn{};
          if (com::GuidFromString(minor, &mn)) pin.types.emplace_back(mj, mn);
        }
        RegCloseKey(mk);
      }
      RegCloseKey(types);
    }
    RegCloseKey(pk);
    f->pins.push_back(std::move(pin));
  }
  RegCloseKey(pins);
}

std::vector<RegisteredFilter> RegistryFilters() {
  std::vector<RegisteredFilter> out;
  HKEY inst = OpenKey(HKEY_CLASSES_ROOT, "CLSID\\" + com::GuidToString(CLSID_LegacyAmFilterCategory) + "\\Instance");
  if (!inst) return out;
  for (const std::string& name : SubKeys(inst)) {
    HKEY k = OpenKey(inst, name);
    if (!k) continue;
    RegisteredFilter f;
    std::string clsidText;
    // An entry without a readable class identifier is dropped; its key has to be closed here
    // because continue skips the close below.
    if (!ReadString(k, "CLSID", &clsidText) || !com::GuidFromString(clsidText, &f.clsid)) {
      RegCloseKey(k);
      continue;
    }
    ReadString(k, "FriendlyName", &f.name);
    // The category entry's merit wins; the class key is only a fallback, and with neither the
    // merit stays 0.
    if (!ReadDword(k, "Merit", &f.merit)) {
      if (HKEY ck = OpenKey(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText)) {
        ReadDword(ck, "Merit", &f.merit);
        RegCloseKey(ck);
      }
    }
    RegCloseKey(k);
    ReadPins(com::GuidToString(f.clsid), &f);
    out.push_back(std::move(f));
  }
  RegCloseKey(inst);
  return out;
}

// The wildcard is not symmetric. An asked GUID_NULL accepts anything, even in exact mode, while a
// registered GUID_NULL accepts a specific request only when exact is off.
bool GuidMatches(REFGUID asked, REFGUID registered, BOOL exact) {
  if (asked == GUID_NULL) return true;
  if (registered == GUID_NULL) return !exact;
  return asked == registered;
}

// One asked pair must match one registered pair in both halves; a major type from one pair and a
// subtype from another do not add up. A pin without types matches only an empty request.
bool PinMatches(const RegisteredPin& pin, const std::vector<std::pair<GUID, GUID>>& asked, BOOL exact) {
  if (asked.empty()) return true;
  for (const auto& [amj, amn] : asked)
    for (const auto& [rmj, rmn] : pin.types)
      if (GuidMatches(amj, rmj, exact) && GuidMatches(amn, rmn, exact)) return true;
  return false;
}

bool FilterMatches(const RegisteredFilter& f, const FilterQuery& q) {
  if (f.merit < q.minMerit) return false;
  // Asking for types or for rendering implies that an input pin is needed. A single pin must meet
  // all the conditions: a rendered pin and a separate pin of the right type do not count together.
  if (q.inputNeeded || !q.inputTypes.empty() || q.render) {
    bool found = false;
    for (const RegisteredPin& p : f.pins)
      if (!p.output && PinMatches(p, q.inputTypes, q.exactMatch) && (!q.render || p.rendered)) found = true;
    if (!found) return false;
  }
  if (q.outputNeeded || !q.outputTypes.empty()) {
    bool found = false;
    for (const RegisteredPin& p : f.pins)
      if (p.output && PinMatches(p, q.outputTypes, q.exactMatch)) found = true;
    if (!found) return false;
  }
  return true;
}

using MonikerEnum = ComPtrEnum<IEnumMoniker, IMoniker, &IID_IEnumMoniker>;

class FilterMapper final : public com::ComObject<IFilterMapper2, &IID_IFilterMapper2> {
 public:
  // Registration goes through the servers' own DllRegisterServer (FilterSetup.h).
  HRESULT CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT UnregisterFilter(const CLSID*, LPCOLESTR, REFCLSID) override { return E_NOTIMPL; }
  HRESULT RegisterFilter(REFCLSID, LPCWSTR, IMoniker**, const CLSID*, LPCOLESTR, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT EnumMatchingFilters(IEnumMoniker** e, DWORD, BOOL exactMatch, DWORD minMerit, BOOL inputNeeded,
                              DWORD inputTypes, const GUID* inputPairs, const REGPINMEDIUM* medIn,
                              const CLSID* pinCategoryIn, BOOL render, BOOL outputNeeded, DWORD outputTypes,
                              const GUID* outputPairs, const REGPINMEDIUM* medOut,
                              const CLSID* pinCategoryOut) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    // A null array is accepted only with a count of zero.
    if ((inputTypes && !inputPairs) || (outputTypes && !outputPairs)) return E_POINTER;
    FilterQuery q;
    q.exactMatch = exactMatch;
    q.minMerit = minMerit;
    q.inputNeeded = inputNeeded;
    q.render = render;
    q.outputNeeded = outputNeeded;
    // The count is in pairs and the array is flat: with 2 types, pair 1 is read from elements 2
    // and 3, so 4 GUIDs must be present.
    for (DWORD i = 0; i < inputTypes; ++i) q.inputTypes.emplace_back(inputPairs[2 * i], inputPairs[2 * i + 1]);
    for (DWORD i = 0; i < outputTypes; ++i) q.outputTypes.emplace_back(outputPairs[2 * i], outputPairs[2 * i + 1]);
    std::vector<IMoniker*> monikers;
    // Registrations carry neither media nor pin categories: a request for one matches nothing.
    bool none = medIn || medOut || (pinCategoryIn && *pinCategoryIn != GUID_NULL) ||
                (pinCategoryOut && *pinCategoryOut != GUID_NULL);
    if (!none) {
      for (const RegisteredFilter& f : MatchFilters(q)) {
        IMoniker* m = nullptr;
        // A filter whose moniker cannot be created is left out without failing the query; the
        // others keep their merit order.
        if (SUCCEEDED(CreateDeviceMoniker(CLSID_LegacyAmFilterCategory, com::GuidToString(f.clsid), &m)))
          monikers.push_back(m);
      }
    }
    HRESULT hr = CreateMonikerEnum(monikers, e);
    // Drops the local references, whatever the outcome of creating the enumerator.
    for (IMoniker* m : monikers) m->Release();
    return hr;
  }

 private:
  ~FilterMapper() = default;
};

HRESULT CreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* m = new FilterMapper;
  HRESULT hr = m->QueryInterface(riid, ppv);
  // Gives up the creation reference: after success the caller's interface pointer keeps the object
  // alive, and after a failed QueryInterface the object goes away here.
  m->Release();
  return hr;
}

// The constructor of the global object registers the class during static initialization, before
// anything asks for the mapper by CLSID in main.
struct Installer {
  Installer() { com::RegisterBuiltinClass(CLSID_FilterMapper2, &CreateFilterMapper); }
} g_installer;

}  // namespace

// Copies all strings and GUIDs, so the setup record need not outlive the call. A record without a
// class identifier is ignored.
void RegisterBuiltinFilter(const AMOVIESETUP_FILTER& setup) {
  if (!setup.clsID) return;
  RegisteredFilter f;
  f.clsid = *setup.clsID;
  f.name = setup.strName ? win::WideToUtf8(setup.strName) : std::string();
  f.merit = setup.dwMerit;
  for (UINT p = 0; p < setup.nPins && setup.lpPin; ++p) {
    const AMOVIESETUP_PIN& sp = setup.lpPin[p];
    RegisteredPin pin;
    pin.name = sp.strName ? win::WideToUtf8(sp.strName) : std::string();
    pin.output = sp.bOutput != FALSE;
    pin.rendered = sp.bRendered != FALSE;
    // A null major or minor type pointer becomes GUID_NULL, the wildcard of GuidMatches.
    for (UINT t = 0; t < sp.nMediaTypes && sp.lpMediaType; ++t)
      pin.types.emplace_back(sp.lpMediaType[t].clsMajorType ? *sp.lpMediaType[t].clsMajorType : GUID_NULL,
                             sp.lpMediaType[t].clsMinorType ? *sp.lpMediaType[t].clsMinorType : GUID_NULL);
    f.pins.push_back(std::move(pin));
  }
  {
    BuiltinFilters& b = Builtins();
    std::lock_guard<std::mutex> g(b.mu);
    bool replaced = false;
    for (RegisteredFilter& old : b.list)
      if (old.clsid == f.clsid) {
        // Replacing in place keeps the filter's position, which decides the order among equal
        // merits.
        old = f;
        replaced = true;
      }
    if (!replaced) b.list.push_back(f);
  }
  BuiltinDevice d;
  d.category = CLSID_LegacyAmFilterCategory;
  // Must be the same text that EnumMatchingFilters passes to CreateDeviceMoniker. The device is
  // registered after the list's lock has been released.
  d.instance = com::GuidToString(f.clsid);
  d.properties = {{"FriendlyName", f.name}, {"CLSID", com::GuidToString(f.clsid)}};
  d.merit = f.merit;
  RegisterBuiltinDevice(d);
}

std::vector<RegisteredFilter> RegisteredFilters() {
  std::vector<RegisteredFilter> out;
  {
    BuiltinFilters& b = Builtins();
    std::lock_guard<std::mutex> g(b.mu);
    out = b.list;
  }
  // Fixed before anything is appended, so registry entries are compared with the built-in ones
  // only, not with each other.
  size_t builtinCount = out.size();
  for (RegisteredFilter& f : RegistryFilters()) {
    bool dup = false;
    for (size_t i = 0; i < builtinCount; ++i)
      if (out[i].clsid == f.clsid) dup = true;
    if (!dup) out.push_back(std::move(f));
  }
  return out;
}

std::vector<RegisteredFilter> MatchFilters(const FilterQuery& query) {
  std::vector<RegisteredFilter> out;
  for (RegisteredFilter& f : RegisteredFilters())
    if (FilterMatches(f, query)) out.push_back(std::move(f));
  std::stable_sort(out.begin(), out.end(),
                   [](const RegisteredFilter& a, const RegisteredFilter& b) { return a.merit > b.merit; });
  return out;
}

HRESULT CreateMonikerEnum(const std::vector<IMoniker*>& monikers, IEnumMoniker** e) {
  if (!e) return E_POINTER;
  *e = new MonikerEnum(monikers, 0);
  return S_OK;
}

}  // namespace dshow
