/*
 * Turns a resource script into dialog, menu, accelerator and file tables. ParseScriptResources
 * first collects the #define values from the raw text, then walks the script through one Lexer;
 * ReadMenu, Expr and Comma share that lexer by reference and leave it just past what they read.
 * Ids are numbers or defined names, while style expressions also fall back to NamedConstant. An
 * empty token means the end of the input, which the block loops take as an unclosed block. Each
 * block is built in a local and stored when complete, so a failure leaves the earlier ones in
 * place.
 */
#include "ResScript.h"

#include <cctype>
#include <cstdlib>

namespace res {
namespace {
struct Lexer {
  const std::string& s;
  size_t i = 0;
  size_t line = 1;
  explicit Lexer(const std::string& t) : s(t) {}
  void Skip() {
    // Loops because a comment or # line can be followed by more of the same. Its newline is left
    // for the blank loop, which counts it in line.
    for (;;) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
        if (s[i] == '\n') ++line;
        ++i;
      }
      if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      if (i < s.size() && s[i] == '#') {  // preprocessor lines are handled by the string table reader
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      break;
    }
  }
  bool AtEnd() {
    Skip();
    return i >= s.size();
  }
  // A token: a quoted text (returned with its quotes), a word, or one punctuation character.
  std::string Next() {
    Skip();
    if (i >= s.size()) return std::string();
    char c = s[i];
    if (c == '"') {
      // The kept quotes let callers tell the text "END" from the keyword END. Inner quotes are
      // already reduced, so "a""b" becomes "a"b" and Unquote strips just the outer pair.
      std::string out = "\"";
      ++i;
      while (i < s.size()) {
        char d = s[i++];
        if (d == '"') {
          if (i < s.size() && s[i] == '"') {
            out += '"';
            ++i;
            continue;
          }
          break;
        }
        if (d == '\\' && i < s.size()) {
          char e = s[i++];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          continue;
        }
        out += d;
      }
      return out + "\"";
    }
    if (c == ',' || c == '|' || c == '{' || c == '}' || c == '(' || c == ')') {
      ++i;
      return std::string(1, c);
    }
    // The character here is none of the stop characters, so a word has at least one character and
    // the lexer moves on.
    size_t st = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != ',' && s[i] != '|' &&
           s[i] != '"' && s[i] != '{' && s[i] != '}')
      ++i;
    return s.substr(st, i - st);
  }
  std::string Peek() {
    // Reads the token, then puts back both position and line; without the second, newlines skipped
    // here would be counted twice.
    size_t keep = i, kl = line;
    std::string t = Next();
    i = keep;
    line = kl;
    return t;
  }
  // The rest of the current line, for skipping.
  void SkipLine() {
    while (i < s.size() && s[i] != '\n') ++i;
  }
};

bool IsQuoted(const std::string& t) { return t.size() >= 2 && t.front() == '"' && t.back() == '"'; }
std::string Unquote(const std::string& t) { return IsQuoted(t) ? t.substr(1, t.size() - 2) : t; }
std::string Up(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
bool IsNumber(const std::string& t) {
  return !t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || (t[0] == '-' && t.size() > 1));
}
long Num(const std::string& t) { return std::strtol(t.c_str(), nullptr, 0); }

// An expression of numbers and names joined by "|" (and "NOT name").
uint32_t Expr(Lexer& lx, const std::map<std::string, long>& defs) {
  uint32_t v = 0;
  for (;;) {
    std::string t = lx.Next();
    bool neg = false;
    if (Up(t) == "NOT") {
      neg = true;
      t = lx.Next();
    }
    // A script's own #define goes before the built-in constant; an unknown name adds 0.
    uint32_t x = 0;
    if (IsNumber(t)) x = static_cast<uint32_t>(Num(t));
    else if (defs.count(t)) x = static_cast<uint32_t>(defs.at(t));
    else x = NamedConstant(t);
    // Terms apply left to right, so NOT clears only bits set before it: WS_CHILD | WS_VISIBLE |
    // NOT WS_VISIBLE goes 0x40000000, 0x50000000, 0x40000000.
    v = neg ? (v & ~x) : (v | x);
    if (lx.Peek() != "|") break;
    lx.Next();
  }
  return v;
}

