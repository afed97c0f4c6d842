// The asynchronous reader over a memory stream and over a file, as a parser pulls from it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/CBaseAllocator.h"
#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/filters/StreamSourceFilter.h"
#include "platform/tests/graph/GraphTestFilters.h"
#include "platform/win/WinStrings.h"
#include "tests/harness/TestEnv.h"

namespace {

using namespace gt;

// Bytes i & 0xFF; reads in the middle may come back short, a read may wait for a gate.
class MemoryStream final : public ReaderStream {
 public:
  MemoryStream(size_t size, DWORD align) : data_(size), align_(align) {
    for (size_t i = 0; i < size; ++i) data_[i] = static_cast<BYTE>(i);
  }
  // Only stores the position. Read does not advance it, so a read at a new place needs its own
  // SetPointer, and both must run under one Lock, as neither takes the mutex itself.
  HRESULT SetPointer(LONGLONG p) override {
    pos_ = p;
    return S_OK;
  }
  HRESULT Read(BYTE* buf, DWORD n, BOOL, DWORD* read) override {
    if (gate) {
      // Raised before the wait, so a test that sees it knows a read has begun and is being held by
      // the gate.
      inRead = true;
      while (gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inRead = false;
    }
    LONGLONG left = static_cast<LONGLONG>(data_.size()) - pos_;
    DWORD take = left <= 0 ? 0 : static_cast<DWORD>(std::min<LONGLONG>(n, left));
    // Halves the count but leaves a single byte alone, so a short read in mid-stream still returns
    // something: 200 bytes asked at position 100 of 1000 yield 100.
    if (shortReads && take > 1) take /= 2;
    if (take) std::memcpy(buf, data_.data() + pos_, take);
    *read = take;
    return firstMarks ? OLE_S_FIRST : S_OK;
  }
  LONGLONG Size(LONGLONG* available) override {
    if (available) *available = static_cast<LONGLONG>(data_.size());
    return static_cast<LONGLONG>(data_.size());
  }
  DWORD Alignment() override { return align_; }
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }
  // Atomic because tests flip or poll these while a read may be running on another thread.
  std::atomic<bool> shortReads{false}, firstMarks{false}, gate{false}, inRead{false};

 private:
  std::vector<BYTE> data_;
  DWORD align_;
  LONGLONG pos_ = 0;
  std::mutex mu_;
};

// Builds a reader filter over a MemoryStream without a graph, and holds one reference each on the
// filter, its IAsyncReader and an allocator. Samples must be released before it is destroyed.
struct Reader {
  Reader(size_t size, DWORD align) : stream(new MemoryStream(size, align)) {
    HRESULT hr = S_OK;
    filter = new StreamSourceFilter("reader", nullptr, stream, &hr);
    filter->NonDelegatingAddRef();
    IPin* pin = nullptr;
    filter->FindPin(u"Output", &pin);
    pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader));
    pin->Release();
    HRESULT ahr = S_OK;
    auto* mem = new CMemAllocator("test", nullptr, &ahr);
    mem->NonDelegatingAddRef();
    mem->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
    mem->NonDelegatingRelease();
    // Four buffers of 4096 bytes, aligned as the stream demands. The properties have to be set
    // before Commit, and GetBuffer needs the commit.
    ALLOCATOR_PROPERTIES want{4, 4096, static_cast<LONG>(align), 0}, got{};
    alloc->SetProperties(&want, &got);
    alloc->Commit();
  }
  ~Reader() {
    alloc->Decommit();
    alloc->Release();
    reader->Release();
    filter->NonDelegatingRelease();
  }
  // A request carries its byte range in the sample's times, scaled by UNITS: Sample(100, 300) asks
  // for the 200 bytes from 100 up to 300. The caller owns the returned reference. A fifth sample
  // taken while four are out would block.
  IMediaSample* Sample(LONGLONG from, LONGLONG to) {
    IMediaSample* s = nullptr;
    alloc->GetBuffer(&s, nullptr, nullptr, 0);
    REFERENCE_TIME a = from * UNITS, b = to * UNITS;
    s->SetTime(&a, &b);
    return s;
  }
  MemoryStream* stream;
  StreamSourceFilter* filter = nullptr;
  IAsyncReader* reader = nullptr;
  IMemAllocator* alloc = nullptr;
};

