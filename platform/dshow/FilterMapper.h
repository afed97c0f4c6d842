#pragma once
// The filter mapper: the registered filters of the filter category with their merit, pins and
// media types, from the registry store (what DllRegisterServer wrote) and from the platform's
// built-in filters, looked up by media type (IFilterMapper2::EnumMatchingFilters).
#include <string>
#include <vector>

#include "platform/dshow/FilterSetup.h"
#include "platform/dshow/GraphInterfaces.h"

namespace dshow {

struct RegisteredPin {
  std::string name;
  bool output = false;
  bool rendered = false;
  std::vector<std::pair<GUID, GUID>> types;  // major type, subtype
};

struct RegisteredFilter {
  CLSID clsid{};
  std::string name;
  DWORD merit = 0;
  std::vector<RegisteredPin> pins;
};

struct FilterQuery {
  BOOL exactMatch = FALSE;
  DWORD minMerit = 0;
  BOOL inputNeeded = FALSE;
  std::vector<std::pair<GUID, GUID>> inputTypes;
  BOOL render = FALSE;
  BOOL outputNeeded = FALSE;
  std::vector<std::pair<GUID, GUID>> outputTypes;
};

// Makes a built-in filter known to the mapper (and to the filter category's enumeration).
void RegisterBuiltinFilter(const AMOVIESETUP_FILTER& setup);
// Every registered filter: built-in ones first (a registry entry of the same class is left
// out), then the registry's in key order.
std::vector<RegisteredFilter> RegisteredFilters();
// The filters that match, highest merit first (equal merits keep the order above).
std::vector<RegisteredFilter> MatchFilters(const FilterQuery& query);
// An enumerator over the monikers (each gets a reference).
HRESULT CreateMonikerEnum(const std::vector<IMoniker*>& monikers, IEnumMoniker** e);

}  // namespace dshow
