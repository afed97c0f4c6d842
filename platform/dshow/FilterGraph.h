#pragma once
// The filter graph manager (CLSID_FilterGraph): filters and their connections, intelligent
// connection and rendering through the filter mapper, source filters for files, state
// changes, the event queue, seeking and the forwarding of the renderers' window and audio
// controls.  Aggregatable.
//
// Its parts, one file each:
//   FilterGraph.cpp         the object, its interfaces and the filter list (add, remove, names,
//                           the snapshots the other parts walk)
//   FilterGraphConnect.cpp  direct and intelligent connection, Render, RenderFile, sources
//   FilterGraphState.cpp    the reference clock, Pause/Run/Stop, stream time, GetState
//   FilterGraphEvents.cpp   the event queue, the graph's one completion, the notify window
//   FilterGraphSeeking.cpp  IMediaSeeking and IMediaPosition over the filters' seeking objects
//   GraphControls.cpp       IVideoWindow, IBasicVideo and IBasicAudio forwarded to renderers
//   PinHelpers.cpp          the walks over pins and connections they share
//
// Locks, outermost first (every part keeps to this order):
//   1. the state lock m_stateLock: Run, Pause, Stop, StopWhenReady, SetDefaultSyncSource and
//      the seeking calls that change or read positions, rate and time format;
//   2. the structure lock m_graphLock: the filter list, the clock and every connection; taken
//      by AddFilter, RemoveFilter and Connect from any thread, also while the graph runs;
//   3. a filter's own locks;
//   4. the event lock m_eventMutex, innermost: held only around the queue and the completion
//      count, never while calling out (the notify window is posted to after it is let go).
// Filters change state (Pause, Run, Stop) without the structure lock held: a filter that waits
// for its threads in Stop may have those threads add and connect filters meanwhile.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dshow/CCritSec.h"
#include "platform/dshow/CUnknown.h"
#include "platform/dshow/GraphInterfaces.h"

class GraphVideoWindow;
class GraphBasicVideo;
class GraphBasicAudio;

