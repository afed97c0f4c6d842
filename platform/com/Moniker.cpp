/*
 * Turns display names into monikers and supplies the bind context that goes with them.
 * MkParseDisplayName converts the name to UTF-8, picks a parser by prefix from one table shared by
 * the process, and gives that parser the whole name, prefix included. The class parser is in the
 * table from the start, and the moniker it makes creates its object when bound. Bind contexts hold
 * counted references under their own mutex, separate from the one that guards the table.
 */
#include "Moniker.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/com/ComObject.h"
#include "platform/win/WinStrings.h"

namespace {

class BindCtx final : public com::ComObject<IBindCtx, &IID_IBindCtx> {
 public:
  HRESULT RegisterObjectBound(IUnknown* o) override {
    if (!o) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    o->AddRef();
    // An object may be registered more than once. Each entry holds its own reference, and
    // RevokeObjectBound gives back one entry at a time.
    bound_.push_back(o);
    return S_OK;
  }
  HRESULT RevokeObjectBound(IUnknown* o) override {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = bound_.begin(); it != bound_.end(); ++it)
      if (*it == o) {
        (*it)->Release();
        bound_.erase(it);
        return S_OK;
      }
    return MK_E_NOOBJECT;
  }
  HRESULT ReleaseBoundObjects() override {
    std::vector<IUnknown*> list;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The list is taken out under the lock and released outside it, because a last Release runs
      // the object's own code, which may call back into this context, and the mutex is not
      // recursive.
      list.swap(bound_);
    }
    for (auto* o : list) o->Release();
    return S_OK;
  }
  HRESULT SetBindOptions(BIND_OPTS* o) override {
    if (!o || o->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    opts_ = *o;
    return S_OK;
  }
  HRESULT GetBindOptions(BIND_OPTS* o) override {
    // The caller must fill in cbStruct before asking too, as it tells whether the structure has
    // room for the answer.
    if (!o || o->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    *o = opts_;
    return S_OK;
  }
  HRESULT RegisterObjectParam(LPOLESTR key, IUnknown* o) override {
    if (!key || !o) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    // Taking the new reference before dropping the old one keeps the object alive when it is
    // registered again under the same key.
    o->AddRef();
    // A key not seen before gets a null slot here, hence the test before Release.
    auto& slot = params_[win::WideToUtf8(key)];
    if (slot) slot->Release();
    slot = o;
    return S_OK;
  }
  HRESULT GetObjectParam(LPOLESTR key, IUnknown** o) override {
    if (!o) return E_POINTER;
    *o = nullptr;
    if (!key) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    auto it = params_.find(win::WideToUtf8(key));
    if (it == params_.end()) return E_FAIL;
    *o = it->second;
    (*o)->AddRef();
    return S_OK;
  }
  HRESULT RevokeObjectParam(LPOLESTR key) override {
    if (!key) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(mu_);
    auto it = params_.find(win::WideToUtf8(key));
    if (it == params_.end()) return S_FALSE;
    it->second->Release();
    params_.erase(it);
    return S_OK;
  }

 private:
  ~BindCtx() override {
    ReleaseBoundObjects();
    for (auto& [k, o] : params_) o->Release();
  }
  std::mutex mu_;
  std::vector<IUnknown*> bound_;
  std::map<std::string, IUnknown*> params_;
  BIND_OPTS opts_{sizeof(BIND_OPTS), 0, 0, 0};
};

// "clsid:XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX:" names a class.
class ClassMoniker final : public com::ComObject<IMoniker, &IID_IMoniker> {
 public:
  explicit ClassMoniker(REFCLSID clsid) : clsid_(clsid) {}
  // The context and the left moniker play no part; the class id alone decides what is created.
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    return CoCreateInstance(clsid_, nullptr, CLSCTX_ALL, riid, ppv);
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT IsEqual(IMoniker* other) override {
    if (!other) return E_INVALIDARG;
    LPOLESTR a = nullptr, b = nullptr;
    HRESULT hr = S_FALSE;
    // Equality is judged by display name, so it works with any IMoniker implementation. If either
    // name cannot be had, the answer is S_FALSE.
    if (SUCCEEDED(GetDisplayName(nullptr, nullptr, &a)) && SUCCEEDED(other->GetDisplayName(nullptr, nullptr, &b)))
      hr = win::WideToUtf8(a) == win::WideToUtf8(b) ? S_OK : S_FALSE;
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    return hr;
  }
  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override {
    if (!out) return E_POINTER;
    std::string g = com::GuidToString(clsid_);
    // Drops the first character and keeps the 36 of the id without its braces, giving a
    // 43-character name that ParseClassMoniker accepts.
    std::u16string w = win::Utf8ToWide("clsid:" + g.substr(1, 36) + ":");
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, w.c_str(), (w.size() + 1) * sizeof(OLECHAR));
    return S_OK;
  }

 private:
  CLSID clsid_;
};

