#pragma once
// The demultiplexer base of the splitters and parsers over libavformat.  The input pin pulls
// the stream through IAsyncReader of the upstream pin; connecting it opens the container and
// makes one output pin per stream the splitter exposes.  Streaming: one reader thread feeds a
// queue per output pin and each output pin delivers on a thread of its own.  Seeking goes to
// the filter once (the first connected output pin carries it; the others' calls are accepted
// and ignored), flushes every pin, starts a new segment at the target and marks samples that
// start before it as preroll.  A pin whose downstream answers S_FALSE stops receiving.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/CSeekingOutputPin.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/CReaderInputPin.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;
struct AVPacket;

class CDemuxFilter;

class CDemuxInputPin : public CReaderInputPin {
 public:
  CDemuxInputPin(CDemuxFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;

 protected:
  HRESULT OpenReader(IAsyncReader* reader) override;
  void CloseReader() override;

 private:
  CDemuxFilter* m_pDemux;
};

class CDemuxOutputPin : public CSeekingOutputPin {
 public:
  CDemuxOutputPin(CDemuxFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int streamIndex,
                  const CMediaType& mt, LONG bufferSize);
  ~CDemuxOutputPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  int StreamIndex() const { return m_stream; }

 protected:
  // Seeking: the filter answers for every pin.
  REFERENCE_TIME SeekDuration() override;
  REFERENCE_TIME SeekStart() override;
  REFERENCE_TIME SeekStop() override;
  HRESULT SeekTo(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;

 private:
  friend class CDemuxFilter;
  struct Packet {
    std::vector<BYTE> data;
    REFERENCE_TIME start = 0, stop = 0;
    bool hasTime = false, hasStop = false, sync = false, eos = false;
  };
  // Queue side (reader thread).
  bool Push(Packet&& p);  // false when the pin stopped or the run ends
  void StartDelivery();
  void StopDelivery();
  void DeliveryLoop();

  CDemuxFilter* m_pDemux;
  int m_stream;
  CMediaType m_type;
  LONG m_bufferSize;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Packet> m_queue;
  size_t m_queueBytes = 0;
  bool m_quit = false;
  std::atomic<bool> m_done{false};  // downstream refused, or end of stream delivered
  bool m_discontinuity = true;
  std::thread m_thread;
};

class CDemuxFilter : public CBaseFilter {
  friend class CDemuxInputPin;
  friend class CDemuxOutputPin;

 public:
  CDemuxFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr);
  ~CDemuxFilter() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // What a splitter provides.
  virtual HRESULT CheckInputType(const CMediaType* mt) = 0;
  // FALSE when the container libavformat found is not one this splitter reads.
  virtual BOOL AcceptContainer(const char* formatName) = 0;
  // The output type of a stream; a failure leaves the stream out.
  virtual HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) = 0;
  // The pin name of an exposed stream (n counts the streams of the kind so far).
  virtual void PinName(const CMediaType& mt, int n, std::u16string* name);
  // Bytes to drop from the front of each packet of the stream (private headers).
  virtual int PacketHeaderBytes(const AVStream*) { return 0; }

  // Opens the container through the reader (the input pin connects).
  HRESULT Open(IAsyncReader* reader);
  void Close();

  REFERENCE_TIME Duration() const { return m_rtDuration; }
  // The container is an MPEG video elementary stream.
  bool IsElementary() const { return m_elementary; }

 protected:
  // Seeking, from the output pins.
  HRESULT SetPositions(CDemuxOutputPin* pin, LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                       DWORD stopFlags);
  bool IsSeekingPin(CDemuxOutputPin* pin);

 private:
  void StartStreaming();
  void StopStreaming();
  void ReaderLoop();
  // Positions the container for a segment starting at segStart; packets read past the new
  // position while looking for a key picture are handed back for delivery.
  void SeekForSegment(REFERENCE_TIME segStart, std::vector<AVPacket*>* held);
  // An elementary video stream: counts its pictures and notes where its groups start.
  void IndexElementary();
  void MeasureVideoEnd();
  // The video stream whose key pictures decide where reading starts, or -1.
  int KeyStream() const;

  CCritSec m_csFilter;
  CCritSec m_csSeek;  // one seek at a time; taken before the filter lock
  std::unique_ptr<CDemuxInputPin> m_pInput;
  std::vector<std::unique_ptr<CDemuxOutputPin>> m_outputs;

  IAsyncReader* m_pReader = nullptr;
  AVFormatContext* m_fmt = nullptr;
  AVIOContext* m_io = nullptr;
  LONGLONG m_readPos = 0;
  LONGLONG m_length = 0;
  REFERENCE_TIME m_rtOrigin = 0;  // the container's start time in 100 ns units
  std::atomic<REFERENCE_TIME> m_rtDuration{0};
  // Read by the streaming threads (a renderer's end of stream asks for the stop position)
  // while a seek holds the seek lock: atomic, never behind the lock.
  std::atomic<REFERENCE_TIME> m_rtStart{0};
  std::atomic<REFERENCE_TIME> m_rtStop{MAX_TIME};
  double m_dRate = 1.0;

  // An elementary video stream carries no times: its pictures are counted from the first.
  struct EsGroup {
    int64_t pos;      // the byte where the group's first (key) picture starts
    int64_t picture;  // the key picture's number in display order
  };
  bool m_elementary = false;
  std::vector<EsGroup> m_esGroups;
  REFERENCE_TIME m_esFrameTime = 0;
  REFERENCE_TIME m_esStart = 0;  // the time given to the first picture sent

  std::thread m_reader;
  std::atomic<bool> m_quitReader{false};
  bool m_streaming = false;

  static int ReadPacket(void* opaque, uint8_t* buf, int size);
  static int64_t SeekStream(void* opaque, int64_t offset, int whence);
};
