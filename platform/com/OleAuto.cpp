#include "platform/com/OleAuto.h"

#include <cmath>

namespace com {

namespace {
VARIANT Typed(VARTYPE vt) {
  VARIANT r;
  VariantInit(&r);
  r.vt = vt;
  return r;
}
}  // namespace

VARIANT VariantOfInt(LONG v) {
  VARIANT r = Typed(VT_I4);
  r.lVal = v;
  return r;
}
VARIANT VariantOfInt64(LONGLONG v) {
  VARIANT r = Typed(VT_I8);
  r.llVal = v;
  return r;
}
VARIANT VariantOfDouble(double v) {
  VARIANT r = Typed(VT_R8);
  r.dblVal = v;
  return r;
}
VARIANT VariantOfBool(bool v) {
  VARIANT r = Typed(VT_BOOL);
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
VARIANT VariantOfUnknown(IUnknown* v) {
  VARIANT r = Typed(VT_UNKNOWN);
  r.punkVal = v;
  if (v) v->AddRef();
  return r;
}
VARIANT VariantOfText(const std::u16string& v) {
  VARIANT r = Typed(VT_BSTR);
  r.bstrVal = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
  return r;
}

HRESULT DispatchIdOf(IDispatch* object, const char16_t* name, DISPID* id) {
  if (!object || !name || !id) return E_POINTER;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  *id = DISPID_UNKNOWN;
  return object->GetIDsOfNames(IID_NULL, names, 1, 0, id);
}

HRESULT DispatchPut(IDispatch* object, const char16_t* name, const VARIANT& value) {
  DISPID id;
  HRESULT hr = DispatchIdOf(object, name, &id);
  if (FAILED(hr)) return hr;
  VARIANT arg = value;
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{&arg, &named, 1, 1};
  EXCEPINFO ex{};
  UINT bad = 0;
  hr = object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, &ex, &bad);
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  return hr;
}

HRESULT DispatchGet(IDispatch* object, const char16_t* name, VARIANT* result) {
  if (!result) return E_POINTER;
  VariantInit(result);
  DISPID id;
  HRESULT hr = DispatchIdOf(object, name, &id);
  if (FAILED(hr)) return hr;
  DISPPARAMS p{nullptr, nullptr, 0, 0};
  return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &p, result, nullptr, nullptr);
}

HRESULT DispatchCall(IDispatch* object, const char16_t* name, const std::vector<VARIANT>& args, VARIANT* result) {
  // The result is empty on every failure, also for a name the object does not know.
  if (result) VariantInit(result);
  DISPID id;
  HRESULT hr = DispatchIdOf(object, name, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO ex{};
  UINT bad = 0;
  hr = object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, result, &ex, &bad);
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  return hr;
}

HRESULT ArgAsInt64(const VARIANT& v, LONGLONG* out) {
  switch (v.vt) {
    case VT_I1: *out = v.cVal; return S_OK;
    case VT_UI1: *out = v.bVal; return S_OK;
    case VT_I2: *out = v.iVal; return S_OK;
    case VT_UI2: *out = v.uiVal; return S_OK;
    case VT_I4: case VT_INT: *out = v.lVal; return S_OK;
    case VT_UI4: case VT_UINT: *out = v.ulVal; return S_OK;
    case VT_I8: *out = v.llVal; return S_OK;
    case VT_BOOL: *out = v.boolVal ? 1 : 0; return S_OK;
    case VT_R8:
      if (std::isfinite(v.dblVal) && v.dblVal == std::trunc(v.dblVal) && std::fabs(v.dblVal) < 9.0e15) {
        *out = static_cast<LONGLONG>(v.dblVal);
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ArgAsDouble(const VARIANT& v, double* out) {
  if (v.vt == VT_R8) {
    *out = v.dblVal;
    return S_OK;
  }
  if (v.vt == VT_R4) {
    *out = v.fltVal;
    return S_OK;
  }
  LONGLONG i;
  if (v.vt != VT_BOOL && SUCCEEDED(ArgAsInt64(v, &i))) {
    *out = static_cast<double>(i);
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ArgAsBool(const VARIANT& v, bool* out) {
  LONGLONG i;
  if (v.vt == VT_R8 || FAILED(ArgAsInt64(v, &i))) return DISP_E_TYPEMISMATCH;
  *out = i != 0;
  return S_OK;
}

}  // namespace com
