#pragma once
// The smart way of the edit target for MPEG output: stretches of the main track that show one
// copyable MPEG clip are cut out of their source group-exact; the edges of each such stretch,
// gaps, filtered stretches and other clips are re-encoded; the sound of the whole range is
// encoded once; the video pieces are joined in timeline order and multiplexed with the sound
// into the edit target's output.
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
  // Cuts every copy segment of the list, in order, from progress step 0 on; answers how many
  // there are, or -1 when the job list says to stop.
  static int CopySegments(KvJoblist* job, SmartSegmentList& list);
  // Deletes the list's local pieces and the sound, and empties both.
  static void DeletePieces(KvJoblist* job, SmartSegmentList& list, std::string& audioPath);
  // Re-encodes one segment's frames into a new "filted_v" piece (its output path) and checks it:
  // 1, 0 on a failure (told to the job list), -1 when the job list says to stop.
  static int ReencodeSegment(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list, SmartSegment& seg);
  // A re-encoded piece takes the sequence header of the copied piece beside it (nearest before,
  // else after), so that decoders see one stream where the pieces meet; 0 when that fails.
  static int AdoptNeighbourHeaders(KvJoblist* job, const SmartSegmentList& list, const SmartSegment* seg);
  // Joins the pieces of the list in order into the first one and multiplexes it with the sound
  // into the edit target's output, from progress step k on.  Every piece and the sound are
  // deleted on every way out; the edit target's done flag tells success.
  static int JoinAndMultiplex(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list,
                              std::string& audioPath, int k);

 private:
  int Fail(const char* what);

  KvDShowEditTarget* edit_ = nullptr;
};
