/*
 * Counts COM initialisations per thread; the first call fixes the concurrency model, which can
 * change only after the count returns to zero.
 */
#include "ComInit.h"

namespace {
thread_local int t_count = 0;
thread_local DWORD t_model = 0;
}  // namespace

HRESULT CoInitializeEx(void* /*reserved*/, DWORD coinit) {
  if (t_count > 0) {
    if ((coinit & COINIT_APARTMENTTHREADED) != (t_model & COINIT_APARTMENTTHREADED)) return RPC_E_CHANGED_MODE;
    ++t_count;
    return S_FALSE;
  }
  t_model = coinit;
  t_count = 1;
  return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  // Surplus calls are ignored, so the count never goes negative.
  if (t_count > 0) --t_count;
}

namespace com {
int ThreadInitCount() { return t_count; }
}  // namespace com