class FilterGraph final : public CUnknown,
                          public IGraphBuilder,
                          public IMediaControl,
                          public IMediaEventEx,
                          public IMediaSeeking,
                          public IMediaPosition,
                          public IMediaEventSink {
 public:
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IDispatch (no type information)
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // IFilterGraph
  HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override;
  HRESULT RemoveFilter(IBaseFilter* filter) override;
  HRESULT EnumFilters(IEnumFilters** e) override;
  HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override;
  HRESULT Reconnect(IPin* pin) override;
  HRESULT Disconnect(IPin* pin) override;
  HRESULT SetDefaultSyncSource() override;
  // IGraphBuilder
  HRESULT Connect(IPin* out, IPin* in) override;
  HRESULT Render(IPin* out) override;
  HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) override;
  HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) override;
  HRESULT SetLogFile(DWORD_PTR file) override;
  HRESULT Abort() override;
  HRESULT ShouldOperationContinue() override;

  // IMediaControl
  HRESULT Run() override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  HRESULT GetState(LONG msTimeout, OAFilterState* state) override;
  HRESULT RenderFile(BSTR file) override;
  HRESULT AddSourceFilter(BSTR file, IDispatch** unk) override;
  HRESULT get_FilterCollection(IDispatch** unk) override;
  HRESULT get_RegFilterCollection(IDispatch** unk) override;
  HRESULT StopWhenReady() override;

  // IMediaEvent, IMediaEventEx
  HRESULT GetEventHandle(OAEVENT* handle) override;
  HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) override;
  HRESULT WaitForCompletion(LONG msTimeout, LONG* code) override;
  HRESULT CancelDefaultHandling(LONG code) override;
  HRESULT RestoreDefaultHandling(LONG code) override;
  HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) override;
  HRESULT SetNotifyWindow(OAHWND hwnd, LONG msg, LONG_PTR instanceData) override;
  HRESULT SetNotifyFlags(LONG noNotifyFlags) override;
  HRESULT GetNotifyFlags(LONG* noNotifyFlags) override;

  // IMediaEventSink
  HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  // IMediaSeeking
  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

  // IMediaPosition (seconds)
  HRESULT get_Duration(REFTIME* length) override;
  HRESULT put_CurrentPosition(REFTIME time) override;
  HRESULT get_CurrentPosition(REFTIME* time) override;
  HRESULT get_StopTime(REFTIME* time) override;
  HRESULT put_StopTime(REFTIME time) override;
  HRESULT get_PrerollTime(REFTIME* time) override;
  HRESULT put_PrerollTime(REFTIME time) override;
  HRESULT put_Rate(double rate) override;
  HRESULT get_Rate(double* rate) override;
  HRESULT CanSeekForward(LONG* can) override;
  HRESULT CanSeekBackward(LONG* can) override;

  // The first filter of the graph (renderers first) that answers the interface, with a
  // reference; E_NOINTERFACE when none does.
  HRESULT FindFilterInterface(REFIID riid, void** ppv);

 private:
  explicit FilterGraph(IUnknown* outer);
  ~FilterGraph() override;

  struct Entry {
    IBaseFilter* filter;
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR p1;
    LONG_PTR p2;
  };

  // The filter list (FilterGraph.cpp).  Snapshots hold a reference on each filter;
  // downstream ones first where the order matters.
  std::vector<IBaseFilter*> SnapshotDownstreamFirst();
  std::vector<IBaseFilter*> SnapshotFilters();
  bool Contains(IBaseFilter* filter);
  std::u16string UniqueName(const std::u16string& wanted, bool* changed);
  // Connection through other filters, structure lock held (FilterGraphConnect.cpp).
  HRESULT ConnectVia(IPin* out, IPin* in, int depth);
  HRESULT RenderPin(IPin* out, int depth);
  HRESULT TryFilterForPin(IBaseFilter* f, IPin* out, IPin* in, int depth, bool* added);
  // State and clock, state lock held (FilterGraphState.cpp).
  HRESULT ChooseClock();
  HRESULT PauseLocked();
  HRESULT RunLocked();
  HRESULT StopLocked();
  REFERENCE_TIME ClockNow();
  void CountRenderers(const std::vector<IBaseFilter*>& filters);
  // Events (FilterGraphEvents.cpp).
  void QueueEvent(LONG code, LONG_PTR p1, LONG_PTR p2);
  // Seeking: the renderers' interfaces and the most upstream seeking object of each chain
  // (FilterGraphSeeking.cpp).
  std::vector<IMediaSeeking*> RendererSeeking();
  std::vector<IMediaSeeking*> SeekTargets();

  CCritSec m_stateLock;
  CCritSec m_graphLock;
  // Under the structure lock: the filters and the clock.
  std::vector<Entry> m_filters;
  std::atomic<FILTER_STATE> m_state{State_Stopped};  // written under the state lock
  IReferenceClock* m_clock = nullptr;
  bool m_clockChosen = false;
  // Under the state lock: the stream time and the seeking state.
  REFERENCE_TIME m_tStart = 0;        // clock time of stream time 0
  REFERENCE_TIME m_pausedStream = 0;  // stream time when paused
  GUID m_timeFormat;
  double m_rate = 1.0;
  LONGLONG m_startPosition = 0;  // media time at stream time 0
  LONGLONG m_stopPosition = -1;

  // Under the event lock: the queue, the renderers yet to complete and the notify window.
  std::mutex m_eventMutex;
  std::condition_variable m_eventCv;
  std::deque<Event> m_events;
  std::set<IBaseFilter*> m_pendingRenderers;
  bool m_completeSent = false;
  bool m_defaultComplete = true;
  OAHWND m_notifyWindow = 0;
  LONG m_notifyMsg = 0;
  LONG_PTR m_notifyInstance = 0;
  LONG m_notifyFlags = 0;

  // The renderers' controls forwarded (GraphControls.cpp).
  GraphVideoWindow* m_videoWindow;
  GraphBasicVideo* m_basicVideo;
  GraphBasicAudio* m_basicAudio;
};