// The name must hold at least the 6 characters of the prefix, which the match in
// MkParseDisplayName ensures.
HRESULT ParseClassMoniker(IBindCtx*, const std::string& name, ULONG* eaten, IMoniker** out) {
  std::string rest = name.substr(6);
  if (rest.empty()) return MK_E_SYNTAX;
  std::string text;
  if (!rest.empty() && rest[0] == '{') {
    text = rest.substr(0, 38);
  } else {
    // An id without braces is wrapped in them, so that both spellings reach GuidFromString in one
    // form.
    text = "{" + rest.substr(0, 36) + "}";
  }
  GUID clsid;
  if (!com::GuidFromString(text, &clsid)) return MK_E_SYNTAX;
  // Counts 6 for the prefix, 38 or 36 for the id and 1 for a closing colon if present: 45 with
  // braces, 43 without. Text after that is not refused; the caller sees from *eaten where parsing
  // stopped.
  size_t used = 6 + (rest[0] == '{' ? 38 : 36);
  if (used < name.size() && name[used] == ':') ++used;
  *eaten = static_cast<ULONG>(used);
  *out = new ClassMoniker(clsid);
  return S_OK;
}

struct Parsers {
  std::mutex mu;
  std::vector<std::pair<std::string, com::MonikerParser>> list{{"clsid:", &ParseClassMoniker}};
};

Parsers& TheParsers() {
  // Created on first use and never destroyed, so the table stays usable while other static objects
  // are being torn down.
  static Parsers* p = new Parsers;
  return *p;
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}
}  // namespace

HRESULT CreateBindCtx(DWORD, IBindCtx** bc) {
  if (!bc) return E_POINTER;
  *bc = new BindCtx;
  return S_OK;
}

HRESULT MkParseDisplayName(IBindCtx* bc, LPCOLESTR displayName, ULONG* eaten, IMoniker** moniker) {
  if (!moniker || !eaten) return E_POINTER;
  *moniker = nullptr;
  *eaten = 0;
  if (!bc || !displayName) return E_INVALIDARG;
  std::string name = win::WideToUtf8(displayName);
  com::MonikerParser parser = nullptr;
  {
    Parsers& p = TheParsers();
    std::lock_guard<std::mutex> g(p.mu);
    // The longest matching prefix wins, so a parser for a longer prefix can take over part of a
    // shorter one's names. Between equal lengths the earlier entry stays, and an empty prefix
    // never matches.
    size_t best = 0;
    for (const auto& [prefix, fn] : p.list)
      if (prefix.size() > best && StartsWithNoCase(name, prefix)) {
        best = prefix.size();
        parser = fn;
      }
  }
  if (!parser) return MK_E_SYNTAX;
  // Called after the table's lock is gone, so a parser may itself parse another name or register a
  // parser.
  HRESULT hr = parser(bc, name, eaten, moniker);
  // Clears whatever a failing parser may have left, so callers see no moniker and no characters
  // used.
  if (FAILED(hr)) {
    *moniker = nullptr;
    *eaten = 0;
  }
  return hr;
}

namespace com {
void RegisterMonikerParser(const std::string& prefix, MonikerParser parser) {
  Parsers& p = TheParsers();
  std::lock_guard<std::mutex> g(p.mu);
  // Case matters here, unlike in matching, so replacing a parser takes the exact spelling it was
  // registered with.
  for (auto& entry : p.list)
    if (entry.first == prefix) {
      entry.second = parser;
      return;
    }
  p.list.emplace_back(prefix, parser);
}
}  // namespace com
