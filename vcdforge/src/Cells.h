#pragma once
// The host's state and progress cells. The host reads them from another thread and writes the
// cancel value into the state cell at any time, so every access is atomic and a step value
// never replaces a cancel.
#include <atomic>
#include <cstdint>

namespace vcdf {

constexpr uint32_t kCancel = 0xFFFFFFFFu;

// The step values of the state cell.
enum Step : uint32_t {
  kSplitVideo = 1,
  kSplitAudio = 2,
  kVideo = 3,
  kAudio = 4,
  kScanVideo = 10,
  kScanAudio = 11,
  kWriteProgram = 12,
  kDone = 99,
};

inline bool Cancelled(uint32_t* state) {
  return state && std::atomic_ref<uint32_t>(*state).load(std::memory_order_acquire) == kCancel;
}

// Writes `step` unless the host has asked to cancel; false when it has.
inline bool EnterStep(uint32_t* state, uint32_t step) {
  if (!state) return true;
  std::atomic_ref<uint32_t> cell(*state);
  uint32_t seen = cell.load(std::memory_order_acquire);
  while (seen != kCancel)
    if (cell.compare_exchange_weak(seen, step, std::memory_order_acq_rel)) return true;
  return false;
}

inline void SetProgress(uint32_t* progress, uint32_t percent) {
  if (progress) std::atomic_ref<uint32_t>(*progress).store(percent > 100 ? 100 : percent, std::memory_order_release);
}

}  // namespace vcdf
