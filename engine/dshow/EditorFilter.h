#pragma once
// What the "Video Editor" and "Audio Editor" timeline source filters share: the filter with its
// worker thread and delivery loop, the restart after a seek, the seeking object, the input pins'
// common protocol (events, flags, seek thread, Receive gate) and the output pin.
//
// Threads and locks.  The filter lock guards state changes and the pin table; it is never held
// while a thread of the filter is waited for: Stop marks the pins inactive under it and then
// closes the seek threads and the worker without it, and a restart (serialised by a lock of its
// own) waits for the worker without it, so neither a seek thread seeking its upstream (whose
// flush comes back into the pin) nor a worker connecting a new clip source can block them.  Each
// input pin's critical section guards only its buffer and is never held across a wait.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/dshow/CAMEvent.h"
#include "platform/dshow/CAMThread.h"
#include "platform/dshow/CBaseFilter.h"
#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"
#include "platform/dshow/CSourceSeeking.h"

class KvDShowEncodingInst;
class KvClipInst;
class EditorFilter;
class EditorInputPin;

inline constexpr GUID CLSID_VideoEditor{0xA75A01A6, 0x989E, 0x40EC, {0xB7, 0xED, 0x19, 0xB3, 0x2E, 0x9C, 0x83, 0x4A}};
inline constexpr GUID CLSID_AudioEditor{0x587DFB2B, 0xAB82, 0x4327, {0xB3, 0x40, 0x30, 0x3C, 0x0F, 0xF7, 0xC3, 0xE5}};

// The seek thread of one input pin: request 1 repositions the pin's upstream.
class EditorSeekThread : public CAMThread {
 public:
  explicit EditorSeekThread(EditorInputPin* pin) : pin_(pin) {}
  DWORD ThreadProc() override;

 private:
  EditorInputPin* pin_;
};

class EditorInputPin : public CBaseInputPin {
 public:
  EditorInputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int stream);
  ~EditorInputPin() override;

  HRESULT QueryId(LPWSTR* id) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT EndOfStream() override;
  HRESULT CheckStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT Notify(IBaseFilter* self, Quality q) override;

  // The clip instance this pin serves, or NULL.
  KvClipInst* Entry();
  void SetSeekTarget(REFERENCE_TIME t) { seekTarget_.store(t); }
  void SetSeekPending() { seekPending_.store(1); }
  void ClearSeekPending() { seekPending_.store(0); }
  // Releases both threads at once (a restart).
  void Abort();
  // Empties the buffer, clears the end and abort flags, data event reset, space event set.
  void Flush();
  // Positions the upstream at a source time on this thread (absolute, stop unchanged).
  void SeekUpstream(REFERENCE_TIME target);
  void StartSeekThread();
  void StopSeekThread();
  // The seek thread's request 1.
  void SeekNow();
  // Marks the pin inactive and wakes its threads; the seek thread is closed afterwards.
  void Deactivate();
  int IsActiveFlag() const { return active_.load(); }
  int Stream() const { return stream_; }

 protected:
  // The pin's own store of a sample (source time = sample time + segment start): 1 stored, 0
  // when the pin stopped waiting (flushing, abort, inactive).
  virtual int Store(IMediaSample* sample, REFERENCE_TIME segmentStart, int endMark) = 0;
  // Empties the buffer (under the pin's critical section).
  virtual void ResetBuffer() = 0;
  // The seek step of a read: with the seek flag the target becomes t; a pending seek goes to
  // the seek thread.  0 when the pin has no clip entry.
  void SeekFlag(REFERENCE_TIME t, int seekFlag);
  int PendingSeek();
  // Whether a waiting thread must give up.
  bool MustStop() { return abort_.load() || !active_.load() || IsFlushing(); }
  bool WaitEvent(CAMEvent& e) { return e.Wait(200) != FALSE; }

  EditorFilter* filter_;
  int stream_;
  CCritSec cs_;  // the pin's buffer
  CAMEvent data_{TRUE}, space_{TRUE};
  std::atomic<int> end_{0}, active_{1}, abort_{0}, seekPending_{0};
  std::atomic<REFERENCE_TIME> segmentStart_{0}, seekTarget_{0};
  std::unique_ptr<EditorSeekThread> seekThread_;
  std::atomic<int> seekState_{2};
};

