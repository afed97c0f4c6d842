/*
 * Builds capture and file-writing graphs by creating filters, picking their pins and asking one
 * filter graph to connect them. The graph is either handed in once or created on first need, and
 * the builder holds a reference to it until destroyed. RenderStream gets its source pin through
 * FindPin, and both rest on a helper that lists a filter's pins in enumeration order. Those lists
 * own a reference to each pin, so a pin that outlives its list needs a reference of its own before
 * the list is released. A static object registers the factory function under the class ID at
 * startup.
 */
#include "platform/dshow/CaptureGraphBuilder.h"

#include <atomic>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/ComObject.h"
#include "platform/win/WinStrings.h"

namespace dshow {
namespace {

// The returned pins each carry the reference taken by Next, which the caller drops with
// ReleasePins. A null filter or a failed enumeration gives an empty list, so callers see it as
// having no pins.
std::vector<IPin*> Pins(IBaseFilter* f, PIN_DIRECTION want, bool unconnectedOnly) {
  std::vector<IPin*> out;
  IEnumPins* e = nullptr;
  if (!f || FAILED(f->EnumPins(&e)) || !e) return out;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    IPin* other = nullptr;
    bool connected = SUCCEEDED(p->ConnectedTo(&other)) && other;
    if (other) other->Release();
    if (SUCCEEDED(p->QueryDirection(&d)) && d == want && (!unconnectedOnly || !connected)) {
      out.push_back(p);
    } else {
      p->Release();
    }
  }
  e->Release();
  return out;
}

void ReleasePins(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}

bool PinNameIs(IPin* p, const char16_t* name) {
  PIN_INFO info{};
  if (FAILED(p->QueryPinInfo(&info))) return false;
  if (info.pFilter) info.pFilter->Release();
  return std::u16string(info.achName) == name;
}

// A pin category names the Smart Tee's and capture filters' pins by their names here.
bool PinInCategory(IPin* p, const GUID* category) {
  // A null category or GUID_NULL lets any pin through, while a category other than the two below
  // matches none, so a search of a filter then ends in E_FAIL.
  if (!category || *category == GUID_NULL) return true;
  if (*category == PIN_CATEGORY_CAPTURE) return PinNameIs(p, u"Capture");
  if (*category == PIN_CATEGORY_PREVIEW) return PinNameIs(p, u"Preview");
  return false;
}

class CaptureGraphBuilder final : public com::ComObject<ICaptureGraphBuilder2, &IID_ICaptureGraphBuilder2> {
 public:

  // This must come before any call that needs a graph: once EnsureGraph has made one, a graph
  // offered here is refused with E_UNEXPECTED.
  HRESULT SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    if (graph_) return E_UNEXPECTED;
    graph_ = graph;
    graph_->AddRef();
    return S_OK;
  }

