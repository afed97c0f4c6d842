#pragma once
// The system reference clock (CLSID_SystemClock): monotonic time in 100 ns units, with one-shot
// and periodic advises served by a thread of the clock.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dshow/CAMEvent.h"
#include "platform/dshow/CUnknown.h"
#include "platform/dshow/DShowInterfaces.h"

class CSystemClock : public CUnknown, public IReferenceClock {
 public:
  CSystemClock(const char* name, LPUNKNOWN outer, HRESULT* phr);
  ~CSystemClock() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetTime(REFERENCE_TIME* time) override;
  HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR* cookie) override;
  HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                         DWORD_PTR* cookie) override;
  HRESULT Unadvise(DWORD_PTR cookie) override;

  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  // The time now on the process's clock base, in 100 ns units.
  static REFERENCE_TIME Now();

 private:
  struct Advise {
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0 for one-shot
    HEVENT event;
    HSEMAPHORE semaphore;
  };
  void Serve();

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<DWORD_PTR, Advise> m_advises;
  DWORD_PTR m_nextCookie = 1;
  bool m_quit = false;
  std::thread m_thread;
};
