/*
 * Holds one process-wide resource bundle behind an atomic pointer and serves strings and dialog
 * templates from it. Load publishes the pointer, each lookup reads it once and finds nothing while
 * it is null, and Free takes it out before releasing it. No lookup may still be running when Free
 * is called.
 */
#include "engine/EditRes.h"

#include <atomic>

#include "platform/res/ResBundle.h"
#include "platform/res/ResScript.h"

namespace editres {
namespace {
std::atomic<res::Bundle*> g_bundle{nullptr};
}

const char* ExpectedArgs(uint32_t id) {
  switch (id) {
    case IDS_CLIP:
      return "dsdd";
    case IDS_COPY_SEGMENT:
    case IDS_ENCODE_SEGMENT:
    case IDS_SOUND_PASS:
      return "ddd";
    default:
      return "";
  }
}

bool Load(const char* name) {
  if (g_bundle.load()) return true;
  res::Bundle* b = res::LoadBundle(name ? name : "editres.dll");
  g_bundle.store(b);
  return b != nullptr;
}

void Free() {
  res::Bundle* b = g_bundle.exchange(nullptr);
  if (b) res::FreeBundle(b);
}

bool IsLoaded() { return g_bundle.load() != nullptr; }

std::string LoadText(uint32_t id) {
  res::Bundle* b = g_bundle.load();
  if (!b) return {};
  auto s = b->String(id);
  if (!s) return {};
  std::string text = std::move(*s);
  if (text.size() > 254) {
    // Byte 254 is the first one dropped: a two-byte character at bytes 253 and 254 moves the cut
    // back, leaving 253 bytes.
    size_t n = 254;
    // Do not cut a UTF-8 sequence in two.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  return text;
}

bool LoadDialogTemplate(int id, res::DialogTemplate* out) {
  res::Bundle* b = g_bundle.load();
  if (!b) return false;
  for (const std::string& f : b->Files()) {
    if (f.size() < 3 || f.compare(f.size() - 3, 3, ".rc") != 0) continue;
    auto text = b->Script(f);
    if (!text) continue;
    res::ScriptResources scripts;
    res::ParseScriptResources(*text, scripts, nullptr);
    auto it = scripts.dialogs.find(id);
    if (it == scripts.dialogs.end()) continue;
    *out = it->second;
    return true;
  }
  return false;
}

}  // namespace editres
