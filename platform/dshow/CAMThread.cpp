#include "CAMThread.h"

#include "platform/win/WinErrors.h"

CAMThread::CAMThread() = default;

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  m_thread = std::thread([this] { ThreadProc(); });
  return TRUE;
}

DWORD CAMThread::CallWorker(DWORD request) {
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
  m_dwParam = request;
  m_EventSend.Set();
  m_EventComplete.Wait();
  return m_dwReturnVal;
}

void CAMThread::Close() {
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

DWORD CAMThread::GetRequest() {
  m_EventSend.Wait();
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* request) {
  if (!m_EventSend.Wait(0)) return FALSE;
  if (request) *request = m_dwParam;
  return TRUE;
}

void CAMThread::Reply(DWORD value) {
  m_dwReturnVal = value;
  m_EventSend.Reset();
  m_EventComplete.Set();
}
