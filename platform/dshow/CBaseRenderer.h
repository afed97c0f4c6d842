#pragma once
// A filter with one input pin "In" that renders samples at their presentation time on the
// filter's clock.  Samples without time stamps, or without a clock, render at once.  A paused
// renderer holds the sample it received and renders it as the first sample (after each seek,
// too: a flush forgets the held sample and the next one is first again); running, the held
// sample renders at its time.  End of stream becomes EC_COMPLETE once the last sample rendered
// and the filter runs.  Preroll samples are not rendered.
#include <condition_variable>
#include <mutex>

#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CPosPassThru.h"

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CBaseRenderer* renderer, HRESULT* phr, LPCWSTR name);
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 protected:
  CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter {
  friend class CRendererInputPin;

 public:
  CBaseRenderer(REFCLSID clsid, const char* name, LPUNKNOWN outer, HRESULT* phr);
  ~CBaseRenderer() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  // Paused without a sample or the end of the stream: VFW_S_STATE_INTERMEDIATE after the wait.
  HRESULT GetState(DWORD msTimeout, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;

  // What a renderer provides.
  virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
  virtual HRESULT DoRenderSample(IMediaSample* sample) = 0;
  // Hooks with defaults.
  virtual HRESULT SetMediaType(const CMediaType* mt);
  virtual HRESULT CompleteConnect(IPin* receivePin);
  virtual HRESULT BreakConnect();
  // Paused: the sample just received (the default renders it).
  virtual void OnReceiveFirstSample(IMediaSample* sample);
  virtual void OnRenderStart(IMediaSample* sample);
  virtual void OnRenderEnd(IMediaSample* sample);
  virtual HRESULT OnStartStreaming();
  virtual HRESULT OnStopStreaming();

  virtual HRESULT Receive(IMediaSample* sample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();

  CRendererInputPin* InputPin() { return m_pInputPin; }
  // Samples rendered since the renderer was made.
  LONG RenderedCount() const { return m_cRendered; }
  // Samples dropped because they came too late.
  LONG DroppedCount() const { return m_cDropped; }

  // Running, a sample waits for its time on the clock; FALSE renders each one as it arrives
  // (a renderer whose device paces the stream itself).
  virtual BOOL ScheduleByClock() { return TRUE; }
  // A running renderer may drop a sample that is later than this on the clock (0: never), and
  // then tells the upstream filter through its quality control.
  virtual REFERENCE_TIME LateLimit(IMediaSample*) { return 0; }

 protected:
  void SendEndOfStream();
  // TRUE when the sample is due; else the time to wait.
  BOOL IsDue(IMediaSample* sample, REFERENCE_TIME* waitUnits);
  // How late the sample is on the clock (negative: early); FALSE without a clock or times.
  BOOL Lateness(IMediaSample* sample, REFERENCE_TIME* late);
  void NotifyLate(IMediaSample* sample, REFERENCE_TIME late);
  void WaitForReceiveToComplete(std::unique_lock<std::mutex>& l);
  void RenderNow(IMediaSample* sample);

  CCritSec m_InterfaceLock;
  CRendererInputPin* m_pInputPin = nullptr;
  CPosPassThruHolder m_position;
  CRendererPosPassThru* m_pRendererPosition = nullptr;

  std::mutex m_mu;  // the renderer's streaming state below
  std::condition_variable m_cv;
  IMediaSample* m_pMediaSample = nullptr;  // the held sample
  IReferenceClock* m_pRenderClock = nullptr;
  BOOL m_bAbort = FALSE;
  BOOL m_bEOS = FALSE;
  BOOL m_bEOSDelivered = FALSE;
  BOOL m_bInReceive = FALSE;
  BOOL m_bComplete = TRUE;
  BOOL m_bFirstRendered = FALSE;
  std::atomic<LONG> m_cRendered{0};
  std::atomic<LONG> m_cDropped{0};
};
