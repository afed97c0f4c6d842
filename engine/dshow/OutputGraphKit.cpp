/*
 * Builds the parts that several output graphs have in common and turns DirectShow failures into
 * messages on the job list. A graph that writes AVI calls AviFileWriter first, because the builder
 * and multiplexer it hands out are what the streams are then rendered through. AddPreviewBranch
 * can next be put between a stream's output and its codec; it replaces the pin from which the
 * caller goes on. Pins and filters handed out carry a reference that the caller releases, and no
 * state is kept between calls.
 */
#include "engine/dshow/OutputGraphKit.h"

#include <cstring>

#include "platform/win/WinMediaTypes.h"

#include "platform/dshow/CMediaType.h"

#include "platform/com/Moniker.h"

#include <cstdio>

#include "engine/KvJoblist.h"
#include "engine/SystemErrorText.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinStrings.h"

namespace outgraph {

// FindPin looks for the pin's identifier, which need not equal the display name in PIN_INFO. A
// null filter gives NULL, so the result of a failed creation can be passed in.
IPin* PinByName(IBaseFilter* f, const char16_t* name) {
  IPin* p = nullptr;
  if (f && SUCCEEDED(f->FindPin(name, &p))) return p;
  return nullptr;
}

void ErrorText(HRESULT hr, char* text, size_t size) {
  if (!text || size == 0) return;
  // Emptied first, because each later step runs only while the text is still empty.
  text[0] = 0;
  AMGetErrorTextA(hr, text, static_cast<DWORD>(size));
  // A system error carried in an HRESULT: the system's text for it.
  if (!text[0] && (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u)
    std::snprintf(text, size, "%s", SystemErrorText(static_cast<DWORD>(hr) & 0xFFFFu).c_str());
  if (!text[0]) std::snprintf(text, size, "error 0x%08X", static_cast<unsigned>(hr));
}

bool ConnectOrReport(KvDShowEncodingInst* inst, IGraphBuilder* graph, IPin* out, IPin* in, const char* what) {
  // A null pin counts as a failed connection, so callers can pass on the results of their pin
  // searches unchecked.
  HRESULT hr = out && in ? graph->Connect(out, in) : E_POINTER;
  if (SUCCEEDED(hr)) return true;
  if (KvJoblist* j = inst->GetJoblist()) {
    char text[160] = {};
    AMGetErrorTextA(hr, text, sizeof text);
    j->Error("The %s could not be connected (%s).", what, text[0] ? text : "no connection");
  }
  return false;
}

IPin* AddPreviewBranch(KvDShowEncodingInst* inst, IGraphBuilder* graph, IPin* out) {
  IBaseFilter* tee = nullptr;
  IBaseFilter* renderer = nullptr;
  CoCreateInstance(CLSID_SmartTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&tee));
  if (!tee) {
    // Without a Smart Tee the stream goes on without a preview. The added reference keeps the
    // contract the same: the caller releases both the pin it passed and the one it received.
    out->AddRef();
    return out;
  }
  CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&renderer));
  graph->AddFilter(tee, u"Tee");
  if (renderer) graph->AddFilter(renderer, u"Preview");
  IPin* capture = PinByName(tee, u"Capture");
  IPin* preview = PinByName(tee, u"Preview");
  IPin* input = PinByName(tee, u"Input");
  IPin* rpin = FirstPin(renderer, PINDIR_INPUT);
  // The tee's input comes first, since its outputs have no media type to offer before it is
  // connected.
  bool ok = ConnectOrReport(inst, graph, out, input, "preview's tee");
  // A missing renderer or preview pin is tolerated and leaves ok true; a refused connection to an
  // existing renderer is a failure.
  if (ok && preview && rpin) ok = ConnectOrReport(inst, graph, preview, rpin, "preview window");
  SafeRelease(preview);
  SafeRelease(input);
  SafeRelease(rpin);
  SafeRelease(tee);
  SafeRelease(renderer);
  // Only the pin is given up here; the tee and renderer stay in the graph.
  if (!ok) SafeRelease(capture);
  return capture;
}

