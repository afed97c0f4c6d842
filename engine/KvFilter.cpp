/*
 * Binds a filter class's callbacks to a stretch of a clip and calls them with times counted from
 * the filter's own start. Each Apply method answers 0 when the class lacks its callback; otherwise
 * Times converts the sample's times and the callback's result is passed on. Source, frames and
 * frame rate come from owner_, which is null after construction.
 */
#include "engine/KvFilter.h"

#include "engine/KvClip.h"
#include "engine/KvFile.h"
#include "engine/KvFilterClass.h"

// The deleter is copied here, so the destructor does not have to reach through class_.
KvFilter::KvFilter(KvClip* clip, KvFilterClass* cls, double start, double end, void* data)
    : KvEditObj(start, end, clip ? clip->GetFrameRate() : 29.97),
      class_(cls),
      owner_(nullptr),
      data_(data),
      deleter_(cls ? cls->deleter : nullptr) {}

KvFilter::~KvFilter() {
  if (deleter_ && data_) deleter_(data_);
}

int KvFilter::ExtractFrame(EngineFrameProc proc, void* user, intptr_t a, intptr_t b) {
  KvFile* src = GetSource();
  if (!src || !owner_) return 0;
  // start_ counts from the owner's start: with an owner at 10 and start_ at 2 the source is asked
  // for second 12.
  return src->ExtractFrame(owner_->GetStart() + start_, proc, user, a, b);
}

KvFile* KvFilter::GetSource() { return owner_ ? owner_->GetSource() : nullptr; }
double KvFilter::GetFrameRate() { return owner_ ? owner_->GetFrameRate() : frameRate_; }

int KvFilter::GetKind() const {
  if (!class_) return 0;
  if (class_->videoEffect || class_->audioEffect) return 1;
  if (class_->videoTransition || class_->audioTransition) return class_->extra ? 3 : 2;
  return 0;
}

int KvFilter::IsVideo() const { return class_ && (class_->videoEffect || class_->videoTransition) ? 1 : 0; }

// Clips the sample to the filter: for a filter from 2 to 5, a sample from 1.5 to 2.5 gives t0 0,
// t1 0.5 and length 3. The two limits expect a sample that overlaps the filter.
void KvFilter::Times(double sampleStart, double sampleEnd, double* t0, double* t1, double* length) const {
  *length = end_ - start_;
  *t0 = sampleStart - start_;
  if (*t0 < 0) *t0 = 0;
  *t1 = sampleEnd - start_;
  if (*t1 > *length) *t1 = *length;
}

int KvFilter::ApplyVideoEffect(BITMAPINFOHEADER* format, void* pixels, double s, double e) {
  if (!class_ || !class_->videoEffect) return 0;
  double t0, t1, len;
  Times(s, e, &t0, &t1, &len);
  return class_->videoEffect(data_, format, pixels, t0, t1, len);
}

int KvFilter::ApplyAudioEffect(WAVEFORMATEX* format, void* samples, int bytes, double s, double e) {
  if (!class_ || !class_->audioEffect) return 0;
  double t0, t1, len;
  Times(s, e, &t0, &t1, &len);
  return class_->audioEffect(data_, format, samples, bytes, t0, t1, len);
}

int KvFilter::ApplyVideoTransition(BITMAPINFOHEADER* format, const void* first, const void* second, void* out,
                                   double s, double e) {
  if (!class_ || !class_->videoTransition) return 0;
  double t0, t1, len;
  Times(s, e, &t0, &t1, &len);
  return class_->videoTransition(data_, format, first, second, out, t0, t1, len);
}

int KvFilter::ApplyAudioTransition(WAVEFORMATEX* format, int bytes, const void* first, const void* second,
                                   void* out, double s, double e) {
  if (!class_ || !class_->audioTransition) return 0;
  double t0, t1, len;
  Times(s, e, &t0, &t1, &len);
  return class_->audioTransition(data_, format, bytes, first, second, out, t0, t1, len);
}
