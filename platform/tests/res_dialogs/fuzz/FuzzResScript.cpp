// Resource scripts of any shape: dialog templates, menus, accelerators and file lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/res/ResScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  res::ScriptResources out;
  std::string error;
  res::ParseScriptResources(text, out, &error);
  return 0;
}
