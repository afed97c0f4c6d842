#pragma once
// The automation interface: IDispatch with its call block, and calls of properties and methods
// by name for callers that have no type library.
#include <string>
#include <vector>

#include "platform/com/ComMemory.h"

using DISPID = LONG;
class ITypeInfo;

struct DISPPARAMS {
  VARIANTARG* rgvarg;         // the arguments in reverse order
  DISPID* rgdispidNamedArgs;  // DISPID_PROPERTYPUT for the value of a property put
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) = 0;
};

namespace com {
// Variants of the four kinds plug-in properties travel in.
VARIANT VariantOfInt(LONG v);
VARIANT VariantOfInt64(LONGLONG v);
VARIANT VariantOfDouble(double v);
VARIANT VariantOfBool(bool v);
VARIANT VariantOfUnknown(IUnknown* v);  // takes a reference
VARIANT VariantOfText(const std::u16string& v);

// The dispatch identifier of a name (locale 0); DISP_E_UNKNOWNNAME when the object lacks it.
HRESULT DispatchIdOf(IDispatch* object, const char16_t* name, DISPID* id);
// A property put of one value by name.
HRESULT DispatchPut(IDispatch* object, const char16_t* name, const VARIANT& value);
// A property get by name; the caller clears the result.
HRESULT DispatchGet(IDispatch* object, const char16_t* name, VARIANT* result);
// A method call by name with the arguments in their natural order; result may be NULL.
HRESULT DispatchCall(IDispatch* object, const char16_t* name, const std::vector<VARIANT>& args, VARIANT* result);

// Reads an argument of a call as one of the property kinds, converting between the integer
// kinds, doubles and booleans where that loses nothing; DISP_E_TYPEMISMATCH otherwise.
HRESULT ArgAsInt64(const VARIANT& v, LONGLONG* out);
HRESULT ArgAsDouble(const VARIANT& v, double* out);
HRESULT ArgAsBool(const VARIANT& v, bool* out);
}  // namespace com
