// The timeline source filters' common frame: worker, delivery loop, restart, seeking object,
// input pins' protocol and output pin.
#include "engine/dshow/EditorFilter.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/KvClipInst.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/com/ComCreate.h"
#include "platform/win/WinErrors.h"

namespace {

// Both kinds of thread use these numbers. 1 starts the delivery loop in the worker and one seek in
// a seek thread; kReqNone does nothing but get a reply, which proves that the thread is back at
// its request loop.
constexpr DWORD kReqNone = 0, kReqStart = 1, kReqExit = 2;

// The copy includes the terminating zero and belongs to the caller, who frees it with
// CoTaskMemFree.
HRESULT CopyId(const std::u16string& name, LPWSTR* id) {
  if (!id) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

}  // namespace

// ---- seek thread ------------------------------------------------------------------------------

DWORD EditorSeekThread::ThreadProc() {
  for (;;) {
    DWORD req = GetRequest();
    // The reply comes before the work, so a reader asking for a seek does not wait for the
    // upstream. An exit request is taken only after a seek in progress has returned.
    Reply(0);
    if (req == kReqExit) return 0;
    if (req == 1) pin_->SeekNow();
  }
}

// ---- input pin --------------------------------------------------------------------------------

EditorInputPin::EditorInputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int stream)
    : CBaseInputPin("EditorInputPin", filter, lock, phr, name), filter_(filter), stream_(stream) {
  space_.Set();  // an empty buffer has room
}

EditorInputPin::~EditorInputPin() { StopSeekThread(); }

// Each input answers its own name, so FindPin finds it again by what QueryId gave.
HRESULT EditorInputPin::QueryId(LPWSTR* id) { return CopyId(Name(), id); }

// Looked up on each call instead of being kept, because a pin can be without a clip; callers must
// test for null.
KvClipInst* EditorInputPin::Entry() { return filter_->Inst()->FindInputEntry(stream_, this); }

HRESULT EditorInputPin::Active() {
  HRESULT hr = CBaseInputPin::Active();
  if (SUCCEEDED(hr)) active_.store(1);
  StartSeekThread();
  return hr;
}

void EditorInputPin::Deactivate() {
  {
    // The flag changes before the events are set, all under cs_, so a thread woken in Store or
    // TakeBlock finds the new state when it calls MustStop.
    CAutoLock l(&cs_);
    active_.store(0);
    data_.Set();
    space_.Set();
  }
}

HRESULT EditorInputPin::Inactive() {
  HRESULT hr = CBaseInputPin::Inactive();
  {
    CAutoLock l(&cs_);
    active_.store(0);
    data_.Set();
    space_.Set();
    ResetBuffer();
    end_.store(0);
    abort_.store(0);
  }
  // Ended after cs_ is released: a seek still running in the upstream may flush this pin, and
  // Flush takes cs_, so waiting with the lock held could deadlock.
  StopSeekThread();
  return hr;
}

// Taken without the filter lock: a flush comes from the upstream's thread, possibly while the
// pin's own seek thread waits in the upstream's seek.
HRESULT EditorInputPin::BeginFlush() {
  // Set before the buffer is emptied, so that CheckStreaming already refuses samples arriving
  // between the two steps.
  m_bFlushing = TRUE;
  Flush();
  return S_OK;
}

HRESULT EditorInputPin::EndFlush() {
  m_bFlushing = FALSE;
  m_bRunTimeError = FALSE;
  return S_OK;
}

// Brings the pin to the state "empty, room available". It also withdraws an Abort, so the flush at
// the start of DeliverLoop makes the pins usable again after Restart.
void EditorInputPin::Flush() {
  CAutoLock l(&cs_);
  ResetBuffer();
  end_.store(0);
  abort_.store(0);
  data_.Reset();
  space_.Set();
}

// Wakes both sides like Deactivate but leaves the pin active; the flag stays up until the next
// Flush or Inactive.
void EditorInputPin::Abort() {
  CAutoLock l(&cs_);
  abort_.store(1);
  data_.Set();
  space_.Set();
}

HRESULT EditorInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  end_.store(0);
  // Sample times are relative to the segment, so Receive and Store add this value: in a segment
  // starting at 50000000, a sample at 400000 lies at 50400000 in the source.
  segmentStart_.store(start);
  return CBaseInputPin::NewSegment(start, stop, rate);
}

