#include "platform/dshow/FilterGraph.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/com/ComPtrEnum.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/FilterMapper.h"
#include "platform/dshow/GraphControls.h"
#include "platform/dshow/SourceChooser.h"
#include "platform/win/WinStrings.h"

namespace {

constexpr int kMaxDepth = 5;
constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;
constexpr LONG kStopWhenReadyMs = 10000;  // how long StopWhenReady waits for the filters to cue

std::atomic<dshow::NotifyPoster> g_poster{nullptr};

std::vector<IPin*> PinsOf(IBaseFilter* f, PIN_DIRECTION want) {
  std::vector<IPin*> out;
  IEnumPins* e = nullptr;
  if (FAILED(f->EnumPins(&e)) || !e) return out;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    if (SUCCEEDED(p->QueryDirection(&d)) && d == want) {
      out.push_back(p);
    } else {
      p->Release();
    }
  }
  e->Release();
  return out;
}

void ReleaseAll(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}

bool PinConnected(IPin* p) {
  IPin* other = nullptr;
  if (SUCCEEDED(p->ConnectedTo(&other)) && other) {
    other->Release();
    return true;
  }
  return false;
}

// The pin's filter, with a reference.
IBaseFilter* FilterOf(IPin* p) {
  PIN_INFO info{};
  if (FAILED(p->QueryPinInfo(&info))) return nullptr;
  return info.pFilter;
}

// True when `candidate` feeds `f` (directly or further up), or is `f`.
bool IsUpstream(IBaseFilter* candidate, IBaseFilter* f, int guard = 0) {
  if (!f || guard > 64) return false;
  if (candidate == f) return true;
  bool found = false;
  std::vector<IPin*> ins = PinsOf(f, PINDIR_INPUT);
  for (IPin* p : ins) {
    IPin* up = nullptr;
    if (found || FAILED(p->ConnectedTo(&up)) || !up) continue;
    if (IBaseFilter* uf = FilterOf(up)) {
      found = IsUpstream(candidate, uf, guard + 1);
      uf->Release();
    }
    up->Release();
  }
  ReleaseAll(ins);
  return found;
}

bool IsRenderer(IBaseFilter* f) {
  std::vector<IPin*> outs = PinsOf(f, PINDIR_OUTPUT);
  std::vector<IPin*> ins = PinsOf(f, PINDIR_INPUT);
  bool connectedIn = false;
  for (IPin* p : ins) connectedIn = connectedIn || PinConnected(p);
  bool result = outs.empty() && connectedIn;
  ReleaseAll(outs);
  ReleaseAll(ins);
  return result;
}

using FilterEnum = ComPtrEnum<IEnumFilters, IBaseFilter, &IID_IEnumFilters>;

struct Installer {
  Installer() { com::RegisterBuiltinClass(CLSID_FilterGraph, &FilterGraph::CreateInstance); }
} g_installer;

}  // namespace

namespace dshow {
void SetNotifyPoster(NotifyPoster poster) { g_poster.store(poster); }
}  // namespace dshow

// ---------------------------------------------------------------------------------------------
// Object

HRESULT FilterGraph::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
  auto* g = new FilterGraph(outer);
  IUnknown* inner = g->GetNonDelegatingUnknown();
  inner->AddRef();
  HRESULT hr = outer ? S_OK : g->NonDelegatingQueryInterface(riid, ppv);
  if (outer) *ppv = inner;
  else inner->Release();
  return hr;
}

FilterGraph::FilterGraph(IUnknown* outer)
    : CUnknown("Filter Graph", outer),
      m_timeFormat(TIME_FORMAT_MEDIA_TIME),
      m_videoWindow(new GraphVideoWindow(this)),
      m_basicVideo(new GraphBasicVideo(this)),
      m_basicAudio(new GraphBasicAudio(this)) {}

FilterGraph::~FilterGraph() {
  // The final release stops a running graph before the filters go.
  {
    CAutoLock state(&m_stateLock);
    StopLocked();
  }
  std::vector<Entry> filters;
  {
    CAutoLock lock(&m_graphLock);
    filters.swap(m_filters);
  }
  // Connected pins hold their peers: every connection goes before the filters.
  for (Entry& e : filters)
    for (PIN_DIRECTION d : {PINDIR_INPUT, PINDIR_OUTPUT}) {
      std::vector<IPin*> pins = PinsOf(e.filter, d);
      for (IPin* p : pins) p->Disconnect();
      ReleaseAll(pins);
    }
  for (Entry& e : filters) {
    e.filter->SetSyncSource(nullptr);
    e.filter->JoinFilterGraph(nullptr, nullptr);
  }
  // The clock may live in one of the filters: it goes first.
  if (m_clock) m_clock->Release();
  m_clock = nullptr;
  for (Entry& e : filters) e.filter->Release();
  delete m_videoWindow;
  delete m_basicVideo;
  delete m_basicAudio;
}

