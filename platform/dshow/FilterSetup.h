#pragma once
// Registration records of filters and the helper that writes them into the registry store.
//
// What registration writes (HKEY_CLASSES_ROOT), for the class identifier {C} named N:
//   CLSID\{C}                         default N; "Merit" DWORD (filters only)
//   CLSID\{C}\InprocServer32          default: the library's absolute path; "ThreadingModel" "Both"
//   CLSID\{C}\Pins\<pin>              "Direction" DWORD (0 input, 1 output), "IsRendered",
//                                     "AllowedZero", "AllowedMany" DWORD 0/1,
//                                     "ConnectsToFilter" "{...}", "ConnectsToPin" pin name
//   CLSID\{C}\Pins\<pin>\Types\{major}\{minor}   one empty key per media type
//   Filter\{C}                        default N
//   CLSID\{083863F1-70DE-11D0-BD40-00A0C911CE86}\Instance\{C}   "FriendlyName" N, "CLSID" "{C}",
//                                     "Merit" DWORD (the filter category's entry)
#include <string>

#include "platform/dshow/CUnknown.h"

constexpr DWORD MERIT_PREFERRED = 0x800000;
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;

struct REGPINTYPES {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct REGFILTERPINS {
  const WCHAR* strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
};

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};

namespace dshow {
// Writes or removes the class registration of one COM class served by the library at path.
HRESULT RegisterClassServer(REFCLSID clsid, const std::string& name, const std::string& libraryPath, BOOL reg);
// Writes or removes the filter registration of the record (merit, pins and media types).
HRESULT RegisterFilterSetup(const AMOVIESETUP_FILTER& setup, BOOL reg);
// The absolute path of the shared library that holds the address.
std::string ModulePathOf(const void* address);
}  // namespace dshow
