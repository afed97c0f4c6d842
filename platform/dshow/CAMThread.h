#pragma once
// A worker thread that serves requests: CallWorker sends one and waits for the worker's Reply.
#include <thread>

#include "platform/dshow/CAMEvent.h"
#include "platform/dshow/CCritSec.h"

class CAMThread {
 public:
  CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;
  virtual ~CAMThread();

  // Starts the thread (FALSE when it already runs).
  BOOL Create();
  // Sends a request and waits for the reply; E_FAIL when there is no thread.
  DWORD CallWorker(DWORD request);
  // Waits for the thread to end.
  void Close();
  BOOL ThreadExists() const { return m_thread.joinable() ? TRUE : FALSE; }

  // On the worker: waits for the next request.
  DWORD GetRequest();
  // On the worker: TRUE when a request waits (its value in *request); does not take it.
  BOOL CheckRequest(DWORD* request);
  // On the worker: answers the request taken by GetRequest.
  void Reply(DWORD value);

  // The worker's body.
  virtual DWORD ThreadProc() = 0;

  CCritSec m_AccessLock;  // held by CallWorker: one request at a time
  CCritSec m_WorkerLock;  // for the worker's own state

 private:
  CAMEvent m_EventSend{TRUE};
  CAMEvent m_EventComplete{FALSE};
  DWORD m_dwParam = 0;
  DWORD m_dwReturnVal = 0;
  std::thread m_thread;
};
