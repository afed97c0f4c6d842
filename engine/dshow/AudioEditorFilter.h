#pragma once
// "Audio Editor": delivers the run's PCM in blocks of 1152 sample frames; each input pin holds
// one block of one clip's sound, snapped onto the expected times, between the clip's upstream
// thread and the worker that renders the timeline.
#include <vector>

#include "engine/dshow/EditorFilter.h"

class AudioEditorInputPin : public EditorInputPin {
 public:
  AudioEditorInputPin(EditorFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  void SetBlockDuration(REFERENCE_TIME d) { blockDuration_ = d; }
  void SetBlockAlign(int a) { blockAlign_ = a; }

  // One block of PCM for source time t (silence when none); never NULL.
  uint8_t* ReadBlock(REFERENCE_TIME t, int seekFlag);
  // 1 with the destination filled (block or silence); 0 when the pin is stopped or has no
  // clip entry.
  int TakeBlock(REFERENCE_TIME t, uint8_t* dest, int seekFlag);

 protected:
  int Store(IMediaSample* sample, REFERENCE_TIME segmentStart, int endMark) override;
  void ResetBuffer() override;

 private:
  int64_t BlockBytes() const { return static_cast<int64_t>(blockAlign_) * 1152; }
  std::vector<uint8_t> block_;
  int64_t blockSize_ = -1, fill_ = 0;
  int blockAlign_ = 4;
  REFERENCE_TIME blockDuration_ = 261224;
  REFERENCE_TIME sampleStart_ = 0, expected_ = 0, blockStart_ = 0, fillTime_ = 0;
  bool haveExpected_ = false;  // a sample was stored since the last reset: expected_ holds its stop
  std::vector<uint8_t> read_;
};

class AudioEditorFilter : public EditorFilter {
 public:
  AudioEditorFilter(KvDShowEncodingInst* inst, LPUNKNOWN outer, HRESULT* phr);
  EditorInputPin* NewInputPin(int number, HRESULT* phr) override;
  HRESULT CheckOutputType(const CMediaType* mt) override { return CheckFormat(mt); }
  HRESULT DecideOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT CheckFormat(const CMediaType* mt);
};
