/*
 * Keeps a map of pending advises that one thread serves: AdviseTime and AdvisePeriodic add an
 * entry and wake the thread, which signals what is due and sleeps until the nearest due time. One
 * mutex guards the map, the cookie counter and the quit flag. Static initialisation also registers
 * the clock and the memory allocator for creation by class identifier.
 */
#include "CSystemClock.h"

#include <chrono>

#include "platform/com/ComCreate.h"
#include "platform/dshow/CBaseAllocator.h"

namespace {
// Objects of the layer that callers create by class identifier.
HRESULT CreateThroughTemplate(CUnknown* (*make)(LPUNKNOWN, HRESULT*), IUnknown* outer, REFIID riid, void** ppv) {
  HRESULT hr = S_OK;
  CUnknown* obj = make(outer, &hr);
  if (!obj) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete obj;
    return hr;
  }
  // The temporary reference keeps the object alive during the query. If the query fails, the
  // release below drops the last reference and destroys the object.
  obj->NonDelegatingAddRef();
  hr = obj->NonDelegatingQueryInterface(riid, ppv);
  obj->NonDelegatingRelease();
  return hr;
}

const bool g_registered = [] {
  com::RegisterBuiltinClass(CLSID_SystemClock, [](IUnknown* outer, REFIID riid, void** ppv) {
    return CreateThroughTemplate(&CSystemClock::CreateInstance, outer, riid, ppv);
  });
  com::RegisterBuiltinClass(CLSID_MemoryAllocator, [](IUnknown* outer, REFIID riid, void** ppv) {
    return CreateThroughTemplate(&CMemAllocator::CreateInstance, outer, riid, ppv);
  });
  return true;
}();
}  // namespace

CSystemClock::CSystemClock(const char* name, LPUNKNOWN outer, HRESULT* phr) : CUnknown(name, outer, phr) {
  m_thread = std::thread([this] { Serve(); });
}

CSystemClock::~CSystemClock() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    // Set under the mutex so that Serve can't miss it between testing m_quit and starting to wait.
    m_quit = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

CUnknown* CSystemClock::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  return new CSystemClock("System reference clock", outer, phr);
}

HRESULT CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CSystemClock::Now() {
  using namespace std::chrono;
  static const steady_clock::time_point base = steady_clock::now();
  return duration_cast<nanoseconds>(steady_clock::now() - base).count() / 100;
}

HRESULT CSystemClock::GetTime(REFERENCE_TIME* time) {
  if (!time) return E_POINTER;
  *time = Now();
  return S_OK;
}

HRESULT CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event,
                                 DWORD_PTR* cookie) {
  if (!event || !cookie) return E_POINTER;
  if (baseTime < 0 || streamTime < 0 || baseTime + streamTime < 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(m_mu);
    *cookie = m_nextCookie++;
    m_advises[*cookie] = Advise{baseTime + streamTime, 0, event, nullptr};
  }
  m_cv.notify_all();
  return S_OK;
}

HRESULT CSystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                     DWORD_PTR* cookie) {
  if (!semaphore || !cookie) return E_POINTER;
  if (startTime < 0 || period <= 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(m_mu);
    *cookie = m_nextCookie++;
    m_advises[*cookie] = Advise{startTime, period, nullptr, semaphore};
  }
  m_cv.notify_all();
  return S_OK;
}

HRESULT CSystemClock::Unadvise(DWORD_PTR cookie) {
  // Serve signals with this mutex held, so once this returns the handle is no longer used for that
  // cookie. A one-shot that has fired is already gone and gives S_FALSE.
  std::lock_guard<std::mutex> g(m_mu);
  return m_advises.erase(cookie) ? S_OK : S_FALSE;
}

void CSystemClock::Serve() {
  std::unique_lock<std::mutex> l(m_mu);
  while (!m_quit) {
    REFERENCE_TIME now = Now();
    REFERENCE_TIME next = MAX_TIME;
    for (auto it = m_advises.begin(); it != m_advises.end();) {
      Advise& a = it->second;
      if (a.due <= now) {
        if (a.period) {
          a.semaphore->Release();
          // Skips missed periods and keeps the phase: with due 100, period 30 and now 170, the
          // step is 30 * (70 / 30 + 1) = 90, so due becomes 190 and the ticks at 130 and 160 are
          // not made up.
          a.due += a.period * ((now - a.due) / a.period + 1);
        } else {
          a.event->Set();
          it = m_advises.erase(it);
          continue;
        }
      }
      if (a.due < next) next = a.due;
      ++it;
    }
    if (next == MAX_TIME) {
      m_cv.wait(l);
    } else {
      // Converts to microseconds and rounds up: 25 units give 2 + 1 = 3 microseconds, so the
      // timeout doesn't end before the due time or spin at zero.
      m_cv.wait_for(l, std::chrono::microseconds((next - now) / 10 + 1));
    }
  }
}
