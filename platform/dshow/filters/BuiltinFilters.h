#pragma once
// Makes one of the platform's own filters creatable by class identifier and known to the
// filter mapper, from a static object in the filter's file.
#include "platform/dshow/CClassFactory.h"
#include "platform/dshow/FilterSetup.h"

namespace dshow {
class BuiltinFilterInstaller {
 public:
  BuiltinFilterInstaller(const AMOVIESETUP_FILTER& setup, LPFNNewCOMObject create);
};
// Creates an object of the layer as a class factory does (aggregation with IID_IUnknown only).
HRESULT CreateLayerObject(LPFNNewCOMObject create, IUnknown* outer, REFIID riid, void** ppv);
}  // namespace dshow
