#pragma once
// The AVI splitter over our own RIFF/OpenDML AVI reader.  One output pin per stream: video
// under the FourCC of its compression with a VIDEOINFOHEADER built from the stream's 'strf',
// audio under its format tag with the stored WAVEFORMATEX, interleaved DV ('iavs') as
// MEDIATYPE_Interleaved with the DV format record.  Each output pin reads its own chunks and
// delivers them on a thread of its own; seeking moves every stream (the first connected pin
// carries it), video from the key frame at or before the target, and marks what starts before
// the target as preroll.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/CSeekingOutputPin.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/CReaderInputPin.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/vfw/AviReader.h"


class CAviSplitter;

class CAviSplitterInputPin : public CReaderInputPin {
 public:
  CAviSplitterInputPin(CAviSplitter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;

 protected:
  HRESULT OpenReader(IAsyncReader* reader) override;
  void CloseReader() override;

 private:
  CAviSplitter* m_pSplitter;
};

class CAviSplitterOutputPin : public CSeekingOutputPin {
 public:
  CAviSplitterOutputPin(CAviSplitter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, size_t stream,
                        const CMediaType& mt, LONG bufferSize);
  ~CAviSplitterOutputPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  size_t Stream() const { return m_stream; }

 protected:
  // Seeking: the filter answers for every pin.
  REFERENCE_TIME SeekDuration() override;
  REFERENCE_TIME SeekStart() override;
  REFERENCE_TIME SeekStop() override;
  HRESULT SeekTo(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;

 private:
  friend class CAviSplitter;
  void StartDelivery(REFERENCE_TIME start, REFERENCE_TIME stop);
  void StopDelivery();
  void DeliveryLoop(REFERENCE_TIME start, REFERENCE_TIME stop);

  CAviSplitter* m_pSplitter;
  size_t m_stream;
  CMediaType m_type;
  LONG m_bufferSize;
  std::atomic<bool> m_quit{false};
  std::thread m_thread;
};

class CAviSplitter : public CBaseFilter {
  friend class CAviSplitterInputPin;
  friend class CAviSplitterOutputPin;

 public:
  CAviSplitter(LPUNKNOWN outer, HRESULT* phr);
  ~CAviSplitter() override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  HRESULT Open(IAsyncReader* reader);
  void Close();
  REFERENCE_TIME Duration() const { return m_rtDuration; }

  // The media type of stream `i` of a parsed file; E_FAIL for a stream no pin is made for.
  static HRESULT StreamMediaType(const vfw::AviReader& reader, size_t i, CMediaType* mt);
  // Start time of chunk `c` of a stream in 100 ns units; false when the stream's rate is unknown.
  static bool ChunkTime(const vfw::AviStream& s, const vfw::AviMainHeader& main, size_t c, REFERENCE_TIME* t);

 private:
  HRESULT SetPositions(CAviSplitterOutputPin* pin, LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                       DWORD stopFlags);
  void StartStreaming();
  void StopStreaming();
  // Reads a chunk's bytes (the pins' threads share the reader).
  bool ReadChunk(size_t stream, size_t chunk, std::vector<BYTE>* out);

  CCritSec m_csFilter;
  CCritSec m_csSeek;
  std::mutex m_readMu;
  std::unique_ptr<CAviSplitterInputPin> m_pInput;
  std::vector<std::unique_ptr<CAviSplitterOutputPin>> m_outputs;
  std::unique_ptr<vfw::AviReader> m_reader;
  REFERENCE_TIME m_rtDuration = 0;
  // Written under the seek lock, read by the pins' seeking calls from any thread.
  std::atomic<REFERENCE_TIME> m_rtStart{0};
  std::atomic<REFERENCE_TIME> m_rtStop{MAX_TIME};
  bool m_streaming = false;
};
