// The "Audio Editor" filter: one block per input, snapped onto the expected times, and the
// block read.
#include "engine/dshow/AudioEditorFilter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/KvClipInst.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinMediaTypes.h"

AudioEditorInputPin::AudioEditorInputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : EditorInputPin(filter, lock, phr, name, 1) {}

HRESULT AudioEditorInputPin::CheckMediaType(const CMediaType* mt) {
  return static_cast<AudioEditorFilter*>(filter_)->CheckFormat(mt);
}

// Called with cs_ held, by Flush and Inactive. The block size of -1 makes the next Store allocate
// a block anew, and clearing haveExpected_ lets the next sample keep its own time.
void AudioEditorInputPin::ResetBuffer() {
  block_.clear();
  block_.shrink_to_fit();
  blockSize_ = -1;
  fill_ = 0;
  sampleStart_ = expected_ = blockStart_ = fillTime_ = 0;
  haveExpected_ = false;
}

// Runs on the upstream's thread and copies one sample into the single block, waiting for the
// reader whenever the block is full. It returns 0 only when the pin must stop, which Receive turns
// into S_FALSE; an empty or dropped sample still counts as taken.
int AudioEditorInputPin::Store(IMediaSample* sample, REFERENCE_TIME segmentStart, int endMark) {
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  start += segmentStart;
  stop += segmentStart;
  {
    CAutoLock l(&cs_);
    // Small steps between samples are closed onto the expected time. The first sample after a
    // reset keeps its own time: a stream whose sound starts late (a Windows Media decoder's
    // first frame at 92 ms) would otherwise be pulled onto 0 and play early.
    const REFERENCE_TIME d = start - expected_;
    // Steps of up to 100 ms either way are closed, and the stop moves along so that the duration
    // stays the same. With 5000000 expected, a sample of 5000300 to 5261524 becomes 5000000 to
    // 5261224.
    if (haveExpected_ && d != 0 && d >= -1000000 && d <= 1000000) {
      start = expected_;
      stop -= d;
    }
    sampleStart_ = start;
    expected_ = stop;
    haveExpected_ = true;
  }
  const LONG n = sample->GetActualDataLength();
  BYTE* p = nullptr;
  if (n <= 0) return 1;
  if (FAILED(sample->GetPointer(&p)) || !p) return 1;
  int64_t stored = 0;
  for (;;) {
    WaitEvent(space_);
    if (MustStop()) return 0;
    CAutoLock l(&cs_);
    // The event is waited for without the lock, so the block is tested again once the lock is
    // held; a full block must not be overwritten before it is read.
    if (blockSize_ > 0 && fill_ == blockSize_) continue;
    if (blockSize_ <= 0 || block_.empty()) {
      blockSize_ = BlockBytes();
      block_.assign(static_cast<size_t>(blockSize_), 0);
      fill_ = 0;
    }
    int64_t len = std::min<int64_t>(blockSize_ - fill_, n - stored);
    // The time of the next byte is interpolated over the sample. With 2304 of 4608 bytes stored
    // and a sample running from 0 to 261224, it is 130612.
    const REFERENCE_TIME tp =
        static_cast<REFERENCE_TIME>(start + static_cast<double>(stored) / n * static_cast<double>(stop - start) + 0.5);
    if (fill_ > 0 && (tp - fillTime_ > 1000000 || fillTime_ - tp > 1000000)) {
      // A gap: less than half a block is thrown away, more is completed with silence; the rest
      // of this sample is dropped.
      if (fill_ < blockSize_ / 2) {
        fill_ = 0;
      } else {
        std::memset(block_.data() + fill_, 0, static_cast<size_t>(blockSize_ - fill_));
        fill_ = blockSize_;
        fillTime_ = blockStart_ + blockDuration_;
        space_.Reset();
        if (endMark) end_.store(1);
        data_.Set();
      }
      return 1;
    }
    if (fill_ == 0) blockStart_ = tp;
    std::memcpy(block_.data() + fill_, p + stored, static_cast<size_t>(len));
    fill_ += len;
    stored += len;
    fillTime_ =
        static_cast<REFERENCE_TIME>(start + static_cast<double>(stored) / n * static_cast<double>(stop - start) + 0.5);
    if (fill_ == blockSize_) {
      // The end time comes from the nominal block duration, so rounding in the interpolated times
      // does not reach the reader's comparison. Both events change under the lock, together with
      // the fill level they describe.
      fillTime_ = blockStart_ + blockDuration_;
      space_.Reset();
      data_.Set();
      // The end mark goes up only with a completed block; what is left of the sample lies past the
      // wanted sound and is dropped.
      if (endMark) {
        end_.store(1);
        return 1;
      }
    }
    if (stored >= n) return 1;
  }
}

