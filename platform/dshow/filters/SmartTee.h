#pragma once
// The Smart Tee (CLSID_SmartTee): pin "Input" feeds pin "Capture" with every sample as it is,
// and pin "Preview" with copies without time stamps, delivered by a thread of its own from a
// one-sample mailbox; a preview that cannot keep up loses samples and never holds up capture.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"

class SmartTee;

class SmartTeeInputPin final : public CBaseInputPin {
 public:
  SmartTeeInputPin(SmartTee* tee, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT BreakConnect() override;

 private:
  SmartTee* m_tee;
};

class SmartTeeOutputPin final : public CBaseOutputPin {
 public:
  SmartTeeOutputPin(SmartTee* tee, HRESULT* phr, LPCWSTR name, bool preview);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  SmartTee* m_tee;
  bool m_preview;
};

class SmartTee final : public CBaseFilter {
  friend class SmartTeeInputPin;
  friend class SmartTeeOutputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  SmartTee(LPUNKNOWN outer, HRESULT* phr);
  ~SmartTee() override;
  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int n) override;
  // Preview samples delivered and lost since the filter was made.
  LONG PreviewDelivered() const { return m_previewDelivered; }
  LONG PreviewDropped() const { return m_previewDropped; }

 private:
  void StartPreview();
  void StopPreview();
  void OfferPreview(IMediaSample* sample);
  void PreviewLoop();

  CCritSec m_lock;
  SmartTeeInputPin m_input;
  SmartTeeOutputPin m_capture;
  SmartTeeOutputPin m_previewPin;

  std::mutex m_mu;
  std::condition_variable m_cv;
  IMediaSample* m_mailbox = nullptr;
  bool m_previewEos = false;
  bool m_quit = false;
  std::thread m_thread;
  std::atomic<LONG> m_previewDelivered{0};
  std::atomic<LONG> m_previewDropped{0};
};
