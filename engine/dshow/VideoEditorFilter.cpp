// The "Video Editor" filter: frame ring per input, the frame read, the freeze of a late preview.
#include "engine/dshow/VideoEditorFilter.h"

#include <cstring>
#include <string>

#include "engine/KvClipInst.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinMediaTypes.h"

namespace {

// Returns a pointer into the media type's own format block, good only as long as that block lives.
// The length is tested before the cast, so a truncated block gives null, as does any format other
// than FORMAT_VideoInfo.
const BITMAPINFOHEADER* VideoHeader(const CMediaType* mt) {
  if (!mt || *mt->FormatType() != FORMAT_VideoInfo || !mt->Format() || mt->FormatLength() < sizeof(VIDEOINFOHEADER))
    return nullptr;
  return &reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->bmiHeader;
}

}  // namespace

VideoEditorInputPin::VideoEditorInputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : EditorInputPin(filter, lock, phr, name, 0) {}

HRESULT VideoEditorInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Video || *mt->Subtype() != MEDIASUBTYPE_RGB24) return E_INVALIDARG;
  const BITMAPINFOHEADER* h = VideoHeader(mt);
  if (!h || h->biBitCount != 24) return E_INVALIDARG;
  return S_OK;
}

// Empties the ring by moving r_ up behind w_, at most one step. The bytes stay in the slots, so
// once r_ is 0 or more ReadFrame can still fall back on an old picture.
void VideoEditorInputPin::ResetBuffer() {
  for (Slot& s : slots_) s.start = s.stop = 0;
  while (!Empty()) r_ = (r_ + 1) % 2;
}

// Returns 1 once a sample has been dealt with, 0 for an end mark or a stop. The end mark stores no
// picture; it sets data_ so that a reader waiting on an empty ring wakes and finds end_ set.
int VideoEditorInputPin::Store(IMediaSample* sample, REFERENCE_TIME segmentStart, int endMark) {
  if (endMark) {
    CAutoLock l(&cs_);
    end_.store(1);
    space_.Reset();
    data_.Set();
    return 0;
  }
  for (;;) {
    // Waits without holding cs_, because the reader needs that lock to free a slot.
    WaitEvent(space_);
    if (MustStop()) return 0;
    CAutoLock l(&cs_);
    // The event may be out of date by the time the lock is held, so the ring itself decides.
    if (Full()) continue;
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    const LONG n = sample->GetActualDataLength();
    BYTE* p = nullptr;
    if (n > 0 && SUCCEEDED(sample->GetPointer(&p)) && p) {
      Slot& s = slots_[w_];
      s.bytes.assign(p, p + n);
      // Sample times count from the start of their segment; adding it gives the source time that
      // ReadFrame compares with.
      s.start = start + segmentStart;
      s.stop = stop + segmentStart;
      // One unread picture already makes the ring full, as the other slot keeps the last one
      // passed over. From w_ 0 and r_ -1, a store gives w_ 1 (full); dropping that picture gives
      // r_ 0 (empty), and the next store goes to slot 1.
      w_ = (w_ + 1) % 2;
    }
    if (Full()) space_.Reset();
    if (!Empty()) data_.Set();
    return 1;
  }
}

// Call with cs_ held. The copy lets the caller use the picture after the lock is gone, when Store
// may overwrite the slot. On null, *size is left untouched.
uint8_t* VideoEditorInputPin::Copy(const Slot& s, int64_t* size) {
  if (s.bytes.empty()) return nullptr;
  read_.assign(s.bytes.begin(), s.bytes.end());
  if (size) *size = static_cast<int64_t>(read_.size());
  return read_.data();
}

uint8_t* VideoEditorInputPin::ReadFrame(REFERENCE_TIME t, int64_t* size, int seekFlag) {
  if (!Entry()) return nullptr;
  SeekFlag(t, seekFlag);
  while (active_.load() && !IsFlushing()) {
    if (!PendingSeek()) return nullptr;
    WaitEvent(data_);
    if (MustStop()) break;
    CAutoLock l(&cs_);
    if (Empty()) {
      if (end_.load()) break;
      continue;
    }
    // A picture serves while it lasts at least half a frame beyond t. With the default 333667,
    // half is 166833: a picture ending at 333667 is returned for t = 0, but for t = 333667 the
    // limit is 500500 and it is dropped. A returned picture stays in the ring, so the next read
    // may get it again.
    const REFERENCE_TIME m = t + frameDuration_ / 2;
    const int cur = (r_ + 1) % 2;
    if (slots_[cur].stop >= m) return Copy(slots_[cur], size);
    r_ = cur;  // too old: dropped
    if (Empty()) data_.Reset();
    if (!Full()) space_.Set();
  }
  // No new picture can come: the current one, else the last one shown.
  CAutoLock l(&cs_);
  if (!Empty()) return Copy(slots_[(r_ + 1) % 2], size);
  // r_ is -1 until a first picture has been passed over.
  if (r_ >= 0) return Copy(slots_[r_], size);
  return nullptr;
}