TEST(AsyncReaderTest, RequestsAreCutAtTheEndAndCollectedInOrder) {
  Watchdog dog(20);
  Reader r(1000, 1);
  IMediaSample* s = r.Sample(0, 4096);
  ASSERT_EQ(r.reader->Request(s, 7), S_OK);
  REFERENCE_TIME a = 0, b = 0;
  s->GetTime(&a, &b);
  // The request asked for 4096 bytes of a 1000-byte stream; the stop time on the sample itself has
  // been pulled back to the end.
  EXPECT_EQ(b, 1000 * UNITS);
  IMediaSample* got = nullptr;
  DWORD_PTR user = 0;
  ASSERT_EQ(r.reader->WaitForNext(1000, &got, &user), S_OK);
  EXPECT_EQ(got, s);
  EXPECT_EQ(user, 7u);
  EXPECT_EQ(got->GetActualDataLength(), 1000);
  BYTE* p = nullptr;
  got->GetPointer(&p);
  // The cast wraps as the stream's fill does: 999 - 3 * 256 = 231.
  EXPECT_EQ(p[999], static_cast<BYTE>(999));
  // Nothing queued: a time-out.
  EXPECT_EQ(r.reader->WaitForNext(10, &got, &user), VFW_E_TIMEOUT);
  EXPECT_EQ(got, nullptr);
  // A short read in the middle of the stream is a failure.
  r.stream->shortReads = true;
  IMediaSample* m = r.Sample(100, 300);
  ASSERT_EQ(r.reader->Request(m, 1), S_OK);
  // 200 bytes were asked for and 100 delivered, well before the end of the stream, so this is an
  // error and not an end cut. The request is still handed back, which frees the sample for reuse
  // below.
  EXPECT_EQ(r.reader->WaitForNext(1000, &got, &user), E_FAIL);
  r.stream->shortReads = false;
  // A discontinuity from the stream marks the sample and is a success.
  r.stream->firstMarks = true;
  // Cleared first, so the mark checked below can only come from the OLE_S_FIRST read.
  m->SetDiscontinuity(FALSE);
  ASSERT_EQ(r.reader->Request(m, 2), S_OK);
  EXPECT_EQ(r.reader->WaitForNext(1000, &got, &user), S_OK);
  EXPECT_EQ(got->IsDiscontinuity(), S_OK);
  LONGLONG total = 0, avail = 0;
  EXPECT_EQ(r.reader->Length(&total, &avail), S_OK);
  EXPECT_EQ(total, 1000);
  s->Release();
  m->Release();
}

TEST(AsyncReaderTest, AlignmentIsEnforcedOnQueuedReadsOnly) {
  Reader r(4096, 512);
  IMediaSample* s = r.Sample(100, 612);
  // The length is a clean 512, but the start at 100 is not a multiple of 512. The unqueued
  // SyncRead below accepts the same position.
  EXPECT_EQ(r.reader->Request(s, 0), VFW_E_BADALIGN);
  EXPECT_EQ(r.reader->SyncReadAligned(s), VFW_E_BADALIGN);
  BYTE buf[64];
  EXPECT_EQ(r.reader->SyncRead(100, 64, buf), S_OK);
  EXPECT_EQ(buf[0], 100);
  EXPECT_EQ(buf[63], 163);
  IMediaSample* ok = r.Sample(512, 1024);
  EXPECT_EQ(r.reader->SyncReadAligned(ok), S_OK);
  EXPECT_EQ(ok->GetActualDataLength(), 512);
  // A request larger than the sample's buffer is refused, not read past its end.
  IMediaSample* big = r.Sample(0, 8192);
  // A longer stream is needed here: over 4096 bytes, the cut at the end would shrink the request
  // until it fitted the buffer. With 100000 bytes all 8192 remain, twice what the sample holds.
  Reader r2(100000, 1);
  IMediaSample* big2 = r2.Sample(0, 8192);
  EXPECT_EQ(r2.reader->Request(big2, 0), VFW_E_BUFFER_OVERFLOW);
  for (IMediaSample* x : {s, ok, big, big2}) x->Release();
}

