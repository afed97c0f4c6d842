#pragma once
// Property bags: named values read and written as VARIANTs.
#include "platform/com/ComMemory.h"
#include "platform/win/WinRegistry.h"

inline constexpr IID IID_IPropertyBag{0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IErrorLog{0x3127CA40, 0x446E, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

struct EXCEPINFO;

class IErrorLog : public IUnknown {
 public:
  virtual HRESULT AddError(LPCOLESTR propName, EXCEPINFO* excepInfo) = 0;
};

class IPropertyBag : public IUnknown {
 public:
  // With v->vt VT_EMPTY the value comes in its own type; with another type it is converted
  // where that is lossless (E_FAIL otherwise).  E_INVALIDARG for an unknown name.
  virtual HRESULT Read(LPCOLESTR propName, VARIANT* v, IErrorLog* errorLog) = 0;
  virtual HRESULT Write(LPCOLESTR propName, VARIANT* v) = 0;
};

namespace com {
// A property bag over one registry key (created on the first write): REG_SZ values read as
// VT_BSTR, REG_DWORD as VT_I4, REG_BINARY as VT_ARRAY|VT_UI1; VT_BSTR, the integer types and
// VT_ARRAY|VT_UI1 are written back in those forms.
HRESULT CreateRegistryPropertyBag(HKEY root, const std::string& keyPath, IPropertyBag** bag);
// Reads a value of the bag as a string (UTF-8); `out` may be NULL to test that it is there.
HRESULT ReadPropertyString(IPropertyBag* bag, LPCOLESTR name, std::string* out);
}  // namespace com
