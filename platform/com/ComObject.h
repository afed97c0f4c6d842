#pragma once
// The IUnknown of a plain object of the platform that answers one interface (and the one it
// derives from, when named) and IUnknown: counted from one reference (its creator's), deleted
// at the last release.  Objects that aggregate or answer several interfaces derive from
// CUnknown instead.
#include <atomic>

#include "platform/com/ComBase.h"
#include "platform/win/WinTypes.h"

namespace com {

// Without a base interface the third argument stays IUnknown's, which is answered anyway.
template <class Interface, const IID* Iid, const IID* BaseIid = &IID_IUnknown>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == *Iid || riid == *BaseIid) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    LONG r = --refs_;
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<LONG> refs_{1};
};

}  // namespace com
