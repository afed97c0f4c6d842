/*
 * Counts the layer's live objects and gives CUnknown objects their reference counting and their
 * answer to IUnknown; the count starts at zero, so a creator must take a reference before
 * releasing one.
 */
#include "CUnknown.h"

namespace {
std::atomic<LONG> g_objects{0};
}

CBaseObject::CBaseObject(const char* name) : m_pName(name) { ++g_objects; }
CBaseObject::~CBaseObject() { --g_objects; }
LONG CBaseObject::ObjectsActive() { return g_objects.load(); }

CUnknown::CUnknown(const char* name, LPUNKNOWN outer) : CBaseObject(name), m_pUnknown(outer ? outer : &m_inner) {}
CUnknown::CUnknown(const char* name, LPUNKNOWN outer, HRESULT*) : CUnknown(name, outer) {}
CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // An aggregating owner must get the inner unknown here; returning GetOwner would send its calls
  // back to itself.
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG CUnknown::NonDelegatingRelease() {
  LONG r = --m_cRef;
  if (r == 0) {
    m_cRef = 1;  // a destructor that adds and drops a reference must not delete twice
    delete this;
    return 0;
  }
  return static_cast<ULONG>(r);
}

HRESULT GetInterface(LPUNKNOWN unk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = unk;
  unk->AddRef();
  return NOERROR;
}
