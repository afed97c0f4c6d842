#pragma once
// One still frame of a media file: a private graph of the file's source, its decoding chain
// and FrameGrabber, a renderer that takes only 24-bit RGB and hands the first frame at or
// after the seek position to a callback.
#include <atomic>
#include <string>

#include "engine/EngineCallbacks.h"
#include "platform/dshow/CBaseFilter.h"
#include "platform/dshow/CPosPassThru.h"
#include "platform/dshow/CRenderedInputPin.h"
#include "platform/dshow/GraphInterfaces.h"

class FrameGrabber;

class FrameGrabberFilter : public CBaseFilter {
 public:
  FrameGrabberFilter(FrameGrabber* grabber, LPUNKNOWN outer, CCritSec* lock, HRESULT* phr);
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // State changes wait for a sample being delivered.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;

 private:
  FrameGrabber* m_pGrabber;
};

class FrameGrabberPin : public CRenderedInputPin {
 public:
  FrameGrabberPin(FrameGrabber* grabber, CBaseFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT EndOfStream() override;

 private:
  FrameGrabber* m_pGrabber;
  REFERENCE_TIME m_lastTime = 0;
};

class FrameGrabber : public CUnknown {
  friend class FrameGrabberFilter;
  friend class FrameGrabberPin;

 public:
  FrameGrabber(LPUNKNOWN outer, HRESULT* phr);
  ~FrameGrabber() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  IBaseFilter* Filter() { return m_pFilter; }
  IPin* InputPin() { return m_pPin; }
  void SetCallback(EngineFrameProc proc, void* user);
  bool Delivered() const { return m_delivered.load(); }
  void OnSample(REFERENCE_TIME start, REFERENCE_TIME end, const BYTE* data, LONG length);

 private:
  CCritSec m_filterLock;
  CCritSec m_receiveLock;
  FrameGrabberFilter* m_pFilter = nullptr;
  FrameGrabberPin* m_pPin = nullptr;
  CPosPassThruHolder m_position;
  BITMAPINFOHEADER m_header{};
  EngineFrameProc m_proc = nullptr;
  void* m_user = nullptr;
  std::atomic<bool> m_delivered{false};  // read by the extracting thread
};

class FrameExtractor {
 public:
  FrameExtractor() = default;
  ~FrameExtractor();
  FrameExtractor(const FrameExtractor&) = delete;
  FrameExtractor& operator=(const FrameExtractor&) = delete;

  // 1 when the graph is ready, 0 otherwise.
  int BuildGraph(const std::string& path);
  // 1 when the callback got the frame at the time, 0 when no frame arrived.
  int ExtractRange(double start, EngineFrameProc proc, void* user);

 private:
  IGraphBuilder* m_graph = nullptr;
  IMediaControl* m_control = nullptr;
  IMediaSeeking* m_seeking = nullptr;
  IMediaEvent* m_event = nullptr;
  FrameGrabber* m_grabber = nullptr;
};
