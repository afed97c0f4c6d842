// The registry store's file parser: any input is refused or read; what is read writes back
// to a file that reads again to the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win/RegistryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reg::Tree tree;
  std::string error;
  if (!reg::Parse(reinterpret_cast<const char*>(data), size, &tree, &error)) return 0;
  std::string text = reg::Serialize(tree);
  reg::Tree again;
  if (!reg::Parse(text.data(), text.size(), &again, &error)) std::abort();
  if (reg::Serialize(again) != text) std::abort();
  return 0;
}