  HRESULT GetFiltergraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    *graph = nullptr;
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    graph_->AddRef();
    *graph = graph_;
    return S_OK;
  }

  HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** muxOut, IFileSinkFilter** sinkOut) override {
    if (!type || !file) return E_POINTER;
    if (muxOut) *muxOut = nullptr;
    if (sinkOut) *sinkOut = nullptr;
    if (*type != MEDIASUBTYPE_Avi) return E_INVALIDARG;
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    IBaseFilter* mux = nullptr;
    IBaseFilter* writer = nullptr;
    IFileSinkFilter* sink = nullptr;
    hr = CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&mux));
    if (SUCCEEDED(hr)) hr = graph_->AddFilter(mux, u"Mux");
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(&writer));
    if (SUCCEEDED(hr)) hr = writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
    if (SUCCEEDED(hr)) hr = sink->SetFileName(file, nullptr);
    if (SUCCEEDED(hr)) hr = graph_->AddFilter(writer, u"File Writer");
    if (SUCCEEDED(hr)) {
      std::vector<IPin*> outs = Pins(mux, PINDIR_OUTPUT, true);
      std::vector<IPin*> ins = Pins(writer, PINDIR_INPUT, true);
      hr = outs.empty() || ins.empty() ? VFW_E_CANNOT_CONNECT : graph_->ConnectDirect(outs[0], ins[0], nullptr);
      // ConnectDirect uses just the two pins, whereas Connect may put other filters between them,
      // so it is the second choice.
      if (FAILED(hr) && !outs.empty() && !ins.empty()) hr = graph_->Connect(outs[0], ins[0]);
      ReleasePins(outs);
      ReleasePins(ins);
    }
    if (FAILED(hr)) {
      if (writer) graph_->RemoveFilter(writer);
      if (mux) graph_->RemoveFilter(mux);
      if (sink) sink->Release();
      if (writer) writer->Release();
      if (mux) mux->Release();
      return hr;
    }
    // The references from creation pass to the caller if it asked for them; otherwise they are
    // dropped and the graph's own references keep the filters alive.
    if (muxOut) {
      *muxOut = mux;
    } else {
      mux->Release();
    }
    if (sinkOut) {
      *sinkOut = sink;
    } else {
      sink->Release();
    }
    writer->Release();
    return S_OK;
  }

  HRESULT FindInterface(const GUID*, const GUID*, IBaseFilter* filter, REFIID riid, void** ppv) override {
    if (!filter || !ppv) return E_POINTER;
    *ppv = nullptr;
    if (SUCCEEDED(filter->QueryInterface(riid, ppv)) && *ppv) return S_OK;
    for (PIN_DIRECTION d : {PINDIR_OUTPUT, PINDIR_INPUT}) {
      std::vector<IPin*> pins = Pins(filter, d, false);
      HRESULT hr = E_NOINTERFACE;
      // Once a pin answers, hr stops further queries, which would overwrite ppv and lose the
      // reference already in it.
      for (IPin* p : pins)
        if (FAILED(hr) && SUCCEEDED(p->QueryInterface(riid, ppv)) && *ppv) hr = S_OK;
      ReleasePins(pins);
      if (SUCCEEDED(hr)) return hr;
    }
    return E_NOINTERFACE;
  }

  HRESULT RenderStream(const GUID* category, const GUID*, IUnknown* source, IBaseFilter* compressor,
                       IBaseFilter* renderer) override {
    if (!source) return E_POINTER;
    HRESULT hr = EnsureGraph();
    if (FAILED(hr)) return hr;
    IPin* out = nullptr;
    // TRUE asks for an unconnected pin and 0 for the first match, so a source pin that is already
    // connected fails here.
    hr = FindPin(source, PINDIR_OUTPUT, category, nullptr, TRUE, 0, &out);
    if (FAILED(hr)) return hr;
    if (compressor) {
      std::vector<IPin*> ins = Pins(compressor, PINDIR_INPUT, true);
      hr = VFW_E_CANNOT_CONNECT;
      for (IPin* in : ins)
        if (FAILED(hr)) hr = graph_->Connect(out, in);
      ReleasePins(ins);
      out->Release();
      out = nullptr;
      if (FAILED(hr)) return hr;
      std::vector<IPin*> outs = Pins(compressor, PINDIR_OUTPUT, true);
      if (outs.empty()) return VFW_E_CANNOT_CONNECT;
      // The compressor's first free output takes the source's place; it needs its own reference
      // because ReleasePins drops the list's.
      out = outs[0];
      out->AddRef();
      ReleasePins(outs);
    }
    if (!renderer) {
      hr = graph_->Render(out);
      out->Release();
      return hr;
    }
    std::vector<IPin*> ins = Pins(renderer, PINDIR_INPUT, true);
    // With no free input the loop does not run and the first error stands; otherwise inputs are
    // tried in order until one connects, and the last attempt gives the result.
    hr = ins.empty() ? VFW_E_NO_ACCEPTABLE_TYPES : VFW_E_CANNOT_CONNECT;
    for (IPin* in : ins)
      if (FAILED(hr)) hr = graph_->Connect(out, in);
    ReleasePins(ins);
    out->Release();
    return hr;
  }

  HRESULT ControlStream(const GUID*, const GUID*, IBaseFilter*, REFERENCE_TIME*, REFERENCE_TIME*, WORD, WORD) override {
    return E_NOTIMPL;
  }
  HRESULT AllocCapFile(LPCOLESTR, DWORDLONG) override { return E_NOTIMPL; }
  HRESULT CopyCaptureFile(LPOLESTR, LPOLESTR, int, IUnknown*) override { return E_NOTIMPL; }

  HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID*, BOOL unconnected, int num,
                  IPin** pin) override {
    if (!source || !pin) return E_POINTER;
    *pin = nullptr;
    IPin* asPin = nullptr;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, reinterpret_cast<void**>(&asPin))) && asPin) {
      PIN_DIRECTION d;
      IPin* other = nullptr;
      bool connected = SUCCEEDED(asPin->ConnectedTo(&other)) && other;
      if (other) other->Release();
      // A source that is itself a pin is checked for direction, connection and number, but its
      // category is not looked at. The reference from QueryInterface goes to the caller.
      if (SUCCEEDED(asPin->QueryDirection(&d)) && d == dir && !(unconnected && connected) && num == 0) {
        *pin = asPin;
        return S_OK;
      }
      asPin->Release();
      return E_FAIL;
    }
    IBaseFilter* f = nullptr;
    if (FAILED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&f))) || !f) return E_NOINTERFACE;
    std::vector<IPin*> pins = Pins(f, dir, unconnected != FALSE);
    f->Release();
    int seen = 0;
    // seen grows just for pins in the category. With num 1 and three matches, the first compares 0
    // and is passed over, the second compares 1 and is taken, and the third is not tested because
    // pin is already set.
    for (IPin* p : pins)
      if (!*pin && PinInCategory(p, category) && seen++ == num) {
        *pin = p;
        p->AddRef();
      }
    ReleasePins(pins);
    return *pin ? S_OK : E_FAIL;
  }

 private:
  ~CaptureGraphBuilder() {
    if (graph_) graph_->Release();
  }
  HRESULT EnsureGraph() {
    if (graph_) return S_OK;
    return CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                            reinterpret_cast<void**>(&graph_));
  }
  IGraphBuilder* graph_ = nullptr;
};

struct Installer {
  Installer() { com::RegisterBuiltinClass(CLSID_CaptureGraphBuilder2, &CreateCaptureGraphBuilder); }
} g_installer;

}  // namespace

HRESULT CreateCaptureGraphBuilder(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* b = new CaptureGraphBuilder;
  HRESULT hr = b->QueryInterface(riid, ppv);
  // The caller's reference is the one the query added; if the query failed, this Release destroys
  // the builder.
  b->Release();
  return hr;
}

}  // namespace dshow