HRESULT EditorInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  CAutoLock l(&cs_);
  end_.store(1);
  // Set without a full buffer, to wake a reader that would otherwise wait for a sample that is not
  // coming; it tells the cases apart by end_.
  data_.Set();
  return S_OK;
}

// S_FALSE during a flush is a quiet refusal, unlike the error codes. The connection tested is that
// of the filter's output.
HRESULT EditorInputPin::CheckStreaming() {
  EditorOutputPin* out = filter_->Output();
  if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsFlushing()) return S_FALSE;
  if (filter_->IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT EditorInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (abort_.load()) return S_FALSE;
  if (hr != S_OK) return hr;
  KvClipInst* ci = Entry();
  if (!ci) return S_FALSE;
  const REFERENCE_TIME sourceEnd = SecondsToUnits(ci->GetSourceEnd());
  // Samples are stored only while the clip still has something to give: no end mark yet, and a
  // seek target before the end of the used source range.
  if (!end_.load() && seekTarget_.load() < sourceEnd) {
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    const REFERENCE_TIME seg = segmentStart_.load();
    start += seg;
    stop += seg;
    // After a seek an upstream may start earlier than asked. With a target of 30000000, a sample
    // ending at 29990000 is dropped with S_OK so that delivery goes on, while one reaching
    // 30000000 is kept.
    if (stop < seekTarget_.load()) return S_OK;
    // The first sample starting at or past the source end is still stored, but with the end mark,
    // which lets the reader finish.
    return Store(sample, seg, start >= sourceEnd ? 1 : 0) ? S_OK : S_FALSE;
  }
  // Nothing more is wanted from this clip: hold the upstream until a flush, restart, stop or a
  // read frees space.
  while (!MustStop()) {
    if (WaitEvent(space_)) {
      if (MustStop() || !end_.load()) break;
      // A set space event with the end flag still up: wait for the state to change.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return S_FALSE;
}

HRESULT EditorInputPin::Notify(IBaseFilter* self, Quality q) {
  (void)self;
  return PassNotify(q);
}

void EditorInputPin::SeekFlag(REFERENCE_TIME t, int seekFlag) {
  if (seekFlag) {
    // The target is stored before the flag, so a thread that sees the flag also finds the target
    // belonging to it.
    seekTarget_.store(t);
    seekPending_.store(1);
  }
}

// Returns 0 only when the pin has no clip entry. The request is used up in either case, and a
// target at or past the source end sends no seek, as there is nothing to read there.
int EditorInputPin::PendingSeek() {
  if (!seekPending_.load()) return 1;
  KvClipInst* ci = Entry();
  seekPending_.store(0);
  if (!ci) return 0;
  if (seekTarget_.load() < SecondsToUnits(ci->GetSourceEnd()) && seekThread_ && seekState_.load() == 0)
    seekThread_->CallWorker(1);
  return 1;
}

// Runs on the calling thread and may flush this very pin before it returns, so it must not be
// called with cs_ held. Only the start position is changed. Both interfaces obtained here carry a
// reference and are released.
void EditorInputPin::SeekUpstream(REFERENCE_TIME target) {
  IPin* up = nullptr;
  if (FAILED(ConnectedTo(&up)) || !up) return;
  IMediaSeeking* ms = nullptr;
  if (SUCCEEDED(up->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms))) && ms) {
    LONGLONG pos = target;
    ms->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    ms->Release();
  }
  up->Release();
}

void EditorInputPin::SeekNow() {
  // The target is read when the seek runs, not when it was requested, so the latest one counts.
  SeekUpstream(seekTarget_.load());
  seekState_.store(0);
}

void EditorInputPin::StartSeekThread() {
  if (seekThread_) return;
  auto t = std::make_unique<EditorSeekThread>(this);
  if (!t->Create()) return;  // the pin works without one; its seeks are dropped
  // Returns once the thread has answered, so it is known to be serving requests before the pin
  // publishes it.
  t->CallWorker(kReqNone);
  seekThread_ = std::move(t);
  seekState_.store(0);
}

void EditorInputPin::StopSeekThread() {
  if (!seekThread_) return;
  // Waits for a running seek to finish, then Close waits for the thread itself; only after that
  // may the object it runs on be deleted.
  seekThread_->CallWorker(kReqExit);
  seekThread_->Close();
  seekThread_.reset();
  seekState_.store(2);
}

// ---- output pin -------------------------------------------------------------------------------

EditorOutputPin::EditorOutputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("EditorOutputPin", filter, lock, phr, u"Output"), filter_(filter) {}

