/*
 * Checks the building blocks of streaming on their own, without a filter graph: the allocator and
 * its samples, media types, the worker thread with its events, and the system clock. The first
 * allocator test follows one object through its states, and each step relies on what the one
 * before left behind. Blocking is shown with std::async: the future times out while the call waits
 * and yields its result once something lets the call go.
 */
#include <future>

#include "TestFilters.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/CAMThread.h"
#include "platform/dshow/CSystemClock.h"

using namespace dstest;

namespace {
// The query adds the one reference that the caller owns and gives up with Release.
IMemAllocator* NewAllocator() {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test", nullptr, &hr);
  IMemAllocator* ia = nullptr;
  a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&ia));
  return ia;
}
}  // namespace

TEST(Allocator, PropertiesCommitDecommitAndBlocking) {
  Watchdog dog;
  IMemAllocator* a = NewAllocator();
  ALLOCATOR_PROPERTIES req{2, 100, 16, 8}, got{};
  IMediaSample* s1 = nullptr;
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
  ALLOCATOR_PROPERTIES bad{2, 100, 3, 0};
  EXPECT_EQ(a->SetProperties(&bad, &got), VFW_E_BADALIGN);
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  EXPECT_EQ(got.cBuffers, 2);
  // 100 + 8 = 108 rounds up to 112, and taking the prefix of 8 off again leaves 104 usable bytes.
  EXPECT_EQ(got.cbBuffer, 104);  // size + prefix rounded up to the alignment
  EXPECT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(a->Commit(), S_OK);
  EXPECT_EQ(a->SetProperties(&req, &got), VFW_E_ALREADY_COMMITTED);

  IMediaSample* s2 = nullptr;
  ASSERT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a->GetBuffer(&s2, nullptr, nullptr, 0), S_OK);
  BYTE *p1 = nullptr, *p2 = nullptr;
  s1->GetPointer(&p1);
  s2->GetPointer(&p2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p2) % 16, 0u);
  // Neighbouring buffers lie at least 104 data bytes plus the 8 byte prefix apart, whichever of
  // the two has the lower address.
  EXPECT_GE(p1 > p2 ? p1 - p2 : p2 - p1, 104 + 8);
  EXPECT_EQ(s1->GetSize(), 104);
  IMediaSample* s3 = nullptr;
  // Both buffers are out, so without the flag this call would block the test thread, the only one
  // that could return a buffer.
  EXPECT_EQ(a->GetBuffer(&s3, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  // With every buffer out, GetBuffer waits until one comes back.
  auto waiter = std::async(std::launch::async, [a] {
    IMediaSample* s = nullptr;
    HRESULT hr = a->GetBuffer(&s, nullptr, nullptr, 0);
    // Gives the buffer back at once, so that the next GetBuffer on the test thread finds one free
    // while s2 is still out.
    if (s) s->Release();
    return hr;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  s1->Release();
  EXPECT_EQ(waiter.get(), S_OK);

  // Decommit wakes a waiter, which then fails; buffers still out keep the memory.
  ASSERT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  // s1 and s2 are both out again, so only the Decommit below can end this call; the 50 ms wait
  // lets it block first.
  auto failer = std::async(std::launch::async, [a] {
    IMediaSample* s = nullptr;
    return a->GetBuffer(&s, nullptr, nullptr, 0);
  });
  EXPECT_EQ(failer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(a->Decommit(), S_OK);
  EXPECT_EQ(failer.get(), VFW_E_NOT_COMMITTED);
  // Decommitted is not enough for new properties: s1 and s2 still use the old memory, so both must
  // be released first.
  EXPECT_EQ(a->SetProperties(&req, &got), VFW_E_BUFFERS_OUTSTANDING);
  s1->GetPointer(&p1);
  std::memset(p1, 7, 104);  // still valid memory
  s1->Release();
  s2->Release();
  // With alignment 1 and no prefix nothing is rounded, so the size stays at 200.
  ALLOCATOR_PROPERTIES bigger{3, 200, 1, 0};
  EXPECT_EQ(a->SetProperties(&bigger, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  for (int i = 0; i < 3; ++i) {
    IMediaSample* s = nullptr;
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(s->GetSize(), 200);
    s->Release();
  }
  // The allocator lives while a sample is out, even after its last reference went.
  ASSERT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  a->Decommit();
  a->Release();
  s1->SetActualDataLength(10);
  s1->Release();
}

TEST(Allocator, SampleTimesAndFlags) {
  IMemAllocator* a = NewAllocator();
  // A pool of one sample: the second GetBuffer must hand out the same sample again, which lets the
  // end of the test see whether its state was reset.
  ALLOCATOR_PROPERTIES req{1, 32, 1, 0}, got{};
  ASSERT_EQ(a->SetProperties(&req, &got), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* s = nullptr;
  REFERENCE_TIME t0 = 100, t1 = 200;
  ASSERT_EQ(a->GetBuffer(&s, &t0, &t1, 0), S_OK);
  REFERENCE_TIME a0 = 0, a1 = 0;
  EXPECT_EQ(s->GetTime(&a0, &a1), S_OK);
  EXPECT_EQ(a0, 100);
  EXPECT_EQ(a1, 200);
  s->SetTime(&t0, nullptr);
  EXPECT_EQ(s->GetTime(&a0, &a1), VFW_S_NO_STOP_TIME);
  // Without a stop time the reported stop is the start plus 1, here 100 + 1.
  EXPECT_EQ(a1, 101);
  s->SetTime(nullptr, nullptr);
  EXPECT_EQ(s->GetTime(&a0, &a1), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetMediaTime(&a0, &a1), VFW_E_MEDIA_TIME_NOT_SET);
  EXPECT_EQ(s->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  // Yes and no come back as S_OK and S_FALSE, both success codes, so SUCCEEDED would not tell them
  // apart.
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  AM_MEDIA_TYPE* mt = nullptr;
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  CMediaType type = MakeType(SUBTYPE_A);
  s->SetMediaType(&type);
  ASSERT_EQ(s->GetMediaType(&mt), S_OK);
  EXPECT_EQ(mt->subtype, SUBTYPE_A);
  EXPECT_EQ(mt->cbFormat, 4u);
  // GetMediaType hands out a copy with its own format block, which the caller must free.
  DeleteMediaType(mt);
  s->Release();
  // A sample comes back clean.
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  EXPECT_EQ(s->GetTime(&a0, &a1), VFW_E_SAMPLE_TIME_NOT_SET);
  s->Release();
  a->Release();
}

TEST(MediaType, CopiesMatchesAndPartialTypes) {
  CMediaType a = MakeType(SUBTYPE_A, 5);
  CMediaType b = a;
  EXPECT_TRUE(a == b);
  // Equal in content but with separate format blocks, so the write through b below leaves a
  // unchanged.
  EXPECT_NE(a.Format(), b.Format());
  b.Format()[0] = 6;
  EXPECT_FALSE(a == b);
  CMediaType partial;
  EXPECT_TRUE(partial.IsPartiallySpecified());
  partial.SetType(&MEDIATYPE_Test);
  EXPECT_TRUE(partial.IsPartiallySpecified());
  // Fields not set in the partial type match anything: the major type alone matches a, but once
  // the subtype says B, a's subtype A no longer fits.
  EXPECT_TRUE(a.MatchesPartial(&partial));
  partial.SetSubtype(&SUBTYPE_B);
  EXPECT_FALSE(a.MatchesPartial(&partial));
  EXPECT_FALSE(a.IsPartiallySpecified());
  // Stereo at 16 bits gives a block of 2 * 16 / 8 = 4 bytes, and 48000 * 4 = 192000 bytes a
  // second. The block size becomes the sample size, and the format length of 18 is the structure
  // itself with no extra bytes.
  WAVEFORMATEX wfx{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  CMediaType audio;
  ASSERT_EQ(CreateAudioMediaType(&wfx, &audio, TRUE), S_OK);
  EXPECT_EQ(*audio.Subtype(), MEDIASUBTYPE_PCM);
  EXPECT_EQ(audio.FormatLength(), 18u);
  EXPECT_EQ(audio.GetSampleSize(), 4u);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(audio.Format())->nSamplesPerSec, 48000u);
}

namespace {
// Serves requests in a loop until 0 arrives. Each Reply frees the CallWorker that sent the
// request, so a path without one would leave the caller waiting. Request 7 replies before its job
// is over; CheckRequest then only looks at the next request, and GetRequest takes it and answers
// it.
class Echo final : public CAMThread {
 public:
  DWORD ThreadProc() override {
    for (;;) {
      DWORD r = GetRequest();
      if (r == 0) {
        Reply(0);
        return 0;
      }
      if (r == 7) {  // a long job that looks for requests while it works
        Reply(70);
        while (!CheckRequest(nullptr)) std::this_thread::yield();
        continue;
      }
      Reply(r * 2);
    }
  }
};
}  // namespace

TEST(Threads, WorkerRequestsAndReplies) {
  Watchdog dog;
  Echo e;
  EXPECT_EQ(e.CallWorker(1), static_cast<DWORD>(E_FAIL));  // no thread yet
  ASSERT_TRUE(e.Create());
  EXPECT_FALSE(e.Create());
  EXPECT_EQ(e.CallWorker(21), 42u);
  EXPECT_EQ(e.CallWorker(7), 70u);
  EXPECT_EQ(e.CallWorker(5), 10u);  // seen by the job's CheckRequest, answered by the loop
  // Request 0 makes ThreadProc return. Close waits for the thread to end, so this call has to come
  // first.
  EXPECT_EQ(e.CallWorker(0), 0u);
  e.Close();
  EXPECT_FALSE(e.ThreadExists());

  // A manual-reset event stays set through both waits; the default kind is auto-reset, and its
  // first successful wait clears it.
  CAMEvent manual(TRUE);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  CAMEvent autoReset;
  autoReset.Set();
  EXPECT_TRUE(autoReset.Wait(0));
  EXPECT_FALSE(autoReset.Wait(0));
}

TEST(Clock, SystemClockTimeAndAdvises) {
  Watchdog dog;
  CoInitialize(nullptr);
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                             reinterpret_cast<void**>(&clock)),
            S_OK);
  REFERENCE_TIME t0 = 0, t1 = 0;
  clock->GetTime(&t0);
  CAMEvent ev;
  DWORD_PTR cookie = 0;
  // Times are in units of 100 ns, so 20 * 10000 is 20 ms after t0.
  ASSERT_EQ(clock->AdviseTime(t0, 20 * 10000, &ev, &cookie), S_OK);
  EXPECT_TRUE(ev.Wait(5000));
  clock->GetTime(&t1);
  EXPECT_GE(t1 - t0, 20 * 10000);
  CAMSemaphore sem;
  ASSERT_EQ(clock->AdvisePeriodic(t1, 5 * 10000, &sem, &cookie), S_OK);
  EXPECT_TRUE(sem.Wait(5000));
  EXPECT_TRUE(sem.Wait(5000));
  // A periodic advise goes on until it is cancelled, so this must happen before sem goes away. The
  // second call finds the cookie gone and returns S_FALSE.
  EXPECT_EQ(clock->Unadvise(cookie), S_OK);
  EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);
  EXPECT_EQ(clock->AdvisePeriodic(t1, 0, &sem, &cookie), E_INVALIDARG);
  clock->Release();
  IMemAllocator* a = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                             reinterpret_cast<void**>(&a)),
            S_OK);
  a->Release();
  CoUninitialize();
}