// An unknown name gives -1. Resources refuse it, while controls keep it and BuildDialog then
// leaves them out of its id map.
int Id(const std::string& t, const std::map<std::string, long>& defs) {
  if (IsNumber(t)) return static_cast<int>(Num(t));
  auto it = defs.find(t);
  return it == defs.end() ? -1 : static_cast<int>(it->second);
}

// Takes the comma only if it comes next. Callers ignore the result where the comma is optional and
// loop on it to skip trailing options.
bool Comma(Lexer& lx) {
  if (lx.Peek() == ",") {
    lx.Next();
    return true;
  }
  return false;
}

// Starts before BEGIN and, on success, ends just past the matching END, so a popup can recurse
// with the same lexer.
bool ReadMenu(Lexer& lx, std::vector<MenuItem>& out, const std::map<std::string, long>& defs, int depth) {
  std::string b = Up(lx.Next());
  if (b != "BEGIN" && b != "{") return false;
  for (int guard = 0; guard < 10000; ++guard) {
    std::string t = Up(lx.Next());
    if (t.empty()) return false;
    if (t == "END" || t == "}") return true;
    MenuItem item;
    if (t == "MENUITEM") {
      std::string a = lx.Next();
      if (Up(a) == "SEPARATOR") {
        out.push_back(item);
        continue;
      }
      item.text = Unquote(a);
      Comma(lx);
      item.id = Id(lx.Next(), defs);
      while (Comma(lx)) lx.Next();  // options (GRAYED, CHECKED, ...)
      out.push_back(item);
    } else if (t == "POPUP") {
      item.isPopup = true;
      item.text = Unquote(lx.Next());
      while (Comma(lx)) lx.Next();
      // The top menu is depth 0, so popups can nest nine deep. The submenu is filled before the
      // item is pushed, because push_back copies it.
      if (depth > 8 || !ReadMenu(lx, item.popup, defs, depth + 1)) return false;
      out.push_back(item);
    } else {
      return false;
    }
  }
  return false;
}
}  // namespace

uint32_t NamedConstant(const std::string& name, bool* known) {
  // Built once, on the first call. Names listed twice have equal values, so it does not matter
  // which entry the map keeps. VIRTKEY, CONTROL, ALT and SHIFT are 0 here; the accelerator reader
  // goes by the words themselves.
  static const std::map<std::string, uint32_t> k = {
      {"WS_POPUP", 0x80000000u}, {"WS_CHILD", 0x40000000u}, {"WS_VISIBLE", 0x10000000u},
      {"WS_DISABLED", 0x08000000u}, {"WS_CLIPSIBLINGS", 0x04000000u}, {"WS_CLIPCHILDREN", 0x02000000u},
      {"WS_CAPTION", 0x00C00000u}, {"WS_BORDER", 0x00800000u}, {"WS_SYSMENU", 0x00080000u},
      {"WS_TABSTOP", 0x00010000u}, {"WS_GROUP", 0x00020000u}, {"WS_MINIMIZEBOX", 0x00020000u},
      {"WS_MAXIMIZEBOX", 0x00010000u}, {"WS_VSCROLL", 0x00200000u}, {"WS_HSCROLL", 0x00100000u},
      {"WS_EX_ACCEPTFILES", 0x10}, {"DS_MODALFRAME", 0x80}, {"DS_SETFONT", 0x40},
      {"BS_PUSHBUTTON", 0}, {"BS_DEFPUSHBUTTON", 1}, {"BS_CHECKBOX", 2}, {"BS_AUTOCHECKBOX", 3},
      {"BS_RADIOBUTTON", 4}, {"BS_GROUPBOX", 7}, {"BS_AUTORADIOBUTTON", 9}, {"CBS_DROPDOWN", 2},
      {"CBS_DROPDOWNLIST", 3}, {"ES_AUTOHSCROLL", 0x80}, {"ES_NUMBER", 0x2000}, {"UDS_ARROWKEYS", 0x20},
      {"BS_OWNERDRAW", 0xB}, {"BS_PUSHLIKE", 0x1000}, {"BS_BITMAP", 0x80}, {"SS_LEFT", 0},
      {"SS_BLACKFRAME", 7}, {"SS_ETCHEDFRAME", 0x12}, {"LVS_ICON", 0}, {"LVS_REPORT", 1},
      {"LVS_SINGLESEL", 4}, {"LVS_SHOWSELALWAYS", 8}, {"LVS_AUTOARRANGE", 0x100},
      {"LVS_NOCOLUMNHEADER", 0x4000}, {"LVS_NOSCROLL", 0x2000}, {"PBS_SMOOTH", 1},
      {"VK_DELETE", 0x2E}, {"VK_LEFT", 0x25}, {"VK_RIGHT", 0x27}, {"VK_RETURN", 0x0D},
      {"VK_F11", 0x7A}, {"VK_F12", 0x7B}, {"VIRTKEY", 0}, {"CONTROL", 0}, {"ALT", 0}, {"SHIFT", 0},
      {"NOINVERT", 0}, {"ASCII", 0}, {"BS_RADIOBUTTON", 4}, {"BS_GROUPBOX", 7}, {"BS_AUTORADIOBUTTON", 9},
      {"SS_CENTER", 1}, {"SS_RIGHT", 2}, {"SS_BITMAP", 0xE}, {"ES_AUTOHSCROLL", 0x80}, {"ES_READONLY", 0x800},
      {"ES_NUMBER", 0x2000}, {"UDS_SETBUDDYINT", 2}, {"UDS_ALIGNRIGHT", 4}, {"UDS_AUTOBUDDY", 0x10},
      {"UDS_ARROWKEYS", 0x20}, {"LBS_NOTIFY", 1}, {"LBS_NOINTEGRALHEIGHT", 0x100}};
  auto it = k.find(name);
  // Tells a name whose value is 0, such as BS_PUSHBUTTON, from an unknown one.
  if (known) *known = it != k.end();
  return it == k.end() ? 0 : it->second;
}