HRESULT FilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder) return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
  if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
    return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  if (riid == IID_IVideoWindow) return GetInterface(m_videoWindow->Interface(), ppv);
  if (riid == IID_IBasicVideo) return GetInterface(m_basicVideo->Interface(), ppv);
  if (riid == IID_IBasicAudio) return GetInterface(m_basicAudio->Interface(), ppv);
  if (riid == IID_IDispatch) return GetInterface(static_cast<IMediaControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT FilterGraph::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT FilterGraph::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT FilterGraph::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT FilterGraph::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------
// Filters

bool FilterGraph::Contains(IBaseFilter* filter) {
  for (const Entry& e : m_filters)
    if (e.filter == filter) return true;
  return false;
}

std::u16string FilterGraph::UniqueName(const std::u16string& wanted, bool* changed) {
  *changed = false;
  auto taken = [this](const std::u16string& n) {
    for (const Entry& e : m_filters)
      if (e.name == n) return true;
    return false;
  };
  std::u16string base = wanted.substr(0, MAX_FILTER_NAME - 6);
  if (!taken(base) && base.size() == wanted.size()) return base;
  *changed = true;
  if (!taken(base)) return base;
  for (int i = 1; i < 10000; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, " %04d", i);
    std::u16string n = base + win::Utf8ToWide(suffix);
    if (!taken(n)) return n;
  }
  return base;
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  IReferenceClock* clock = nullptr;
  HRESULT result = S_OK;
  {
    CAutoLock lock(&m_graphLock);
    if (Contains(filter)) return VFW_E_DUPLICATE_NAME;
    std::u16string wanted = name ? std::u16string(name) : std::u16string();
    bool changed = false;
    if (wanted.empty()) {
      FILTER_INFO info{};
      if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        wanted = info.achName;
        if (info.pGraph) info.pGraph->Release();
      }
      if (wanted.empty()) wanted = u"Filter";
      std::u16string n = UniqueName(wanted, &changed);
      wanted = n;
      changed = false;  // a generated name is no duplicate
    } else {
      wanted = UniqueName(wanted, &changed);
    }
    HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph*>(static_cast<IGraphBuilder*>(this)), wanted.c_str());
    if (FAILED(hr)) return hr;
    filter->AddRef();
    m_filters.push_back({filter, wanted});
    if (changed) result = VFW_S_DUPLICATE_NAME;
    clock = m_clock;
    if (clock) clock->AddRef();
  }
  // A filter added while the graph runs shares its clock; its own state is the caller's.
  if (clock) {
    filter->SetSyncSource(clock);
    clock->Release();
  }
  return result;
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
  if (!filter) return E_POINTER;
  {
    CAutoLock lock(&m_graphLock);
    auto it = std::find_if(m_filters.begin(), m_filters.end(), [filter](const Entry& e) { return e.filter == filter; });
    if (it == m_filters.end()) return VFW_E_NOT_FOUND;
    for (PIN_DIRECTION d : {PINDIR_INPUT, PINDIR_OUTPUT}) {
      std::vector<IPin*> pins = PinsOf(filter, d);
      for (IPin* p : pins) {
        IPin* other = nullptr;
        if (SUCCEEDED(p->ConnectedTo(&other)) && other) {
          other->Disconnect();
          other->Release();
        }
        p->Disconnect();
      }
      ReleaseAll(pins);
    }
    m_filters.erase(it);
  }
  FILTER_STATE st = State_Stopped;
  if (SUCCEEDED(filter->GetState(0, &st)) && st != State_Stopped) filter->Stop();
  filter->SetSyncSource(nullptr);
  // A filter that gave the graph its clock takes it along: the others lose it until the next
  // choice.
  IReferenceClock* own = nullptr;
  if (SUCCEEDED(filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&own))) && own) {
    IReferenceClock* dropped = nullptr;
    {
      CAutoLock lock(&m_graphLock);
      if (own == m_clock) {
        dropped = m_clock;
        m_clock = nullptr;
        m_clockChosen = false;
      }
    }
    own->Release();
    if (dropped) {
      std::vector<IBaseFilter*> rest = SnapshotFilters();
      for (IBaseFilter* f : rest) {
        f->SetSyncSource(nullptr);
        f->Release();
      }
      dropped->Release();
    }
  }
  filter->JoinFilterGraph(nullptr, nullptr);
  filter->Release();
  return S_OK;
}

