/*
 * Binds each installed filter to one of a fixed set of template-made functions, since the class
 * table takes a plain function with no context. The installer's constructor stores the creation
 * function in the next slot, then registers the class and the filter. A later creation goes from
 * the slot through CreateLayerObject.
 */
#include "platform/dshow/filters/BuiltinFilters.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/FilterMapper.h"

namespace dshow {
namespace {
// One creation function per class; the class table calls a plain function, so each class
// gets a slot of its own.
constexpr int kSlots = 48;
LPFNNewCOMObject g_create[kSlots];
int g_used = 0;
std::mutex g_mu;

template <int N>
HRESULT CreateSlot(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateLayerObject(g_create[N], outer, riid, ppv);
}

template <int... N>
constexpr std::array<com::CreateFunction, sizeof...(N)> MakeSlots(std::integer_sequence<int, N...>) {
  return {&CreateSlot<N>...};
}
}  // namespace

HRESULT CreateLayerObject(LPFNNewCOMObject create, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT hr = S_OK;
  CUnknown* obj = create(outer, &hr);
  if (!obj) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete obj;
    return hr;
  }
  // This temporary reference makes the release below destroy the object when the interface query
  // fails; on success the caller's reference keeps it.
  obj->NonDelegatingAddRef();
  hr = obj->NonDelegatingQueryInterface(riid, ppv);
  obj->NonDelegatingRelease();
  return hr;
}

BuiltinFilterInstaller::BuiltinFilterInstaller(const AMOVIESETUP_FILTER& setup, LPFNNewCOMObject create) {
  static const auto slots = MakeSlots(std::make_integer_sequence<int, kSlots>{});
  std::lock_guard<std::mutex> g(g_mu);
  if (g_used >= kSlots || !setup.clsID) return;
  // Filled before the class is registered, so the slot is ready once the class can be found.
  g_create[g_used] = create;
  com::RegisterBuiltinClass(*setup.clsID, slots[g_used]);
  ++g_used;
  RegisterBuiltinFilter(setup);
}
}  // namespace dshow
