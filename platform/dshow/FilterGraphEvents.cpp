// The graph manager's event queue: what filters notify, the one completion of the whole graph
// once every renderer has completed, waiting for events, and the notification window.  The
// event lock is the innermost of the graph (FilterGraph.h has the lock order): nothing is
// called out of here with it held.
#include "platform/dshow/FilterGraph.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {
// Being the sole accepted flag, this bit also serves as the validity mask in SetNotifyFlags.
constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;

// Atomic, so that it can be read and replaced without the event lock; null means no window
// messages are posted.
std::atomic<dshow::NotifyPoster> g_poster{nullptr};
}  // namespace

namespace dshow {
void SetNotifyPoster(NotifyPoster poster) { g_poster.store(poster); }
}  // namespace dshow

// The window fields are copied under the lock and used after it. With notification switched off
// hwnd stays 0, so the event is still queued but no message goes out.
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
  // GetEvent and WaitForCompletion wait here for different conditions, so waking just one thread
  // could pick one that cannot use the event.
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
        // With two renderers, the first completion only shrinks the set; the second empties it and
        // sends one EC_COMPLETE with p2 set to 0. A repeated or uncounted filter is not found, and
        // its event is dropped.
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
    // Sent after the block because QueueEvent locks the same non-recursive mutex.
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
  // A negative timeout waits without limit, and 0 merely polls the queue.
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
  // The search is repeated to get the iterator; the lock has been held since the predicate
  // succeeded, so the event is still there. Erasing just this one leaves earlier events for
  // GetEvent.
  auto it = find();
  *code = it->code;
  m_events.erase(it);
  return S_OK;
}

HRESULT FilterGraph::CancelDefaultHandling(LONG code) {
  // Only completion has a default handling to switch; other codes are answered with S_FALSE.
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
    // Events queued before the window was set posted no message to it. One message stands for all
    // of them, so the receiver should call GetEvent until the queue is empty.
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
