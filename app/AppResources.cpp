/*
 * Answers lookups by id from two bundles, the locale bundle before the program's own, so an entry
 * missing from the first falls through to the second. Strings are read from the bundle at each
 * call, while dialogs, menus, accelerators and the file table come from .rc scripts parsed at load
 * time. The pointers handed out point into those parsed tables, so a load or unload that replaces
 * a table ends them.
 */
#include "app/AppResources.h"

AppResources& AppResources::Instance() {
  static AppResources r;
  return r;
}

void AppResources::Parse(Part& p) {
  // Starting from empty tables means that a bundle that failed to load leaves no entries of the
  // one before it.
  p.scripts = res::ScriptResources();
  if (!p.bundle) return;
  for (const std::string& f : p.bundle->Files()) {
    if (f.size() < 3 || f.compare(f.size() - 3, 3, ".rc") != 0) continue;
    if (auto text = p.bundle->Script(f)) res::ParseScriptResources(*text, p.scripts, nullptr);
  }
}

bool AppResources::Load(const std::string& ownPath) {
  Unload();
  own_.bundle = ownPath.empty() ? res::LoadBundle("cutweave") : res::LoadBundleFile(ownPath, "cutweave");
  Parse(own_);
  locale_.bundle = res::LoadBundle("localepack");
  Parse(locale_);
  // Only the program's own bundle decides success; without a locale bundle the lookups simply use
  // the other one.
  return own_.bundle != nullptr;
}

QString AppResources::MissingBundleText(const std::string& name) {
  QString dirs;
  for (const std::string& d : res::BundleDirs()) dirs += (dirs.isEmpty() ? "" : ", ") + QString::fromStdString(d);
  return QString("The resource bundle \"%1.rcc\" is missing: it was looked for in %2.")
      .arg(QString::fromStdString(name), dirs);
}

bool AppResources::LoadLocaleFile(const std::string& path) {
  // The old bundle is gone before the new one is tried, so a failed load leaves no locale at all.
  if (locale_.bundle) res::FreeBundle(locale_.bundle);
  locale_.bundle = res::LoadBundleFile(path, "localepack");
  Parse(locale_);
  return locale_.bundle != nullptr;
}

void AppResources::Unload() {
  for (Part* p : {&own_, &locale_}) {
    if (p->bundle) res::FreeBundle(p->bundle);
    p->bundle = nullptr;
    p->scripts = res::ScriptResources();
  }
}

QString AppResources::String(int id) const {
  for (const Part* p : {&locale_, &own_})
    if (p->bundle)
      if (auto s = p->bundle->String(static_cast<uint32_t>(id))) return QString::fromStdString(*s);
  return QString();
}

const res::DialogTemplate* AppResources::Dialog(int id) const {
  for (const Part* p : {&locale_, &own_}) {
    auto it = p->scripts.dialogs.find(id);
    if (it != p->scripts.dialogs.end()) return &it->second;
  }
  return nullptr;
}

const std::vector<res::MenuItem>* AppResources::Menu(int id) const {
  for (const Part* p : {&locale_, &own_}) {
    auto it = p->scripts.menus.find(id);
    if (it != p->scripts.menus.end()) return &it->second;
  }
  return nullptr;
}

const std::vector<res::Accelerator>* AppResources::Accelerators(int id) const {
  for (const Part* p : {&locale_, &own_}) {
    auto it = p->scripts.accelerators.find(id);
    if (it != p->scripts.accelerators.end()) return &it->second;
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> AppResources::FindAppResource(const std::string& type, int id, bool* fromLocale) const {
  for (const Part* p : {&locale_, &own_}) {
    if (!p->bundle) continue;
    auto it = p->scripts.files.find({type, id});
    if (it == p->scripts.files.end()) continue;
    // An entry whose data cannot be had falls through to the next bundle, and fromLocale is
    // written only on success.
    if (auto d = p->bundle->Data(it->second)) {
      if (fromLocale) *fromLocale = p == &locale_;
      return d;
    }
  }
  return std::nullopt;
}
