/*
 * Supplies sources, converters and sinks whose traffic a test can predict and count. Samples of 16
 * bytes start on a StreamSource thread, pass unchanged in content through any Convert, and end in
 * a Sink that counts them, a BlockingSink that holds them or a TestMux that joins two streams.
 * MakeType and IsType keep the pins to one private major type, so the subtypes alone decide what
 * connects. The public counters are atomic, since streaming threads raise them while the test's
 * thread reads them.
 */
#pragma once
// The graph tests' own filters: threaded sources with one stream per subtype, converters
// between test subtypes, counting renderers, a sink that blocks like a full queue, and a
// two-input multiplexer that writes its inputs' samples at byte offsets.  The tests register
// them with merits into the temporary registry store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/CRenderedInputPin.h"
#include "platform/dshow/CSource.h"
#include "platform/dshow/CSourceSeeking.h"
#include "platform/dshow/CTransformFilter.h"
#include "platform/dshow/GraphInterfaces.h"

namespace gt {

// A hang fails the test program instead of blocking it.
class Watchdog {
 public:
  // The thread waits for done_ and acts only if the time runs out first. The predicate keeps a
  // spurious wake-up from ending the wait.
  explicit Watchdog(int seconds = 30) : thread_([this, seconds] {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "watchdog: %s.%s hangs\n", info ? info->test_suite_name() : "?", info ? info->name() : "?");
      // Ends the process without running destructors or exit handlers, which could themselves wait
      // for the threads that hang.
      std::_Exit(3);
    }
  }) {}
  ~Watchdog() {
    {
      // done_ is set under the lock, so the waiting thread cannot miss the change between its
      // check and its wait. The join then keeps the members alive until it is finished.
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Must stay the last member: members are initialized in the order of declaration, and the thread
  // uses the three above as soon as it starts.
  std::thread thread_;
};

// The five GUIDs differ in the last digit of the first field only. As inline constants they have
// one address throughout the program, so tables can point to them.
inline constexpr GUID MEDIATYPE_GT{0x5E1A0C00, 0x77AA, 0x4B21, {0x9C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}};
inline constexpr GUID SUB_A{0x5E1A0C01, 0x77AA, 0x4B21, {0x9C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}};
inline constexpr GUID SUB_B{0x5E1A0C02, 0x77AA, 0x4B21, {0x9C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}};
inline constexpr GUID SUB_C{0x5E1A0C03, 0x77AA, 0x4B21, {0x9C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}};
inline constexpr GUID SUB_D{0x5E1A0C04, 0x77AA, 0x4B21, {0x9C, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}};

inline CMediaType MakeType(const GUID& sub) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_GT);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_None);
  // 16 bytes is also the buffer size the filters below ask for.
  mt.SetSampleSize(16);
  return mt;
}

// Compares major type and subtype; format and sample size are not looked at.
inline bool IsType(const CMediaType* mt, const GUID& sub) { return *mt->Type() == MEDIATYPE_GT && *mt->Subtype() == sub; }

// Filter-level seeking of a source: counts the seeks that reach it.
class CountingSeeking final : public CSourceSeeking {
 public:
  explicit CountingSeeking(CCritSec* lock) : CSourceSeeking("CountingSeeking", nullptr, nullptr, lock) {
    // 10 * UNITS is 10 s in steps of 100 ns. The stop position starts at the end of the stream.
    m_rtDuration = m_rtStop = 10 * UNITS;
  }
  // The base class calls this for a new start position. It counts and does nothing else: the
  // streams are neither flushed nor moved, and their sample numbers run on.
  HRESULT ChangeStart() override {
    ++seeks;
    return S_OK;
  }
  HRESULT ChangeStop() override { return S_OK; }
  HRESULT ChangeRate() override { return S_OK; }
  std::atomic<int> seeks{0};
};