std::vector<IBaseFilter*> FilterGraph::SnapshotFilters() {
  CAutoLock lock(&m_graphLock);
  std::vector<IBaseFilter*> out;
  for (const Entry& e : m_filters) {
    e.filter->AddRef();
    out.push_back(e.filter);
  }
  return out;
}

std::vector<IBaseFilter*> FilterGraph::SnapshotDownstreamFirst() {
  std::vector<IBaseFilter*> all = SnapshotFilters();
  std::map<IBaseFilter*, std::vector<IBaseFilter*>> downstream;
  for (IBaseFilter* f : all) {
    std::vector<IPin*> outs = PinsOf(f, PINDIR_OUTPUT);
    for (IPin* p : outs) {
      IPin* other = nullptr;
      if (SUCCEEDED(p->ConnectedTo(&other)) && other) {
        if (IBaseFilter* d = FilterOf(other)) {
          downstream[f].push_back(d);
          d->Release();  // the snapshot holds the filters
        }
        other->Release();
      }
    }
    ReleaseAll(outs);
  }
  std::vector<IBaseFilter*> order;
  std::set<IBaseFilter*> seen;
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    if (!seen.insert(f).second) return;
    for (IBaseFilter* d : downstream[f])
      if (std::find(all.begin(), all.end(), d) != all.end()) visit(d);
    order.push_back(f);
  };
  for (IBaseFilter* f : all) visit(f);
  return order;  // the references of `all`
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** e) {
  if (!e) return E_POINTER;
  std::vector<IBaseFilter*> all = SnapshotFilters();
  *e = new FilterEnum(all, 0);
  for (IBaseFilter* f : all) f->Release();
  return S_OK;
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  CAutoLock lock(&m_graphLock);
  for (const Entry& e : m_filters)
    if (e.name == name) {
      e.filter->AddRef();
      *filter = e.filter;
      return S_OK;
    }
  return VFW_E_NOT_FOUND;
}

