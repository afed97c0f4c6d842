/*
 * Feeds the same arbitrary bytes to the string table parser and the format check, ignoring both
 * results.
 */
#include <cstdint>
#include <string>

#include "platform/res/ResBundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::map<uint32_t, std::string> out;
  std::string err;
  res::ParseStringTable(text, out, &err);
  res::FormatMatches(text, "ds");
  return 0;
}
