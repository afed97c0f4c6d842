// The graph manager's connections: direct connection, intelligent connection through filters
// in the graph and registered ones by merit, rendering a pin or a file, and source filters for
// files.  Connections are made with the structure lock held (FilterGraph.h has the lock order).
#include "platform/dshow/FilterGraph.h"

#include "platform/com/ComCreate.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/FilterMapper.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/SourceChooser.h"
#include "platform/win/WinStrings.h"

using dshow::FilterOf;
using dshow::IsUpstream;
using dshow::PinConnected;
using dshow::PinsOf;
using dshow::ReleaseAll;

namespace {
// Each intermediate filter adds one level. Depths 0 to 4 may each insert a filter, so a chain
// holds at most five of them, and at depth 5 only the direct attempt is left. Without this bound
// the recursion between ConnectVia and TryFilterForPin could keep adding filters.
constexpr int kMaxDepth = 5;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Direct connection

HRESULT FilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
  if (!out || !in) return E_POINTER;
  PIN_DIRECTION d1, d2;
  if (FAILED(out->QueryDirection(&d1)) || FAILED(in->QueryDirection(&d2))) return E_FAIL;
  if (d1 != PINDIR_OUTPUT || d2 != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  CAutoLock lock(&m_graphLock);
  // The owner references serve only the membership test, so both are dropped before its result is
  // acted on and no return path leaks them.
  IBaseFilter* fo = FilterOf(out);
  IBaseFilter* fi = FilterOf(in);
  bool inGraph = fo && fi && Contains(fo) && Contains(fi);
  if (fo) fo->Release();
  if (fi) fi->Release();
  if (!inGraph) return VFW_E_NOT_IN_GRAPH;
  // A null media type lets the two pins negotiate one. No filter is ever inserted here, unlike in
  // Connect.
  return out->Connect(in, mt);
}

// Breaks only this pin's side of the link; the peer needs a call of its own.
HRESULT FilterGraph::Disconnect(IPin* pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_graphLock);
  return pin->Disconnect();
}

HRESULT FilterGraph::Reconnect(IPin* pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_graphLock);
  IPin* other = nullptr;
  if (FAILED(pin->ConnectedTo(&other)) || !other) return VFW_E_NOT_CONNECTED;
  PIN_DIRECTION d;
  pin->QueryDirection(&d);
  // The caller may pass either end, while Connect must be called on the output pin.
  IPin* out = d == PINDIR_OUTPUT ? pin : other;
  IPin* in = d == PINDIR_OUTPUT ? other : pin;
  CMediaType mt;
  // The type must be read before the pins part, as it belongs to the connection. The new link is
  // then asked for with exactly this type.
  HRESULT hr = out->ConnectionMediaType(&mt);
  if (SUCCEEDED(hr)) {
    out->Disconnect();
    in->Disconnect();
    hr = out->Connect(in, &mt);
  }
  other->Release();
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Intelligent connection

HRESULT FilterGraph::TryFilterForPin(IBaseFilter* f, IPin* out, IPin* in, int depth, bool* added) {
  // Connects out to the filter's first free input that takes it, then the filter onward: to
  // `in` when given, else to a renderer.
  std::vector<IPin*> ins = PinsOf(f, PINDIR_INPUT);
  HRESULT hr = VFW_E_CANNOT_CONNECT;
  IPin* used = nullptr;
  for (IPin* p : ins) {
    if (PinConnected(p)) continue;
    // The first input that accepts wins. If the way onward then fails, the remaining inputs are
    // not tried.
    if (SUCCEEDED(out->Connect(p, nullptr))) {
      used = p;
      break;
    }
  }
  // Nothing was connected, so there is nothing to undo and the caller's flag stays as it was.
  if (!used) {
    ReleaseAll(ins);
    return hr;
  }
  *added = true;
  // The outputs are listed only now because filters such as splitters create them once their input
  // is connected.
  std::vector<IPin*> outs = PinsOf(f, PINDIR_OUTPUT);
  if (!in) {
    if (outs.empty()) {
      hr = S_OK;  // a renderer
    } else {
      int rendered = 0, failed = 0;
      for (IPin* o : outs) {
        if (PinConnected(o)) {
          ++rendered;  // already on its way to a renderer (a multiplexer's output, say)
          continue;
        }
        if (SUCCEEDED(RenderPin(o, depth + 1))) ++rendered;
        else ++failed;
      }
      // With two outputs of which one fails, rendered is 1 and failed is 1, giving
      // VFW_S_PARTIAL_RENDER. That is a success code, so the link made above is kept; only zero
      // rendered outputs undo it.
      hr = rendered == 0 ? VFW_E_CANNOT_RENDER : failed ? VFW_S_PARTIAL_RENDER : S_OK;
    }
  } else {
    hr = VFW_E_CANNOT_CONNECT;
    // One output that reaches the target is enough; the others stay unconnected.
    for (IPin* o : outs) {
      if (PinConnected(o)) continue;
      if (SUCCEEDED(ConnectVia(o, in, depth + 1))) {
        hr = S_OK;
        break;
      }
    }
  }
  ReleaseAll(outs);
  // Both ends must be disconnected, as each pin keeps its own side of the link. This comes before
  // ReleaseAll(ins) because used only borrows its reference from that list. Removing the filter
  // itself is left to ConnectVia.
  if (FAILED(hr)) {
    out->Disconnect();
    used->Disconnect();
  }
  ReleaseAll(ins);
  return hr;
}

