#pragma once
// An effect or transition laid over a stretch of a clip or track.
#include "engine/KvEditObj.h"
#include "platform/win/WinTypes.h"

class KvClip;
class KvFilterClass;

class KvFilter : public KvEditObj {
 public:
  KvFilter(KvClip* clip, KvFilterClass* cls, double start, double end, void* data);
  // Deletes the user data through the class's deleter when the class owns it.
  ~KvFilter() override;

  int ExtractFrame(EngineFrameProc proc, void* user, intptr_t a, intptr_t b) override;
  KvFile* GetSource() override;
  double GetFrameRate() override;

  // 0 without a class or callback; 1 effect; 2 transition; 3 transition with an extra callback.
  int GetKind() const;
  int IsVideo() const;
  int ApplyVideoEffect(BITMAPINFOHEADER* format, void* pixels, double sampleStart, double sampleEnd);
  int ApplyAudioEffect(WAVEFORMATEX* format, void* samples, int bytes, double sampleStart, double sampleEnd);
  int ApplyVideoTransition(BITMAPINFOHEADER* format, const void* first, const void* second, void* out,
                           double sampleStart, double sampleEnd);
  int ApplyAudioTransition(WAVEFORMATEX* format, int bytes, const void* first, const void* second, void* out,
                           double sampleStart, double sampleEnd);

  KvFilterClass* GetClass() const { return class_; }
  KvClip* GetOwner() const { return owner_; }
  void* GetData() const { return data_; }

 private:
  friend class KvClip;
  void Times(double sampleStart, double sampleEnd, double* t0, double* t1, double* length) const;
  void SetRange(double start, double end) {
    start_ = start;
    end_ = end;
  }

  KvFilterClass* class_;
  KvClip* owner_;
  void* data_;
  EngineUserDataDeleter deleter_;
};
