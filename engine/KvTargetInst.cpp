/*
 * Keeps one running instance's copy of its target's format and holds per-stream locks while the
 * timeline changes. Construction copies the format and registers with the target; Run can replace
 * the copy with the preview format. The target's Ask and Tell calls end in the Changing and
 * Changed pairs, which lock and unlock.
 */
#include "engine/KvTargetInst.h"

#include "engine/KvTarget.h"

KvTargetInst::KvTargetInst(KvTarget* target, IGraphBuilder* graph) : target_(target), graph_(graph) {
  if (target) {
    frameRate_ = target->GetFrameRate();
    video_ = *target->GetVideoFormat();
    audio_ = *target->GetAudioFormat();
    joblist_ = target->GetOwner();
    target->AddObserver(this);
  }
}

KvTargetInst::~KvTargetInst() = default;

ULONG KvTargetInst::AddRef() { return ++refs_; }

// The count is kept in a local because the object may be gone after the delete.
ULONG KvTargetInst::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// The exchange lets only one caller see the target, so it is unregistered once. The target's
// reference may be the last, so don't touch the object afterwards.
void KvTargetInst::Detach() {
  if (KvTarget* t = target_.exchange(nullptr)) t->RemoveObserver(this);
}

std::recursive_mutex* KvTargetInst::ClipLock(int stream) {
  return stream == 0 || stream == 1 ? &clipLocks_[stream] : nullptr;
}

std::recursive_mutex* KvTargetInst::FilterLock(int stream) {
  return stream == 0 || stream == 1 ? &filterLocks_[stream] : nullptr;
}

void* KvTargetInst::ReadClipData(KvClipInst*, REFERENCE_TIME, intptr_t*) { return nullptr; }

// Returns with the lock held; ClipChanged must release it on the same thread, as a recursive mutex
// requires.
int KvTargetInst::ClipChanging(int stream) {
  std::recursive_mutex* m = ClipLock(stream);
  if (!m) return 0;
  m->lock();
  return 1;
}

int KvTargetInst::ClipChanged(int stream, KvObject*, int) {
  if (std::recursive_mutex* m = ClipLock(stream)) m->unlock();
  return 1;
}

int KvTargetInst::FilterChanging(int stream) {
  std::recursive_mutex* m = FilterLock(stream);
  if (!m) return 0;
  m->lock();
  return 1;
}

int KvTargetInst::FilterChanged(int stream, KvObject*, int) {
  if (std::recursive_mutex* m = FilterLock(stream)) m->unlock();
  return 1;
}

// Only a preview with a live target changes the format. At 320 by 240 the image takes 320 * 240 *
// 3 = 230400 bytes.
int KvTargetInst::Run(int preview) {
  if (!preview) return 1;
  KvTarget* t = target_.load();
  if (!t) return 1;
  preview_ = 1;
  int w = 0, h = 0, rate = 0;
  double fps = 0;
  t->GetPreviewSettings(&w, &h, &fps, &rate);
  video_ = BITMAPINFOHEADER{};
  video_.biSize = 40;
  video_.biWidth = w;
  video_.biHeight = h;
  video_.biPlanes = 1;
  video_.biBitCount = 24;
  video_.biCompression = BI_RGB;
  video_.biSizeImage = static_cast<DWORD>(static_cast<int64_t>(w) * h * 3);
  frameRate_ = fps;
  audio_ = WAVEFORMATEX{};
  audio_.wFormatTag = WAVE_FORMAT_PCM;
  audio_.nChannels = 2;
  audio_.wBitsPerSample = 16;
  audio_.nSamplesPerSec = static_cast<DWORD>(rate);
  audio_.nBlockAlign = 4;
  audio_.nAvgBytesPerSec = static_cast<DWORD>(rate) * 4u;
  return 1;
}

int64_t KvTargetInst::GetVideoFrameSize() const {
  return static_cast<int64_t>(video_.biBitCount / 8) * video_.biHeight * video_.biWidth;
}

// A block of 4 bytes gives 4 * 1152 = 4608.
int64_t KvTargetInst::GetAudioFrameSize() const { return static_cast<int64_t>(audio_.nBlockAlign) * 1152; }
