#pragma once
// The smart way of the edit target for DV-AVI output: the AVI smart run with DV sources, where
// a copied stretch of the other DV type or of another sound rate is first converted through a
// DirectShow graph, and whose join writes type-1 output (sound inside the frames) straight into
// the output file, while type-2 output gets its sound in a last pass.
#include <string>

#include "engine/KvAviSmartTarget.h"

class KvDVSmartTarget : public KvAviSmartTarget {
 public:
  explicit KvDVSmartTarget(KvJoblist* owner);
  ~KvDVSmartTarget() override;

  // The DV form: on the file's first interleaved stream the range moves inwards to multiples of
  // 30 frames; on a first video stream as the AVI form.
  static int FindDvCopyRange(const std::string& path, int* first, int* last, int* streamIndex);
  // Rewrites source frames [start, end) (seconds) of a DV-AVI file as a DV-AVI file of the
  // output's type, the sound resampled to 16-bit stereo at `rate` when asked; 1 success.
  int ConvertToDv(const std::string& source, int sourceType1, const std::string& output, int outputType1, int resample,
                  int rate, double start, double end);

 protected:
  SmartCopyTest CopyTest() const override { return &IsCopyableDvSource; }
  int FindRange(const std::string& path, int* first, int* last, int* streamIndex) override {
    return FindDvCopyRange(path, first, last, streamIndex);
  }
  bool NeedsConversion(const SmartSegment& seg) const override;
  int BeforeJoin(SmartSegmentList& list, int& k) override;
  int JoinSegments(SmartSegmentList& list, int& k) override;
  int FinalPasses() const override;
};
