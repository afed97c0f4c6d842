/*
 * Gives the tests filters whose data and replies are known in advance, so that what leaves a chain
 * can be checked exactly. Subtypes steer the connections: sources and sinks deal in A and B,
 * AddOne turns either into C, and Recorder takes all three unless told otherwise. PushSource
 * delivers on the caller's thread and CountingSource on its own, so recorded samples and events
 * sit behind a mutex, with a condition variable for tests that wait. Filters are reference counted
 * and live in a Holder, while TestGraph ignores counting and must outlive its filters' membership.
 */
#pragma once
// Small filters of the tests: a push source driven by the test thread, a pass-through transform,
// a recording renderer, a sink with growing input pins, a threaded source, and a graph that
// collects events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/CRenderedInputPin.h"
#include "platform/dshow/CSource.h"
#include "platform/dshow/CSourceSeeking.h"
#include "platform/dshow/CTransformFilter.h"
#include "platform/tests/dshow/Watchdog.h"

namespace dstest {
using cwwatch::Watchdog;

// The five GUIDs differ only in their first field, which counts up from 0x7C3B4D10 to 0x7C3B4D14.
// A new one needs an unused number, or two types would compare equal.
inline constexpr GUID MEDIATYPE_Test{0x7C3B4D10, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
inline constexpr GUID SUBTYPE_A{0x7C3B4D11, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
inline constexpr GUID SUBTYPE_B{0x7C3B4D12, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
inline constexpr GUID SUBTYPE_C{0x7C3B4D13, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
inline constexpr GUID FORMAT_Test{0x7C3B4D14, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};

// Builds a fully specified type. formatByte goes first in the four format bytes, so that two types
// with the same GUIDs can still be told apart once a connection has picked one.
inline CMediaType MakeType(const GUID& sub, BYTE formatByte = 1) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Test);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_Test);
  BYTE fmt[4] = {formatByte, 2, 3, 4};
  // SetFormat copies the bytes, which is why a local array will do.
  mt.SetFormat(fmt, sizeof fmt);
  return mt;
}

// Looks at the three GUIDs and ignores the format bytes, so MakeType(SUBTYPE_A, 3) passes just
// like MakeType(SUBTYPE_A). A type without FORMAT_Test is refused even when its subtype is listed.
inline bool Accepts(const CMediaType* mt, std::initializer_list<GUID> subs) {
  if (*mt->Type() != MEDIATYPE_Test || *mt->FormatType() != FORMAT_Test) return false;
  for (const GUID& s : subs)
    if (*mt->Subtype() == s) return true;
  return false;
}

// A graph stand-in: filters join it, and it is their event sink.
class TestGraph final : public IFilterGraph, public IMediaEventSink {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Both bases bring their own IUnknown, so it is answered through IFilterGraph each time to
    // give the object a single identity.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
      *ppv = static_cast<IFilterGraph*>(this);
    } else if (riid == IID_IMediaEventSink) {
      *ppv = static_cast<IMediaEventSink*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return 2; }  // lives on the test's stack
  // Never 0, so no caller can take its release for the last one.
  ULONG Release() override { return 1; }
  // The filter keeps this pointer and sends its events through it until RemoveFilter joins it to
  // null.
  HRESULT AddFilter(IBaseFilter* f, LPCWSTR name) override { return f->JoinFilterGraph(this, name); }
  HRESULT RemoveFilter(IBaseFilter* f) override { return f->JoinFilterGraph(nullptr, nullptr); }
  // No list of filters is kept, so there is nothing to enumerate or search.
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override { return out->Connect(in, mt); }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin* p) override { return p->Disconnect(); }
  HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }
  // May come from a streaming thread while the test reads, hence the lock. The notify makes
  // WaitFor count again.
  HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back({code, p1, p2});
    cv.notify_all();
    return S_OK;
  }
  int Count(LONG code) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (auto& e : events) n += e.code == code;
    return n;
  }
  // Waits until at least count events with this code have been recorded, and returns false if ms
  // runs out first. It counts from the beginning on each wake, so events that came before the call
  // are included.
  bool WaitFor(LONG code, int count, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      int n = 0;
      for (auto& e : events) n += e.code == code;
      return n >= count;
    });
  }
  struct Event {
    LONG code;
    LONG_PTR p1, p2;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
};

