#pragma once
// The smart way of the edit target for MPEG output: stretches of the main track that show one
// copyable MPEG clip are cut out of their source group-exact; the edges of each such stretch,
// gaps, filtered stretches and other clips are re-encoded, while the cuts go on, on a thread of
// their own.  Where a copied stretch's sound is its source's, unchanged and in the output's
// format, it is copied with the pictures and only the sound of the other stretches is encoded;
// otherwise the sound of the whole range is encoded once.  The pieces are joined in timeline
// order and multiplexed into the edit target's output.
#include <string>
#include <vector>

#include "engine/KvTarget.h"
#include "engine/SmartSegment.h"

class KvDShowEditTarget;

class KvMpegSmartTarget : public KvTarget {
 public:
  explicit KvMpegSmartTarget(KvJoblist* owner);
  ~KvMpegSmartTarget() override;

  void SetEditTarget(KvDShowEditTarget* target) { edit_ = target; }
  // The multiplexer's answer (non-zero success), or 0 when the run failed or was stopped.  The
  // edit target's done flag tells success.
  int Run() override;

  // One weight per copy segment, one per re-encode segment, the sound pass and the join.
  static std::vector<unsigned> ProgressWeights(const SmartSegmentList& list, int a, int b);

  // Cuts one copy segment out of its source group-exact and moves it onto the pictures really
  // copied; false (the segment without clip, so that closing the list re-encodes it) when not.
  static bool CopySegment(KvJoblist* job, SmartSegment& seg, int step, bool firstOfList, bool lastOfList);
  // What a cut answered, applied to its segment: the segment moves onto the copied pictures
  // (true), or loses its clip and its pieces so that closing the list re-encodes it (false).
  // `first` and `last` are the source frames copied, `pictures` those counted in the piece.
  static bool TakeCopyResult(KvJoblist* job, SmartSegment& seg, int answer, uint32_t first, uint32_t last,
                             int64_t pictures);
  // Whether the sound of a copy segment's span can be taken from its source unchanged: the first
  // audio track shows the same clip of the same file over the whole span, nothing else sounds
  // there, no audio filter lies over it, and the source's sound is Layer II in the output's
  // bit rate, sample rate and mode.
  static bool CanCopySound(KvDShowEditTarget* edit, const SmartSegment& seg);
  // Writes the sound pieces of the list, in order, into a new "audio_full" file (its name in
  // `audioPath`).  Whole frames are taken, so that at the end of every segment the sound ends
  // within half a frame of the pictures: surplus frames at a piece's end are left out, a piece
  // short of frames is completed by repeating its last frame.  0 on a failure (with a text).
  static int JoinSound(KvJoblist* job, const SmartSegmentList& list, double rate, int a, std::string& audioPath);
  // Cuts every copy segment of the list, in order, from progress step 0 on; answers how many
  // there are, or -1 when the job list says to stop.
  static int CopySegments(KvJoblist* job, SmartSegmentList& list);
  // Deletes the list's local pieces and the sound, and empties both.
  static void DeletePieces(KvJoblist* job, SmartSegmentList& list, std::string& audioPath);
  // Re-encodes one segment's frames into a new "filted_v" piece (its output path) and checks it:
  // 1, 0 on a failure (told to the job list), -1 when the job list says to stop.
  // With `withSound` the segment's sound is encoded in the same pass into a "filted_a" piece
  // (its audio path).
  static int ReencodeSegment(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list, SmartSegment& seg,
                             bool withSound = false);
  // A re-encoded piece takes the sequence header of the copied piece beside it (nearest before,
  // else after), so that decoders see one stream where the pieces meet; 0 when that fails.
  static int AdoptNeighbourHeaders(KvJoblist* job, const SmartSegmentList& list, const SmartSegment* seg);
  // Joins the pieces of the list in order into the first one and multiplexes it with the sound
  // into the edit target's output, from progress step k on.  Every piece and the sound are
  // deleted on every way out; the edit target's done flag tells success.
  // With `chained` the pieces are not joined into one file: the copied pieces' time codes
  // already count the output's pictures, the others' are set in place, and the multiplexer
  // reads the pieces one after the other.
  static int JoinAndMultiplex(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list,
                              std::string& audioPath, int k, bool chained = false);

 private:
  int Fail(const char* what);
  // Cuts the copy segments on a thread of their own and meanwhile re-encodes each stretch
  // between them as soon as the cuts beside it know their bounds; afterwards closes the list
  // and re-encodes what is still missing.  The next progress step, -1 on a stop, -2 on a
  // failure (told to the job list).
  int CopyAndReencode(SmartSegmentList& list, int a, int b, bool soundByPieces);

  KvDShowEditTarget* edit_ = nullptr;
};
