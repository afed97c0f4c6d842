#pragma once
// Events (manual or automatic reset) and counting semaphores for the streaming threads.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/win/WinTypes.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;

class CAMEvent {
 public:
  explicit CAMEvent(BOOL manualReset = FALSE) : m_manual(manualReset != FALSE) {}
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;
  void Set() {
    std::lock_guard<std::mutex> g(m_mu);
    m_set = true;
    if (m_manual) {
      m_cv.notify_all();
    } else {
      m_cv.notify_one();
    }
  }
  void Reset() {
    std::lock_guard<std::mutex> g(m_mu);
    m_set = false;
  }
  // TRUE when signalled within the time (an automatic event is then reset).
  BOOL Wait(DWORD ms = INFINITE) {
    std::unique_lock<std::mutex> l(m_mu);
    if (ms == INFINITE) {
      m_cv.wait(l, [this] { return m_set; });
    } else if (!m_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_set; })) {
      return FALSE;
    }
    if (!m_manual) m_set = false;
    return TRUE;
  }
  BOOL Check() { return Wait(0); }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_set = false;
  const bool m_manual;
};

class CAMSemaphore {
 public:
  explicit CAMSemaphore(LONG initial = 0) : m_count(initial) {}
  CAMSemaphore(const CAMSemaphore&) = delete;
  CAMSemaphore& operator=(const CAMSemaphore&) = delete;
  void Release(LONG n = 1) {
    std::lock_guard<std::mutex> g(m_mu);
    m_count += n;
    m_cv.notify_all();
  }
  BOOL Wait(DWORD ms = INFINITE) {
    std::unique_lock<std::mutex> l(m_mu);
    auto ready = [this] { return m_count > 0; };
    if (ms == INFINITE) {
      m_cv.wait(l, ready);
    } else if (!m_cv.wait_for(l, std::chrono::milliseconds(ms), ready)) {
      return FALSE;
    }
    --m_count;
    return TRUE;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  LONG m_count;
};
