// Test helper for installed copies of the program: plays an MPEG file with AC-3 sound through
// the filter graph manager, with whatever AC-3 decoder the user's registration names.
//   ac3playcheck FILE   -> prints the registered decoder library and what played;
//                          exit 0 when the AC-3 decoder took part and the file played to its end
#include <cstdio>
#include <string>

#include "engine/GraphHelpers.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinStrings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ac3playcheck FILE\n");
    return 2;
  }
  CoInitialize(nullptr);
  std::printf("registered decoder: %s\n", com::RegisteredServerPath(CLSID_TonalaxAc3Decoder).c_str());
  IGraphBuilder* g = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&g)))) {
    std::fprintf(stderr, "no filter graph manager\n");
    return 2;
  }
  const std::u16string file = win::Utf8ToWide(argv[1]);
  HRESULT hr = g->RenderFile(file.c_str(), nullptr);
  std::printf("RenderFile: 0x%08X\n", static_cast<unsigned>(hr));
  bool decoder = false;
  IEnumFilters* e = nullptr;
  g->EnumFilters(&e);
  IBaseFilter* f = nullptr;
  ULONG got = 0;
  while (e && e->Next(1, &f, &got) == S_OK) {
    CLSID c{};
    f->GetClassID(&c);
    if (c == CLSID_TonalaxAc3Decoder) decoder = true;
    f->Release();
  }
  if (e) e->Release();
  std::printf("AC-3 decoder in the graph: %s\n", decoder ? "yes" : "no");
  LONG code = 0;
  bool played = false;
  if (SUCCEEDED(hr)) {
    IMediaControl* mc = nullptr;
    IMediaEvent* me = nullptr;
    g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
    g->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&me));
    if (mc && me && SUCCEEDED(mc->Run())) played = me->WaitForCompletion(30000, &code) == S_OK && code == EC_COMPLETE;
    if (mc) mc->Stop();
    if (me) me->Release();
    if (mc) mc->Release();
  }
  std::printf("played to the end: %s\n", played ? "yes" : "no");
  g->Release();
  CoUninitialize();
  return decoder && played ? 0 : 1;
}
