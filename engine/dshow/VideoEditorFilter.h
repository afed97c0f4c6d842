#pragma once
// "Video Editor": delivers the run's frames as 24-bit bottom-up RGB, one frame per sample; each
// input pin holds one clip's decoded pictures in a two-slot ring between the clip's upstream
// thread and the worker that renders the timeline.
#include <vector>

#include "engine/dshow/EditorFilter.h"

class VideoEditorInputPin : public EditorInputPin {
 public:
  VideoEditorInputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  void SetFrameDuration(REFERENCE_TIME d) { frameDuration_ = d; }

  // The picture that covers source time t, copied into the pin's read buffer (valid until the
  // next read on this pin), and its size; NULL when the pin has no clip entry or no picture.
  uint8_t* ReadFrame(REFERENCE_TIME t, int64_t* size, int seekFlag);

 protected:
  int Store(IMediaSample* sample, REFERENCE_TIME segmentStart, int endMark) override;
  void ResetBuffer() override;

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    REFERENCE_TIME start = 0, stop = 0;
  };
  bool Empty() const { return w_ - r_ == 1 || r_ - w_ == 1; }
  bool Full() const { return !Empty(); }
  uint8_t* Copy(const Slot& s, int64_t* size);

  Slot slots_[2];
  int w_ = 0, r_ = -1;
  REFERENCE_TIME frameDuration_ = 333667;
  std::vector<uint8_t> read_;
};

class VideoEditorFilter : public EditorFilter {
 public:
  VideoEditorFilter(KvDShowEncodingInst* inst, LPUNKNOWN outer, HRESULT* phr);
  EditorInputPin* NewInputPin(int number, HRESULT* phr) override;
  HRESULT CheckOutputType(const CMediaType* mt) override;
  HRESULT DecideOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT OnQuality(Quality q) override;
  void PassQualityToInputs(Quality q) override;
  int FreezeState() const { return freeze_.load(); }

 protected:
  void FillUnit(REFERENCE_TIME t, uint8_t* buffer) override;
  void AfterDelivery(REFERENCE_TIME t) override;
  void LoopStarts() override;
  void LoopEnds() override;

 private:
  std::atomic<int> freeze_{0};
  std::atomic<REFERENCE_TIME> skipUntil_{0};
  std::vector<uint8_t> frozen_;
};
