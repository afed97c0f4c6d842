// Dialog templates, menus, accelerators and file resources of resource scripts, read from the
// program's own script.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/res/ResScript.h"
#include "tests/harness/TestEnv.h"

namespace {
// A file that cannot be opened gives an empty string, so a wrong path shows up in the checks of
// the parsed result.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// These are the window style bits WS_VISIBLE and WS_DISABLED.
constexpr uint32_t kVisible = 0x10000000u, kDisabled = 0x08000000u;
}  // namespace

TEST(ResScript, ProgramResources) {
  res::ScriptResources r;
  std::string error;
  ASSERT_TRUE(res::ParseScriptResources(ReadAll(cwtest::SourcePath("app/res/cutweave.rc")), r, &error)) << error;
  // Tested with count first, because indexing the map with an absent id would add an empty dialog.
  ASSERT_TRUE(r.dialogs.count(102));
  const res::DialogTemplate& d = r.dialogs[102];
  EXPECT_EQ(d.cx, 481);
  EXPECT_EQ(d.cy, 225);
  EXPECT_EQ(d.caption, "KV Cutweave");
  EXPECT_EQ(d.fontSize, 8);
  std::map<int, const res::DialogControl*> byId;
  // The pointers refer into d.controls, so the dialog must stay unchanged while byId is in use. If
  // an id repeats, the last control wins.
  for (const auto& c : d.controls) byId[c.id] = &c;
  // This list includes every id whose style is tested below. Looking up an absent id in byId would
  // yield a null pointer.
  for (int id : {1141, 1140, 1139, 1138, 1033, 1100, 1098, 1097, 1096, 1094, 1091, 1003, 1010, 1077, 1090, 1088,
                 1089, 1082, 1085, 4, 1086, 3, 1093, 1095, 1092, 1071, 1021, 1055, 1023, 1059, 1016, 1013, 1008,
                 1004, 1001, 1005, 1007, 1011, 1009, 1006, 1000, 1037, 1124})
    EXPECT_TRUE(byId.count(id)) << id;
  // Hidden at start, some also disabled.
  for (int id : {4, 1085, 1055, 1003, 1021, 1098, 1100, 1094, 1086, 1077, 1093, 1095, 1092, 1071, 1138, 1140, 1124, 1037})
    EXPECT_FALSE(byId[id]->style & kVisible) << id;
  for (int id : {1086, 1093, 1071, 1095, 1124, 1037}) EXPECT_TRUE(byId[id]->style & kDisabled) << id;
  for (int id : {1001, 1089, 1006, 1010}) EXPECT_TRUE(byId[id]->style & kVisible) << id;
  // The low byte of a button's style is one number naming its kind, not a set of flags, so it is
  // masked and compared whole.
  EXPECT_EQ(byId[1092]->style & 0xFF, 3u);   // push-like automatic check box
  EXPECT_EQ(byId[1001]->style & 0xFF, 0xBu); // owner-drawn
  EXPECT_EQ(byId[1055]->cls, "SysListView32");
  EXPECT_EQ(byId[1055]->style & 3, 1u);      // report view
  EXPECT_EQ(byId[1006]->x, 4);

  ASSERT_TRUE(r.menus.count(143));
  const auto& list = r.menus[143].at(0);
  ASSERT_TRUE(list.isPopup);
  ASSERT_EQ(list.popup.size(), 7u);
  EXPECT_EQ(list.popup[0].text, "Cut\tCtrl+X");
  EXPECT_EQ(list.popup[0].id, 57635);
  EXPECT_EQ(list.popup[4].id, 0);  // separator
  EXPECT_EQ(list.popup[6].id, 32779);
  EXPECT_EQ(r.menus[278].at(0).popup.at(0).id, 32778);
  EXPECT_EQ(r.menus[279].at(0).popup.at(2).text, "&Stop process...");
  EXPECT_EQ(r.menus[145].at(0).popup.size(), 4u);

  ASSERT_TRUE(r.accelerators.count(143));
  const auto& acc = r.accelerators[143];
  ASSERT_EQ(acc.size(), 10u);
  // The set drops order and repeats. Ten entries giving ten different commands means that no
  // command is bound twice.
  std::set<int> commands;
  for (const auto& a : acc) commands.insert(a.command);
  EXPECT_EQ(commands, (std::set<int>{57634, 32779, 57637, 57632, 32791, 32790, 32793, 32771, 32792, 57635}));
  // These checks go by position, so they rely on the parser keeping the entries in script order.
  EXPECT_EQ(acc[0].key, 'C');
  EXPECT_TRUE(acc[0].ctrl);
  EXPECT_EQ(acc[3].key, 0x2E);  // Delete
  EXPECT_FALSE(acc[3].ctrl);
  EXPECT_TRUE(acc[7].alt);      // Alt+Enter

  // File resources are found by the pair of type name and number.
  EXPECT_EQ(r.files[std::make_pair(std::string("IMG"), 284)], "skinblue.zip");
}

TEST(ResScript, MalformedBlocks) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1 DIALOGEX 0,0,10,10\nBEGIN\n CONTROL \"\", 5, \"Button\", WS_VISIBLE, 1, 2, 3\nEND\n", false},
      {"1 DIALOG 0,0,10,10\nBEGIN\n PUSHBUTTON \"x\", 5, 1, 2, 3, 4\nEND\n", false},
      {"2 MENU\nBEGIN\n POPUP \"a\"\n BEGIN\n MENUITEM \"b\", 7\n", false},
      {"3 ACCELERATORS\nBEGIN\n \"^A\", 9\nEND\n", true},
      {"4 IMG skin.zip\n", false},
      {"#define IDD 7\nIDD DIALOG 0,0,1,1\nCAPTION \"c\"\nBEGIN\nEND\n", true},
      {"STRINGTABLE\nBEGIN\n 1, \"END\"\nEND\n5 IMG \"a.bin\"\n", true},
  };
  // Each case parses into a new result, so nothing carries over from the case before. In the last
  // case the quoted word END is text and must not close the string table.
  for (const auto& c : cases) {
    res::ScriptResources r;
    std::string error;
    EXPECT_EQ(res::ParseScriptResources(c.text, r, &error), c.ok) << c.text << " " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  res::ScriptResources r;
  // The error pointer may be null when the caller needs no message.
  ASSERT_TRUE(res::ParseScriptResources("3 ACCELERATORS\nBEGIN\n \"^A\", 9\nEND\n", r, nullptr));
  // The caret in "^A" becomes the ctrl flag, and the key is the bare letter.
  EXPECT_TRUE(r.accelerators[3][0].ctrl);
  EXPECT_EQ(r.accelerators[3][0].key, 'A');
  ASSERT_TRUE(res::ParseScriptResources("#define IDD 7\nIDD DIALOG 0,0,1,1\nCAPTION \"c\"\nBEGIN\nEND\n", r, nullptr));
  // The define makes IDD stand for 7, so the dialog is stored under 7.
  EXPECT_EQ(r.dialogs[7].caption, "c");
}
