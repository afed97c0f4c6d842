#include "platform/dshow/filters/StreamSourceFilter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/com/ComMemory.h"
#include "platform/dshow/CBaseAllocator.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/win/WinStrings.h"

namespace {
const REGPINTYPES kTypes = {&MEDIATYPE_Stream, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {{u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_AsyncReader, u"File Source (Async.)", MERIT_UNLIKELY, 1, kPins};
dshow::BuiltinFilterInstaller g_install(kSetup, &AsyncFileSource::CreateInstance);

class FileReaderStream final : public ReaderStream {
 public:
  explicit FileReaderStream(int fd) : fd_(fd) {}
  ~FileReaderStream() override { ::close(fd_); }
  HRESULT SetPointer(LONGLONG position) override {
    if (position < 0) return E_INVALIDARG;
    pos_ = position;
    return S_OK;
  }
  HRESULT Read(BYTE* buffer, DWORD bytes, BOOL, DWORD* read) override {
    *read = 0;
    while (*read < bytes) {
      ssize_t n = ::pread(fd_, buffer + *read, bytes - *read, static_cast<off_t>(pos_ + *read));
      if (n < 0) {
        if (errno == EINTR) continue;
        return HRESULT_FROM_WIN32(30);  // ERROR_READ_FAULT
      }
      if (n == 0) break;
      *read += static_cast<DWORD>(n);
    }
    return S_OK;
  }
  LONGLONG Size(LONGLONG* available) override {
    struct stat st {};
    LONGLONG size = ::fstat(fd_, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : 0;
    if (available) *available = size;
    return size;
  }
  DWORD Alignment() override { return 1; }
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

 private:
  int fd_;
  LONGLONG pos_ = 0;
  std::mutex mu_;
};
}  // namespace

ReaderStream* OpenFileReaderStream(const std::string& path, HRESULT* phr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *phr = HRESULT_FROM_WIN32(errno == ENOENT ? 2u : errno == EACCES ? 5u : 110u);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *phr = HRESULT_FROM_WIN32(2);
    return nullptr;
  }
  *phr = S_OK;
  return new FileReaderStream(fd);
}

// Filter ---------------------------------------------------------------------------------------

StreamSourceFilter::StreamSourceFilter(const char* name, LPUNKNOWN outer, ReaderStream* stream, HRESULT* phr)
    : CBaseFilter(name, outer, &m_lock, CLSID_AsyncReader, phr), m_pin(this, &m_lock, phr) {
  m_mt.SetType(&MEDIATYPE_Stream);
  m_mt.SetSubtype(&MEDIASUBTYPE_MPEG1System);
  if (stream) m_queue = std::make_unique<StreamReadQueue>(stream);
}

StreamSourceFilter::~StreamSourceFilter() = default;

CBasePin* StreamSourceFilter::GetPin(int n) { return n == 0 ? &m_pin : nullptr; }

void StreamSourceFilter::SetSubtype(REFGUID subtype) {
  CAutoLock lock(&m_lock);
  m_mt.SetSubtype(&subtype);
}

void StreamSourceFilter::SetStream(ReaderStream* stream) {
  CAutoLock lock(&m_lock);
  m_queue = std::make_unique<StreamReadQueue>(stream);
}

// Pin ------------------------------------------------------------------------------------------

StreamSourcePin::StreamSourcePin(StreamSourceFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBasePin("Async output", filter, lock, phr, u"Output", PINDIR_OUTPUT), m_filter(filter) {}

HRESULT StreamSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IAsyncReader) {
    m_queried = true;
    return GetInterface(static_cast<IAsyncReader*>(this), ppv);
  }
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

StreamReadQueue* StreamSourcePin::Queue() { return m_filter->m_queue.get(); }

HRESULT StreamSourcePin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  CAutoLock lock(m_pLock);
  *mt = m_filter->m_mt;
  return S_OK;
}

HRESULT StreamSourcePin::CheckMediaType(const CMediaType* mt) {
  CAutoLock lock(m_pLock);
  const CMediaType& own = m_filter->m_mt;
  if (*mt->Type() != *own.Type()) return S_FALSE;
  if (*own.Subtype() == GUID_NULL || *mt->Subtype() == *own.Subtype()) return S_OK;
  return S_FALSE;
}

HRESULT StreamSourcePin::CheckConnect(IPin* pin) {
  m_queried = false;
  if (!Queue()) return VFW_E_WRONG_STATE;  // nothing loaded yet
  return CBasePin::CheckConnect(pin);
}

HRESULT StreamSourcePin::BreakConnect() {
  m_queried = false;
  return CBasePin::BreakConnect();
}

HRESULT StreamSourcePin::CompleteConnect(IPin* receivePin) {
  if (!m_queried) return VFW_E_NO_TRANSPORT;
  return CBasePin::CompleteConnect(receivePin);
}

HRESULT StreamSourcePin::BeginFlush() {
  StreamReadQueue* q = Queue();
  return q ? q->BeginFlush() : S_OK;
}

HRESULT StreamSourcePin::EndFlush() {
  StreamReadQueue* q = Queue();
  return q ? q->EndFlush() : S_OK;
}

HRESULT StreamSourcePin::RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props, IMemAllocator** actual) {
  if (!props || !actual) return E_POINTER;
  *actual = nullptr;
  StreamReadQueue* q = Queue();
  if (!q) return VFW_E_WRONG_STATE;
  ALLOCATOR_PROPERTIES want = *props;
  if (want.cbAlign == 0 || !q->IsAligned(want.cbAlign)) want.cbAlign = static_cast<LONG>(q->Alignment());
  ALLOCATOR_PROPERTIES got{};
  if (preferred) {
    if (SUCCEEDED(preferred->SetProperties(&want, &got)) && q->IsAligned(got.cbAlign)) {
      preferred->AddRef();
      *actual = preferred;
      return S_OK;
    }
  }
  HRESULT hr = S_OK;
  auto* mem = new CMemAllocator("Async reader allocator", nullptr, &hr);
  if (!mem) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete mem;
    return hr;
  }
  IMemAllocator* a = nullptr;
  mem->NonDelegatingAddRef();
  hr = mem->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&a));
  mem->NonDelegatingRelease();
  if (FAILED(hr) || !a) return hr ? hr : E_NOINTERFACE;
  hr = a->SetProperties(&want, &got);
  if (SUCCEEDED(hr) && q->IsAligned(got.cbAlign)) {
    *actual = a;
    return S_OK;
  }
  a->Release();
  return FAILED(hr) ? hr : VFW_E_BADALIGN;
}