VideoEditorFilter::VideoEditorFilter(KvDShowEncodingInst* inst, LPUNKNOWN outer, HRESULT* phr)
    : EditorFilter(inst, "VEditor", outer, CLSID_VideoEditor, 0) {
  (void)phr;
}

EditorInputPin* VideoEditorFilter::NewInputPin(int number, HRESULT* phr) {
  std::string n = "In " + std::to_string(number);
  std::u16string name(n.begin(), n.end());
  return new VideoEditorInputPin(this, &filterLock, phr, name.c_str());
}

HRESULT VideoEditorFilter::CheckOutputType(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Video || *mt->Subtype() != MEDIASUBTYPE_RGB24) return E_INVALIDARG;
  const BITMAPINFOHEADER* h = VideoHeader(mt);
  // Only a positive height, meaning bottom-up rows, is accepted; the input pins do not test the
  // sign.
  if (!h || h->biHeight <= 0 || h->biBitCount != 24) return E_INVALIDARG;
  return S_OK;
}

HRESULT VideoEditorFilter::DecideOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  int64_t size = static_cast<int64_t>(static_cast<double>(inst_->GetVideoFrameSize()) * 1.5);
  if (size <= 0) {
    const BITMAPINFOHEADER* h = inst_->GetVideoFormat();
    // Rounds the width up to a multiple of 8: 350 pixels count as 44 * 8 = 352, at 3 bytes each
    // for 24-bit video.
    size = static_cast<int64_t>(h->biBitCount / 8) * ((h->biWidth + 7) / 8) * h->biHeight * 8;
  }
  request->cBuffers = 1;
  request->cbBuffer = static_cast<LONG>(size);
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may report success yet grant less than was asked for.
  if (actual.cBuffers < 1 || actual.cbBuffer < request->cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT VideoEditorFilter::OnQuality(Quality q) {
  // Late is in 100 ns units, so a freeze starts beyond 2 seconds. At t_ = 50000000 with Late =
  // 30000000, pictures resume at 80000000. The resume time is stored before the state, so whoever
  // sees state 1 reads the matching time.
  if (q.Late > 20000000 && freeze_.load() == 0) {
    skipUntil_.store(t_.load() + q.Late);
    freeze_.store(1);
  }
  return S_FALSE;
}

void VideoEditorFilter::PassQualityToInputs(Quality q) {
  const int n = GetInputCount();
  for (int i = 1; i <= n; ++i)
    if (EditorInputPin* p = GetInput(i)) p->PassNotify(q);
}

void VideoEditorFilter::LoopStarts() {
  freeze_.store(0);
  skipUntil_.store(0);
}

void VideoEditorFilter::LoopEnds() { frozen_.clear(); }

// freeze_ goes 0 (render), 1 (freeze requested), 2 (repeat the kept picture). In state 1 one more
// picture is rendered and kept, then each input with a clip entry is told to seek to the resume
// time. A kept picture of another size is not used; the unit is rendered instead.
void VideoEditorFilter::FillUnit(REFERENCE_TIME t, uint8_t* buffer) {
  const size_t size = static_cast<size_t>(UnitSize());
  if (freeze_.load() == 2 && frozen_.size() == size) {
    std::memcpy(buffer, frozen_.data(), size);
    return;
  }
  inst_->RenderSample(0, t, buffer);
  if (freeze_.load() == 1) {
    frozen_.assign(buffer, buffer + size);
    freeze_.store(2);
    const REFERENCE_TIME resume = skipUntil_.load();
    const int n = GetInputCount();
    for (int i = 1; i <= n; ++i) {
      EditorInputPin* p = GetInput(i);
      KvClipInst* ci = p ? p->Entry() : nullptr;
      if (!ci) continue;
      p->SetSeekTarget(ci->MapTime(resume));
      p->SetSeekPending();
    }
  }
}

// Tested after each delivery, so the unit that reaches the resume time is the last of the freeze.
void VideoEditorFilter::AfterDelivery(REFERENCE_TIME t) {
  if (freeze_.load() != 0 && t >= skipUntil_.load()) freeze_.store(0);
}
