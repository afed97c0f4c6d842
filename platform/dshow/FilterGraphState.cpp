// The graph manager's state and clock: choosing the reference clock, Pause, Run and Stop of
// every filter downstream first, the stream time across pauses, and the completion count of
// the renderers.  The state lock is held here (FilterGraph.h has the lock order).
#include "platform/dshow/FilterGraph.h"

#include <chrono>
#include <set>

#include "platform/com/ComCreate.h"
#include "platform/dshow/PinHelpers.h"

using dshow::IsRenderer;

namespace {
constexpr LONG kStopWhenReadyMs = 10000;  // how long StopWhenReady waits for the filters to cue
}  // namespace

REFERENCE_TIME FilterGraph::ClockNow() {
  REFERENCE_TIME t = 0;
  // Without a usable clock the steady system time stands in, so stream time still advances.
  // Nanoseconds divided by 100 give REFERENCE_TIME units: one second is 10000000.
  if (m_clock && SUCCEEDED(m_clock->GetTime(&t))) return t;
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

HRESULT FilterGraph::ChooseClock() {
  // The renderer's clock (the audio renderer offers one), else the system clock.
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  IReferenceClock* clock = nullptr;
  for (IBaseFilter* f : filters) {
    // The first renderer offering a clock wins. References are not released in this loop because
    // every filter is visited again below.
    if (clock) break;
    if (!IsRenderer(f)) continue;
    f->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
  }
  if (!clock) CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                               reinterpret_cast<void**>(&clock));
  {
    CAutoLock lock(&m_graphLock);
    // m_clock takes over the reference that came with the interface, so only the old clock is
    // released and the new one needs no AddRef.
    if (m_clock) m_clock->Release();
    m_clock = clock;
    m_clockChosen = true;
  }
  // All filters get the same clock, so that their presentation times agree. It may be null, which
  // tells a filter to run without one.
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
  // IsRenderer calls into filters, so the set is built before the event lock is taken. Notify only
  // compares the stored pointers, which hold no references.
  std::lock_guard<std::mutex> g(m_eventMutex);
  m_pendingRenderers = renderers;
  m_completeSent = false;
}

HRESULT FilterGraph::PauseLocked() {
  if (!m_clockChosen) ChooseClock();
  FILTER_STATE old = m_state;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  // Only a start from stopped begins a new count; pausing while running keeps the completions
  // already received.
  if (old == State_Stopped) CountRenderers(filters);
  // Measured before any filter is paused, so the time that takes is not counted as played.
  if (old == State_Running) m_pausedStream = ClockNow() - m_tStart;
  HRESULT result = S_OK;
  for (IBaseFilter* f : filters) {
    HRESULT hr = f->Pause();
    // The first failure is the one reported, though every filter is still asked. S_FALSE means
    // that a filter is still cueing, and the graph passes it on.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    if (hr == S_FALSE && result == S_OK) result = S_FALSE;
  }
  for (IBaseFilter* f : filters) f->Release();
  if (FAILED(result)) {
    // Some filters may have paused already, so the whole graph is brought back to stopped.
    StopLocked();
    return result;
  }
  m_state = State_Paused;
  return result;
}

HRESULT FilterGraph::RunLocked() {
  if (m_state == State_Running) return S_OK;
  bool fromStop = m_state == State_Stopped;
  // Filters pass through paused on the way to running, which also cues them and counts the
  // renderers.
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
    // Every filter gets the same start time. Paused at 30000000 with the clock now at 100000000,
    // it is 70000000, so stream time resumes at 30000000.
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
    // With no renderers, no filter completion would ever empty the set, and WaitForCompletion
    // would wait in vain. The flag prevents a second completion when a finished graph is paused
    // and run again.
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
    // A failing filter does not keep the others from being stopped, and the graph counts as
    // stopped in either case.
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
      // With a limit of 1000 ms, a first filter that takes 700 leaves 300 for the next; once the
      // time is used up, the rest are merely polled.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    FILTER_STATE fs;
    HRESULT hr = f->GetState(wait, &fs);
    // A filter still in transition outranks one that cannot cue, whichever comes first.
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
  // A graph already paused or running needs no new cueing and goes straight to the wait.
  HRESULT hr = m_state == State_Stopped ? PauseLocked() : S_OK;
  if (FAILED(hr)) return hr;
  // The wait holds the state lock: a filter that never gets ready must not hold it for ever.
  OAFilterState s;
  const bool ready = GetState(kStopWhenReadyMs, &s) != VFW_S_STATE_INTERMEDIATE;
  hr = StopLocked();
  // The graph is stopped either way; S_FALSE tells the caller that the filters were still in
  // transition when the wait ended.
  return FAILED(hr) ? hr : (ready ? hr : S_FALSE);
}