HRESULT StreamSourcePin::SampleRange(IMediaSample* sample, LONGLONG* position, LONG* length) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = sample->GetTime(&start, &stop);
  if (FAILED(hr)) return hr;
  LONGLONG pos = start / UNITS;
  LONGLONG len = (stop - start) / UNITS;
  if (pos < 0 || len < 0) return E_INVALIDARG;
  StreamReadQueue* q = Queue();
  LONGLONG total = 0;
  q->Length(&total, nullptr);
  if (pos + len > total) {
    LONGLONG a = q->Alignment();
    LONGLONG rounded = (total + a - 1) & ~(a - 1);
    if (pos + len > rounded) {
      len = total > pos ? total - pos : 0;
      REFERENCE_TIME newStop = total * UNITS;
      sample->SetTime(&start, &newStop);
    }
  }
  // The read must fit the sample's buffer.
  if (len > sample->GetSize()) return VFW_E_BUFFER_OVERFLOW;
  *position = pos;
  *length = static_cast<LONG>(len);
  return S_OK;
}

HRESULT StreamSourcePin::Request(IMediaSample* sample, DWORD_PTR user) {
  if (!sample) return E_POINTER;
  StreamReadQueue* q = Queue();
  if (!q) return VFW_E_WRONG_STATE;
  LONGLONG pos = 0;
  LONG len = 0;
  HRESULT hr = SampleRange(sample, &pos, &len);
  if (FAILED(hr)) return hr;
  BYTE* buffer = nullptr;
  hr = sample->GetPointer(&buffer);
  if (FAILED(hr)) return hr;
  return q->Request(pos, len, TRUE, buffer, sample, user);
}

HRESULT StreamSourcePin::WaitForNext(DWORD msTimeout, IMediaSample** sample, DWORD_PTR* user) {
  if (!sample || !user) return E_POINTER;
  StreamReadQueue* q = Queue();
  if (!q) return VFW_E_WRONG_STATE;
  return q->WaitForNext(msTimeout, sample, user, nullptr);
}

HRESULT StreamSourcePin::SyncReadAligned(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  StreamReadQueue* q = Queue();
  if (!q) return VFW_E_WRONG_STATE;
  LONGLONG pos = 0;
  LONG len = 0;
  HRESULT hr = SampleRange(sample, &pos, &len);
  if (FAILED(hr)) return hr;
  BYTE* buffer = nullptr;
  hr = sample->GetPointer(&buffer);
  if (FAILED(hr)) return hr;
  LONG bytes = 0;
  hr = q->SyncReadAligned(pos, len, buffer, &bytes, sample);
  if (SUCCEEDED(hr)) sample->SetActualDataLength(bytes);
  return hr;
}

HRESULT StreamSourcePin::SyncRead(LONGLONG position, LONG length, BYTE* buffer) {
  StreamReadQueue* q = Queue();
  if (!q) return VFW_E_WRONG_STATE;
  return q->SyncRead(position, length, buffer);
}

HRESULT StreamSourcePin::Length(LONGLONG* total, LONGLONG* available) {
  StreamReadQueue* q = Queue();
  if (!q) return VFW_E_WRONG_STATE;
  return q->Length(total, available);
}

// File Source (Async) ----------------------------------------------------------------------------

CUnknown* AsyncFileSource::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new AsyncFileSource(outer, phr); }

AsyncFileSource::AsyncFileSource(LPUNKNOWN outer, HRESULT* phr)
    : StreamSourceFilter("File Source (Async.)", outer, nullptr, phr) {}

HRESULT AsyncFileSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  return StreamSourceFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT AsyncFileSource::Load(LPCOLESTR file, const AM_MEDIA_TYPE* mt) {
  if (!file) return E_POINTER;
  {
    CAutoLock lock(&m_lock);
    if (m_queue) return E_UNEXPECTED;  // loaded once
  }
  HRESULT hr = S_OK;
  ReaderStream* stream = OpenFileReaderStream(win::WideToUtf8(file), &hr);
  if (!stream) return hr;
  SetStream(stream);
  CAutoLock lock(&m_lock);
  m_file = file;
  if (mt && mt->majortype != GUID_NULL) {
    m_mt.SetType(&mt->majortype);
    m_mt.SetSubtype(&mt->subtype);
  } else {
    m_mt.SetSubtype(&GUID_NULL);
  }
  return S_OK;
}

HRESULT AsyncFileSource::GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) {
  if (!file) return E_POINTER;
  CAutoLock lock(&m_lock);
  *file = nullptr;
  if (m_file.empty()) return E_FAIL;
  size_t bytes = (m_file.size() + 1) * sizeof(OLECHAR);
  *file = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*file) return E_OUTOFMEMORY;
  std::memcpy(*file, m_file.c_str(), bytes);
  if (mt) CopyMediaType(mt, &m_mt);
  return S_OK;
}
