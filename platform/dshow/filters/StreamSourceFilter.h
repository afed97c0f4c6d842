#pragma once
// The asynchronous reader (CLSID_AsyncReader): one output pin "Output" that offers a byte
// stream through IAsyncReader, for a parser or splitter to pull from.  StreamSourceFilter
// serves a stream given by its creator (the engine's adapted streams); AsyncFileSource is the
// File Source (Async), which opens the file named through IFileSourceFilter.
#include <memory>
#include <string>

#include "platform/dshow/CBasePin.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/StreamReadQueue.h"

class StreamSourceFilter;

class StreamSourcePin final : public CBasePin, public IAsyncReader {
 public:
  StreamSourcePin(StreamSourceFilter* filter, CCritSec* lock, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  // IPin and IAsyncReader flushes alike.
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // IAsyncReader
  HRESULT RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props, IMemAllocator** actual) override;
  HRESULT Request(IMediaSample* sample, DWORD_PTR user) override;
  HRESULT WaitForNext(DWORD msTimeout, IMediaSample** sample, DWORD_PTR* user) override;
  HRESULT SyncReadAligned(IMediaSample* sample) override;
  HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
  HRESULT Length(LONGLONG* total, LONGLONG* available) override;

 private:
  // Position and length of a sample's times (byte positions times 10^7), cut at the end.
  HRESULT SampleRange(IMediaSample* sample, LONGLONG* position, LONG* length);
  StreamReadQueue* Queue();
  StreamSourceFilter* m_filter;
  std::atomic<bool> m_queried{false};
};

class StreamSourceFilter : public CBaseFilter {
  friend class StreamSourcePin;

 public:
  // The filter owns the stream (through its queue); the stream may be NULL until SetStream.
  StreamSourceFilter(const char* name, LPUNKNOWN outer, ReaderStream* stream, HRESULT* phr);
  ~StreamSourceFilter() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  // The subtype of the offered MEDIATYPE_Stream type (MEDIASUBTYPE_MPEG1System as made).
  void SetSubtype(REFGUID subtype);
  const CMediaType& MediaType() const { return m_mt; }

 protected:
  void SetStream(ReaderStream* stream);
  CCritSec m_lock;
  CMediaType m_mt;
  std::unique_ptr<StreamReadQueue> m_queue;
  StreamSourcePin m_pin;
};

class AsyncFileSource final : public StreamSourceFilter, public IFileSourceFilter {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  AsyncFileSource(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // Opens the file; the type's subtype (when given) becomes the offered subtype.
  HRESULT Load(LPCOLESTR file, const AM_MEDIA_TYPE* mt) override;
  HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) override;

 private:
  std::u16string m_file;
};

// The file as a reader stream (alignment 1).  NULL and the error when it cannot be opened.
ReaderStream* OpenFileReaderStream(const std::string& path, HRESULT* phr);