// A source with one stream per subtype; each stream delivers `count` samples of 16 bytes
// (count < 0: without end), time-stamped 1/25 s apart unless `untimed`.  Byte value of sample k
// of stream i: (base + i * 64 + k) & 0xFF.  Also a file source (IFileSourceFilter) for RenderFile.
class StreamSource final : public CSource, public IFileSourceFilter {
 public:
  // One output pin with its own streaming thread. The first is called Out and a later one Out2, so
  // two streams are the most that can be told apart by name.
  class Stream final : public CSourceStream {
   public:
    Stream(StreamSource* f, HRESULT* phr, int index, const GUID& sub)
        : CSourceStream("GT stream", phr, f, index == 0 ? u"Out" : u"Out2"), owner_(f), index_(index), sub_(sub) {}
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
      // Every stream of a source answers with the same filter-level object, so a seek through any
      // pin is counted in one place.
      if (riid == IID_IMediaSeeking) return owner_->seeking_.QueryInterface(riid, ppv);
      return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetMediaType(CMediaType* mt) override {
      *mt = MakeType(sub_);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 2;
      req->cbBuffer = 16;
      // An allocator does not accept an alignment of 0, which is what a downstream pin without
      // wishes leaves here.
      if (req->cbAlign == 0) req->cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    HRESULT OnThreadStartPlay() override {
      // Runs when the thread begins to play, so a graph that is stopped and run again delivers
      // from sample 0.
      next_ = 0;
      return S_OK;
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      // S_FALSE tells the base class that the stream is over. With a count of 3, samples 0, 1 and
      // 2 go out and the fourth call ends here; a negative count skips the test.
      if (owner_->count_ >= 0 && next_ >= owner_->count_) return S_FALSE;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      // With base_ 0, sample 5 of stream 1 is filled with 69. Sample 192 of that stream would be
      // 256, which the mask wraps to 0.
      std::memset(p, (owner_->base_ + index_ * 64 + next_) & 0xFF, 16);
      s->SetActualDataLength(16);
      if (!owner_->untimed_) {
        // UNITS / 25 is 400000, or 40 ms: sample 3 runs from 1200000 to 1600000.
        REFERENCE_TIME a = next_ * (UNITS / 25), b = a + UNITS / 25;
        s->SetTime(&a, &b);
      } else {
        // Buffers are reused, so the absence of times is set explicitly.
        s->SetTime(nullptr, nullptr);
      }
      s->SetSyncPoint(TRUE);
      ++next_;
      ++owner_->delivered;
      return S_OK;
    }

   private:
    StreamSource* owner_;
    int index_;
    GUID sub_;
    int next_ = 0;
  };

  StreamSource(LPUNKNOWN outer, std::vector<GUID> subs, int count, bool untimed)
      : CSource("StreamSource", outer, GUID_NULL), seeking_(&m_cStateLock), count_(count), untimed_(untimed) {
    seeking_.NonDelegatingAddRef();  // a member: never deleted through its count
    HRESULT hr = S_OK;
    // The pointers are not kept here: a stream adds itself to its CSource on construction, and the
    // CSource deletes its streams.
    for (size_t i = 0; i < subs.size(); ++i) new Stream(this, &hr, static_cast<int>(i), subs[i]);
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }
  // Opens nothing and accepts any name; a null name is stored as an empty one.
  HRESULT Load(LPCOLESTR file, const AM_MEDIA_TYPE*) override {
    loaded = file ? std::u16string(file) : std::u16string();
    return S_OK;
  }
  HRESULT GetCurFile(LPOLESTR*, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }

  CountingSeeking seeking_;
  int base_ = 0;  // added to every byte value
  int count_;
  bool untimed_;
  // Counts the filled samples of all streams, over all runs.
  std::atomic<int> delivered{0};
  std::u16string loaded;
};

// Converts one subtype into another (copies the bytes).
class Convert final : public CTransformFilter {
 public:
  Convert(LPUNKNOWN outer, const GUID& in, const GUID& out, std::atomic<int>* made)
      : CTransformFilter("Convert", outer, GUID_NULL), in_(in), out_(out) {
    // Counted on construction, so converters that are tried and dropped again are included. A null
    // pointer means no counting.
    if (made) ++*made;
  }
  HRESULT CheckInputType(const CMediaType* in) override { return IsType(in, in_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return IsType(in, in_) && IsType(out, out_) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Offers its one output type at position 0, whether or not the input is connected.
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = MakeType(out_);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    req->cBuffers = 2;
    req->cbBuffer = 16;
    if (req->cbAlign == 0) req->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return a->SetProperties(req, &actual);
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *pi = nullptr, *po = nullptr;
    in->GetPointer(&pi);
    out->GetPointer(&po);
    // The output takes over the input's actual length, not the size of its buffer.
    LONG n = in->GetActualDataLength();
    std::memcpy(po, pi, static_cast<size_t>(n));
    out->SetActualDataLength(n);
    return S_OK;
  }

 private:
  GUID in_, out_;
};

// A renderer of the given subtypes that counts what it renders; optionally slow.
class Sink final : public CBaseRenderer {
 public:
  Sink(LPUNKNOWN outer, std::vector<GUID> subs, int delayMs = 0)
      : CBaseRenderer(GUID_NULL, "Sink", outer, nullptr), subs_(std::move(subs)), delayMs_(delayMs) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    for (const GUID& s : subs_)
      if (IsType(mt, s)) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT DoRenderSample(IMediaSample*) override {
    // The delay comes before the count, so rendered shows samples that are finished.
    if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    ++rendered;
    return S_OK;
  }
  std::atomic<int> rendered{0};

