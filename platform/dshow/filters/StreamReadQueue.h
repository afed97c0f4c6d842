#pragma once
// The asynchronous reader's request queue: reads served at once on the caller's thread, or
// queued to a worker thread (started with the first queued request) and collected in order.
// The queue owns its stream.
#include <deque>
#include <thread>

#include "platform/dshow/CAMEvent.h"
#include "platform/dshow/CCritSec.h"
#include "platform/dshow/DShowInterfaces.h"
#include "platform/dshow/filters/ReaderStream.h"

class StreamReadQueue;

struct StreamReadRequest {
  LONGLONG position = 0;
  LONG length = 0;  // after completion the bytes read
  BOOL aligned = FALSE;
  BYTE* buffer = nullptr;
  IMediaSample* context = nullptr;  // the sample of a pin request, or NULL
  DWORD_PTR user = 0;
  HRESULT result = VFW_E_TIMEOUT;  // until completed
};

class StreamReadQueue {
 public:
  explicit StreamReadQueue(ReaderStream* stream);
  ~StreamReadQueue();
  StreamReadQueue(const StreamReadQueue&) = delete;
  StreamReadQueue& operator=(const StreamReadQueue&) = delete;

  HRESULT Request(LONGLONG position, LONG length, BOOL aligned, BYTE* buffer, IMediaSample* context, DWORD_PTR user);
  HRESULT WaitForNext(DWORD msTimeout, IMediaSample** context, DWORD_PTR* user, LONG* bytes);
  HRESULT SyncReadAligned(LONGLONG position, LONG length, BYTE* buffer, LONG* bytes, IMediaSample* context);
  HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer);
  HRESULT Length(LONGLONG* total, LONGLONG* available);
  DWORD Alignment();
  HRESULT BeginFlush();
  HRESULT EndFlush();
  bool IsAligned(LONGLONG value);

 private:
  void Complete(StreamReadRequest* r);
  void WorkerLoop();

  ReaderStream* m_stream;
  CCritSec m_listLock;
  std::deque<StreamReadRequest*> m_work;
  std::deque<StreamReadRequest*> m_done;
  bool m_flushing = false;
  bool m_waiting = false;
  int m_itemsOut = 0;
  CAMEvent m_evWork{TRUE};
  CAMEvent m_evDone{TRUE};
  CAMEvent m_evAllDone{FALSE};
  CAMEvent m_evStop{TRUE};
  std::thread m_worker;
};
