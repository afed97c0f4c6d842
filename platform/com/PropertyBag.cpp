#include "PropertyBag.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/win/WinStrings.h"

namespace {
class RegistryBag final : public com::ComObject<IPropertyBag, &IID_IPropertyBag> {
 public:
  RegistryBag(HKEY root, std::string path) : root_(root), path_(std::move(path)) {}

  HRESULT Read(LPCOLESTR propName, VARIANT* v, IErrorLog*) override {
    if (!propName || !v) return E_POINTER;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root_, path_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return E_INVALIDARG;
    std::string name = win::WideToUtf8(propName);
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      data.resize(size);
      rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &size);
      data.resize(size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return E_INVALIDARG;
    VARIANT got;
    VariantInit(&got);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::string s(reinterpret_cast<const char*>(data.data()), data.size());
      while (!s.empty() && s.back() == '\0') s.pop_back();
      got.vt = VT_BSTR;
      got.bstrVal = com::BstrFromUtf8(s);
      if (!got.bstrVal) return E_OUTOFMEMORY;
    } else if (type == REG_DWORD && data.size() == 4) {
      got.vt = VT_I4;
      std::memcpy(&got.lVal, data.data(), 4);
    } else {
      got.vt = VT_ARRAY | VT_UI1;
      got.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(data.size()));
      if (!got.parray) return E_OUTOFMEMORY;
      if (!data.empty()) std::memcpy(got.parray->pvData, data.data(), data.size());
    }
    VARTYPE want = v->vt;
    if (want == VT_EMPTY || want == got.vt) {
      VariantClear(v);
      *v = got;
      return S_OK;
    }
    HRESULT hr = E_FAIL;
    if (got.vt == VT_I4) {
      switch (want) {
        case VT_UI4:
        case VT_UINT:
        case VT_INT:
          v->lVal = got.lVal;
          hr = S_OK;
          break;
        case VT_I8:
          v->llVal = got.lVal;
          hr = S_OK;
          break;
        case VT_BOOL:
          v->boolVal = got.lVal ? VARIANT_TRUE : VARIANT_FALSE;
          hr = S_OK;
          break;
        default:
          break;
      }
    }
    VariantClear(&got);
    return hr;
  }

  HRESULT Write(LPCOLESTR propName, VARIANT* v) override {
    if (!propName || !v) return E_POINTER;
    std::string name = win::WideToUtf8(propName);
    std::vector<BYTE> data;
    DWORD type = 0;
    switch (v->vt) {
      case VT_BSTR: {
        std::string s = com::Utf8FromBstr(v->bstrVal);
        data.assign(s.begin(), s.end());
        data.push_back(0);
        type = REG_SZ;
        break;
      }
      case VT_I4:
      case VT_UI4:
      case VT_INT:
      case VT_UINT:
      case VT_I2:
      case VT_UI1:
      case VT_BOOL: {
        LONG x = v->vt == VT_I2 ? v->iVal : v->vt == VT_UI1 ? v->bVal : v->vt == VT_BOOL ? (v->boolVal ? 1 : 0) : v->lVal;
        data.resize(4);
        std::memcpy(data.data(), &x, 4);
        type = REG_DWORD;
        break;
      }
      case VT_ARRAY | VT_UI1: {
        if (v->parray) {
          const auto* p = static_cast<const BYTE*>(v->parray->pvData);
          data.assign(p, p + v->parray->rgsabound[0].cElements);
        }
        type = REG_BINARY;
        break;
      }
      default:
        return E_INVALIDARG;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(root_, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return E_FAIL;
    LONG rc = RegSetValueExA(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? S_OK : E_FAIL;
  }

 private:
  ~RegistryBag() = default;
  HKEY root_;
  std::string path_;
};
}  // namespace

namespace com {
HRESULT CreateRegistryPropertyBag(HKEY root, const std::string& keyPath, IPropertyBag** bag) {
  if (!bag) return E_POINTER;
  *bag = new RegistryBag(root, keyPath);
  return S_OK;
}
HRESULT ReadPropertyString(IPropertyBag* bag, LPCOLESTR name, std::string* out) {
  if (!bag || !name) return E_POINTER;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  HRESULT hr = bag->Read(name, &v, nullptr);
  if (FAILED(hr)) return hr;
  if (out) *out = Utf8FromBstr(v.bstrVal);
  VariantClear(&v);
  return S_OK;
}

}  // namespace com