namespace {
std::vector<std::pair<GUID, GUID>> TypesOf(IPin* out) {
  std::vector<std::pair<GUID, GUID>> types;
  IEnumMediaTypes* e = nullptr;
  if (SUCCEEDED(out->EnumMediaTypes(&e)) && e) {
    AM_MEDIA_TYPE* mt = nullptr;
    while (e->Next(1, &mt, nullptr) == S_OK) {
      types.emplace_back(mt->majortype, mt->subtype);
      // Next hands over ownership of the structure and its format block, so each is freed once the
      // two GUIDs are copied.
      DeleteMediaType(mt);
    }
    e->Release();
  }
  return types;
}
}  // namespace

// Through a filter already in the graph, then through registered filters by merit; a
// registered filter that connects but leads nowhere is removed again.
HRESULT FilterGraph::ConnectVia(IPin* out, IPin* in, int depth) {
  // Trying the pins directly first avoids needless filters. It precedes the depth check so that
  // the last filter of a full-length chain can still reach the target.
  if (in) {
    if (SUCCEEDED(out->Connect(in, nullptr))) return S_OK;
  }
  if (depth >= kMaxDepth) return VFW_E_CANNOT_CONNECT;
  IBaseFilter* self = FilterOf(out);
  IBaseFilter* target = in ? FilterOf(in) : nullptr;
  HRESULT result = in ? VFW_E_CANNOT_CONNECT : VFW_E_CANNOT_RENDER;
  bool done = false;

  // Filters already in the graph with a free input.
  std::vector<IBaseFilter*> present = SnapshotFilters();
  // Deeper levels may add and remove filters while this loop runs, so it walks a snapshot that
  // holds its own references.
  for (IBaseFilter* f : present) {
    if (done) break;
    // Feeding the pin's own filter or one upstream of it would close a loop. The target is skipped
    // because the pin wanted on it was already tried directly.
    if (f == self || f == target || IsUpstream(f, self)) continue;
    bool added = false;
    HRESULT hr = TryFilterForPin(f, out, in, depth, &added);
    if (SUCCEEDED(hr)) {
      result = hr;
      done = true;
    }
  }
  for (IBaseFilter* f : present) f->Release();

  // Registered filters, highest merit first.
  if (!done) {
    dshow::FilterQuery q;
    q.exactMatch = FALSE;
    // The floor of one above MERIT_DO_NOT_USE keeps filters registered at that merit or below out
    // of automatic connection.
    q.minMerit = MERIT_DO_NOT_USE + 1;
    q.inputNeeded = TRUE;
    q.inputTypes = TypesOf(out);
    for (const dshow::RegisteredFilter& rf : dshow::MatchFilters(q)) {
      IBaseFilter* f = nullptr;
      if (FAILED(CoCreateInstance(rf.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f))) ||
          !f)
        continue;
      std::u16string name = win::Utf8ToWide(rf.name);
      // The candidate joins the graph before the attempt, so a successful chain consists of
      // members only.
      if (FAILED(AddFilter(f, name.empty() ? nullptr : name.c_str()))) {
        f->Release();
        continue;
      }
      bool added = false;
      HRESULT hr = TryFilterForPin(f, out, in, depth, &added);
      if (SUCCEEDED(hr)) {
        result = hr;
        done = true;
        f->Release();
        break;
      }
      // The reference from creation keeps the filter alive while it leaves the graph, hence
      // Release comes last.
      RemoveFilter(f);
      f->Release();
    }
  }
  if (self) self->Release();
  if (target) target->Release();
  return result;
}