HRESULT EditorOutputPin::QueryId(LPWSTR* id) { return CopyId(u"Output", id); }

HRESULT EditorOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // Seeking belongs to the filter, so a query on the pin and one on the filter reach the same
  // object.
  if (riid == IID_IMediaSeeking) return filter_->NonDelegatingQueryInterface(riid, ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT EditorOutputPin::CheckMediaType(const CMediaType* mt) { return filter_->CheckOutputType(mt); }

HRESULT EditorOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  const CMediaType* t = filter_->Stream() == 0 ? filter_->Inst()->GetVideoMediaType() : filter_->Inst()->GetAudioMediaType();
  if (!t) return E_OUTOFMEMORY;
  *mt = *t;
  return S_OK;
}

HRESULT EditorOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  return filter_->DecideOutputBuffers(allocator, request);
}

HRESULT EditorOutputPin::Notify(IBaseFilter* self, Quality q) {
  (void)self;
  filter_->OnQuality(q);
  filter_->PassQualityToInputs(q);
  return S_OK;
}

// ---- seeking object ---------------------------------------------------------------------------

EditorSeeking::EditorSeeking(const char* name, EditorFilter* filter, HRESULT* phr)
    : CSourceSeeking(name, nullptr, phr, &lock_), filter_(filter) {}

// Also puts the stop position back to the full length, replacing a stop set earlier.
void EditorSeeking::SetRange(REFERENCE_TIME length) {
  CAutoLock l(&lock_);
  m_rtDuration = length;
  m_rtStop = length;
}

// CSourceSeeking calls this after storing the new start, which Restart then reads through Start().
HRESULT EditorSeeking::ChangeStart() { return filter_->Restart(); }

// ---- filter -----------------------------------------------------------------------------------

EditorFilter::EditorFilter(KvDShowEncodingInst* inst, const char* name, LPUNKNOWN outer, REFCLSID clsid, int stream)
    : CBaseFilter(name, outer, &filterLock, clsid), inst_(inst), stream_(stream) {
  // The reference keeps the encoding instance alive until the last line of the destructor, after
  // EditorGone has been told.
  inst_->AddRef();
  inst_->SetEditor(stream, this);
}

EditorFilter::~EditorFilter() {
  // The worker goes first because it uses the seeking object, the pins and the instance, which are
  // taken down after it.
  StopWorker();
  if (EditorSeeking* s = seeking_.exchange(nullptr)) s->NonDelegatingRelease();
  for (int i = 0; i < kMaxInputs; ++i) {
    delete inputs_[i];
    inputs_[i] = nullptr;
  }
  output_.reset();
  inst_->EditorGone(this);
  inst_->Release();
}

HRESULT EditorFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Seeking exists only in a preview. The object is made at the first query, and the filter
    // keeps one reference of its own until the destructor. Its range is set before it is stored in
    // seeking_, as the worker picks it up from there.
    if (!inst_->IsPreview()) return E_NOINTERFACE;
    CAutoLock l(&filterLock);
    EditorSeeking* s = seeking_.load();
    if (!s) {
      HRESULT hr = S_OK;
      s = new EditorSeeking(stream_ == 0 ? "VidSeek" : "AudSeek", this, &hr);
      s->NonDelegatingAddRef();
      s->SetRange(inst_->GetStopTime() - inst_->GetStartTime());
      seeking_.store(s);
    }
    return s->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

EditorOutputPin* EditorFilter::Output() {
  CAutoLock l(&filterLock);
  if (!output_) {
    HRESULT hr = S_OK;
    output_ = std::make_unique<EditorOutputPin>(this, &filterLock, &hr);
  }
  return output_.get();
}

int EditorFilter::GetPinCount() {
  CAutoLock l(&filterLock);
  return inputCount_ + 1;
}

// Number 0 is the output and 1 to inputCount_ are the inputs, so input n sits in slot n - 1. The
// pointer is returned without an added reference.
CBasePin* EditorFilter::GetPin(int n) {
  if (n == 0) return Output();
  CAutoLock l(&filterLock);
  if (n < 1 || n > inputCount_) return nullptr;
  if (!inputs_[n - 1]) {
    HRESULT hr = S_OK;
    inputs_[n - 1] = NewInputPin(n, &hr);
  }
  return inputs_[n - 1];
}

int EditorFilter::GetInputCount() {
  CAutoLock l(&filterLock);
  return inputCount_;
}

EditorInputPin* EditorFilter::GetInput(int number) { return static_cast<EditorInputPin*>(GetPin(number)); }

