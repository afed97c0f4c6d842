#pragma once
// An enumerator over a snapshot of interface pointers (IEnumFilters, IEnumMoniker, ...): it holds a
// reference on each item for its lifetime and hands out new references from Next.
#include <vector>

#include "platform/com/ComObject.h"

template <class Interface, class Item, const IID* Iid>
class ComPtrEnum final : public com::ComObject<Interface, Iid> {
 public:
  ComPtrEnum(const std::vector<Item*>& list, size_t pos) : list_(list), pos_(pos) {
    for (Item* i : list_) i->AddRef();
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
};