class TestSeeking final : public CSourceSeeking {
 public:
  explicit TestSeeking(CCritSec* lock) : CSourceSeeking("TestSeeking", nullptr, nullptr, lock) {
    // Ten seconds, as UNITS is one second in 100 ns steps; the stop starts out at the end of the
    // stream.
    m_rtDuration = m_rtStop = 10 * UNITS;
  }
  // The base calls this once it has stored a new start, and S_OK accepts it. The count lets a test
  // see that one seek arrives just once.
  HRESULT ChangeStart() override {
    ++starts;
    return S_OK;
  }
  HRESULT ChangeStop() override { return S_OK; }
  HRESULT ChangeRate() override { return S_OK; }
  REFERENCE_TIME Start() { return m_rtStart; }
  std::atomic<int> starts{0};
};

// A source whose output pin the test drives: it proposes types A then B.
class PushSource final : public CBaseFilter {
 public:
  class Pin final : public CBaseOutputPin {
   public:
    Pin(PushSource* f, HRESULT* phr) : CBaseOutputPin("PushPin", f, &f->lock_, phr, u"Out"), owner_(f) {}
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
      // Seeking requests passed upstream by a renderer or transform end here, at the filter's own
      // seeking object rather than at the pin.
      if (riid == IID_IMediaSeeking) return owner_->seeking_.QueryInterface(riid, ppv);
      return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* mt) override {
      return Accepts(mt, {SUBTYPE_A, SUBTYPE_B}) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int pos, CMediaType* mt) override {
      if (pos < 0) return E_INVALIDARG;
      // A success code, not an error: whoever walks the list has to test for S_OK to know that mt
      // was filled.
      if (pos > 1) return VFW_S_NO_MORE_ITEMS;
      *mt = MakeType(pos == 0 ? SUBTYPE_A : SUBTYPE_B);
      return S_OK;
    }
    // Overrides the count and size asked for downstream but keeps the alignment, raising 0 to 1
    // because a buffer cannot be aligned to 0. The 64 bytes leave room for the 16 that Push
    // writes.
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = buffers;
      req->cbBuffer = 64;
      if (req->cbAlign == 0) req->cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    // Read while connecting, so a change must come before Connect. With 2, a third Push waits as
    // long as two samples are held downstream.
    LONG buffers = 2;
    PushSource* owner_;
  };

  PushSource() : CBaseFilter("PushSource", nullptr, &lock_, GUID_NULL), seeking_(&seekLock_) {
    HRESULT hr = S_OK;
    pin_ = std::make_unique<Pin>(this, &hr);
    // seeking_ is a member and not a heap object. This extra reference keeps its count above zero,
    // so that a client's last Release does not delete it.
    seeking_.NonDelegatingAddRef();
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_.get() : nullptr; }

  // Delivers one sample with the given times (start < 0: untimed) and flags; data byte b.
  HRESULT Push(REFERENCE_TIME start, REFERENCE_TIME stop, BYTE b, bool sync = true, bool disc = false,
               bool preroll = false) {
    IMediaSample* s = nullptr;
    // Blocks while all buffers are out, and fails once the allocator is decommitted; that is how a
    // push after a stop ends in VFW_E_NOT_COMMITTED.
    HRESULT hr = pin_->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // All 16 bytes are equal, so a test needs to look only at the first: 10 sent through AddOne
    // arrives as 11.
    std::memset(p, b, 16);
    s->SetActualDataLength(16);
    if (start >= 0) s->SetTime(&start, &stop);
    s->SetSyncPoint(sync);
    s->SetDiscontinuity(disc);
    s->SetPreroll(preroll);
    hr = pin_->Deliver(s);
    // Drops the source's own reference, whether or not the delivery worked; its result still goes
    // to the caller.
    s->Release();
    return hr;
  }
  Pin* pin() { return pin_.get(); }
  CCritSec lock_;
  // Positions have a lock of their own, as a source's seeking must: a renderer's end of stream
  // asks for the stop position from inside the streaming locks downstream.
  CCritSec seekLock_;
  TestSeeking seeking_;
  std::unique_ptr<Pin> pin_;
};

