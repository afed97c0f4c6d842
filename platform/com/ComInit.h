#pragma once
// Per-thread COM initialisation.
#include "platform/win/WinTypes.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

// S_OK for the first call on a thread, S_FALSE for each further one (each must be balanced by
// CoUninitialize); RPC_E_CHANGED_MODE when a different concurrency model is asked for.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

namespace com {
// How many unbalanced initialisations this thread holds.
int ThreadInitCount();
}  // namespace com
