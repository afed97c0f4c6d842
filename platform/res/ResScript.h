#pragma once
// The resource script's other blocks: dialog templates (in dialog units, controls with ids),
// menus, accelerator tables and file resources ("284 IMG "skin.zip"").  Free of Qt.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace res {

struct DialogControl {
  std::string text;
  int id = -1;
  std::string cls;  // "Button", "SysListView32", "msctls_progress32", "Static", ...
  uint32_t style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogTemplate {
  int id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  uint32_t style = 0;
  std::string caption;
  int fontSize = 8;
  std::string fontName;
  std::vector<DialogControl> controls;
};

struct MenuItem {
  std::string text;  // empty with id 0 for a separator
  int id = 0;
  std::vector<MenuItem> popup;  // a popup's items
  bool isPopup = false;
};

struct Accelerator {
  int key = 0;        // virtual-key code, or the character for "^C" / "c" forms
  bool ctrl = false, alt = false, shift = false, virtKey = false;
  int command = 0;
};

struct ScriptResources {
  std::map<int, DialogTemplate> dialogs;
  std::map<int, std::vector<MenuItem>> menus;
  std::map<int, std::vector<Accelerator>> accelerators;
  std::map<std::pair<std::string, int>, std::string> files;  // (TYPE, id) -> file in the bundle
};

// Parses the DIALOG/DIALOGEX, MENU, ACCELERATORS blocks and single-line file resources of a
// script (STRINGTABLE blocks are skipped; ParseStringTable reads them).  False with a message
// for a malformed block; what was read before stays.
bool ParseScriptResources(const std::string& script, ScriptResources& out, std::string* error);

// Value of a style or key name (WS_VISIBLE, BS_OWNERDRAW, VK_DELETE, ...); 0 when unknown.
uint32_t NamedConstant(const std::string& name, bool* known = nullptr);

}  // namespace res