 private:
  std::vector<GUID> subs_;
  int delayMs_;
};

// A sink whose Receive blocks, as a full queue does, until it is flushed or made inactive.
class BlockingSink final : public CBaseFilter {
 public:
  // Receive waits on the source's thread, while the flush and state calls that release it come
  // from another. They meet in the owner's mutex, condition variable and two flags.
  class Pin final : public CRenderedInputPin {
   public:
    Pin(BlockingSink* f, HRESULT* phr) : CRenderedInputPin("Blocking", f, &f->lock_, phr, u"In"), owner_(f) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT Receive(IMediaSample* s) override {
      HRESULT hr = CBaseInputPin::Receive(s);
      // A sample that the base class turns down, for instance during a flush, returns here without
      // blocking.
      if (hr != S_OK) return hr;
      std::unique_lock<std::mutex> l(owner_->mu_);
      owner_->blocked_ = true;
      // Wakes WaitBlocked, which shares the condition variable; the wait below gives up the mutex,
      // so both can go on.
      owner_->cv_.notify_all();
      owner_->cv_.wait(l, [this] { return owner_->release_; });
      owner_->blocked_ = false;
      // S_FALSE asks the upstream filter to send no more.
      return S_FALSE;
    }
    HRESULT BeginFlush() override {
      // The blocked thread is let go before the base class begins its part, so that nothing there
      // has to wait for it.
      owner_->Unblock();
      return CRenderedInputPin::BeginFlush();
    }
    HRESULT EndFlush() override {
      owner_->Rearm();
      return CRenderedInputPin::EndFlush();
    }
    HRESULT Active() override {
      owner_->Rearm();
      return CRenderedInputPin::Active();
    }
    HRESULT Inactive() override {
      // This is how Stop frees the source's thread: without it, Receive would wait on and the
      // source could not end its thread.
      owner_->Unblock();
      return CRenderedInputPin::Inactive();
    }

   private:
    BlockingSink* owner_;
  };
  BlockingSink() : CBaseFilter("BlockingSink", nullptr, &lock_, GUID_NULL), pin_(this, nullptr) {}
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  // True once a Receive is waiting, false if none is after ms milliseconds.
  bool WaitBlocked(int ms) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return blocked_; });
  }

 private:
  void Unblock() {
    std::lock_guard<std::mutex> g(mu_);
    // Stays set until Rearm, so a sample that arrives between the two passes through instead of
    // blocking again.
    release_ = true;
    cv_.notify_all();
  }
  void Rearm() {
    std::lock_guard<std::mutex> g(mu_);
    release_ = false;
  }
  CCritSec lock_;
  Pin pin_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool release_ = false;
};

