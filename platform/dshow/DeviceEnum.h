#pragma once
// The system device enumerator (CLSID_SystemDeviceEnum, ICreateDevEnum): the monikers of a
// category's entries, built-in ones first, then those of HKEY_CLASSES_ROOT\CLSID\{category}\Instance.
#include "platform/dshow/GraphInterfaces.h"

namespace dshow {
HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv);
}  // namespace dshow