HRESULT EditorFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!id) return E_POINTER;
  std::u16string want(id);
  CBasePin* found = nullptr;
  if (want == u"Output") {
    found = Output();
    if (!found) return E_OUTOFMEMORY;
  } else {
    size_t blank = want.find(u' ');
    if (blank == std::u16string::npos || blank + 1 >= want.size()) return VFW_E_NOT_FOUND;
    int n = 0;
    // Reads the digits after the first blank: "In 12" gives 1, then 1 * 10 + 2 = 12.
    for (size_t i = blank + 1; i < want.size() && want[i] >= u'0' && want[i] <= u'9'; ++i) n = n * 10 + (want[i] - u'0');
    if (blank + 1 < want.size() && (want[blank + 1] < u'0' || want[blank + 1] > u'9')) return VFW_E_NOT_FOUND;
    found = GetPin(n);
  }
  if (!found) return VFW_E_NOT_FOUND;
  *pin = found;
  // The caller receives a counted reference, unlike with GetPin.
  found->AddRef();
  return S_OK;
}

// The new pin is numbered for the next free slot but not entered there; until AddInputPin accepts
// it, it belongs to the caller.
EditorInputPin* EditorFilter::CreateInputPin() {
  CAutoLock l(&filterLock);
  HRESULT hr = S_OK;
  return NewInputPin(inputCount_ + 1, &hr);
}

// On 1 the filter owns the pin and deletes it in its destructor; on 0 the table is full and the
// pin stays with the caller.
int EditorFilter::AddInputPin(EditorInputPin* pin) {
  bool running = false;
  {
    CAutoLock l(&filterLock);
    if (inputCount_ >= kMaxInputs) return 0;
    delete inputs_[inputCount_];  // a placeholder GetPin made for this number
    inputs_[inputCount_++] = pin;
    // Lets pin enumerators notice that their list is out of date.
    IncrementPinVersion();
    running = !IsStopped();
  }
  // A pin added to a running filter gets what Pause would have given it.
  if (running) {
    pin->SetActivated(TRUE);
    pin->Active();
  }
  return 1;
}

HRESULT EditorFilter::StartWorker() {
  CAutoLock l(&m_WorkerLock);
  if (!ThreadExists() && !Create()) return E_FAIL;
  // State 1 stands for a started worker, 0 for one idled by Restart and 2 for a stopped one. It is
  // not changed when the loop reaches its end, so a later seek still starts delivery again.
  workerState_.store(1);
  CallWorker(kReqStart);
  return S_OK;
}

// DeliverLoop leaves when it sees a waiting request, and ThreadProc then takes it, so the call
// returns after the loop has ended. Stop already holds m_WorkerLock here, so that lock must allow
// re-entry by its own thread.
void EditorFilter::StopWorker() {
  CAutoLock l(&m_WorkerLock);
  workerState_.store(2);
  if (!ThreadExists()) return;
  CallWorker(kReqExit);
  Close();
}

HRESULT EditorFilter::Pause() {
  bool wasStopped;
  {
    CAutoLock l(&filterLock);
    // Read before the base class changes the state: only the step from stopped to paused starts
    // the worker, while pausing a running filter leaves it alone.
    wasStopped = IsStopped() != FALSE;
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
  }
  if (wasStopped) return StartWorker();
  return S_OK;
}

HRESULT EditorFilter::Stop() {
  std::vector<EditorInputPin*> pins;
  if (IsStopped()) return S_OK;
  // No new source is connected from here on, and one being connected is waited for first,
  // without the filter lock: connecting the new pin takes it.
  inst_->BeginStop();
  {
    CAutoLock l(&filterLock);
    // Tested again because another Stop may have finished while this one waited for the lock.
    if (IsStopped()) return S_OK;
    for (int i = 0; i < inputCount_; ++i)
      if (inputs_[i]) {
        // Wakes a worker or upstream thread waiting on the pin. The pins are copied to a list so
        // that the waiting below can be done after the lock is released.
        inputs_[i]->Deactivate();
        pins.push_back(inputs_[i]);
      }
  }
  // The seek threads and the worker are waited for without the filter lock.
  HRESULT result = S_OK;
  for (EditorInputPin* p : pins) {
    if (p->IsConnected()) {
      HRESULT hr = p->Inactive();
      // The first failure is what the caller gets, but the remaining pins are still shut down and
      // the filter still ends up stopped.
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    } else {
      p->StopSeekThread();
    }
    p->SetActivated(FALSE);
  }
  {
    CAutoLock w(&m_WorkerLock);
    // Comes before StopWorker: making the output inactive decommits its allocator, which releases
    // a worker blocked in GetDeliveryBuffer. Otherwise the wait for the worker might not end.
    if (output_ && output_->IsConnected()) output_->Inactive();
    StopWorker();
  }
  CAutoLock l(&filterLock);
  m_State = State_Stopped;
  return result;
}

