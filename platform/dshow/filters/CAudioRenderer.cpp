#include "platform/dshow/filters/CAudioRenderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"

namespace {
// A device that has not played since the run started this long ago no longer holds the clock.
constexpr REFERENCE_TIME kStartGrace = 3000000;
// Larger differences between the clock and the device are taken at once, smaller ones slowly.
constexpr REFERENCE_TIME kJump = 1000000;
// A running device whose played count stands still this long is taken as done.
constexpr REFERENCE_TIME kDrainStall = 10000000;
}  // namespace

CAudioRendererClock::CAudioRendererClock(CAudioRenderer* renderer, LPUNKNOWN outer, HRESULT* phr)
    : CSystemClock("Audio Renderer clock", outer, phr), m_pRenderer(renderer) {}

HRESULT CAudioRendererClock::GetTime(REFERENCE_TIME* time) {
  if (!time) return E_POINTER;
  REFERENCE_TIME sys = Now();
  std::lock_guard<std::mutex> g(m_mu);
  REFERENCE_TIME t = sys + m_offset;
  REFERENCE_TIME device = 0;
  if (m_pRenderer->DevicePosition(&device)) {
    REFERENCE_TIME err = device - t;
    m_offset += (err > kJump || err < -kJump) ? err : err / 4;
    t = sys + m_offset;
  }
  if (t < m_last) {
    t = m_last;
    m_offset = m_last - sys;
  }
  m_last = t;
  *time = t;
  return S_OK;
}

CAudioRenderer::CAudioRenderer(LPUNKNOWN outer, HRESULT* phr)
    : CBaseRenderer(CLSID_AudioRender, "Audio Renderer", outer, phr) {
  HRESULT hr = S_OK;
  m_pClock = new (std::nothrow) CAudioRendererClock(this, GetOwner(), &hr);
  if ((!m_pClock || FAILED(hr)) && phr) *phr = m_pClock ? hr : E_OUTOFMEMORY;
}

CAudioRenderer::~CAudioRenderer() {
  CloseDevice();
  delete m_pClock;
}

HRESULT CAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IReferenceClock && m_pClock) return m_pClock->NonDelegatingQueryInterface(riid, ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAudioRenderer::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
      mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX) - 2)
    return E_FAIL;
  auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
  return w->nChannels >= 1 && w->nSamplesPerSec > 0 && w->nBlockAlign > 0 ? S_OK : E_FAIL;
}

HRESULT CAudioRenderer::SetMediaType(const CMediaType* mt) {
  std::lock_guard<std::mutex> g(m_devMu);
  m_format = WAVEFORMATEX{};
  std::memcpy(&m_format, mt->pbFormat, std::min<size_t>(mt->cbFormat, sizeof(WAVEFORMATEX)));
  if (m_format.nAvgBytesPerSec == 0) m_format.nAvgBytesPerSec = m_format.nSamplesPerSec * m_format.nBlockAlign;
  m_haveFormat = TRUE;
  return S_OK;
}

HRESULT CAudioRenderer::BreakConnect() {
  CloseDevice();
  std::lock_guard<std::mutex> g(m_devMu);
  m_haveFormat = FALSE;
  return S_OK;
}

void CAudioRenderer::CloseDevice() {
  std::lock_guard<std::mutex> g(m_devMu);
  if (m_pDevice) m_pDevice->Destroy();
  m_pDevice = nullptr;
  m_running = FALSE;
  m_haveFirst = FALSE;
}

BOOL CAudioRenderer::HasDevice() {
  std::lock_guard<std::mutex> g(m_devMu);
  return m_pDevice != nullptr;
}

HRESULT CAudioRenderer::OnStartStreaming() {
  std::lock_guard<std::mutex> g(m_devMu);
  if (m_pDevice || !m_haveFormat) return S_OK;
  if (dshow::AudioDeviceFactory open = dshow::GetAudioDeviceFactory()) m_pDevice = open(m_format);
  m_haveFirst = FALSE;
  m_writtenSinceFlush = 0;
  return S_OK;
}

BOOL CAudioRenderer::ScheduleByClock() { return !HasDevice(); }

