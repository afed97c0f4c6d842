// Registry texts the filter graph manager parses: check bytes (against a fixed file head and
// tail) and device display names.  The first byte chooses which.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dshow/DeviceMoniker.h"
#include "platform/dshow/SourceChooser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    GUID category{};
    std::string instance;
    if (dshow::ParseDeviceDisplayName(text, &category, &instance)) {
      std::string again = dshow::DeviceDisplayName(category, instance);
      GUID c2{};
      std::string i2;
      if (!dshow::ParseDeviceDisplayName(again, &c2, &i2) || !(c2 == category) || i2 != instance) __builtin_trap();
    }
  } else {
    unsigned char head[64], tail[64];
    for (int i = 0; i < 64; ++i) {
      head[i] = static_cast<unsigned char>(i * 7);
      tail[i] = static_cast<unsigned char>(255 - i);
    }
    dshow::MatchCheckBytes(text, head, sizeof head, tail, sizeof tail, 1000);
    dshow::MatchCheckBytes(text, head, 3, tail, 0, 3);
  }
  return 0;
}