DWORD EditorFilter::ThreadProc() {
  // The render connects clip sources from this thread: it creates COM objects.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    DWORD req = GetRequest();
    // Answered before the loop runs, so StartWorker returns without waiting for the delivery.
    Reply(0);
    if (req == kReqExit) break;
    if (req == kReqStart) DeliverLoop();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

// Length of one picture or of one block of 1152 sample frames, in 100 ns units with the fraction
// cut off: 25 pictures per second give 400000, 48000 Hz gives 240000. Without a usable rate a
// fixed value is taken, so that the loop still advances.
REFERENCE_TIME EditorFilter::UnitDuration() const {
  if (stream_ == 0) {
    double fr = inst_->GetFrameRate();
    return fr > 0 ? static_cast<REFERENCE_TIME>(1e7 / fr) : 333667;
  }
  const WAVEFORMATEX* w = inst_->GetAudioFormat();
  return w->nSamplesPerSec ? static_cast<REFERENCE_TIME>(1152.0 / w->nSamplesPerSec * 1e7) : 261224;
}

int64_t EditorFilter::UnitSize() const {
  return stream_ == 0 ? inst_->GetVideoFrameSize() : inst_->GetAudioFrameSize();
}

void EditorFilter::FlushInputs() {
  CAutoLock l(&filterLock);
  for (int i = 0; i < inputCount_; ++i)
    if (inputs_[i]) inputs_[i]->Flush();
}

void EditorFilter::FillUnit(REFERENCE_TIME t, uint8_t* buffer) { inst_->RenderSample(stream_, t, buffer); }

// Renders one unit after another at timeline time t and sends it downstream until the delivery
// stop, which is asked for again on each pass and may therefore move. Requests, a stale instance
// and errors end it early.
void EditorFilter::DeliverLoop() {
  finished_.store(0);
  const REFERENCE_TIME unit = UnitDuration();
  bool first = true;
  const REFERENCE_TIME origin = inst_->GetStartTime();
  EditorSeeking* seek = Seeking();
  REFERENCE_TIME t = origin + (seek ? seek->Start() : 0);
  t_.store(t);
  LoopStarts();
  EditorOutputPin* out = Output();
  if (t >= inst_->GetDeliveryStop(stream_)) {
    out->DeliverEndOfStream();
    finished_.store(1);
    LoopEnds();
    return;
  }
  // Drops what was buffered for an earlier position and clears the abort flags that Restart
  // raised.
  FlushInputs();
  int refusals = 0;
  // Stays true for the normal end, a refused buffer or a stale instance, which are followed by an
  // end of stream. A request or a run error clears it, and then none is sent.
  bool ended = true;
  while (t < inst_->GetDeliveryStop(stream_)) {
    // Only looks at the request; it is left for ThreadProc to take and answer.
    if (CheckRequest(nullptr)) {
      ended = false;
      break;
    }
    seek = Seeking();
    if (rangeChanged_.load() && seek) {
      rangeChanged_.store(0);
      seek->SetRange(inst_->GetStopTime() - inst_->GetStartTime());
    }
    // While Restart is flushing, the loop idles until the request arrives. Otherwise deliveries
    // refused because of the flush would count towards the retry limit.
    if (restarting_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    IMediaSample* sample = nullptr;
    if (FAILED(out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) break;
    // Tested after the buffer was obtained, since waiting for one can take long and the instance
    // may have gone stale meanwhile.
    if (inst_->IsStale()) {
      sample->Release();
      break;
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    LONG room = sample->GetSize();
    const int64_t size = UnitSize();
    if (!data || room < size) {
      sample->Release();
      inst_->SetRunError("The editor's delivery buffer is smaller than one unit.");
      NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
      ended = false;
      break;
    }
    FillUnit(t, data);
    const bool preview = inst_->IsPreview() != 0;
    if (preview && first && seek) out->DeliverNewSegment(seek->Start(), seek->Stop(), seek->Rate());
    first = false;
    int64_t actual = size;
    const REFERENCE_TIME base = preview && seek ? seek->Start() : origin;
    REFERENCE_TIME s = t - base, e = t + unit - base;
    // A file writer's sound ends with the last picture, to the sample: the last block is cut
    // there. (The MPEG sound encoder takes whole blocks; the preview plays on.)
    const REFERENCE_TIME stop = inst_->GetDeliveryStop(stream_);
    if (stream_ == 1 && !preview && inst_->Settings().outputType != 1 && t + unit > stop) {
      const WAVEFORMATEX* w = inst_->GetAudioFormat();
      // Rounds to the nearest sample frame. With 100000 units left at 48000 Hz this gives 480
      // frames, or 1920 bytes at 4 bytes each, instead of a full block of 4608. A result of 0
      // leaves the block uncut.
      const int64_t frames = ((stop - t) * static_cast<int64_t>(w->nSamplesPerSec) + UNITS / 2) / UNITS;
      if (w->nBlockAlign > 0 && frames > 0 && frames * w->nBlockAlign < size) {
        actual = frames * w->nBlockAlign;
        e = stop - base;
      }
    }
    sample->SetActualDataLength(static_cast<LONG>(actual));
    sample->SetTime(&s, &e);
    HRESULT hr = out->Deliver(sample);
    sample->Release();
    // Time advances only when the sample was accepted; after a refusal the same t is rendered
    // again into a new buffer, and only refusals in a row are counted.
    if (hr == S_OK) {
      refusals = 0;
      t += unit;
      t_.store(t);
      AfterDelivery(t);
    } else if (++refusals >= kEditorDeliverRetries) {
      // A downstream that keeps refusing would get the same sample for ever.
      inst_->SetRunError(std::string(stream_ == 0 ? "The video" : "The audio") +
                         " output refused the rendered samples; the render was stopped.");
      NotifyEvent(EC_ERRORABORT, FAILED(hr) ? hr : E_FAIL, 0);
      ended = false;
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  LoopEnds();
  if (!ended) return;
  // Gives room to upstream threads that are still waiting to store a sample nobody will read.
  FlushInputs();
  out->DeliverEndOfStream();
  finished_.store(1);
}

// Moves delivery to a new start: stop the loop, redirect the sources, start again. restartLock
// keeps two seeks from mixing their steps.
HRESULT EditorFilter::Restart() {
  CAutoLock serial(&restartLock);
  const bool wasDelivering = workerState_.load() == 1;
  EditorOutputPin* out = Output();
  if (wasDelivering) {
    restarting_.store(1);
    // Releases a worker held up in the downstream, while the Abort calls below release one waiting
    // for input. Both must happen before CallWorker, which returns only after the loop has been
    // left.
    out->DeliverBeginFlush();
    if (ThreadExists()) {
      {
        CAutoLock l(&filterLock);
        for (int i = 0; i < inputCount_; ++i)
          if (inputs_[i]) inputs_[i]->Abort();
      }
      workerState_.store(0);
      // Waits for the loop to see the request, without the filter lock: the worker may be
      // connecting a new source, which takes it.
      CallWorker(kReqNone);
    }
    restarting_.store(0);
    out->DeliverEndFlush();
  }
  EditorSeeking* seek = Seeking();
  const REFERENCE_TIME s = seek ? seek->Start() : 0;
  // Collected under the lock and used after it is released, so that the upstream seeks below do
  // not run with the filter lock held.
  std::vector<std::pair<EditorInputPin*, KvClipInst*>> pins;
  {
    CAutoLock l(&filterLock);
    for (int i = 0; i < inputCount_; ++i)
      if (inputs_[i])
        if (KvClipInst* ci = inputs_[i]->Entry()) pins.emplace_back(inputs_[i], ci);
  }
  for (auto& [pin, ci] : pins) {
    const REFERENCE_TIME target = ci->MapTime(s);
    // Each clip gets its target and flag. Those not sought below keep the flag, and PendingSeek
    // sends the seek when the pin is first read.
    pin->SetSeekTarget(target);
    pin->SetSeekPending();
    // A clip that covers s or begins within a second after it is sought at once.
    if (SecondsToUnits(ci->GetEnd()) >= s && SecondsToUnits(ci->GetStart()) <= s + 10000000) {
      if (target < SecondsToUnits(ci->GetSourceEnd())) pin->SeekUpstream(target);
      pin->ClearSeekPending();
    }
  }
  // Started last, so the first unit is rendered with the new targets in place. A filter that was
  // not delivering only keeps them.
  if (wasDelivering) return StartWorker();
  return S_OK;
}
