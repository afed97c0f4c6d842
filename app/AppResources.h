#pragma once
// The program's resources: its own bundle "cutweave" and, when present, the locale bundle
// "localepack", whose entries come first (strings, dialog templates, menus, accelerators, files).
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/res/ResBundle.h"
#include "platform/res/ResScript.h"

class AppResources {
 public:
  // Loads the program's own bundle (by name, or from ownPath when given) and "localepack".
  bool Load(const std::string& ownPath = std::string());
  void Unload();
  bool HasLocale() const { return locale_.bundle != nullptr; }

  QString String(int id) const;
  const res::DialogTemplate* Dialog(int id) const;
  const std::vector<res::MenuItem>* Menu(int id) const;
  const std::vector<res::Accelerator>* Accelerators(int id) const;
  // A file resource of the given type and id, first from the locale bundle, then from the
  // program's own; fromLocale tells which one held it.
  std::optional<std::vector<uint8_t>> FindAppResource(const std::string& type, int id, bool* fromLocale = nullptr) const;

  // The sentence that says a bundle is missing: its file name and every folder searched.
  static QString MissingBundleText(const std::string& name);

  // Loads the locale bundle from an explicit file (tests).
  bool LoadLocaleFile(const std::string& path);

  static AppResources& Instance();

 private:
  struct Part {
    res::Bundle* bundle = nullptr;
    res::ScriptResources scripts;
  };
  static void Parse(Part& p);
  Part own_, locale_;
};
