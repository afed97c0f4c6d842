/*
 * Puts task memory, BSTRs, one-dimensional SAFEARRAYs and VARIANTs on the C heap. Strings and
 * array descriptors are handed out as pointers past a hidden prefix, so each must go back to its
 * own release function here, which steps back to the real start of the block. The variant
 * functions sit on top: they look at vt and pass the work to the string or array functions, or to
 * AddRef and Release. Nothing here takes a lock, so callers sharing a value between threads must
 * serialise access themselves.
 */
#include "ComMemory.h"

#include <cstdlib>
#include <cstring>

#include "platform/win/WinStrings.h"

// A request for nothing still gets one byte, so a null result means failure and nothing else.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
// The size is kept above zero because realloc with zero may free the block. When it returns null,
// the old block is still valid and still the caller's.
void* CoTaskMemRealloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

namespace {
// Layout: 4-byte byte count, the characters, a zero character.
constexpr size_t kPrefix = sizeof(uint32_t);
}

// Three characters make 6 bytes of text in a 12-byte block: 4 for the count, 6 for the text, 2 for
// the final zero. The count stored is 6, and the caller gets the address 4 bytes in.
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // The largest accepted length gives 0x7FFFFFE0 bytes, which fits the 32-bit count with room for
  // prefix and terminator.
  if (chars > 0x3FFFFFF0u) return nullptr;
  size_t bytes = static_cast<size_t>(chars) * sizeof(OLECHAR);
  auto* block = static_cast<uint8_t*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, kPrefix);
  BSTR s = reinterpret_cast<BSTR>(block + kPrefix);
  if (text) {
    std::memcpy(s, text, bytes);
  } else {
    std::memset(s, 0, bytes);
  }
  s[chars] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(win::WideLength(text)));
}

void SysFreeString(BSTR s) {
  if (s) std::free(reinterpret_cast<uint8_t*>(s) - kPrefix);
}

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t len;
  // The length comes from the prefix and not from a search for a zero, so zeros inside the text
  // count as characters.
  std::memcpy(&len, reinterpret_cast<uint8_t*>(s) - kPrefix, kPrefix);
  return len;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

namespace com {
BSTR BstrFromUtf8(const std::string& s) {
  std::u16string w = win::Utf8ToWide(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::string Utf8FromBstr(BSTR s) { return s ? win::WideToUtf8(std::u16string(s, SysStringLen(s))) : std::string(); }
}  // namespace com

namespace {
// Zero means the type cannot be an array element. Strings, interfaces and nested variants are
// refused this way, which is what lets destroying and copying treat elements as plain bytes.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1:
    case VT_I1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_INT:
    case VT_UINT:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
      return 8;
    default:
      return 0;
  }
}
constexpr USHORT kFeatureVt = 0x0080;  // the element type is kept in front of the descriptor
}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  ULONG es = ElementSize(vt);
  // Keeps the data below 2 GiB and the product free of overflow: with 8-byte elements the limit is
  // 0x0FFFFFFF of them.
  if (!es || elements > 0x7FFFFFFFu / es) return nullptr;
  // The element type sits in the 16 bytes before the descriptor.
  auto* block = static_cast<uint8_t*>(std::calloc(1, 16 + sizeof(SAFEARRAY)));
  if (!block) return nullptr;
  std::memcpy(block, &vt, sizeof vt);
  auto* a = reinterpret_cast<SAFEARRAY*>(block + 16);
  a->cDims = 1;
  a->fFeatures = kFeatureVt;
  a->cbElements = es;
  a->rgsabound[0].cElements = elements;
  a->rgsabound[0].lLbound = lowerBound;
  // An empty array still gets storage for one element, so a null pvData can only mean that memory
  // ran out.
  a->pvData = std::calloc(elements ? elements : 1, es);
  if (!a->pvData) {
    std::free(block);
    return nullptr;
  }
  return a;
}

// Works only on descriptors made by SafeArrayCreateVector, since it reads the 16 bytes placed
// before them.
static VARTYPE ArrayVt(const SAFEARRAY* a) {
  VARTYPE vt;
  std::memcpy(&vt, reinterpret_cast<const uint8_t*>(a) - 16, sizeof vt);
  return vt;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  if (a->cLocks) return static_cast<HRESULT>(0x8002000Du);  // DISP_E_ARRAYISLOCKED
  std::free(a->pvData);
  std::free(reinterpret_cast<uint8_t*>(a) - 16);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  // Each successful access must be matched by SafeArrayUnaccessData, because SafeArrayDestroy
  // refuses an array whose count is not zero.
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  if (!a || !a->cLocks) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound || dim != 1) return E_INVALIDARG;
  *bound = a->rgsabound[0].lLbound;
  return S_OK;
}

// The bound is inclusive: 5 elements from 0 give 4, and an empty array from 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound || dim != 1) return E_INVALIDARG;
  *bound = a->rgsabound[0].lLbound + static_cast<LONG>(a->rgsabound[0].cElements) - 1;
  return S_OK;
}

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // A by-reference variant only points at a value owned elsewhere, so it is reset without freeing.
  // This test comes first because the flag can be combined with the others.
  if (v->vt & VT_BYREF) {
    VariantInit(v);
    return S_OK;
  }
  if (v->vt & VT_ARRAY) {
    SafeArrayDestroy(v->parray);
  } else if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN && v->punkVal) {
    v->punkVal->Release();
  } else if (v->vt == VT_DISPATCH && v->pdispVal) {
    // IDispatch begins with IUnknown's three methods in every implementation.
    reinterpret_cast<IUnknown*>(v->pdispVal)->Release();
  }
  VariantInit(v);
  return S_OK;
}

// The duplicate is built in tmp before dest is touched, so running out of memory leaves dest as it
// was.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      tmp.parray = nullptr;
      if (src->parray) {
        SAFEARRAY* a = src->parray;
        // The copy has its own descriptor and data, and its lock count starts at zero whatever the
        // source's is.
        tmp.parray = SafeArrayCreateVector(ArrayVt(a), a->rgsabound[0].lLbound, a->rgsabound[0].cElements);
        if (!tmp.parray) return E_OUTOFMEMORY;
        std::memcpy(tmp.parray->pvData, a->pvData, static_cast<size_t>(a->cbElements) * a->rgsabound[0].cElements);
      }
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!tmp.bstrVal) return E_OUTOFMEMORY;
    } else if (src->vt == VT_UNKNOWN && src->punkVal) {
      src->punkVal->AddRef();
    } else if (src->vt == VT_DISPATCH && src->pdispVal) {
      reinterpret_cast<IUnknown*>(src->pdispVal)->AddRef();
    }
  }
  // The old value goes only after the new reference is taken. If both variants hold the same
  // object, the reverse order could drop its last reference.
  VariantClear(dest);
  *dest = tmp;
  return S_OK;
}
