#pragma once
// Monikers of registered filters and devices.  Display names:
//   "@device:sw:{category}\{filter clsid}"   a filter of a filter category
//   "@device:cm:{category}\<instance>"       a compressor: for video the four-character code,
//                                            for audio the decimal format tag then the name
// The instance's property bag ("FriendlyName", "CLSID" and what else its registration holds)
// comes from HKEY_CLASSES_ROOT\CLSID\{category}\Instance\<instance>, or from the built-in
// device table for the platform's own filters and devices.
#include <string>
#include <utility>
#include <vector>

#include "platform/com/Moniker.h"
#include "platform/com/PropertyBag.h"

namespace dshow {

// A built-in entry of a category: its instance name, and string properties; "CLSID" names the
// class that BindToObject creates.
struct BuiltinDevice {
  GUID category;
  std::string instance;
  std::vector<std::pair<std::string, std::string>> properties;
  DWORD merit = 0;
};

// Adds (or replaces, by category and instance) a built-in entry.
void RegisterBuiltinDevice(const BuiltinDevice& device);
// The built-in entries of a category in registration order.
std::vector<BuiltinDevice> BuiltinDevices(REFGUID category);
// "sw" for filter categories, "cm" for the compressor categories.
const char* DeviceKind(REFGUID category);
// The moniker of an entry (whether or not it exists yet; binding finds out).
HRESULT CreateDeviceMoniker(REFGUID category, const std::string& instance, IMoniker** moniker);
// The display name as CreateDeviceMoniker's moniker gives it.
std::string DeviceDisplayName(REFGUID category, const std::string& instance);
// Splits a display name of the grammar above; false for anything else.
bool ParseDeviceDisplayName(const std::string& name, GUID* category, std::string* instance);

}  // namespace dshow