// Two inputs "Input 01" and "Input 02", one output: sample k of input i goes out at byte
// offset (2k + i) * 16, with its offset as the sample's times.  Ends its stream when both
// inputs have (an unconnected input counts as ended).
class TestMux final : public CBaseFilter {
 public:
  class In final : public CBaseInputPin {
   public:
    In(TestMux* f, HRESULT* phr, int index, LPCWSTR name)
        : CBaseInputPin("Mux in", f, &f->lock_, phr, name), owner_(f), index_(index) {}
    HRESULT CheckMediaType(const CMediaType* mt) override { return *mt->Type() == MEDIATYPE_GT ? S_OK : S_FALSE; }
    HRESULT Active() override {
      // Both are reset on each activation, so a new run writes from offset 0 and waits for new
      // ends of stream.
      count_ = 0;
      eos_ = false;
      return CBaseInputPin::Active();
    }
    HRESULT Receive(IMediaSample* s) override {
      HRESULT hr = CBaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      // The second sample (k = 1) of input 1 goes to (2 * 1 + 1) * 16 = 48. The inputs' offsets
      // interleave without overlap, whichever thread comes first.
      return owner_->Write(s, (2 * count_++ + index_) * 16);
    }
    HRESULT EndOfStream() override {
      eos_ = true;
      owner_->CheckEnd();
      return S_OK;
    }
    TestMux* owner_;
    int index_;
    LONGLONG count_ = 0;
    // Atomic, because the end of one input is checked on the other input's thread as well.
    std::atomic<bool> eos_{false};
  };
  class Out final : public CBaseOutputPin {
   public:
    Out(TestMux* f, HRESULT* phr) : CBaseOutputPin("Mux out", f, &f->lock_, phr, u"AVI Out") {}
    HRESULT CheckMediaType(const CMediaType* mt) override {
      return *mt->Type() == MEDIATYPE_Stream && *mt->Subtype() == MEDIASUBTYPE_Avi ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int pos, CMediaType* mt) override {
      if (pos < 0) return E_INVALIDARG;
      if (pos > 0) return VFW_S_NO_MORE_ITEMS;
      mt->InitMediaType();
      mt->SetType(&MEDIATYPE_Stream);
      mt->SetSubtype(&MEDIASUBTYPE_Avi);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 2;
      req->cbBuffer = 16;
      if (req->cbAlign == 0) req->cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
  };
  // Reports CLSID_AviDest as its class and offers an AVI byte stream, though what it writes is
  // just the 16-byte samples.
  explicit TestMux(LPUNKNOWN outer)
      : CBaseFilter("TestMux", outer, &lock_, CLSID_AviDest),
        in1_(this, nullptr, 0, u"Input 01"),
        in2_(this, nullptr, 1, u"Input 02"),
        out_(this, nullptr) {}
  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &in1_;
    if (n == 1) return &in2_;
    if (n == 2) return &out_;
    return nullptr;
  }
  HRESULT Write(IMediaSample* in, LONGLONG offset) {
    // The two inputs receive on different threads but share one output pin; the lock lets one
    // sample at a time through.
    std::lock_guard<std::mutex> g(writeMu_);
    IMediaSample* s = nullptr;
    HRESULT hr = out_.GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *pi = nullptr, *po = nullptr;
    in->GetPointer(&pi);
    s->GetPointer(&po);
    std::memcpy(po, pi, 16);
    s->SetActualDataLength(16);
    // The times hold byte positions, not clock times: a sample at offset 48 is stamped 48 to 64.
    REFERENCE_TIME a = offset, b = offset + 16;
    s->SetTime(&a, &b);
    hr = out_.Deliver(s);
    s->Release();
    return hr;
  }
  void CheckEnd() {
    // Uses the same lock as Write, so the end of stream cannot overtake a sample still being
    // delivered.
    std::lock_guard<std::mutex> g(writeMu_);
    bool end1 = in1_.eos_ || !in1_.IsConnected(), end2 = in2_.eos_ || !in2_.IsConnected();
    // Both inputs may find both ends reached; ended_ lets just one of them pass the end on.
    if (end1 && end2 && !ended_) {
      ended_ = true;
      out_.DeliverEndOfStream();
    }
  }
  HRESULT Pause() override {
    // Cleared before the base class activates the pins, so that the new run can send its own end
    // of stream.
    ended_ = false;
    return CBaseFilter::Pause();
  }
  In* input(int i) { return i == 0 ? &in1_ : &in2_; }

 private:
  CCritSec lock_;
  std::mutex writeMu_;
  In in1_, in2_;
  Out out_;
  bool ended_ = false;
};

// An interface of a filter, with a reference.
template <typename T>
T* Query(IUnknown* u, REFIID iid) {
  T* p = nullptr;
  // Returns null when the interface is missing; otherwise the caller has to release the pointer.
  if (FAILED(u->QueryInterface(iid, reinterpret_cast<void**>(&p)))) return nullptr;
  return p;
}

// FindPin adds a reference, which the caller releases. The result is null if no pin has this name.
inline IPin* PinOf(IBaseFilter* f, const char16_t* name) {
  IPin* p = nullptr;
  f->FindPin(name, &p);
  return p;
}

}  // namespace gt