TEST(AsyncReaderTest, FlushWaitsForTheReadAndReturnsQueuedRequests) {
  Watchdog dog(20);
  Reader r(4096, 1);
  // Closed before anything is queued, so the first read is sure to stall and the second request
  // stays waiting behind it.
  r.stream->gate = true;
  IMediaSample* a = r.Sample(0, 100);
  IMediaSample* b = r.Sample(100, 200);
  ASSERT_EQ(r.reader->Request(a, 1), S_OK);
  ASSERT_EQ(r.reader->Request(b, 2), S_OK);
  while (!r.stream->inRead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> flushed{false};
  std::thread t([&] {
    r.reader->BeginFlush();
    flushed = true;
  });
  // Gives BeginFlush time to return early if it did not wait; the gate is still closed at this
  // point.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed.load());  // waits for the read in progress
  r.stream->gate = false;
  t.join();
  IMediaSample* got = nullptr;
  DWORD_PTR user = 0;
  std::vector<std::pair<DWORD_PTR, HRESULT>> results;
  HRESULT hr;
  // During a flush, VFW_E_WRONG_STATE means nothing is left to hand back. The size limit keeps a
  // faulty reader from looping forever.
  while ((hr = r.reader->WaitForNext(0, &got, &user)) != VFW_E_WRONG_STATE && results.size() < 5)
    results.emplace_back(user, hr);
  // Request 2 was never read, so it comes back first and with a time-out code. Request 1 follows
  // as a success, because its read was allowed to finish once the gate opened.
  EXPECT_EQ(results, (std::vector<std::pair<DWORD_PTR, HRESULT>>{{2, VFW_E_TIMEOUT}, {1, S_OK}}));
  // New requests are refused between BeginFlush and EndFlush; the same sample is accepted straight
  // after.
  EXPECT_EQ(r.reader->Request(a, 3), VFW_E_WRONG_STATE);
  r.reader->EndFlush();
  EXPECT_EQ(r.reader->Request(a, 3), S_OK);
  EXPECT_EQ(r.reader->WaitForNext(1000, &got, &user), S_OK);
  a->Release();
  b->Release();
}

// A parser's input pin: it asks for IAsyncReader when told to.
class ParserPin final : public CBaseInputPin {
 public:
  ParserPin(CBaseFilter* f, CCritSec* lock, bool ask) : CBaseInputPin("parser", f, lock, nullptr, u"Input"), ask_(ask) {}
  HRESULT CheckMediaType(const CMediaType* mt) override { return *mt->Type() == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  // Asking is all that counts: the interface is released at once, and the source's side of the
  // connection decides by whether the query was made. Without it, ConnectDirect is expected to
  // give VFW_E_NO_TRANSPORT.
  HRESULT CheckConnect(IPin* pin) override {
    if (ask_) {
      IAsyncReader* r = nullptr;
      if (SUCCEEDED(pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&r)))) {
        mt_ = CurrentMediaType();
        r->Release();
      }
    }
    return CBasePin::CheckConnect(pin);
  }
  bool ask_;
  CMediaType mt_;
};

// The pin is a member, so it lives exactly as long as the filter and must not be used after the
// filter's last release.
class Parser final : public CBaseFilter {
 public:
  explicit Parser(bool ask) : CBaseFilter("Parser", nullptr, &lock_, GUID_NULL), pin_(this, &lock_, ask) {}
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  CCritSec lock_;
  ParserPin pin_;
};

// The graph picks the File Source (Async) for a file and its check bytes give the subtype;
// a parser that never asks for IAsyncReader cannot connect.
TEST(AsyncReaderTest, FileSourceThroughTheGraph) {
  CoInitialize(nullptr);
  std::string path = cwtest::MakeTempDir("async") + "/clip.bin";
  {
    std::ofstream f(path, std::ios::binary);
    // The length is given because the text contains zero bytes that would end a C string. These 16
    // bytes and the 100 below make the 116 checked later, and the inner scope closes the file
    // before the graph opens it.
    f.write("RIFF\x10\0\0\0AVI LIST", 16);
    f << std::string(100, 'z');
  }
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
            S_OK);
  std::u16string wpath = win::Utf8ToWide(path);
  IBaseFilter* src = nullptr;
  ASSERT_EQ(g->AddSourceFilter(wpath.c_str(), u"file", &src), S_OK);
  CLSID clsid{};
  src->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_AsyncReader);
  IPin* out = nullptr;
  ASSERT_EQ(src->FindPin(u"Output", &out), S_OK);
  IEnumMediaTypes* e = nullptr;
  out->EnumMediaTypes(&e);
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(e->Next(1, &mt, nullptr), S_OK);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Stream);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_Avi);
  // The enumerator hands over ownership of the type, so both the structure and its format block
  // are freed here.
  DeleteMediaType(mt);
  e->Release();

  // The refused parser goes first, as its failure leaves the output pin unconnected for the one
  // that asks.
  for (bool ask : {false, true}) {
    auto* parser = new Parser(ask);
    parser->NonDelegatingAddRef();
    g->AddFilter(parser, ask ? u"asking" : u"not asking");
    EXPECT_EQ(g->ConnectDirect(out, &parser->pin_, nullptr), ask ? S_OK : VFW_E_NO_TRANSPORT);
    parser->NonDelegatingRelease();
  }
  auto* reader = Query<IAsyncReader>(out, IID_IAsyncReader);
  BYTE head[4];
  EXPECT_EQ(reader->SyncRead(0, 4, head), S_OK);
  EXPECT_EQ(std::memcmp(head, "RIFF", 4), 0);
  LONGLONG total = 0;
  reader->Length(&total, nullptr);
  EXPECT_EQ(total, 116);
  reader->Release();
  out->Release();
  src->Release();
  EXPECT_EQ(g->AddSourceFilter(u"/nonexistent/file.bin", u"x", &src), HRESULT_FROM_WIN32(2));
  // The graph is released after the pin and the source, and before COM is shut down.
  g->Release();
  CoUninitialize();
}

}  // namespace