// Adds 1 to every byte; accepts A or B, offers C.
class AddOne : public CTransformFilter {
 public:
  AddOne() : CTransformFilter("AddOne", nullptr, GUID_NULL) {}
  HRESULT CheckInputType(const CMediaType* in) override {
    return Accepts(in, {SUBTYPE_A, SUBTYPE_B}) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Both sides must fit. As C is not an accepted input, one AddOne cannot feed another.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return Accepts(in, {SUBTYPE_A, SUBTYPE_B}) && Accepts(out, {SUBTYPE_C}) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = MakeType(SUBTYPE_C);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    req->cBuffers = 2;
    req->cbBuffer = 64;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = a->SetProperties(req, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked and still succeed, so the grant is checked.
    // Transform writes as many bytes as it reads, and 64 covers the buffers of both sources here,
    // 64 and 32.
    return actual.cBuffers >= 2 && actual.cbBuffer >= 64 ? S_OK : E_FAIL;
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *pi = nullptr, *po = nullptr;
    in->GetPointer(&pi);
    out->GetPointer(&po);
    LONG n = in->GetActualDataLength();
    // The cast wraps, so 255 becomes 0. Times and flags are not touched here; the base class has
    // already carried them over to the output sample.
    for (LONG i = 0; i < n; ++i) po[i] = static_cast<BYTE>(pi[i] + 1);
    out->SetActualDataLength(n);
    return S_OK;
  }
  HRESULT StartStreaming() override {
    ++starts;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    ++stops;
    return S_OK;
  }
  // Atomic because a filter may be stopped on one thread while the test reads the counts on
  // another.
  std::atomic<int> starts{0}, stops{0};
};

// Records every sample it renders; accepts what it is told to.
class Recorder final : public CBaseRenderer {
 public:
  explicit Recorder(std::initializer_list<GUID> subs = {SUBTYPE_A, SUBTYPE_B, SUBTYPE_C})
      : CBaseRenderer(GUID_NULL, "Recorder", nullptr, nullptr), subs_(subs) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // Accepts takes an initializer list, which a vector cannot become, so the subtypes are tried
    // one by one.
    for (const GUID& s : subs_)
      if (Accepts(mt, {s})) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  struct Rendered {
    REFERENCE_TIME start, stop;
    // The result of GetTime. When it is VFW_E_SAMPLE_TIME_NOT_SET, start and stop carry no
    // meaning.
    HRESULT timeResult;
    bool sync, disc;
    BYTE first;
    // In stream time, which is clock time less the start given to Run, so it compares directly
    // with start: a sample due at 300000 should show at least that.
    REFERENCE_TIME renderedAt;
  };
  HRESULT DoRenderSample(IMediaSample* s) override {
    Rendered r{};
    r.timeResult = s->GetTime(&r.start, &r.stop);
    // S_OK is 0 and S_FALSE is 1, so the code must be compared; turned straight into a bool it
    // would say the opposite.
    r.sync = s->IsSyncPoint() == S_OK;
    r.disc = s->IsDiscontinuity() == S_OK;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    r.first = p[0];
    StreamTime(&r.renderedAt);
    // The record is finished before the lock is taken, so the lock covers only the push and the
    // wake-up.
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(r);
    cv.notify_all();
    return S_OK;
  }
  // n counts from the Recorder's creation, as stops and flushes do not clear seen. Returns false
  // on timeout.
  bool WaitRendered(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
  // Returns a copy, so the caller can read it without the lock while samples keep coming.
  std::vector<Rendered> Seen() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Rendered> seen;
  std::vector<GUID> subs_;
};

// Delivers `count` samples of 1/25 s from its own thread, then ends the stream.
class CountingSource final : public CSource {
 public:
  class Stream final : public CSourceStream {
   public:
    Stream(CountingSource* f, HRESULT* phr) : CSourceStream("Counting", phr, f, u"Out") {}
    HRESULT GetMediaType(CMediaType* mt) override {
      *mt = MakeType(SUBTYPE_A);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 3;
      req->cbBuffer = 32;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    // Runs on the stream's own thread, once per sample, until S_FALSE makes the base end the
    // stream. Sample 3 holds byte 3 and lasts from 3 * 400000 = 1200000 to 1600000, as UNITS / 25
    // is 400000.
    HRESULT FillBuffer(IMediaSample* s) override {
      if (next >= count) return S_FALSE;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      p[0] = static_cast<BYTE>(next);
      s->SetActualDataLength(1);
      REFERENCE_TIME a = next * (UNITS / 25), b = a + UNITS / 25;
      s->SetTime(&a, &b);
      s->SetSyncPoint(TRUE);
      ++next;
      return S_OK;
    }
    int count = 0;
    int next = 0;
  };
  explicit CountingSource(int count) : CSource("CountingSource", nullptr, GUID_NULL) {
    HRESULT hr = S_OK;
    // The stream adds itself to the CSource it is given, which then owns and deletes it, so stream
    // is only a plain pointer for the tests.
    stream = new Stream(this, &hr);
    stream->count = count;
  }
  Stream* stream;
};

// A sink whose input pins are added one by one, also while it runs.
class GrowingSink final : public CBaseFilter {
 public:
  class Pin final : public CRenderedInputPin {
   public:
    Pin(GrowingSink* f, HRESULT* phr, LPCWSTR name) : CRenderedInputPin("GrowPin", f, &f->lock_, phr, name), owner_(f) {}
    HRESULT CheckMediaType(const CMediaType* mt) override {
      return Accepts(mt, {SUBTYPE_A, SUBTYPE_B}) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The receiving pin's own proposal: type B.
    HRESULT GetMediaType(int pos, CMediaType* mt) override {
      if (pos < 0) return E_INVALIDARG;
      if (pos > 0) return VFW_S_NO_MORE_ITEMS;
      *mt = MakeType(SUBTYPE_B, 9);
      return S_OK;
    }
    HRESULT Receive(IMediaSample* s) override {
      HRESULT hr = CRenderedInputPin::Receive(s);
      // Compares with S_OK rather than using FAILED, because a sample turned away during a flush
      // gives S_FALSE and must not be counted.
      if (hr != S_OK) return hr;
      ++received;
      return S_OK;
    }
    std::atomic<int> received{0};
    GrowingSink* owner_;
  };
  GrowingSink() : CBaseFilter("GrowingSink", nullptr, &lock_, GUID_NULL) {}
  ~GrowingSink() override {
    // The sink owns its pins, so a pointer from AddPin is valid only as long as the filter and
    // must not be deleted by the caller.
    for (auto* p : pins_) delete p;
  }
  Pin* AddPin() {
    CAutoLock l(&lock_);
    HRESULT hr = S_OK;
    // Names count from 1: with one pin present, u'1' + 1 makes "In 2". This gives one digit, which
    // suits up to nine pins.
    std::u16string name = u"In " + std::u16string(1, static_cast<char16_t>(u'1' + pins_.size()));
    names_.push_back(name);
    pins_.push_back(new Pin(this, &hr, names_.back().c_str()));
    // Puts existing enumerators out of sync, so that they must be reset and then find the new pin.
    IncrementPinVersion();
    return pins_.back();
  }
  int GetPinCount() override {
    CAutoLock l(&lock_);
    return static_cast<int>(pins_.size());
  }
  CBasePin* GetPin(int n) override {
    // AddPin can move the vector's storage while the filter runs, so reading takes the same lock.
    // An index out of range gives null.
    CAutoLock l(&lock_);
    return n >= 0 && n < static_cast<int>(pins_.size()) ? pins_[static_cast<size_t>(n)] : nullptr;
  }
  CCritSec lock_;
  std::vector<Pin*> pins_;
  std::vector<std::u16string> names_;
};

// Holds a filter allocated with new for the test's duration; releasing the last reference deletes it.
template <typename T>
struct Holder {
  // Public so that tests can cast it to the base they need, such as IBaseFilter for the graph.
  T* f;
  template <typename... A>
  explicit Holder(A&&... a) : f(new T(std::forward<A>(a)...)) {
    f->AddRef();
  }
  // Release rather than delete: an interface still held elsewhere keeps the filter alive until it
  // is released too.
  ~Holder() { f->Release(); }
  T* operator->() { return f; }
};

}  // namespace dstest