bool ParseScriptResources(const std::string& script, ScriptResources& out, std::string* error) {
  // Collected before parsing, so unlike in ParseStringTable a name may be used above its #define.
  std::map<std::string, long> defs;
  // #define lines.
  for (size_t p = 0; (p = script.find("#define", p)) != std::string::npos;) {
    size_t e = script.find('\n', p);
    std::string l = script.substr(p + 7, e == std::string::npos ? std::string::npos : e - p - 7);
    size_t a = l.find_first_not_of(" \t");
    size_t b = a == std::string::npos ? a : l.find_first_of(" \t", a);
    // For " IDD_MAIN 284" a is 1 and b is 9, which records 284; a name with nothing after it gives
    // no b and is skipped.
    if (b != std::string::npos) defs[l.substr(a, b - a)] = std::strtol(l.c_str() + b, nullptr, 0);
    p += 7;
  }
  Lexer lx(script);
  auto fail = [&](const std::string& m) {
    if (error) *error = "line " + std::to_string(lx.line) + ": " + m;
    return false;
  };
  while (!lx.AtEnd()) {
    std::string first = lx.Next();
    std::string up = Up(first);
    if (up == "STRINGTABLE") {
      // Skip to the block's END.
      for (int depth = 0;;) {
        // Quoted entries keep their quotes, so a string "END" does not close the block.
        std::string t = Up(lx.Next());
        if (t.empty()) return fail("STRINGTABLE not closed");
        if (t == "BEGIN" || t == "{") ++depth;
        if ((t == "END" || t == "}") && --depth <= 0) break;
      }
      continue;
    }
    int id = Id(first, defs);
    std::string kind = Up(lx.Next());
    if (id < 0 || kind.empty()) return fail("resource id and type expected");
    if (kind == "DIALOG" || kind == "DIALOGEX") {
      DialogTemplate d;
      d.id = id;
      int* dims[4] = {&d.x, &d.y, &d.cx, &d.cy};
      for (int i = 0; i < 4; ++i) {
        if (i) Comma(lx);
        *dims[i] = static_cast<int>(Num(lx.Next()));
      }
      for (;;) {
        // The statements come in any order up to BEGIN. EXSTYLE is read just to move past its
        // value, and the empty token at the end of the script falls through to the error.
        std::string t = Up(lx.Next());
        if (t == "STYLE") d.style = Expr(lx, defs);
        else if (t == "EXSTYLE") Expr(lx, defs);
        else if (t == "CAPTION") d.caption = Unquote(lx.Next());
        else if (t == "FONT") {
          d.fontSize = static_cast<int>(Num(lx.Next()));
          Comma(lx);
          d.fontName = Unquote(lx.Next());
          while (Comma(lx)) lx.Next();
        } else if (t == "BEGIN" || t == "{") break;
        else return fail("unexpected " + t + " in dialog");
      }
      for (int guard = 0;; ++guard) {
        std::string t = Up(lx.Next());
        if (t.empty() || guard > 10000) return fail("dialog not closed");
        if (t == "END" || t == "}") break;
        // Only the general CONTROL form is read; short forms such as PUSHBUTTON are an error.
        if (t != "CONTROL") return fail("CONTROL expected in dialog, not " + t);
        DialogControl c;
        c.text = Unquote(lx.Next());
        Comma(lx);
        c.id = Id(lx.Next(), defs);
        Comma(lx);
        c.cls = Unquote(lx.Next());
        Comma(lx);
        c.style = Expr(lx, defs);
        int* cd[4] = {&c.x, &c.y, &c.cx, &c.cy};
        for (int i = 0; i < 4; ++i) {
          // The commas before these four numbers are required, unlike the earlier ones. Expr
          // leaves the first in place, as it consumes only "|" between terms.
          if (!Comma(lx)) return fail("control rectangle expected");
          *cd[i] = static_cast<int>(Num(lx.Next()));
        }
        if (Comma(lx)) Expr(lx, defs);  // extended style
        d.controls.push_back(c);
      }
      // Stored only after END; a repeated id replaces the earlier dialog.
      out.dialogs[id] = d;
    } else if (kind == "MENU" || kind == "MENUEX") {
      std::vector<MenuItem> items;
      if (!ReadMenu(lx, items, defs, 0)) return fail("malformed menu");
      out.menus[id] = items;
    } else if (kind == "ACCELERATORS") {
      std::string b = Up(lx.Next());
      if (b != "BEGIN" && b != "{") return fail("BEGIN expected");
      std::vector<Accelerator> list;
      for (int guard = 0;; ++guard) {
        std::string t = lx.Next();
        if (t.empty() || guard > 10000) return fail("accelerators not closed");
        if (Up(t) == "END" || t == "}") break;
        Accelerator a;
        if (IsQuoted(t)) {
          std::string k = Unquote(t);
          // "^c" and "^C" both give ctrl with key 67, while a plain "c" keeps its case and gives
          // 99.
          if (k.size() == 2 && k[0] == '^') {
            a.ctrl = true;
            a.key = std::toupper(static_cast<unsigned char>(k[1]));
          } else if (!k.empty()) {
            a.key = static_cast<unsigned char>(k[0]);
          }
        } else if (IsNumber(t)) {
          a.key = static_cast<int>(Num(t));
        } else {
          // Key names come from the built-in table alone, VK_DELETE giving 46; an unknown one
          // gives 0.
          a.key = static_cast<int>(NamedConstant(t));
        }
        Comma(lx);
        a.command = Id(lx.Next(), defs);
        while (Comma(lx)) {
          std::string o = Up(lx.Next());
          if (o == "VIRTKEY") a.virtKey = true;
          else if (o == "CONTROL") a.ctrl = true;
          else if (o == "ALT") a.alt = true;
          else if (o == "SHIFT") a.shift = true;
        }
        list.push_back(a);
      }
      out.accelerators[id] = list;
    } else {
      // Any other type names a file: 284 IMG "skin.zip" is stored under {"IMG", 284}. The type is
      // upper-cased, so lookups must use capitals.
      std::string file = lx.Next();
      if (!IsQuoted(file)) return fail("file name expected for resource " + kind);
      out.files[{kind, id}] = Unquote(file);
    }
  }
  return true;
}

}  // namespace res