class EditorOutputPin : public CBaseOutputPin {
 public:
  EditorOutputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr);
  // Downstream asks the pin for IMediaSeeking: the filter's seeking object answers.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT Notify(IBaseFilter* self, Quality q) override;

 private:
  EditorFilter* filter_;
};

class EditorSeeking : public CSourceSeeking {
 public:
  EditorSeeking(const char* name, EditorFilter* filter, HRESULT* phr);
  DECLARE_IUNKNOWN
  REFERENCE_TIME Start() { CAutoLock l(&lock_); return m_rtStart; }
  REFERENCE_TIME Stop() { CAutoLock l(&lock_); return m_rtStop; }
  double Rate() { CAutoLock l(&lock_); return m_dRateSeeking; }
  void SetRange(REFERENCE_TIME length);

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override { return S_OK; }
  HRESULT ChangeRate() override { return S_OK; }

 private:
  CCritSec lock_;
  EditorFilter* filter_;
};

struct EditorLocks {
  CCritSec filterLock;
  CCritSec restartLock;
};

class EditorFilter : protected EditorLocks, public CBaseFilter, public CAMThread {
 public:
  static constexpr int kMaxInputs = 255;

  EditorFilter(KvDShowEncodingInst* inst, const char* name, LPUNKNOWN outer, REFCLSID clsid, int stream);
  ~EditorFilter() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT Pause() override;
  HRESULT Stop() override;

  EditorInputPin* CreateInputPin();
  // 1 when added (the pin takes the next number); 0 when the filter is full.
  int AddInputPin(EditorInputPin* pin);
  int GetInputCount();
  EditorInputPin* GetInput(int number);  // 1 .. count

  DWORD ThreadProc() override;
  HRESULT Restart();

  KvDShowEncodingInst* Inst() const { return inst_; }
  int Stream() const { return stream_; }
  int IsFinished() const { return finished_.load(); }
  void SetRangeChanged() { rangeChanged_.store(1); }
  REFERENCE_TIME CurrentTime() const { return t_.load(); }
  CCritSec* FilterLock() { return &filterLock; }
  EditorOutputPin* Output();

  // Stream specifics.
  virtual EditorInputPin* NewInputPin(int number, HRESULT* phr) = 0;
  virtual HRESULT CheckOutputType(const CMediaType* mt) = 0;
  virtual HRESULT DecideOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  virtual HRESULT OnQuality(Quality q) { (void)q; return S_FALSE; }
  virtual void PassQualityToInputs(Quality q) { (void)q; }

 protected:
  // Fills one unit for t (the video filter adds its freeze); 0 when the stale flag stopped it.
  virtual void FillUnit(REFERENCE_TIME t, uint8_t* buffer);
  virtual void AfterDelivery(REFERENCE_TIME t) { (void)t; }
  virtual void LoopStarts() {}
  virtual void LoopEnds() {}
  REFERENCE_TIME UnitDuration() const;
  int64_t UnitSize() const;
  void DeliverLoop();
  void FlushInputs();
  HRESULT StartWorker();
  void StopWorker();
  EditorSeeking* Seeking() { return seeking_.load(); }

  KvDShowEncodingInst* inst_;
  int stream_;
  EditorInputPin* inputs_[kMaxInputs] = {};
  int inputCount_ = 0;
  std::unique_ptr<EditorOutputPin> output_;
  std::atomic<EditorSeeking*> seeking_{nullptr};
  std::atomic<int> workerState_{2};
  std::atomic<int> rangeChanged_{0}, restarting_{0}, finished_{0};
  std::atomic<REFERENCE_TIME> t_{0};
};

// Consecutive refusals of a sample by downstream after which the run fails.
inline constexpr int kEditorDeliverRetries = 100;
