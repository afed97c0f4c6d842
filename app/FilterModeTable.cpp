/*
 * Walks the CLSID keys of the registry and maps each filter mode to one class. A key counts if its
 * name parses as a GUID, it holds a DWORD mode value and a server library is found for it. When
 * the CLSID key cannot be opened, the map comes back empty.
 */
#include "app/FilterModeTable.h"

#include <string>

#include "app/PluginInterfaces.h"
#include "platform/com/ComCreate.h"
#include "platform/win/WinRegistry.h"

std::map<int, CLSID> ReadFilterModeTable() {
  std::map<int, CLSID> table;
  HKEY classes = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &classes) != ERROR_SUCCESS) return table;
  for (DWORD i = 0;; ++i) {
    char name[128];
    // RegEnumKeyExA overwrites chars with the name's length, so it is set to the full buffer again
    // on every pass.
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(classes, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    CLSID id;
    if (!com::GuidFromString(name, &id)) continue;
    HKEY key = nullptr;
    if (RegOpenKeyExA(classes, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD mode = 0, type = 0, size = sizeof mode;
    // A value of another type or length is refused, so mode is used only when all its bytes were
    // filled.
    const bool has = RegQueryValueExA(key, kPluginFilterModeValue, nullptr, &type, reinterpret_cast<BYTE*>(&mode),
                                      &size) == ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof mode;
    RegCloseKey(key);
    // Only classes whose library is there: a stale entry would offer a mode that cannot work.
    if (has && !com::RegisteredServerPath(id).empty() && !table.count(static_cast<int>(mode)))
      table[static_cast<int>(mode)] = id;
  }
  RegCloseKey(classes);
  return table;
}