HRESULT FilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
  if (!out || !in) return E_POINTER;
  PIN_DIRECTION d1, d2;
  if (FAILED(out->QueryDirection(&d1)) || FAILED(in->QueryDirection(&d2))) return E_FAIL;
  if (d1 != PINDIR_OUTPUT || d2 != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  CAutoLock lock(&m_graphLock);
  IBaseFilter* fo = FilterOf(out);
  IBaseFilter* fi = FilterOf(in);
  bool inGraph = fo && fi && Contains(fo) && Contains(fi);
  if (fo) fo->Release();
  if (fi) fi->Release();
  if (!inGraph) return VFW_E_NOT_IN_GRAPH;
  return out->Connect(in, mt);
}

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
  IPin* out = d == PINDIR_OUTPUT ? pin : other;
  IPin* in = d == PINDIR_OUTPUT ? other : pin;
  CMediaType mt;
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
    if (SUCCEEDED(out->Connect(p, nullptr))) {
      used = p;
      break;
    }
  }
  if (!used) {
    ReleaseAll(ins);
    return hr;
  }
  *added = true;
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
      hr = rendered == 0 ? VFW_E_CANNOT_RENDER : failed ? VFW_S_PARTIAL_RENDER : S_OK;
    }
  } else {
    hr = VFW_E_CANNOT_CONNECT;
    for (IPin* o : outs) {
      if (PinConnected(o)) continue;
      if (SUCCEEDED(ConnectVia(o, in, depth + 1))) {
        hr = S_OK;
        break;
      }
    }
  }
  ReleaseAll(outs);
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
  for (IBaseFilter* f : present) {
    if (done) break;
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
    q.minMerit = MERIT_DO_NOT_USE + 1;
    q.inputNeeded = TRUE;
    q.inputTypes = TypesOf(out);
    for (const dshow::RegisteredFilter& rf : dshow::MatchFilters(q)) {
      IBaseFilter* f = nullptr;
      if (FAILED(CoCreateInstance(rf.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f))) ||
          !f)
        continue;
      std::u16string name = win::Utf8ToWide(rf.name);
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
  HRESULT lhr = load->Load(file, &mt);
  load->Release();
  if (FAILED(lhr)) {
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
  HRESULT last = VFW_E_CANNOT_RENDER;
  for (IPin* o : outs) {
    HRESULT r = RenderPin(o, 0);
    if (SUCCEEDED(r)) {
      ++rendered;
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

// ---------------------------------------------------------------------------------------------
// Clock and state

REFERENCE_TIME FilterGraph::ClockNow() {
  REFERENCE_TIME t = 0;
  if (m_clock && SUCCEEDED(m_clock->GetTime(&t))) return t;
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

HRESULT FilterGraph::ChooseClock() {
  // The renderer's clock (the audio renderer offers one), else the system clock.
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  IReferenceClock* clock = nullptr;
  for (IBaseFilter* f : filters) {
    if (clock) break;
    if (!IsRenderer(f)) continue;
    f->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
  }
  if (!clock) CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                               reinterpret_cast<void**>(&clock));
  {
    CAutoLock lock(&m_graphLock);
    if (m_clock) m_clock->Release();
    m_clock = clock;
    m_clockChosen = true;
  }
  for (IBaseFilter* f : filters) {
    f->SetSyncSource(clock);
    f->Release();
  }
  return clock ? S_OK : S_FALSE;
}

HRESULT FilterGraph::SetDefaultSyncSource() {
  CAutoLock state(&m_stateLock);
  return ChooseClock();
}

void FilterGraph::CountRenderers(const std::vector<IBaseFilter*>& filters) {
  std::set<IBaseFilter*> renderers;
  for (IBaseFilter* f : filters)
    if (IsRenderer(f)) renderers.insert(f);
  std::lock_guard<std::mutex> g(m_eventMutex);
  m_pendingRenderers = renderers;
  m_completeSent = false;
}

HRESULT FilterGraph::PauseLocked() {
  if (!m_clockChosen) ChooseClock();
  FILTER_STATE old = m_state;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  if (old == State_Stopped) CountRenderers(filters);
  if (old == State_Running) m_pausedStream = ClockNow() - m_tStart;
  HRESULT result = S_OK;
  for (IBaseFilter* f : filters) {
    HRESULT hr = f->Pause();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    if (hr == S_FALSE && result == S_OK) result = S_FALSE;
  }
  for (IBaseFilter* f : filters) f->Release();
  if (FAILED(result)) {
    StopLocked();
    return result;
  }
  m_state = State_Paused;
  return result;
}

HRESULT FilterGraph::RunLocked() {
  if (m_state == State_Running) return S_OK;
  bool fromStop = m_state == State_Stopped;
  if (fromStop) {
    m_pausedStream = 0;
    HRESULT hr = PauseLocked();
    if (FAILED(hr)) return hr;
  }
  // Stream time goes on from where it was paused.
  m_tStart = ClockNow() - m_pausedStream;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  HRESULT result = S_OK;
  for (IBaseFilter* f : filters) {
    HRESULT hr = f->Run(m_tStart);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  for (IBaseFilter* f : filters) f->Release();
  if (FAILED(result)) {
    StopLocked();
    return result;
  }
  m_state = State_Running;
  bool completeNow = false;
  {
    std::lock_guard<std::mutex> g(m_eventMutex);
    if (m_pendingRenderers.empty() && !m_completeSent) {
      m_completeSent = true;
      completeNow = true;
    }
  }
  if (completeNow) QueueEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

HRESULT FilterGraph::StopLocked() {
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  HRESULT result = S_OK;
  for (IBaseFilter* f : filters) {
    HRESULT hr = f->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    f->Release();
  }
  m_state = State_Stopped;
  m_pausedStream = 0;
  return result;
}

HRESULT FilterGraph::Run() {
  CAutoLock state(&m_stateLock);
  return RunLocked();
}

HRESULT FilterGraph::Pause() {
  CAutoLock state(&m_stateLock);
  if (m_state == State_Paused) return S_OK;
  return PauseLocked();
}

HRESULT FilterGraph::Stop() {
  CAutoLock state(&m_stateLock);
  return StopLocked();
}

HRESULT FilterGraph::GetState(LONG msTimeout, OAFilterState* state) {
  if (!state) return E_POINTER;
  *state = m_state.load();
  std::vector<IBaseFilter*> filters = SnapshotFilters();
  HRESULT result = S_OK;
  // One time limit for the whole graph, not one per filter.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout < 0 ? 0 : msTimeout);
  for (IBaseFilter* f : filters) {
    DWORD wait = 0xFFFFFFFFu;
    if (msTimeout >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    FILTER_STATE fs;
    HRESULT hr = f->GetState(wait, &fs);
    if (hr == VFW_S_STATE_INTERMEDIATE) result = VFW_S_STATE_INTERMEDIATE;
    else if (hr == VFW_S_CANT_CUE && result == S_OK) result = VFW_S_CANT_CUE;
    f->Release();
  }
  return result;
}

HRESULT FilterGraph::RenderFile(BSTR file) { return RenderFile(static_cast<LPCWSTR>(file), nullptr); }
HRESULT FilterGraph::AddSourceFilter(BSTR, IDispatch**) { return E_NOTIMPL; }
HRESULT FilterGraph::get_FilterCollection(IDispatch**) { return E_NOTIMPL; }
HRESULT FilterGraph::get_RegFilterCollection(IDispatch**) { return E_NOTIMPL; }
HRESULT FilterGraph::StopWhenReady() {
  CAutoLock state(&m_stateLock);
  HRESULT hr = m_state == State_Stopped ? PauseLocked() : S_OK;
  if (FAILED(hr)) return hr;
  // The wait holds the state lock: a filter that never gets ready must not hold it for ever.
  OAFilterState s;
  const bool ready = GetState(kStopWhenReadyMs, &s) != VFW_S_STATE_INTERMEDIATE;
  hr = StopLocked();
  return FAILED(hr) ? hr : (ready ? hr : S_FALSE);
}

// ---------------------------------------------------------------------------------------------
// Events

void FilterGraph::QueueEvent(LONG code, LONG_PTR p1, LONG_PTR p2) {
  OAHWND hwnd = 0;
  LONG msg = 0;
  LONG_PTR inst = 0;
  {
    std::lock_guard<std::mutex> g(m_eventMutex);
    m_events.push_back({code, p1, p2});
    if (!(m_notifyFlags & AM_MEDIAEVENT_NONOTIFY)) {
      hwnd = m_notifyWindow;
      msg = m_notifyMsg;
      inst = m_notifyInstance;
    }
  }
  m_eventCv.notify_all();
  dshow::NotifyPoster post = g_poster.load();
  if (hwnd && post) post(hwnd, msg, 0, inst);
}

HRESULT FilterGraph::Notify(LONG code, LONG_PTR p1, LONG_PTR p2) {
  if (code == EC_COMPLETE) {
    bool send = false;
    {
      std::lock_guard<std::mutex> g(m_eventMutex);
      if (!m_defaultComplete) {
        send = true;
      } else {
        auto it = m_pendingRenderers.find(reinterpret_cast<IBaseFilter*>(p2));
        if (it != m_pendingRenderers.end()) {
          m_pendingRenderers.erase(it);
          if (m_pendingRenderers.empty() && !m_completeSent) {
            m_completeSent = true;
            send = true;
            p2 = 0;
          }
        }
      }
    }
    if (send) QueueEvent(EC_COMPLETE, p1, p2);
    return S_OK;
  }
  QueueEvent(code, p1, p2);
  return S_OK;
}

HRESULT FilterGraph::GetEventHandle(OAEVENT*) { return E_NOTIMPL; }

HRESULT FilterGraph::GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG msTimeout) {
  if (!code || !p1 || !p2) return E_POINTER;
  std::unique_lock<std::mutex> l(m_eventMutex);
  auto ready = [this] { return !m_events.empty(); };
  if (msTimeout < 0) {
    m_eventCv.wait(l, ready);
  } else if (!m_eventCv.wait_for(l, std::chrono::milliseconds(msTimeout), ready)) {
    *code = 0;
    *p1 = *p2 = 0;
    return E_ABORT;
  }
  Event e = m_events.front();
  m_events.pop_front();
  *code = e.code;
  *p1 = e.p1;
  *p2 = e.p2;
  return S_OK;
}

HRESULT FilterGraph::WaitForCompletion(LONG msTimeout, LONG* code) {
  if (!code) return E_POINTER;
  *code = 0;
  if (m_state != State_Running) return VFW_E_WRONG_STATE;
  std::unique_lock<std::mutex> l(m_eventMutex);
  auto find = [this] {
    return std::find_if(m_events.begin(), m_events.end(), [](const Event& e) {
      return e.code == EC_COMPLETE || e.code == EC_ERRORABORT || e.code == EC_USERABORT;
    });
  };
  auto ready = [&] { return find() != m_events.end(); };
  if (msTimeout < 0) {
    m_eventCv.wait(l, ready);
  } else if (!m_eventCv.wait_for(l, std::chrono::milliseconds(msTimeout), ready)) {
    return E_ABORT;
  }
  auto it = find();
  *code = it->code;
  m_events.erase(it);
  return S_OK;
}

HRESULT FilterGraph::CancelDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return S_FALSE;
  std::lock_guard<std::mutex> g(m_eventMutex);
  m_defaultComplete = false;
  return S_OK;
}

HRESULT FilterGraph::RestoreDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return S_FALSE;
  std::lock_guard<std::mutex> g(m_eventMutex);
  m_defaultComplete = true;
  return S_OK;
}

// Event parameters here are plain values: nothing to free.
HRESULT FilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR) { return S_OK; }

HRESULT FilterGraph::SetNotifyWindow(OAHWND hwnd, LONG msg, LONG_PTR instanceData) {
  bool pending = false;
  {
    std::lock_guard<std::mutex> g(m_eventMutex);
    m_notifyWindow = hwnd;
    m_notifyMsg = msg;
    m_notifyInstance = instanceData;
    pending = hwnd && !m_events.empty() && !(m_notifyFlags & AM_MEDIAEVENT_NONOTIFY);
  }
  dshow::NotifyPoster post = g_poster.load();
  if (pending && post) post(hwnd, msg, 0, instanceData);
  return S_OK;
}

HRESULT FilterGraph::SetNotifyFlags(LONG flags) {
  if (flags & ~AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_eventMutex);
  m_notifyFlags = flags;
  return S_OK;
}

HRESULT FilterGraph::GetNotifyFlags(LONG* flags) {
  if (!flags) return E_POINTER;
  std::lock_guard<std::mutex> g(m_eventMutex);
  *flags = m_notifyFlags;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Seeking

std::vector<IMediaSeeking*> FilterGraph::RendererSeeking() {
  std::vector<IMediaSeeking*> out;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  for (IBaseFilter* f : filters) {
    IMediaSeeking* s = nullptr;
    if (IsRenderer(f) && SUCCEEDED(f->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s))) && s)
      out.push_back(s);
    f->Release();
  }
  return out;
}

// For each renderer, the most upstream seeking object of its chain (an output pin's, or the
// source filter's own); each filter appears once, so a splitter feeding two renderers seeks
// once.  A renderer whose chain offers none is sought itself.
std::vector<IMediaSeeking*> FilterGraph::SeekTargets() {
  std::vector<IMediaSeeking*> out;
  std::set<IBaseFilter*> seekFilters;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  for (IBaseFilter* r : filters) {
    if (!IsRenderer(r)) continue;
    std::vector<IPin*> ins = PinsOf(r, PINDIR_INPUT);
    for (IPin* in : ins) {
      IMediaSeeking* best = nullptr;
      IBaseFilter* bestFilter = nullptr;
      IPin* cur = in;
      cur->AddRef();
      for (int guard = 0; guard < 64 && cur; ++guard) {
        IPin* up = nullptr;
        cur->ConnectedTo(&up);
        cur->Release();
        cur = nullptr;
        if (!up) break;
        IBaseFilter* uf = FilterOf(up);
        IMediaSeeking* s = nullptr;
        if (SUCCEEDED(up->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s))) && s) {
          if (best) best->Release();
          if (bestFilter) bestFilter->Release();
          best = s;
          bestFilter = uf;
          if (uf) uf->AddRef();
        }
        up->Release();
        if (!uf) break;
        // A filter that answers seeking itself (a source, or a filter that reads its inputs on its
        // own, as the timeline's editors do) is where the walk ends: what lies above it follows it.
        IMediaSeeking* own = nullptr;
        if (SUCCEEDED(uf->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&own))) && own) {
          if (best) best->Release();
          if (bestFilter) bestFilter->Release();
          best = own;
          bestFilter = uf;
          break;
        }
        std::vector<IPin*> upIns = PinsOf(uf, PINDIR_INPUT);
        for (IPin* p : upIns)
          if (!cur && PinConnected(p)) {
            cur = p;
            cur->AddRef();
          }
        ReleaseAll(upIns);
        uf->Release();
      }
      if (cur) cur->Release();
      if (!best) {
        if (SUCCEEDED(r->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&best))) && best) {
          bestFilter = r;
          r->AddRef();
        }
      }
      if (best) {
        if (seekFilters.insert(bestFilter).second) {
          out.push_back(best);
        } else {
          best->Release();
        }
      }
      if (bestFilter) bestFilter->Release();
    }
    ReleaseAll(ins);
  }
  for (IBaseFilter* f : filters) f->Release();
  return out;
}

