#pragma once
// The network way of the edit target for MPEG output: the timeline is planned as in the smart
// way (copies only when the render mode is smart), the stretches to re-encode are cut into parts
// of at least "NetMinimumFrames" frames and dealt out to the processors, render workers started
// for the run (job-list property "NetProcessors": host names, "local" for a child process).
// Each processor gets the whole edit by text commands, renders its parts and serves them back;
// the first renders the sound.  A part whose processor failed, died or did not answer in time is
// rendered on this machine.  The parts are joined in timeline order and multiplexed with the
// sound into the edit target's output.
#include <memory>
#include <string>
#include <vector>

#include "engine/KvTarget.h"
#include "engine/SmartSegment.h"

class KvDShowEditTarget;
class KvFile;
class KvProcessor;
class KvWorkerProcessor;

class KvMpegNetTarget : public KvTarget {
 public:
  explicit KvMpegNetTarget(KvJoblist* owner);
  ~KvMpegNetTarget() override;

  void SetEditTarget(KvDShowEditTarget* target) { edit_ = target; }
  void SetSmart(int smart) { smart_ = smart; }

  // Reads "NetMinimumFrames" (refused below 1, with an error: 0) and the processor list.
  int Prepare();
  // How many processors the settings name.
  int GetConfiguredCount() const { return static_cast<int>(hosts_.size()); }

  // The multiplexer's answer (non-zero success), 0 on a failure or a stop; the edit target's
  // done flag tells success.
  int Run() override;

  int IsCopyableSource(KvFile* source);
  // Sends the edit (profile, source files, clips of the first track) to one processor; 1 or 0.
  int SendTargetToProcessor(KvProcessor* processor);
  // Cuts the re-encode segments into parts of at least `minimumFrames` frames and deals them out
  // to `processors` (at least 1) by load; copy segments stay in place.
  static void DistributeParts(const SmartSegmentList& segments, int processors, int minimumFrames,
                              SmartSegmentList& parts);
  // Makes a remote file local: a processor's stream is copied into a new temporary file whose
  // writes are checked.  1 or 0.
  int FetchRemoteFile(const std::string& name, std::string* localPath);
  // The entries of a processor list: separated by commas or white space.
  static std::vector<std::string> ParseProcessorList(const std::string& text);

 private:
  void StartProcessors();
  void StopProcessors();
  // Renders a part on this machine into a new piece; 1, 0 (told) or -1 on a stop.
  int RenderHere(SmartSegmentList& parts, SmartSegment& part);

  KvDShowEditTarget* edit_ = nullptr;
  int smart_ = 0;
  int minimum_ = 1800;
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<KvWorkerProcessor>> procs_;
};
