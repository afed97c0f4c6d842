// The graph manager's seeking: IMediaSeeking and IMediaPosition over the renderers and the
// most upstream seeking object of each chain, the time format, the rate, and the position
// kept from the stream time when no filter reports one.  Seeking holds the state lock
// (FilterGraph.h has the lock order).
#include "platform/dshow/FilterGraph.h"

#include <set>

#include "platform/dshow/PinHelpers.h"

using dshow::FilterOf;
using dshow::IsRenderer;
using dshow::PinConnected;
using dshow::PinsOf;
using dshow::ReleaseAll;

// Each returned pointer carries a reference that the caller must release, normally through
// ReleaseSeekers.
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
  // Used for identity only: the set holds no references and its pointers are never called through.
  std::set<IBaseFilter*> seekFilters;
  std::vector<IBaseFilter*> filters = SnapshotDownstreamFirst();
  for (IBaseFilter* r : filters) {
    if (!IsRenderer(r)) continue;
    std::vector<IPin*> ins = PinsOf(r, PINDIR_INPUT);
    // Each input of a renderer is walked as a chain of its own; an unconnected one drops straight
    // to the fallback below.
    for (IPin* in : ins) {
      IMediaSeeking* best = nullptr;
      IBaseFilter* bestFilter = nullptr;
      IPin* cur = in;
      cur->AddRef();
      // At most 64 links are followed, so even a circular graph ends the walk. If the limit stops
      // it, cur still holds a reference, which is released after the loop.
      for (int guard = 0; guard < 64 && cur; ++guard) {
        IPin* up = nullptr;
        cur->ConnectedTo(&up);
        cur->Release();
        cur = nullptr;
        if (!up) break;
        IBaseFilter* uf = FilterOf(up);
        IMediaSeeking* s = nullptr;
        // A seeking output pin replaces the candidate found further downstream, so the last one
        // met wins. Here bestFilter needs a reference of its own because uf is released at the end
        // of the step.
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
          // The reference in uf moves to bestFilter, so there is no AddRef, and the break skips
          // the release below.
          bestFilter = uf;
          break;
        }
        std::vector<IPin*> upIns = PinsOf(uf, PINDIR_INPUT);
        // Only the first connected input is followed upwards, so a filter with several inputs
        // continues along one chain.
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
        // Duplicates are judged by filter, not by interface. When audio and video chains both end
        // at the same splitter, the second walk fails to insert it and releases its seeker, so the
        // splitter is moved once even if the two came from different pins.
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
// Drops the references handed out by SeekTargets or RendererSeeking and empties the list, so the
// pointers cannot be used again by mistake.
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
  // Starts with all bits set and keeps those that every target has: forwards and backwards
  // combined with forwards alone leaves forwards. A target that cannot answer clears everything.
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
  // The caller's mask has been narrowed to what is available: S_OK means all of it, S_FALSE a part
  // and E_FAIL none. An empty request counts as fully met.
  if (*caps == asked) return S_OK;
  return *caps ? S_FALSE : E_FAIL;
}

HRESULT FilterGraph::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  // Media time is accepted without asking the filters, even in a graph where nothing seeks.
  if (*format == TIME_FORMAT_MEDIA_TIME) return S_OK;
  std::vector<IMediaSeeking*> list = SeekTargets();
  // Any other format needs the consent of every target, and with no targets it is unsupported.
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
  // Both lists must use one unit, since positions are set through the targets while duration and
  // current position are read from the renderers. An object in both lists is simply set twice.
  for (auto* list : {&targets, &renderers})
    for (IMediaSeeking* s : *list) {
      HRESULT hr = s->SetTimeFormat(format);
      // Refusing media time is tolerated; refusing any other format fails the whole call.
      if (FAILED(hr) && *format != TIME_FORMAT_MEDIA_TIME) result = hr;
    }
  if (FAILED(result)) {
    // Some objects may already have switched, so all are put back to the format still stored in
    // m_timeFormat.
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
  // The targets are asked only when no renderer offers seeking, not when the renderers fail to
  // answer.
  if (list.empty()) list = SeekTargets();
  HRESULT result = E_NOTIMPL;
  for (IMediaSeeking* s : list) {
    LONGLONG d = 0;
    if (SUCCEEDED(s->GetDuration(&d))) {
      // The longest stream counts: 80000000 and 100000000 give 100000000. The first answer is
      // taken whatever its value.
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
      // The test of result must come first, because *stop holds no value of ours until one target
      // has answered.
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
  // The first renderer that answers decides; the rest are not asked.
  for (IMediaSeeking* s : list)
    if (FAILED(result) && SUCCEEDED(s->GetCurrentPosition(current))) result = S_OK;
  ReleaseSeekers(list);
  if (SUCCEEDED(result)) return result;
  // From the stream time: the position of stream time 0 plus the time played since.
  CAutoLock state(&m_stateLock);
  // The estimate below is in 100 ns units, so it cannot serve another format.
  if (m_timeFormat != TIME_FORMAT_MEDIA_TIME) return E_NOTIMPL;
  REFERENCE_TIME played = m_state == State_Running ? ClockNow() - m_tStart : m_pausedStream;
  // Starting at 50000000 (5 s), 20000000 units (2 s) played at rate 2.0 give 90000000 (9 s). When
  // stopped, m_pausedStream is 0 and the result is the start position itself.
  LONGLONG pos = m_startPosition + static_cast<LONGLONG>(static_cast<double>(played) * m_rate);
  LONGLONG duration = 0;
  // The clock keeps running past the end of the media, so the estimate is capped. An unknown or
  // zero duration sets no cap.
  if (SUCCEEDED(GetDuration(&duration)) && duration > 0 && pos > duration) pos = duration;
  *current = pos;
  return S_OK;
}

HRESULT FilterGraph::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                       const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  // A null format stands for the graph's current one, so two nulls simply copy the value.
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
  // Modifier bits such as AM_SEEKING_ReturnTime are masked off; what remains is 0 when that
  // position is not to change.
  DWORD cpos = currentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD spos = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((cpos && !current) || (spos && !stop)) return E_POINTER;
  CAutoLock state(&m_stateLock);
  // Remembered here because PauseLocked changes m_state, and the end of the method must know
  // whether to run again.
  FILTER_STATE was = m_state;
  // A running graph is paused for the seek and runs on with its stream time starting again.
  if (was == State_Running && cpos) PauseLocked();
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = list.empty() ? E_NOTIMPL : S_OK;
  for (IMediaSeeking* s : list) {
    // Every target gets fresh copies. A target may write the position it reached back into its
    // argument, and the next one must still see the caller's value.
    LONGLONG c = current ? *current : 0, t = stop ? *stop : 0;
    HRESULT hr = s->SetPositions(cpos ? &c : nullptr, currentFlags, spos ? &t : nullptr, stopFlags);
    // A failure does not end the loop, so the remaining targets are still asked to move.
    if (FAILED(hr)) result = hr;
  }
  if (SUCCEEDED(result) && cpos) {
    LONGLONG now = 0;
    bool have = false;
    // The position actually reached can differ from the one asked for, so the first target that
    // reports it is believed.
    for (IMediaSeeking* s : list)
      if (!have && SUCCEEDED(s->GetCurrentPosition(&now))) have = true;
    if (!have) now = cpos == AM_SEEKING_AbsolutePositioning ? *current : m_startPosition + *current;
    // GetCurrentPosition adds played time in 100 ns units to this field, so only media time may be
    // stored in it.
    if (m_timeFormat == TIME_FORMAT_MEDIA_TIME) m_startPosition = now;
    if ((currentFlags & AM_SEEKING_ReturnTime) && current) *current = now;
    // Stream time restarts at zero: RunLocked subtracts this from the clock, so m_tStart becomes
    // the moment of restart.
    m_pausedStream = 0;
    // Renderers that had completed will do so again from the new position, so the count is
    // renewed. A stopped graph is counted by PauseLocked when it next starts.
    if (was != State_Stopped) {
      std::vector<IBaseFilter*> filters = SnapshotFilters();
      CountRenderers(filters);
      for (IBaseFilter* f : filters) f->Release();
    }
  }
  if (SUCCEEDED(result) && spos && stop) m_stopPosition = *stop;
  ReleaseSeekers(list);
  // Run again even if the seek failed, or a graph that was playing would be left paused.
  if (was == State_Running && cpos) RunLocked();
  return result;
}

HRESULT FilterGraph::GetPositions(LONGLONG* current, LONGLONG* stop) {
  HRESULT hr = S_OK;
  // Either pointer may be null, and a failure to get the current position leaves the stop position
  // unread.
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
  // Reverse play and a rate of zero are refused before any filter is asked.
  if (rate <= 0) return E_INVALIDARG;
  CAutoLock state(&m_stateLock);
  std::vector<IMediaSeeking*> list = SeekTargets();
  HRESULT result = list.empty() ? E_NOTIMPL : S_OK;
  for (IMediaSeeking* s : list)
    if (HRESULT hr = s->SetRate(rate); FAILED(hr)) result = hr;
  ReleaseSeekers(list);
  // Stored only when every target agreed, since the estimate in GetCurrentPosition scales by it.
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
  // UNITS is 10000000 per second, so 1.5 s becomes 15000000; a remainder below 100 ns is cut off.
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
  // Without a current position to set, SetPositions does not pause a running graph.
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
  // One bit is asked for, so S_OK means that every target has it. The answer is an automation
  // boolean, with -1 for true, and a graph without targets gives 0.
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
