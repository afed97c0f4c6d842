#include "platform/dshow/filters/StreamReadQueue.h"

#include <chrono>

StreamReadQueue::StreamReadQueue(ReaderStream* stream) : m_stream(stream) {}

StreamReadQueue::~StreamReadQueue() {
  BeginFlush();
  m_evStop.Set();
  if (m_worker.joinable()) m_worker.join();
  for (StreamReadRequest* r : m_done) delete r;
  for (StreamReadRequest* r : m_work) delete r;
  delete m_stream;
}

bool StreamReadQueue::IsAligned(LONGLONG value) {
  LONGLONG a = Alignment();
  return (value & (a - 1)) == 0;
}

DWORD StreamReadQueue::Alignment() {
  DWORD a = m_stream->Alignment();
  return a ? a : 1;
}

HRESULT StreamReadQueue::Request(LONGLONG position, LONG length, BOOL aligned, BYTE* buffer, IMediaSample* context,
                                 DWORD_PTR user) {
  if (position < 0 || length < 0 || (!buffer && length > 0)) return E_INVALIDARG;
  if (aligned && (!IsAligned(position) || !IsAligned(length) || !IsAligned(static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(buffer)))))
    return VFW_E_BADALIGN;
  auto* r = new StreamReadRequest;
  r->position = position;
  r->length = length;
  r->aligned = aligned;
  r->buffer = buffer;
  r->context = context;
  r->user = user;
  CAutoLock lock(&m_listLock);
  if (m_flushing) {
    delete r;
    return VFW_E_WRONG_STATE;
  }
  if (!m_worker.joinable()) {
    try {
      m_worker = std::thread([this] { WorkerLoop(); });
    } catch (...) {
      delete r;
      return E_FAIL;
    }
  }
  m_work.push_back(r);
  m_evWork.Set();
  return S_OK;
}

void StreamReadQueue::Complete(StreamReadRequest* r) {
  m_stream->Lock();
  HRESULT hr = m_stream->SetPointer(r->position);
  if (hr == S_OK) {
    DWORD read = 0;
    hr = m_stream->Read(r->buffer, static_cast<DWORD>(r->length), r->aligned, &read);
    if (hr == OLE_S_FIRST && r->context) {
      r->context->SetDiscontinuity(TRUE);
      hr = S_OK;
    }
    if (SUCCEEDED(hr)) {
      if (read > static_cast<DWORD>(r->length)) read = static_cast<DWORD>(r->length);
      if (static_cast<LONG>(read) < r->length) {
        r->length = static_cast<LONG>(read);
        hr = S_FALSE;
      } else {
        hr = S_OK;
      }
    }
  }
  m_stream->Unlock();
  r->result = hr;
}

void StreamReadQueue::WorkerLoop() {
  while (true) {
    // The stop event ends the worker; the work event brings requests.
    while (!m_evStop.Check() && !m_evWork.Wait(20)) {
    }
    if (m_evStop.Check()) return;
    while (true) {
      StreamReadRequest* r = nullptr;
      {
        CAutoLock lock(&m_listLock);
        if (m_work.empty()) {
          m_evWork.Reset();
          break;
        }
        r = m_work.front();
        m_work.pop_front();
        if (m_work.empty()) m_evWork.Reset();
        ++m_itemsOut;
      }
      Complete(r);
      CAutoLock lock(&m_listLock);
      m_done.push_back(r);
      m_evDone.Set();
      if (--m_itemsOut == 0 && m_waiting) m_evAllDone.Set();
    }
  }
}

HRESULT StreamReadQueue::WaitForNext(DWORD msTimeout, IMediaSample** context, DWORD_PTR* user, LONG* bytes) {
  *context = nullptr;
  *user = 0;
  if (bytes) *bytes = 0;
  while (true) {
    if (!m_evDone.Wait(msTimeout)) return VFW_E_TIMEOUT;
    CAutoLock lock(&m_listLock);
    if (!m_done.empty()) {
      StreamReadRequest* r = m_done.front();
      m_done.pop_front();
      if (m_done.empty() && !(m_flushing && !m_waiting)) m_evDone.Reset();
      HRESULT hr = r->result;
      if (hr == S_FALSE) {
        LONGLONG total = m_stream->Size(nullptr);
        hr = r->position + r->length == total ? S_OK : E_FAIL;
      }
      *context = r->context;
      *user = r->user;
      if (bytes) *bytes = r->length;
      if (SUCCEEDED(hr) && r->context) r->context->SetActualDataLength(r->length);
      delete r;
      return hr;
    }
    if (m_flushing && !m_waiting) return VFW_E_WRONG_STATE;
  }
}

HRESULT StreamReadQueue::SyncReadAligned(LONGLONG position, LONG length, BYTE* buffer, LONG* bytes,
                                         IMediaSample* context) {
  if (position < 0 || length < 0 || (!buffer && length > 0)) return E_INVALIDARG;
  if (!IsAligned(position) || !IsAligned(length) || !IsAligned(static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(buffer))))
    return VFW_E_BADALIGN;
  StreamReadRequest r;
  r.position = position;
  r.length = length;
  r.aligned = TRUE;
  r.buffer = buffer;
  r.context = context;
  Complete(&r);
  if (bytes) *bytes = r.length;
  return r.result;
}

HRESULT StreamReadQueue::SyncRead(LONGLONG position, LONG length, BYTE* buffer) {
  if (position < 0 || length < 0 || (!buffer && length > 0)) return E_INVALIDARG;
  if (IsAligned(position) && IsAligned(length) && IsAligned(static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(buffer))))
    return SyncReadAligned(position, length, buffer, nullptr, nullptr);
  StreamReadRequest r;
  r.position = position;
  r.length = length;
  r.aligned = FALSE;
  r.buffer = buffer;
  Complete(&r);
  return r.result;
}

HRESULT StreamReadQueue::Length(LONGLONG* total, LONGLONG* available) {
  LONGLONG avail = 0;
  LONGLONG size = m_stream->Size(&avail);
  if (total) *total = size;
  if (available) *available = avail;
  return S_OK;
}

HRESULT StreamReadQueue::BeginFlush() {
  {
    CAutoLock lock(&m_listLock);
    m_flushing = true;
    while (!m_work.empty()) {
      StreamReadRequest* r = m_work.front();
      m_work.pop_front();
      r->result = VFW_E_TIMEOUT;
      m_done.push_back(r);
    }
    m_evWork.Reset();
    if (m_itemsOut > 0) {
      m_waiting = true;
      m_evAllDone.Reset();
    }
  }
  bool wait = false;
  {
    CAutoLock lock(&m_listLock);
    wait = m_waiting;
  }
  if (wait) {
    while (true) {
      {
        CAutoLock lock(&m_listLock);
        if (m_itemsOut == 0) break;
      }
      m_evAllDone.Wait(50);
    }
    CAutoLock lock(&m_listLock);
    m_waiting = false;
  }
  m_evDone.Set();
  return S_OK;
}

HRESULT StreamReadQueue::EndFlush() {
  CAutoLock lock(&m_listLock);
  m_flushing = false;
  if (!m_done.empty()) {
    m_evDone.Set();
  } else {
    m_evDone.Reset();
  }
  return S_OK;
}
