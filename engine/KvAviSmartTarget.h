#pragma once
// The smart way of the edit target for AVI output: stretches of the main track that show one
// copyable AVI clip keep their compressed samples, moved onto key frames of the source; the
// rest is re-encoded into AVI pieces; all pieces are copied sample by sample, in timeline
// order, into one picture file, and a last pass writes the output with that picture and the
// timeline's sound rendered anew.  The DV target is this run with a conversion pass and its own
// join.
#include <string>
#include <vector>

#include "engine/KvTarget.h"
#include "engine/SmartSegment.h"
#include "platform/vfw/AviFile.h"

class KvDShowEditTarget;

class KvAviSmartTarget : public KvTarget {
 public:
  explicit KvAviSmartTarget(KvJoblist* owner);
  ~KvAviSmartTarget() override;

  void SetEditTarget(KvDShowEditTarget* target) { edit_ = target; }
  // 1 success, 0 failure or stop; the edit target's done flag says the same.
  int Run() override;

  // Moves [*first, *last] onto the key frames of the file's first video stream: the first key
  // frame at or after *first and the last at or before *last; 0 when either is missing, the
  // two lie less than the margin apart, or the file has no video stream.
  static int FindCopyRange(const std::string& path, int* first, int* last, int* streamIndex) {
    return FindKeyRange(path, false, first, last, streamIndex);
  }
  // The weights of the run's steps: each re-encode (5 per frame), each conversion and each
  // piece of the join (1 per frame) and the sound pass (half of all before it).
  std::vector<unsigned> ProgressWeights(const SmartSegmentList& list) const;
  // The number of samples of the file's first video stream ('vids' or 'iavs'), and its index
  // among the file's streams; -1 when there is none or the file cannot be read.
  static long VideoLength(const std::string& path, int* streamIndex = nullptr);

 protected:
  virtual SmartCopyTest CopyTest() const { return &IsCopyableAviSource; }
  virtual int FindRange(const std::string& path, int* first, int* last, int* streamIndex) {
    return FindCopyRange(path, first, last, streamIndex);
  }
  // Whether a copy segment is converted before the join (the DV conversions).
  virtual bool NeedsConversion(const SmartSegment& /*seg*/) const { return false; }
  // Work between the re-encodes and the join (the DV conversions); 0 stops the run.
  virtual int BeforeJoin(SmartSegmentList& /*list*/, int& /*k*/) { return 1; }
  virtual int JoinSegments(SmartSegmentList& list, int& k);
  // How many passes follow the join (the AVI run's sound pass).
  virtual int FinalPasses() const { return 1; }

  // The copy range on the file's first video stream; with `dvForm` also on a first interleaved
  // DV stream, whose range moves inwards to multiples of 30 frames.
  static int FindKeyRange(const std::string& path, bool dvForm, int* first, int* last, int* streamIndex);
  // Copies every segment's samples in list order into a new file at `path`: its one stream as
  // the edit target's AVI video stream record and format say, or as the first piece's stream;
  // checks that the file holds every frame of the timeline.  0 after a reported failure or a
  // stop.
  int CopyAll(SmartSegmentList& list, int& k, const std::string& path, bool streamOfFirstPiece);
  // Re-encodes one segment into a new "filted_v.avi" and checks that it holds the segment's
  // frames; 0 after a reported failure or a stop.
  int EncodeSegment(SmartSegment& seg, int& k);
  // Appends the segment's samples to `out` at *position, key frames flagged as in the source;
  // 0 after a reported failure or a stop.
  // `lowDelay` 0 or 1: the MPEG-4 low_delay flag given to re-encoded key pictures (-1 none).
  int CopySamples(PAVISTREAM out, LONG* position, const SmartSegment& seg, PAVISTREAM source, int lowDelay = -1);
  // Renders the timeline's sound into the output beside the picture of `joined`.
  int SoundPass(const std::string& joined, int& k);
  int Fail(const char* what);
  bool Stopped();

  KvDShowEditTarget* edit_ = nullptr;
  bool stopped_ = false;

 private:
  int RunSegments(SmartSegmentList& list, int& k);
};
