#pragma once
// The plug-in classes of the library, with the page each one names.
#include "plugins/cwfx/CwfxObject.h"

namespace cwfx {
struct PluginClass {
  const ClassDesc* desc;
  CwfxObject* (*create)();
};
extern const PluginClass kPluginClasses[];
extern const int kPluginClassCount;
}  // namespace cwfx
