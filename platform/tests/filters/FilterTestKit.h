/*
 * Feeds bytes held in memory to a filter under test and records what comes out at the far end. The
 * source filter owns the byte vector, and its one output pin answers positioned reads on the
 * caller's thread, pushing nothing itself. Downstream, the sink vets the offered type, copies the
 * times and bytes of rendered samples into a list, and raises a flag at end of stream. A test may
 * poll while another thread renders, so the list and the type share a mutex and the flag is
 * atomic.
 */
#pragma once
// Filters of the media-filter tests: a source whose pin reads a byte buffer through
// IAsyncReader, and a sink that keeps every sample it renders.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/WinMediaTypes.h"

namespace flt {

class MemorySource;

class MemorySourcePin final : public CBasePin, public IAsyncReader {
 public:
  // Only the address of the bytes is kept, so the vector must outlive the pin and keep its
  // contents while reads are going on.
  MemorySourcePin(CBaseFilter* f, CCritSec* lock, HRESULT* phr, const std::vector<uint8_t>* data, GUID subtype)
      : CBasePin("memory source pin", f, lock, phr, u"Output", PINDIR_OUTPUT), data_(data), subtype_(subtype) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast picks the IAsyncReader base explicitly, because the pin also inherits COM
    // interfaces through CBasePin.
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == subtype_ ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    // Position 0 holds the only type. The end of the list is a success code, so a caller has to
    // compare with S_OK rather than use SUCCEEDED.
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->majortype = MEDIATYPE_Stream;
    mt->subtype = subtype_;
    mt->formattype = FORMAT_None;
    return S_OK;
  }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  // IAsyncReader: the synchronous half.
  HRESULT RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
  HRESULT Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
  HRESULT WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
  HRESULT SyncRead(LONGLONG pos, LONG len, BYTE* buf) override {
    // Counted before the arguments are checked, so refused calls show up in the total too.
    reads++;
    if (pos < 0 || len < 0 || !buf) return E_INVALIDARG;
    LONGLONG size = static_cast<LONGLONG>(data_->size());
    if (pos > size) return E_FAIL;
    // The read is clipped to what is left. With 10 bytes, reading 4 at position 8 copies 2 and
    // returns S_FALSE; position 10 copies nothing, and position 11 fails above.
    LONG n = static_cast<LONG>(std::min<LONGLONG>(len, size - pos));
    if (n > 0) std::memcpy(buf, data_->data() + pos, static_cast<size_t>(n));
    return n == len ? S_OK : S_FALSE;
  }
  HRESULT Length(LONGLONG* total, LONGLONG* avail) override {
    if (total) *total = static_cast<LONGLONG>(data_->size());
    if (avail) *avail = static_cast<LONGLONG>(data_->size());
    return S_OK;
  }
  std::atomic<int> reads{0};

 private:
  const std::vector<uint8_t>* data_;
  GUID subtype_;
};

class MemorySource final : public CBaseFilter {
 public:
  MemorySource(std::vector<uint8_t> data, GUID subtype)
      : CBaseFilter("memory source", nullptr, &lock_, GUID_NULL), data_(std::move(data)) {
    HRESULT hr = S_OK;
    pin_ = new MemorySourcePin(this, &lock_, &hr, &data_, subtype);
  }
  // The pin goes in the destructor body, while the lock and the bytes it points to still exist.
  ~MemorySource() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  MemorySourcePin* Pin() { return pin_; }

 private:
  CCritSec lock_;
  std::vector<uint8_t> data_;
  MemorySourcePin* pin_ = nullptr;
};

struct Rendered {
  REFERENCE_TIME start = 0, stop = 0;
  std::vector<uint8_t> data;
};

// Keeps every sample it renders; renders at once (it never takes a clock).
class CollectSink final : public CBaseRenderer {
 public:
  explicit CollectSink(bool video) : CBaseRenderer(GUID_NULL, "collect sink", nullptr, &hr_), video_(video) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (video_) {
      // The size test has to come before the cast below, which reads the format block as a
      // VIDEOINFOHEADER.
      if (mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_RGB24 || mt->formattype != FORMAT_VideoInfo ||
          mt->cbFormat < sizeof(VIDEOINFOHEADER))
        return E_FAIL;
      auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
      return requiredWidth == 0 || vih->bmiHeader.biWidth == requiredWidth ? S_OK : E_FAIL;
    }
    return mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM ? S_OK : E_FAIL;
  }
  HRESULT SetMediaType(const CMediaType* mt) override {
    std::lock_guard<std::mutex> g(mu_);
    type_ = *mt;
    return CBaseRenderer::SetMediaType(mt);
  }
  HRESULT SetSyncSource(IReferenceClock*) override { return CBaseRenderer::SetSyncSource(nullptr); }
  HRESULT DoRenderSample(IMediaSample* s) override {
    Rendered r;
    s->GetTime(&r.start, &r.stop);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // The bytes are copied by actual length, not buffer size, because the sample's buffer can be
    // reused after this call. The mutex is taken only afterwards, so it covers just the append.
    r.data.assign(p, p + s->GetActualDataLength());
    std::lock_guard<std::mutex> g(mu_);
    got_.push_back(std::move(r));
    return S_OK;
  }
  HRESULT EndOfStream() override {
    eos_ = true;
    return CBaseRenderer::EndOfStream();
  }
  // Returns a copy and leaves the list as it is; only Clear empties it.
  std::vector<Rendered> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  // Also lowers the end-of-stream flag, which nothing else here resets, so call it before using
  // the sink for a second run.
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    got_.clear();
    eos_ = false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return got_.size();
  }
  CMediaType Type() {
    std::lock_guard<std::mutex> g(mu_);
    return type_;
  }
  bool Ended() const { return eos_; }
  LONG requiredWidth = 0;  // non-zero: only pictures of this width are taken

 private:
  HRESULT hr_ = S_OK;
  bool video_;
  std::mutex mu_;
  std::vector<Rendered> got_;
  CMediaType type_;
  std::atomic<bool> eos_{false};
};

}  // namespace flt
