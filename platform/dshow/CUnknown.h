#pragma once
// The reference-counted base of every object of the DirectShow layer, aggregatable: an object
// made with an outer unknown hands its IUnknown calls to that owner, and the owner reaches the
// object's own interfaces through its non-delegating unknown.
#include <atomic>

#include "platform/com/ComBase.h"

// Counts every live object of the layer (what DllCanUnloadNow asks).
class CBaseObject {
 public:
  explicit CBaseObject(const char* name);
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  virtual ~CBaseObject();
  static LONG ObjectsActive();

 protected:
  const char* m_pName;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(const char* name, LPUNKNOWN outer);
  CUnknown(const char* name, LPUNKNOWN outer, HRESULT* phr);
  ~CUnknown() override;

  // The unknown that IUnknown calls of this object go to: the outer object, or our own.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // This object's own IUnknown (what an aggregating owner holds).
  LPUNKNOWN GetNonDelegatingUnknown() { return &m_inner; }

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(CUnknown* self) : self_(self) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return self_->NonDelegatingQueryInterface(riid, ppv); }
    ULONG AddRef() override { return self_->NonDelegatingAddRef(); }
    ULONG Release() override { return self_->NonDelegatingRelease(); }

   private:
    CUnknown* self_;
  };
  Inner m_inner{this};
  const LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with a reference.
HRESULT GetInterface(LPUNKNOWN unk, void** ppv);

// IUnknown of an object deriving from CUnknown and from interfaces: calls go to the owner.
#define DECLARE_IUNKNOWN                                                                          \
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  ULONG AddRef() override { return GetOwner()->AddRef(); }                                        \
  ULONG Release() override { return GetOwner()->Release(); }
