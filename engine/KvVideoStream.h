#pragma once
// Random access to the decoded frames of a media file: a paused graph whose renderer,
// SampleGrabberRenderer, keeps a copy of every frame it renders and hands it to a callback.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineCallbacks.h"
#include "engine/KvObject.h"
#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/GraphInterfaces.h"

class SampleGrabberRenderer : public CBaseRenderer {
 public:
  explicit SampleGrabberRenderer(HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  HRESULT BeginFlush() override;

  // A seek begins: the frame-ready flag is cleared, and frames rendered before the flush that
  // the seek causes are of the position before it, so they neither set it nor fill the copy.
  void BeginSeek();

  // Waits on the calling thread until a frame of the current position is rendered or the
  // wait is abandoned, at most timeoutMs; on time-out the wait is marked abandoned.
  // Only plug-ins call it, from their own threads; the window never does.
  bool WaitFrameReady(int timeoutMs);

  void SetCallback(EngineStreamFrameProc proc, void* user);
  const BITMAPINFOHEADER* Header() const { return &m_header; }
  const BYTE* Bits() const { return m_copy.data(); }
  REFERENCE_TIME FrameStart() const { return m_start.load(); }

  std::atomic<int> m_frameReady{0};
  std::atomic<int> m_abandoned{0};

 private:
  BITMAPINFOHEADER m_header{};
  std::vector<BYTE> m_copy;  // sized by the connection's picture, grown for a longer sample
  std::atomic<REFERENCE_TIME> m_start{0}, m_end{0};
  std::mutex m_seekLock;  // the two serials and the setting of the frame-ready flag
  std::condition_variable m_frameCv;  // signalled under m_seekLock when a frame is ready
  unsigned m_seekSerial = 0, m_flushSerial = 0;
  std::mutex m_cbLock;
  EngineStreamFrameProc m_proc = nullptr;
  void* m_user = nullptr;
};

class KvVideoStream : public KvObject {
 public:
  KvVideoStream() = default;
  ~KvVideoStream() override;

  int Open(const std::string& path, EngineStreamFrameProc proc, void* user);
  int Seek(double seconds);
  int WaitFrame(const BITMAPINFOHEADER** header, const void** bits, int timeoutMs);
  double GetDuration() const { return m_duration; }

 private:
  friend class KvVideoStreamTestAccess;  // defined by the tests only
  double m_duration = 0;
  SampleGrabberRenderer* m_renderer = nullptr;
  IGraphBuilder* m_graph = nullptr;
  IMediaControl* m_control = nullptr;
  IMediaSeeking* m_seeking = nullptr;
  IMediaEvent* m_event = nullptr;
};
