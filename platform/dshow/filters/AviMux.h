#pragma once
// The AVI Mux (CLSID_AviDest): any number of input pins (video in VIDEOINFOHEADER, sound in
// WAVEFORMATEX, interleaved DV in DVINFO), always one of them free, and one output pin "AVI Out"
// that hands the file's bytes to a File Writer, each sample stamped with its byte offset.  The
// file is our OpenDML AVI writer's: RIFF parts of at most 1 GiB, indexes per part.
//
// Interleaving: each input's samples wait in a queue of their own; the mux writes the earliest
// queued sample whenever every input still running has one queued, so the file's chunks come
// in time order.  An input that runs more than a second ahead of the others waits in Receive
// (back-pressure), for at most a short time so that a graph whose branches share a thread
// cannot lock up; one that runs several seconds ahead is written anyway.
//
// IMediaSeeking: GetCurrentPosition answers the time written so far.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/CBaseFilter.h"
#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"

namespace vfw {
class AviWriter;
}
class CAviMux;

class CAviMuxInputPin final : public CBaseInputPin {
  friend class CAviMux;

 public:
  CAviMuxInputPin(CAviMux* mux, int number, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT Active() override;

 private:
  struct Item {
    std::vector<uint8_t> data;
    REFERENCE_TIME time = 0;  // start, from the stream's first sample
    REFERENCE_TIME end = 0;
    LONG samples = 1;
    bool key = true;
  };
  CAviMux* m_mux;
  std::wstring m_name;
  // Stream state, guarded by the mux's state lock.
  std::deque<Item> m_queue;
  bool m_eos = false;
  size_t m_stream = 0;       // index in the writer
  int64_t m_units = 0;       // frames or sample blocks queued so far
  int64_t m_bytes = 0;       // bytes queued so far (sound)
  REFERENCE_TIME m_queuedEnd = 0;
};

class CAviMuxOutputPin final : public CBaseOutputPin {
 public:
  CAviMuxOutputPin(CAviMux* mux, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
};

class CAviMux final : public CBaseFilter, public IMediaSeeking {
  friend class CAviMuxInputPin;
  friend class CAviMuxOutputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  CAviMux(LPUNKNOWN outer, HRESULT* phr);
  ~CAviMux() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // The RIFF part size (tests make it small to see several parts).
  void SetRiffLimit(uint64_t bytes) { m_riffLimit = bytes; }

  // IMediaSeeking: the time written is the current position; nothing can be sought.
  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

 private:
  void AddFreePin();
  HRESULT OpenWriter();
  // Writes what the interleaving rule allows; `all`: everything queued (the end).
  HRESULT Drain(bool all);
  HRESULT WriteItem(CAviMuxInputPin* pin);
  HRESULT Finish();
  HRESULT Failed(HRESULT hr);
  bool WriteBytes(uint64_t offset, const void* data, size_t size);

  CCritSec m_lock;         // the filter's lock (states, pins)
  std::mutex m_mu;         // the stream state and the writer
  std::condition_variable m_cv;
  std::vector<std::unique_ptr<CAviMuxInputPin>> m_inputs;
  CAviMuxOutputPin m_output;
  std::unique_ptr<vfw::AviWriter> m_writer;
  uint64_t m_riffLimit = 1ull << 30;  // as the writer's default
  bool m_finished = false;
  bool m_flushing = false;
  HRESULT m_error = S_OK;
  REFERENCE_TIME m_written = 0;  // the end time of what is written
};
