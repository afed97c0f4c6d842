#pragma once
// Monikers and bind contexts.  A display name is parsed by the parser registered for its
// prefix; "clsid:{...}:" (or without braces) names a class, whose object BindToObject creates.
#include <string>

#include "platform/com/ComBase.h"

inline constexpr IID IID_IBindCtx{0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMoniker{0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumMoniker{0x00000102, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct BIND_OPTS {
  DWORD cbStruct;
  DWORD grfFlags;
  DWORD grfMode;
  DWORD dwTickCountDeadline;
};

class IBindCtx : public IUnknown {
 public:
  // Objects held until ReleaseBoundObjects or the end of the context.
  virtual HRESULT RegisterObjectBound(IUnknown* object) = 0;
  virtual HRESULT RevokeObjectBound(IUnknown* object) = 0;
  virtual HRESULT ReleaseBoundObjects() = 0;
  virtual HRESULT SetBindOptions(BIND_OPTS* options) = 0;
  virtual HRESULT GetBindOptions(BIND_OPTS* options) = 0;
  virtual HRESULT RegisterObjectParam(LPOLESTR key, IUnknown* object) = 0;
  virtual HRESULT GetObjectParam(LPOLESTR key, IUnknown** object) = 0;
  virtual HRESULT RevokeObjectParam(LPOLESTR key) = 0;
};

class IMoniker : public IUnknown {
 public:
  virtual HRESULT BindToObject(IBindCtx* bc, IMoniker* left, REFIID riid, void** ppv) = 0;
  // The object's storage, for example an IPropertyBag.
  virtual HRESULT BindToStorage(IBindCtx* bc, IMoniker* left, REFIID riid, void** ppv) = 0;
  virtual HRESULT IsEqual(IMoniker* other) = 0;
  // The text comes from CoTaskMemAlloc.
  virtual HRESULT GetDisplayName(IBindCtx* bc, IMoniker* left, LPOLESTR* displayName) = 0;
};

class IEnumMoniker : public IUnknown {
 public:
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** out) = 0;
};

HRESULT CreateBindCtx(DWORD reserved, IBindCtx** bc);
// MK_E_SYNTAX when no parser knows the name; *eaten receives the characters used.
HRESULT MkParseDisplayName(IBindCtx* bc, LPCOLESTR displayName, ULONG* eaten, IMoniker** moniker);

namespace com {
// Parses a display name that begins with the prefix (compared without case), as UTF-8.
using MonikerParser = HRESULT (*)(IBindCtx* bc, const std::string& displayName, ULONG* eaten, IMoniker** moniker);
void RegisterMonikerParser(const std::string& prefix, MonikerParser parser);
}  // namespace com