namespace {
void ReleaseSeekers(std::vector<IMediaSeeking*>& list) {
  for (IMediaSeeking* s : list) s->Release();
  list.clear();
}
}  // namespace

HRESULT FilterGraph::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  std::vector<IMediaSeeking*> list = SeekTargets();
  if (list.empty()) {
    *caps = 0;
    return E_NOTIMPL;
  }
  DWORD all = ~0u;
  for (IMediaSeeking* s : list) {
    DWORD c = 0;
    if (SUCCEEDED(s->GetCapabilities(&c))) all &= c;
    else all = 0;
  }
  ReleaseSeekers(list);
  *caps = all;
  return S_OK;
}

HRESULT FilterGraph::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  DWORD asked = *caps;
  *caps &= have;
  if (*caps == asked) return S_OK;
  return *caps ? S_FALSE : E_FAIL;
}

HRESULT FilterGraph::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  if (*format == TIME_FORMAT_MEDIA_TIME) return S_OK;
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = list.empty() ? S_FALSE : S_OK;
  for (IMediaSeeking* s : list)
    if (s->IsFormatSupported(format) != S_OK) result = S_FALSE;
  ReleaseSeekers(list);
  return result;
}

HRESULT FilterGraph::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT FilterGraph::GetTimeFormat(GUID* format) {
  if (!format) return E_POINTER;
  CAutoLock state(&m_stateLock);
  *format = m_timeFormat;
  return S_OK;
}

