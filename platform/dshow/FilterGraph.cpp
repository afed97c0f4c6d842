// The graph manager's object and its filter list: creation, interfaces, adding, removing,
// naming and listing filters, and the snapshots the other parts walk (FilterGraph.h names the
// parts and the lock order).
#include "platform/dshow/FilterGraph.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/com/ComPtrEnum.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/GraphControls.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/win/WinStrings.h"

using dshow::FilterOf;
using dshow::PinsOf;
using dshow::ReleaseAll;

namespace {

using FilterEnum = ComPtrEnum<IEnumFilters, IBaseFilter, &IID_IEnumFilters>;

struct Installer {
  Installer() { com::RegisterBuiltinClass(CLSID_FilterGraph, &FilterGraph::CreateInstance); }
} g_installer;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object

HRESULT FilterGraph::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // COM's aggregation rule: the outer object must ask for IUnknown, since that is the only way it
  // can receive the inner, non-delegating one.
  if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
  auto* g = new FilterGraph(outer);
  IUnknown* inner = g->GetNonDelegatingUnknown();
  // This reference keeps the graph alive during the query. When aggregated it becomes the outer
  // object's reference; otherwise it is released below, which destroys the graph if the query
  // failed.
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
    // StopLocked expects the state lock to be held. It is let go before the structure lock is
    // taken, and both are free while the filters are called below.
    CAutoLock state(&m_stateLock);
    StopLocked();
  }
  std::vector<Entry> filters;
  {
    CAutoLock lock(&m_graphLock);
    // Emptying the member list first means that a filter calling back into the graph during the
    // teardown finds no entries.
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
    // Every filter lets go of the clock before the graph does. The null JoinFilterGraph then
    // clears the filter's pointer to the graph, which by DirectShow convention carries no
    // reference and would dangle in a filter that the application keeps.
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
  // The window, video and audio controls are separate helper objects, made in the constructor and
  // deleted in the destructor, so their pointers are valid for the graph's whole life.
  if (riid == IID_IVideoWindow) return GetInterface(m_videoWindow->Interface(), ppv);
  if (riid == IID_IBasicVideo) return GetInterface(m_basicVideo->Interface(), ppv);
  if (riid == IID_IBasicAudio) return GetInterface(m_basicAudio->Interface(), ppv);
  // Several of the bases derive from IDispatch, so one has to be picked; IMediaControl's is used
  // each time.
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
  // Walks m_filters without locking: the caller must hold m_graphLock, as AddFilter does. The same
  // goes for UniqueName.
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
  // Six units are kept free: five for a suffix such as " 0001" and one for the terminating null,
  // so the result fits FILTER_INFO's name array. A second "Decoder" becomes "Decoder 0001". A name
  // that had to be cut counts as changed even when the shortened form is free.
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
    // The same filter object may be in the list only once; adding it again is an error. A mere
    // clash of names gets a new name and a success code instead.
    if (Contains(filter)) return VFW_E_DUPLICATE_NAME;
    std::u16string wanted = name ? std::u16string(name) : std::u16string();
    bool changed = false;
    if (wanted.empty()) {
      FILTER_INFO info{};
      if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        wanted = info.achName;
        // QueryFilterInfo returns the graph pointer with a reference, which has to be given back
        // although only the name is wanted.
        if (info.pGraph) info.pGraph->Release();
      }
      if (wanted.empty()) wanted = u"Filter";
      std::u16string n = UniqueName(wanted, &changed);
      wanted = n;
      changed = false;  // a generated name is no duplicate
    } else {
      wanted = UniqueName(wanted, &changed);
    }
    // Joining comes before the list entry and its reference, so a filter that refuses leaves the
    // graph unchanged.
    HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph*>(static_cast<IGraphBuilder*>(this)), wanted.c_str());
    if (FAILED(hr)) return hr;
    filter->AddRef();
    m_filters.push_back({filter, wanted});
    if (changed) result = VFW_S_DUPLICATE_NAME;
    clock = m_clock;
    // Referenced under the lock because RemoveFilter on another thread may drop the graph's clock
    // before SetSyncSource is called below, outside the lock.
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
    // Only the entry goes; the reference AddFilter took is kept until the end of the method, so
    // the filter stays valid for the calls below.
    m_filters.erase(it);
  }
  FILTER_STATE st = State_Stopped;
  // The structure lock is already free here, because Stop may wait for filter threads that need
  // it. The zero timeout asks for the state without waiting for a transition to finish.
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
        // The graph's own reference moves into dropped, so the clock outlives the lock and the
        // calls that detach it from the other filters. With m_clock already null, a filter added
        // meanwhile is not given the old clock.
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
  // Gives back the list's reference. This may destroy the filter, so a caller that goes on using
  // it needs a reference of its own.
  filter->Release();
  return S_OK;
}

std::vector<IBaseFilter*> FilterGraph::SnapshotFilters() {
  CAutoLock lock(&m_graphLock);
  std::vector<IBaseFilter*> out;
  for (const Entry& e : m_filters) {
    // The references keep the filters alive after the lock is released, even if another thread
    // removes them. Whoever receives the snapshot must release each one.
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
  // A depth-first walk that lists a filter after everything it feeds. With source, decoder and
  // renderer connected in that order, visiting the source descends to the renderer first, and the
  // result is renderer, decoder, source.
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    // A filter reached along two branches is listed once, and a loop of connections ends here.
    if (!seen.insert(f).second) return;
    // A connected filter that is not in the snapshot is passed over, since no reference is held on
    // it. The recursion may insert into the map during this loop; std::map keeps references to its
    // elements valid.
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
  // Releases the snapshot's references once the enumerator is built. It works from the list as it
  // stood at this call, so filters added later do not appear in it.
  for (IBaseFilter* f : all) f->Release();
  return S_OK;
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  // The lock is held until the match has its reference. Names compare exactly, case included, with
  // the stored name, which may be "Decoder 0001" where AddFilter was given "Decoder".
  CAutoLock lock(&m_graphLock);
  for (const Entry& e : m_filters)
    if (e.name == name) {
      e.filter->AddRef();
      *filter = e.filter;
      return S_OK;
    }
  return VFW_E_NOT_FOUND;
}

HRESULT FilterGraph::FindFilterInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  HRESULT result = E_NOINTERFACE;
  for (IBaseFilter* f : filters) {
    // Once one filter has answered, no other is asked, but the loop runs on because every
    // reference in the snapshot must be released.
    if (FAILED(result) && SUCCEEDED(f->QueryInterface(riid, ppv)) && *ppv) result = S_OK;
    f->Release();
  }
  return result;
}