HRESULT FilterGraph::Connect(IPin* out, IPin* in) {
  if (!out || !in) return E_POINTER;
  PIN_DIRECTION d1, d2;
  if (FAILED(out->QueryDirection(&d1)) || FAILED(in->QueryDirection(&d2))) return E_FAIL;
  if (d1 != PINDIR_OUTPUT || d2 != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  CAutoLock lock(&m_graphLock);
  if (PinConnected(out) || PinConnected(in)) return VFW_E_ALREADY_CONNECTED;
  return ConnectVia(out, in, 0);
}

// With no target pin the direct attempt is skipped, and the search succeeds at a filter without
// outputs or one whose outputs lead on.
HRESULT FilterGraph::RenderPin(IPin* out, int depth) { return ConnectVia(out, nullptr, depth); }

HRESULT FilterGraph::Render(IPin* out) {
  if (!out) return E_POINTER;
  PIN_DIRECTION d;
  if (FAILED(out->QueryDirection(&d))) return E_FAIL;
  if (d != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  CAutoLock lock(&m_graphLock);
  if (PinConnected(out)) return VFW_E_ALREADY_CONNECTED;
  return RenderPin(out, 0);
}

HRESULT FilterGraph::AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) {
  if (!file || !filter) return E_POINTER;
  *filter = nullptr;
  std::string path = win::WideToUtf8(file);
  dshow::SourceChoice choice;
  HRESULT hr = dshow::ChooseSourceFilter(path, &choice);
  if (FAILED(hr)) return hr;
  IBaseFilter* f = nullptr;
  hr = CoCreateInstance(choice.source, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  if (FAILED(hr) || !f) return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  IFileSourceFilter* load = nullptr;
  if (FAILED(f->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&load))) || !load) {
    f->Release();
    return E_NOINTERFACE;
  }
  hr = AddFilter(f, filterName ? filterName : file);
  if (FAILED(hr)) {
    load->Release();
    f->Release();
    return hr;
  }
  CMediaType mt;
  mt.SetType(&choice.majorType);
  mt.SetSubtype(&choice.subtype);
  // A separate result variable keeps AddFilter's success code, which can be other than S_OK, for
  // the final return.
  HRESULT lhr = load->Load(file, &mt);
  load->Release();
  if (FAILED(lhr)) {
    // The filter joined the graph before loading, so a failed load has to take it out again.
    RemoveFilter(f);
    f->Release();
    return lhr;
  }
  *filter = f;
  return hr;
}

HRESULT FilterGraph::RenderFile(LPCWSTR file, LPCWSTR) {
  if (!file) return E_POINTER;
  IBaseFilter* src = nullptr;
  HRESULT hr = AddSourceFilter(file, file, &src);
  if (FAILED(hr)) return hr;
  CAutoLock lock(&m_graphLock);
  std::vector<IPin*> outs = PinsOf(src, PINDIR_OUTPUT);
  int rendered = 0, failed = 0;
  // This is what the caller gets when the source has no output pins at all.
  HRESULT last = VFW_E_CANNOT_RENDER;
  for (IPin* o : outs) {
    HRESULT r = RenderPin(o, 0);
    if (SUCCEEDED(r)) {
      ++rendered;
      // A partly rendered pin counts on both sides: one full and one partial output give rendered
      // 2 and failed 1, so the file as a whole is reported as partial.
      if (r == VFW_S_PARTIAL_RENDER) ++failed;
    } else {
      ++failed;
      last = r;
    }
  }
  ReleaseAll(outs);
  if (rendered == 0) {
    RemoveFilter(src);
    src->Release();
    return last;
  }
  src->Release();
  return failed ? VFW_S_PARTIAL_RENDER : S_OK;
}

HRESULT FilterGraph::SetLogFile(DWORD_PTR) { return E_NOTIMPL; }
HRESULT FilterGraph::Abort() { return E_NOTIMPL; }
HRESULT FilterGraph::ShouldOperationContinue() { return S_OK; }