HRESULT FilterGraph::IsUsingTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  CAutoLock state(&m_stateLock);
  return *format == m_timeFormat ? S_OK : S_FALSE;
}

HRESULT FilterGraph::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  CAutoLock state(&m_stateLock);
  if (m_state != State_Stopped && *format != m_timeFormat) {
    // Formats change while stopped only, as the filters' seeking objects require.
  }
  std::vector<IMediaSeeking*> targets = SeekTargets();
  std::vector<IMediaSeeking*> renderers = RendererSeeking();
  HRESULT result = S_OK;
  for (auto* list : {&targets, &renderers})
    for (IMediaSeeking* s : *list) {
      HRESULT hr = s->SetTimeFormat(format);
      if (FAILED(hr) && *format != TIME_FORMAT_MEDIA_TIME) result = hr;
    }
  if (FAILED(result)) {
    for (auto* list : {&targets, &renderers})
      for (IMediaSeeking* s : *list) s->SetTimeFormat(&m_timeFormat);
  } else {
    m_timeFormat = *format;
  }
  ReleaseSeekers(targets);
  ReleaseSeekers(renderers);
  return result;
}

HRESULT FilterGraph::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  *duration = 0;
  std::vector<IMediaSeeking*> list = RendererSeeking();
  if (list.empty()) list = SeekTargets();
  HRESULT result = E_NOTIMPL;
  for (IMediaSeeking* s : list) {
    LONGLONG d = 0;
    if (SUCCEEDED(s->GetDuration(&d))) {
      if (FAILED(result) || d > *duration) *duration = d;
      result = S_OK;
    }
  }
  ReleaseSeekers(list);
  return result;
}

