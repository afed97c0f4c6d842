/*
 * Probes a Windows Media file in a temporary DirectShow graph. While the first-probe flag is set,
 * a separate graph renders the whole file beforehand. The header attributes are then read from the
 * source filter, and an unseekable or protected file is refused before its chains are built. Up to
 * two chains run into null renderers, and the formats on the renderers' input pins fill the
 * picture and sound fields. A successful result is remembered, so later calls return at once.
 */
#include "engine/KvAsfFile.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/GraphHelpers.h"
#include "engine/KvFileFactory.h"
#include "engine/KvJoblist.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"
#include "platform/wmf/WmHeaderInfo.h"

namespace {

// Undoes a chain ending at `target`, filter by filter up to the source, so that its stream is
// free for another chain.
void Unchain(IGraphBuilder* g, IBaseFilter* source, IPin* target) {
  // The extra reference lets the loop release each pin alike while the caller keeps its own.
  IPin* in = target;
  in->AddRef();
  // At most 16 connections are undone, so a circular chain cannot hold the loop.
  for (int guard = 0; in && guard < 16; ++guard) {
    IPin* up = nullptr;
    if (FAILED(in->ConnectedTo(&up)) || !up) break;
    // Disconnect works on one pin at a time, so both ends of the connection are named.
    g->Disconnect(up);
    g->Disconnect(in);
    in->Release();
    in = nullptr;
    PIN_INFO info{};
    if (SUCCEEDED(up->QueryPinInfo(&info)) && info.pFilter) {
      // The first input of the upstream filter continues the walk; at the source `in` stays null
      // and the loop ends.
      if (info.pFilter != source) in = dshow::NthPin(info.pFilter, PINDIR_INPUT, 0);
      info.pFilter->Release();
    }
    up->Release();
  }
  if (in) in->Release();
}

// A 4-byte attribute of stream 0, or false when it is absent.
bool ReadDword(IWMHeaderInfo* h, const char16_t* name, DWORD* value) {
  // `len` goes in as the buffer's size and comes back as the attribute's, hence the test for
  // exactly 4 below.
  WORD stream = 0, len = 4;
  WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
  BYTE buf[4] = {};
  if (FAILED(h->GetAttributeByName(&stream, reinterpret_cast<LPCWSTR>(name), &type, buf, &len)) || len != 4) return false;
  std::memcpy(value, buf, 4);
  return true;
}

}  // namespace

void InstallAsfEngineClasses() { SetFileMaker(KvFileKind::Asf, KvAsfFile::Make); }

KvAsfFile::KvAsfFile(KvJoblist* owner) : KvFile(owner) {}

