// The stored state of the cwfx plug-ins, read from arbitrary bytes: Load must refuse or accept
// without reading past the stream or allocating what the stream cannot hold.
#include <cstdint>
#include <cstring>

#include "platform/com/ComStream.h"
#include "plugins/cwfx/CwfxObject.h"

namespace {
const cwfx::PropDesc kProps[] = {
    {u"Number", cwfx::PropKind::Int, -100, 100, 1, nullptr, "Number"},
    {u"Amount", cwfx::PropKind::Real, 0, 4, 0.5, nullptr, "Amount"},
    {u"Switch", cwfx::PropKind::Bool, 0, 1, 0, nullptr, "Switch"},
    {u"Text", cwfx::PropKind::Text, 0, 0, 0, u"x", "Text"},
};
const CLSID kNone{};
const cwfx::ClassDesc kDesc{&kNone, &kNone, "fuzz", 3, kProps, 4};

class Object final : public cwfx::CwfxObject {
 public:
  Object() : CwfxObject(kDesc) {}

 private:
  void* ProcessingInterface(REFIID) override { return nullptr; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return 0;
  if (size) std::memcpy(GlobalLock(block), data, size);
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return 0;
  }
  auto* o = new Object;
  if (SUCCEEDED(o->Load(stream))) {
    // What loaded is stored again and loads again.
    IStream* again = nullptr;
    if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &again))) {
      o->Save(again, TRUE);
      again->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
      if (FAILED(o->Load(again))) __builtin_trap();
      again->Release();
    }
  }
  o->Release();
  stream->Release();
  return 0;
}