HRESULT FilterGraph::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = E_NOTIMPL;
  for (IMediaSeeking* s : list) {
    LONGLONG v = 0;
    if (SUCCEEDED(s->GetStopPosition(&v))) {
      if (FAILED(result) || v > *stop) *stop = v;
      result = S_OK;
    }
  }
  ReleaseSeekers(list);
  return result;
}

HRESULT FilterGraph::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  std::vector<IMediaSeeking*> list = RendererSeeking();
  HRESULT result = E_NOTIMPL;
  for (IMediaSeeking* s : list)
    if (FAILED(result) && SUCCEEDED(s->GetCurrentPosition(current))) result = S_OK;
  ReleaseSeekers(list);
  if (SUCCEEDED(result)) return result;
  // From the stream time: the position of stream time 0 plus the time played since.
  CAutoLock state(&m_stateLock);
  if (m_timeFormat != TIME_FORMAT_MEDIA_TIME) return E_NOTIMPL;
  REFERENCE_TIME played = m_state == State_Running ? ClockNow() - m_tStart : m_pausedStream;
  LONGLONG pos = m_startPosition + static_cast<LONGLONG>(static_cast<double>(played) * m_rate);
  LONGLONG duration = 0;
  if (SUCCEEDED(GetDuration(&duration)) && duration > 0 && pos > duration) pos = duration;
  *current = pos;
  return S_OK;
}

HRESULT FilterGraph::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                       const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  GUID tf = targetFormat ? *targetFormat : m_timeFormat;
  GUID sf = sourceFormat ? *sourceFormat : m_timeFormat;
  if (tf == sf) {
    *target = source;
    return S_OK;
  }
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = E_NOTIMPL;
  for (IMediaSeeking* s : list)
    if (FAILED(result) && SUCCEEDED(s->ConvertTimeFormat(target, &tf, source, &sf))) result = S_OK;
  ReleaseSeekers(list);
  return result;
}