int KvAsfFile::Probe() {
  if (probed_) return 1;
  if (fileName_.find("://") != std::string::npos) networkName_ = 1;
  const std::u16string wide = win::Utf8ToWide(fileName_);
  // Once per process: a full render, which loads what the later graphs need.
  if (FirstProbeFlag().load()) {
    IGraphBuilder* warm = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&warm))))
      return 0;
    IBaseFilter* src = nullptr;
    if (FAILED(warm->AddSourceFilter(wide.c_str(), u"file", &src))) {
      dshow::TakeGraphApart(warm, dshow::kTeardownStop | dshow::kTeardownRemoveFilters);
      warm->Release();
      return 0;
    }
    IPin* out = dshow::NthPin(src, PINDIR_OUTPUT, 0);
    bool rendered = out != nullptr;
    for (int n = 0; out; ++n) {
      if (FAILED(warm->Render(out))) rendered = false;
      out->Release();
      out = dshow::NthPin(src, PINDIR_OUTPUT, n + 1);
    }
    // Cleared only when the source had an output and each one rendered; otherwise the next probe
    // does the full render again.
    if (rendered) FirstProbeFlag().store(0);
    src->Release();
    dshow::TakeGraphApart(warm, dshow::kTeardownStop | dshow::kTeardownRemoveFilters);
    warm->Release();
  }

  IGraphBuilder* graph = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&graph))))
    return 0;
  int result = 0;
  IBaseFilter* source = nullptr;
  IWMHeaderInfo* header = nullptr;
  IBaseFilter* renderers[2] = {nullptr, nullptr};
  IPin* pins[2] = {nullptr, nullptr};
  // Runs once: a break out of it leads to the shared release code below.
  do {
    if (FAILED(graph->AddSourceFilter(wide.c_str(), nullptr, &source)) || !source) break;
    if (FAILED(source->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&header))) || !header) break;
    DWORD seekable = 0, isProtected = 1;
    if (!ReadDword(header, u"Seekable", &seekable) || !seekable) break;
    // A header that does not say whether the file is protected is refused too, though without a
    // message.
    if (!ReadDword(header, u"Is_Protected", &isProtected)) break;
    if (isProtected) {
      // Encrypted content is never decoded: the user learns why the file is refused.
      if (owner_) owner_->Error("The file %s is protected (encrypted) and cannot be read.", fileName_.c_str());
      break;
    }
    {
      WORD stream = 0, len = 8;
      WMT_ATTR_DATATYPE type = WMT_TYPE_QWORD;
      BYTE buf[8] = {};
      uint64_t d = 0;
      if (SUCCEEDED(header->GetAttributeByName(&stream, reinterpret_cast<LPCWSTR>(u"Duration"), &type, buf, &len)) &&
          len == 8)
        std::memcpy(&d, buf, 8);
      // Duration is counted in units of 100 ns: 600000000 becomes 60 seconds. An unreadable
      // attribute gives 0 and does not fail the probe.
      duration_ = static_cast<double>(d) * 1e-7;
    }
    // Chain 0 is for the picture, chain 1 for the sound; when one fails, the other can still
    // succeed.
    for (int chain = 0; chain < 2; ++chain) {
      if (FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_ALL, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&renderers[chain]))))
        continue;
      graph->AddFilter(renderers[chain], u"Null Renderer");
      pins[chain] = dshow::NthPin(renderers[chain], PINDIR_INPUT, 0);
      if (!pins[chain]) continue;
      bool ok = SUCCEEDED(BuildSourceGraph(graph, source, pins[chain], chain == 0 ? 1 : 0, 0));
      // The graph manager's last resort may hand the video renderer an audio stream (the null
      // renderer takes anything): that stream belongs to the audio chain, to be decoded there.
      if (ok && chain == 0) {
        AM_MEDIA_TYPE mt{};
        if (SUCCEEDED(pins[chain]->ConnectionMediaType(&mt))) {
          if (mt.majortype != MEDIATYPE_Video) {
            Unchain(graph, source, pins[chain]);
            ok = false;
          }
          FreeMediaType(mt);
        }
      }
      if (!ok) {
        pins[chain]->Release();
        pins[chain] = nullptr;
      }
    }
    if (!pins[0] && !pins[1]) break;
    IMediaControl* mc = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc)))) {
      mc->Run();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (IPin* p : pins) {
      if (!p) continue;
      AM_MEDIA_TYPE mt{};
      if (FAILED(p->ConnectionMediaType(&mt))) continue;
      // Formats are sorted by their type, not by chain, and the first of each kind is kept. The
      // size test comes before the cast, so a short block is not read past its end.
      if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER) && !hasVideo_) {
        hasVideo_ = 1;
        video_ = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
        frameRate_ = 29.97;  // every Windows Media file is edited at this rate
      } else if (mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) && !hasAudio_) {
        hasAudio_ = 1;
        // Only the fixed part is kept; extra codec bytes after it are left behind.
        std::memcpy(&audio_, mt.pbFormat, sizeof(WAVEFORMATEX));
      }
      FreeMediaType(mt);
    }
    if (mc) {
      mc->Stop();
      mc->Release();
    }
    // Only a file whose streams were found counts as probed: a failed probe is tried again.
    if (hasVideo_ || hasAudio_) {
      probed_ = 1;
      result = 1;
    }
  } while (false);
  for (IPin*& p : pins)
    if (p) p->Release();
  if (header) header->Release();
  // The references to the renderers and the source are held until after this call, so the filters
  // are still alive while the graph lets go of them.
  dshow::TakeGraphApart(graph, dshow::kTeardownStop | dshow::kTeardownRemoveFilters);
  for (IBaseFilter* r : renderers)
    if (r) r->Release();
  if (source) source->Release();
  graph->Release();
  return result;
}