// The counterpart of Store on the rendering thread: it requests any pending seek, waits for a full
// block and compares its times with the middle of the wanted one.
int AudioEditorInputPin::TakeBlock(REFERENCE_TIME t, uint8_t* dest, int seekFlag) {
  if (!Entry()) return 0;
  SeekFlag(t, seekFlag);
  const size_t bytes = static_cast<size_t>(BlockBytes());
  for (;;) {
    if (!PendingSeek()) return 0;
    for (;;) {
      WaitEvent(data_);
      if (MustStop()) return 0;
      CAutoLock l(&cs_);
      if (blockSize_ > 0 && fill_ == blockSize_) break;
      // At the end of the stream a partly filled block is not handed out; the reader gets silence
      // instead of waiting for data that will not come.
      if (end_.load()) {
        std::memset(dest, 0, bytes);
        return 1;
      }
    }
    CAutoLock l(&cs_);
    if (!(blockSize_ > 0 && fill_ == blockSize_)) continue;
    // For t = 1000000 and a duration of 261224 the middle is 1130612. A block starting later is
    // kept for a later read and silence is returned; one ending earlier is discarded and the next
    // is awaited.
    const REFERENCE_TIME m = t + blockDuration_ / 2;
    if (m < blockStart_) {
      std::memset(dest, 0, bytes);
      return 1;
    }
    const bool tooOld = m > fillTime_;
    if (!tooOld) std::memcpy(dest, block_.data(), std::min(bytes, block_.size()));
    fill_ = 0;
    data_.Reset();
    space_.Set();
    if (!tooOld) return 1;
  }
}

// The returned buffer belongs to the pin and is overwritten by the next call. A failed TakeBlock
// gives silence, so the caller needs no error path.
uint8_t* AudioEditorInputPin::ReadBlock(REFERENCE_TIME t, int seekFlag) {
  const size_t bytes = static_cast<size_t>(BlockBytes());
  if (read_.size() != bytes) read_.assign(bytes, 0);
  if (!TakeBlock(t, read_.data(), seekFlag)) std::memset(read_.data(), 0, bytes);
  return read_.data();
}

AudioEditorFilter::AudioEditorFilter(KvDShowEncodingInst* inst, LPUNKNOWN outer, HRESULT* phr)
    : EditorFilter(inst, "AEditor", outer, CLSID_AudioEditor, 1) {
  (void)phr;
}

EditorInputPin* AudioEditorFilter::NewInputPin(int number, HRESULT* phr) {
  // The number after the blank is what FindPin reads back from the id.
  std::string n = "In " + std::to_string(number);
  std::u16string name(n.begin(), n.end());
  return new AudioEditorInputPin(this, &filterLock, phr, name.c_str());
}

// Serves the input pins and the output alike, so sound passes through without conversion. The copy
// into a zeroed structure accepts formats of only 16 bytes, which lack the trailing cbSize field.
HRESULT AudioEditorFilter::CheckFormat(const CMediaType* mt) {
  if (!mt || *mt->Type() != MEDIATYPE_Audio || *mt->FormatType() != FORMAT_WaveFormatEx || !mt->Format() ||
      mt->FormatLength() < 16)
    return VFW_E_TYPE_NOT_ACCEPTED;
  WAVEFORMATEX w{};
  std::memcpy(&w, mt->Format(), std::min<size_t>(sizeof w, mt->FormatLength()));
  const WAVEFORMATEX* run = inst_->GetAudioFormat();
  if (w.wFormatTag != run->wFormatTag || w.nChannels != run->nChannels || w.nSamplesPerSec != run->nSamplesPerSec ||
      w.wBitsPerSample != run->wBitsPerSample)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT AudioEditorFilter::DecideOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  request->cBuffers = 1;
  request->cbBuffer = static_cast<LONG>(std::max<int64_t>(inst_->GetAudioFrameSize(), 300000));
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // DeliverLoop aborts the run when a buffer cannot hold one whole unit, so an allocator that
  // grants less than requested is refused here, at connection time.
  if (actual.cBuffers < 1 || actual.cbBuffer < request->cbBuffer) return E_FAIL;
  return S_OK;
}