HRESULT FilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  DWORD cpos = currentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD spos = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((cpos && !current) || (spos && !stop)) return E_POINTER;
  CAutoLock state(&m_stateLock);
  FILTER_STATE was = m_state;
  // A running graph is paused for the seek and runs on with its stream time starting again.
  if (was == State_Running && cpos) PauseLocked();
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = list.empty() ? E_NOTIMPL : S_OK;
  for (IMediaSeeking* s : list) {
    LONGLONG c = current ? *current : 0, t = stop ? *stop : 0;
    HRESULT hr = s->SetPositions(cpos ? &c : nullptr, currentFlags, spos ? &t : nullptr, stopFlags);
    if (FAILED(hr)) result = hr;
  }
  if (SUCCEEDED(result) && cpos) {
    LONGLONG now = 0;
    bool have = false;
    for (IMediaSeeking* s : list)
      if (!have && SUCCEEDED(s->GetCurrentPosition(&now))) have = true;
    if (!have) now = cpos == AM_SEEKING_AbsolutePositioning ? *current : m_startPosition + *current;
    if (m_timeFormat == TIME_FORMAT_MEDIA_TIME) m_startPosition = now;
    if ((currentFlags & AM_SEEKING_ReturnTime) && current) *current = now;
    m_pausedStream = 0;
    if (was != State_Stopped) {
      std::vector<IBaseFilter*> filters = SnapshotFilters();
      CountRenderers(filters);
      for (IBaseFilter* f : filters) f->Release();
    }
  }
  if (SUCCEEDED(result) && spos && stop) m_stopPosition = *stop;
  ReleaseSeekers(list);
  if (was == State_Running && cpos) RunLocked();
  return result;
}

HRESULT FilterGraph::GetPositions(LONGLONG* current, LONGLONG* stop) {
  HRESULT hr = S_OK;
  if (current) hr = GetCurrentPosition(current);
  if (SUCCEEDED(hr) && stop) hr = GetStopPosition(stop);
  return hr;
}

HRESULT FilterGraph::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest) *earliest = 0;
  if (latest) return GetDuration(latest);
  return S_OK;
}

HRESULT FilterGraph::SetRate(double rate) {
  if (rate <= 0) return E_INVALIDARG;
  CAutoLock state(&m_stateLock);
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = list.empty() ? E_NOTIMPL : S_OK;
  for (IMediaSeeking* s : list)
    if (HRESULT hr = s->SetRate(rate); FAILED(hr)) result = hr;
  ReleaseSeekers(list);
  if (SUCCEEDED(result)) m_rate = rate;
  return result;
}

HRESULT FilterGraph::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  CAutoLock state(&m_stateLock);
  *rate = m_rate;
  return S_OK;
}

HRESULT FilterGraph::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

// IMediaPosition: seconds over the media-time seeking above.
HRESULT FilterGraph::get_Duration(REFTIME* length) {
  if (!length) return E_POINTER;
  LONGLONG d = 0;
  HRESULT hr = GetDuration(&d);
  *length = SUCCEEDED(hr) ? static_cast<double>(d) / UNITS : 0;
  return hr;
}
HRESULT FilterGraph::put_CurrentPosition(REFTIME time) {
  LONGLONG t = static_cast<LONGLONG>(time * UNITS);
  return SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
HRESULT FilterGraph::get_CurrentPosition(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG t = 0;
  HRESULT hr = GetCurrentPosition(&t);
  *time = SUCCEEDED(hr) ? static_cast<double>(t) / UNITS : 0;
  return hr;
}
HRESULT FilterGraph::get_StopTime(REFTIME* time) {
  if (!time) return E_POINTER;
  LONGLONG t = 0;
  HRESULT hr = GetStopPosition(&t);
  *time = SUCCEEDED(hr) ? static_cast<double>(t) / UNITS : 0;
  return hr;
}
HRESULT FilterGraph::put_StopTime(REFTIME time) {
  LONGLONG t = static_cast<LONGLONG>(time * UNITS);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &t, AM_SEEKING_AbsolutePositioning);
}
HRESULT FilterGraph::get_PrerollTime(REFTIME* time) {
  if (!time) return E_POINTER;
  *time = 0;
  return S_OK;
}
HRESULT FilterGraph::put_PrerollTime(REFTIME) { return E_NOTIMPL; }
HRESULT FilterGraph::put_Rate(double rate) { return SetRate(rate); }
HRESULT FilterGraph::get_Rate(double* rate) { return GetRate(rate); }
HRESULT FilterGraph::CanSeekForward(LONG* can) {
  if (!can) return E_POINTER;
  DWORD c = AM_SEEKING_CanSeekForwards;
  *can = CheckCapabilities(&c) == S_OK ? -1 : 0;
  return S_OK;
}
HRESULT FilterGraph::CanSeekBackward(LONG* can) {
  if (!can) return E_POINTER;
  DWORD c = AM_SEEKING_CanSeekBackwards;
  *can = CheckCapabilities(&c) == S_OK ? -1 : 0;
  return S_OK;
}

HRESULT FilterGraph::FindFilterInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  HRESULT result = E_NOINTERFACE;
  for (IBaseFilter* f : filters) {
    if (FAILED(result) && SUCCEEDED(f->QueryInterface(riid, ppv)) && *ppv) result = S_OK;
    f->Release();
  }
  return result;
}