// Works in local variables and fills *builder and *mux only once every step has succeeded, so a
// caller that gets false has nothing to release.
bool AviFileWriter(KvDShowEncodingInst* inst, IGraphBuilder* graph, const char* path, ICaptureGraphBuilder2** builder,
                   IBaseFilter** mux, IMediaSeeking** seeking) {
  *builder = nullptr;
  *mux = nullptr;
  if (seeking) *seeking = nullptr;
  KvJoblist* j = inst->GetJoblist();
  ICaptureGraphBuilder2* cgb = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                reinterpret_cast<void**>(&cgb));
  // The builder must have the graph before SetOutputFileName, which adds the multiplexer and file
  // writer to it.
  if (SUCCEEDED(hr)) hr = cgb->SetFiltergraph(graph);
  IBaseFilter* m = nullptr;
  IFileSinkFilter* sink = nullptr;
  const std::u16string wide = win::Utf8ToWide(path ? path : "");
  if (SUCCEEDED(hr)) hr = cgb->SetOutputFileName(&MEDIASUBTYPE_Avi, wide.c_str(), &m, &sink);
  IFileSinkFilter2* sink2 = nullptr;
  if (SUCCEEDED(hr)) hr = sink->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink2));
  if (SUCCEEDED(hr)) hr = sink2->SetMode(AM_FILE_OVERWRITE);
  // A multiplexer without IMediaSeeking is no failure; *seeking then stays null.
  if (SUCCEEDED(hr) && seeking) m->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking));
  SafeRelease(sink2);
  SafeRelease(sink);
  if (FAILED(hr)) {
    if (j) {
      char text[160];
      ErrorText(hr, text, sizeof text);
      j->Error("The AVI file writer for %s could not be made (%s).", path ? path : "", text);
    }
    SafeRelease(m);
    SafeRelease(cgb);
    if (seeking) SafeRelease(*seeking);
    return false;
  }
  *builder = cgb;
  *mux = m;
  return true;
}

namespace {
// Answers the first pin that fits, keeping the reference from Next, or NULL when the list runs
// out. With freeOnly, connected pins are passed over.
IPin* FindPin(IBaseFilter* f, PIN_DIRECTION want, bool freeOnly) {
  IEnumPins* e = nullptr;
  if (!f || FAILED(f->EnumPins(&e)) || !e) return nullptr;
  IPin* p = nullptr;
  ULONG got = 0;
  while (e->Next(1, &p, &got) == S_OK) {
    PIN_DIRECTION d;
    bool ok = SUCCEEDED(p->QueryDirection(&d)) && d == want;
    if (ok && freeOnly) {
      IPin* other = nullptr;
      p->ConnectedTo(&other);
      ok = other == nullptr;
      SafeRelease(other);
    }
    if (ok) break;
    p->Release();
    // Cleared so that the loop's end without a match answers NULL and not a released pin.
    p = nullptr;
  }
  e->Release();
  return p;
}
}  // namespace

IPin* FirstFreePin(IBaseFilter* f, PIN_DIRECTION want) { return FindPin(f, want, true); }

// Parses the name into a moniker and binds that to a filter, each step running only if the one
// before succeeded. The caller releases the filter.
IBaseFilter* CompressorByName(const std::string& displayName, HRESULT* hr) {
  IBindCtx* bc = nullptr;
  IMoniker* m = nullptr;
  IBaseFilter* f = nullptr;
  HRESULT r = CreateBindCtx(0, &bc);
  ULONG eaten = 0;
  const std::u16string wide = win::Utf8ToWide(displayName);
  if (SUCCEEDED(r)) r = MkParseDisplayName(bc, wide.c_str(), &eaten, &m);
  if (SUCCEEDED(r)) r = m->BindToObject(bc, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  SafeRelease(m);
  SafeRelease(bc);
  if (hr) *hr = r;
  return SUCCEEDED(r) ? f : nullptr;
}

// S_FALSE means that nothing was changed: no interface, no chosen format, or a current format that
// is not a wave format. Otherwise the code comes from the compressor.
HRESULT SetChosenAudioFormat(IAMStreamConfig* config, const std::vector<uint8_t>& format) {
  if (!config || format.empty()) return S_FALSE;
  AM_MEDIA_TYPE* cur = nullptr;
  HRESULT hr = config->GetFormat(&cur);
  if (FAILED(hr) || !cur) return hr;
  if (cur->formattype != FORMAT_WaveFormatEx) {
    DeleteMediaType(cur);
    return S_FALSE;
  }
  // Starts from a copy of the current type so that fields not set below keep the compressor's
  // values; the original can then be freed.
  CMediaType want(*cur);
  DeleteMediaType(cur);
  std::vector<uint8_t> block = format;
  // The copy into w below reads 18 bytes. A 16-byte PCM block grows by two zero bytes, which also
  // makes cbSize 0.
  if (block.size() < sizeof(WAVEFORMATEX)) block.resize(sizeof(WAVEFORMATEX), 0);
  want.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  WAVEFORMATEX w;
  std::memcpy(&w, block.data(), sizeof w);
  // The subtype is derived from the new format tag, as the one copied from the old type could
  // contradict the new block.
  const GUID sub = MediaSubtypeFromTag(w.wFormatTag);
  want.SetSubtype(&sub);
  return config->SetFormat(&want);
}

}  // namespace outgraph