HRESULT CAudioRenderer::DoRenderSample(IMediaSample* sample) {
  LONG length = sample->GetActualDataLength();
  m_consumed += length;
  BYTE* p = nullptr;
  if (FAILED(sample->GetPointer(&p)) || !p || length <= 0) return S_OK;
  {
    std::lock_guard<std::mutex> g(m_devMu);
    if (!m_pDevice) return S_OK;
    if (!m_haveFirst) {
      REFERENCE_TIME start = 0, end = 0;
      if (FAILED(sample->GetTime(&start, &end))) start = 0;
      m_haveFirst = TRUE;
      m_firstStart = start;
    }
  }
  // The device's queue paces the stream: wait while it is full, until a stop or a flush.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_devMu);
      if (!m_pDevice) return S_OK;
      LONG n = m_pDevice->Write(p, length);
      m_writtenSinceFlush += n;
      p += n;
      length -= n;
    }
    if (length <= 0) return S_OK;
    std::unique_lock<std::mutex> l(m_mu);
    if (m_bAbort || m_State == State_Stopped) return S_OK;
    m_cv.wait_for(l, std::chrono::milliseconds(5));
    if (m_bAbort || m_State == State_Stopped) return S_OK;
  }
}

BOOL CAudioRenderer::DevicePosition(REFERENCE_TIME* clockTime) {
  std::lock_guard<std::mutex> g(m_devMu);
  if (!m_pDevice || !m_running || !m_haveFirst || m_format.nAvgBytesPerSec == 0) return FALSE;
  LONGLONG played = m_pDevice->PlayedBytes();
  if (played <= 0) {
    // Not heard yet: the clock waits for the sound, but not for a device that never starts.
    if (CSystemClock::Now() - m_runSince > kStartGrace) return FALSE;
    *clockTime = StartTime() + m_firstStart;
    return TRUE;
  }
  // The device ran dry (the sound ended before the pictures): the system clock goes on.
  if (played >= m_writtenSinceFlush && m_pDevice->QueuedBytes() <= 0) return FALSE;
  *clockTime = StartTime() + m_firstStart +
               static_cast<REFERENCE_TIME>(played * 10000000.0 / m_format.nAvgBytesPerSec);
  return TRUE;
}

HRESULT CAudioRenderer::Stop() {
  HRESULT hr = CBaseRenderer::Stop();
  std::lock_guard<std::mutex> g(m_devMu);
  m_running = FALSE;
  if (m_pDevice) {
    m_pDevice->SetPaused(TRUE);
    m_pDevice->Flush();
  }
  m_haveFirst = FALSE;
  m_writtenSinceFlush = 0;
  return hr;
}

HRESULT CAudioRenderer::Pause() {
  HRESULT hr = CBaseRenderer::Pause();
  std::lock_guard<std::mutex> g(m_devMu);
  m_running = FALSE;
  if (m_pDevice) m_pDevice->SetPaused(TRUE);
  return hr;
}

HRESULT CAudioRenderer::Run(REFERENCE_TIME start) {
  {
    std::lock_guard<std::mutex> g(m_devMu);
    m_running = TRUE;
    m_runSince = CSystemClock::Now();
    if (m_pDevice) m_pDevice->SetPaused(FALSE);
  }
  return CBaseRenderer::Run(start);
}

HRESULT CAudioRenderer::BeginFlush() {
  HRESULT hr = CBaseRenderer::BeginFlush();
  std::lock_guard<std::mutex> g(m_devMu);
  if (m_pDevice) m_pDevice->Flush();
  m_haveFirst = FALSE;
  m_writtenSinceFlush = 0;
  return hr;
}

// The stream ends when the listener has heard its last sound, not when it went into the
// device's queue: on the streaming thread, wait while the device still plays what is queued,
// until a stop or a flush (which end nothing) or a device that stops playing.
HRESULT CAudioRenderer::EndOfStream() {
  LONGLONG lastPlayed = -1;
  REFERENCE_TIME since = CSystemClock::Now();
  for (;;) {
    LONGLONG queued = 0, played = 0;
    {
      std::lock_guard<std::mutex> g(m_devMu);
      if (!m_pDevice) break;
      queued = m_pDevice->QueuedBytes();
      played = m_pDevice->PlayedBytes();
    }
    if (queued <= 0) break;
    std::unique_lock<std::mutex> l(m_mu);
    if (m_bAbort || m_State == State_Stopped) return S_OK;
    const REFERENCE_TIME now = CSystemClock::Now();
    if (m_State != State_Running || played != lastPlayed) {
      lastPlayed = played;
      since = now;
    } else if (now - since > kDrainStall) {
      break;
    }
    m_cv.wait_for(l, std::chrono::milliseconds(10));
    if (m_bAbort || m_State == State_Stopped) return S_OK;
  }
  return CBaseRenderer::EndOfStream();
}

CUnknown* CAudioRenderer::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* r = new (std::nothrow) CAudioRenderer(outer, phr);
  if (!r && phr) *phr = E_OUTOFMEMORY;
  return r;
}
