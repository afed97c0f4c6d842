// Property and capability texts and virtual file names from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/KvJoblist.h"
#include "engine/KvTarget.h"
#include "engine/PropertyText.h"

// The same bytes go through each parser in turn. The joblist is local, so every input starts with
// a new one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  KvJoblist jl("fuzz", nullptr, nullptr, "/tmp/cw-fuzz-unused");
  auto* t = new KvTarget(&jl);
  jl.AddTarget(t);
  t->SetProperties(text);
  t->GetFormatString();
  t->SetCapabilities(nullptr, text.c_str());
  // The first line serves as the key, so "a=1\nb=2" looks up "a=1"; without a line break the whole
  // text is its own key.
  size_t cut = text.find('\n');
  std::string key = cut == std::string::npos ? text : text.substr(0, cut);
  proptext::FindValue(text, key);
  std::string path;
  KvProviderStream* stream = nullptr;
  jl.ResolvePath(text, &stream, &path);
  return 0;
}
