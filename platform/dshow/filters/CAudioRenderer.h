#pragma once
// The Audio Renderer.  With a sound device from the back end the program installed, it writes
// the sound ahead into the device's queue (the device paces the stream) and its clock, the
// graph's reference clock, follows what the device has played.  Without a device it is a silent
// sink: samples are consumed at their time on the system clock.
#include <mutex>

#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/CSystemClock.h"
#include "platform/dshow/filters/RendererBackends.h"

class CAudioRenderer;

// The renderer's clock: the system clock, pulled towards the device's playing position while
// the device plays; it never runs backwards.
class CAudioRendererClock : public CSystemClock {
 public:
  CAudioRendererClock(CAudioRenderer* renderer, LPUNKNOWN outer, HRESULT* phr);
  HRESULT GetTime(REFERENCE_TIME* time) override;

 private:
  CAudioRenderer* m_pRenderer;
  std::mutex m_mu;
  REFERENCE_TIME m_offset = 0;  // added to the system time
  REFERENCE_TIME m_last = 0;    // the last time answered
};

class CAudioRenderer : public CBaseRenderer {
 public:
  CAudioRenderer(LPUNKNOWN outer, HRESULT* phr);
  ~CAudioRenderer() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  BOOL ScheduleByClock() override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT BeginFlush() override;
  HRESULT EndOfStream() override;
  HRESULT OnStartStreaming() override;
  // Bytes of sound consumed since the renderer was made.
  LONGLONG ConsumedBytes() const { return m_consumed; }
  // A sound device is open.
  BOOL HasDevice();
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  // What the clock follows: the clock time at which the device's current sound plays, when the
  // device has been playing since the run started; FALSE otherwise.
  BOOL DevicePosition(REFERENCE_TIME* clockTime);

 private:
  void CloseDevice();

  CAudioRendererClock* m_pClock = nullptr;  // aggregated: its interfaces are ours
  std::atomic<LONGLONG> m_consumed{0};
  std::mutex m_devMu;  // the device and the fields below
  dshow::IAudioDevice* m_pDevice = nullptr;
  WAVEFORMATEX m_format{};
  BOOL m_haveFormat = FALSE;
  BOOL m_running = FALSE;
  BOOL m_haveFirst = FALSE;          // a sample was written since the last flush
  REFERENCE_TIME m_firstStart = 0;   // its start time (stream time)
  LONGLONG m_writtenSinceFlush = 0;  // bytes written since the last flush
  REFERENCE_TIME m_runSince = 0;     // system time of the last Run
};
