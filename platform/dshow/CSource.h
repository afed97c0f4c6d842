#pragma once
// A source filter whose output pins each run a worker thread that fills and delivers buffers.
#include <vector>

#include "platform/dshow/CAMThread.h"
#include "platform/dshow/CBaseOutputPin.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(const char* name, LPUNKNOWN outer, CLSID clsid, HRESULT* phr);
  CSource(const char* name, LPUNKNOWN outer, CLSID clsid);
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  // Streams add and remove themselves.
  HRESULT AddPin(CSourceStream* pin);
  HRESULT RemovePin(CSourceStream* pin);
  CCritSec* pStateLock() { return &m_cStateLock; }

 protected:
  std::vector<CSourceStream*> m_paStreams;
  CCritSec m_cStateLock;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  CSourceStream(const char* objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName);
  ~CSourceStream() override;

  // What a stream provides: fill one buffer (S_FALSE: the stream has ended).
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  virtual HRESULT GetMediaType(CMediaType* mt);
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

  // Starts the worker on the way to pause, ends it on stop.
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT QueryId(LPWSTR* id) override;

  enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
  HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
  HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

 protected:
  DWORD ThreadProc() override;
  // Fills and delivers buffers until a request arrives or the stream ends.
  virtual HRESULT DoBufferProcessingLoop();
  Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
  BOOL CheckRequest(Command* com) {
    DWORD d = 0;
    BOOL r = CAMThread::CheckRequest(&d);
    if (com) *com = static_cast<Command>(d);
    return r;
  }

  CSource* m_pFilter;
};
