#pragma once
// An enumerator over a snapshot of interface pointers (IEnumFilters, IEnumMoniker, ...): it holds a
// reference on each item for its lifetime and hands out new references from Next.
#include <atomic>
#include <vector>

#include "platform/win/WinTypes.h"

template <class Interface, class Item, const IID* Iid>
class ComPtrEnum final : public Interface {
 public:
  ComPtrEnum(const std::vector<Item*>& list, size_t pos) : list_(list), pos_(pos) {
    for (Item* i : list_) i->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == *Iid) {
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
  HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < list_.size()) {
      out[n] = list_[pos_++];
      out[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    if (count > list_.size() - pos_) {
      pos_ = list_.size();
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** out) override {
    if (!out) return E_POINTER;
    *out = new ComPtrEnum(list_, pos_);
    return S_OK;
  }

 private:
  ~ComPtrEnum() {
    for (Item* i : list_) i->Release();
  }
  std::vector<Item*> list_;
  size_t pos_;
  std::atomic<LONG> refs_{1};
};
