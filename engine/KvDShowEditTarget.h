#pragma once
// The edit target: renders a timeline of video and audio tracks into one output file of a
// chosen kind (MPEG program stream, AVI, DV-AVI or Windows Media).  Its settings come from the
// option dialogs (SetCapabilities) or from a property string (SetProperties); its run takes one
// of four ways: the merge way copies whole MPEG clips through the MPEG merge target, the smart
// ways copy what they can and re-encode the rest, the full way re-encodes the whole timeline
// through an encoding instance.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/KvTarget.h"
#include "mpeg/MpegStreamInfo.h"
#include "platform/vfw/AviFile.h"

struct KvEncodeSettings;
class KvDShowEncodingInst;
struct KvMpegSettingsState;
struct KvDvSettingsState;
struct KvAviSettingsState;
struct KvWmvProfileState;

class KvDShowEditTarget : public KvTarget {
 public:
  // Output types.
  enum : int { kTypeNone = -1, kTypeMpeg = 1, kTypeAvi = 2, kTypeDvAvi = 3, kTypeWmv = 5 };
  // Render modes.
  enum : int { kRenderFull = 0, kRenderSmartMpeg = 1, kRenderSmartAvi = 2, kRenderMerge = 10 };

  explicit KvDShowEditTarget(KvJoblist* owner);
  ~KvDShowEditTarget() override;

  int SetCapabilities(void* parent, const char* text) override;
  int SetFormatFromClip(KvClip* clip) override;
  std::string GetFormatString() override;
  int ApplyProperties() override;
  int AddClip(KvClip* clip) override;
  int BuildPreview(IGraphBuilder** graph) override;
  int RenderToGraph(IGraphBuilder* graph) override;
  int Run() override;
  int Estimate(int64_t* size, int64_t* secondSize, double* seconds) override;
  int CopySettings(KvTarget* dest) override;
  double GetEndTime() override;
  double GetDuration() override;
  int GetType() override { return outputType_; }

  // Re-encodes one range of the timeline into elementary-stream or AVI files (for the smart
  // targets).
  int EncodeRange(double start, double end, const char* videoPath, const char* audioPath, int audioOnly);
  // Latest end minus earliest start of the timeline, 100 ns.
  int64_t ComputeDuration();
  int IsSimpleTimeline();
  // The smart targets tell the run's success through the edit target's done flag.
  void SetDone(int done) { done_ = done; }

  // The settings, as the encoding instance and the smart targets read them.
  int GetRenderMode() const { return renderMode_; }
  int GetNetFlag() const { return netFlag_; }
  MpegStreamInfo& MpegSettings() { return mpeg_; }
  int GetInterlace() const { return interlace_; }
  int GetTopFirst() const { return topFirst_; }
  int GetDeinterlace() const { return deinterlace_; }
  int GetSearchMode() const { return searchMode_; }
  const std::string& AviVideoCompressor() const { return aviVideoCompressor_; }
  const std::string& AviAudioCompressor() const { return aviAudioCompressor_; }
  const AVISTREAMINFO& AviVideoStreamInfo() const { return aviVideoInfo_; }
  const AVISTREAMINFO& AviAudioStreamInfo() const { return aviAudioInfo_; }
  const std::vector<uint8_t>& VideoFormatBlock() const { return videoBlock_; }
  const std::vector<uint8_t>& AudioFormatBlock() const { return audioBlock_; }
  const std::vector<uint8_t>& CompressorState() const { return compressorState_; }
  int GetAviQuality() const { return aviQuality_; }
  int GetAviKeyFrameRate() const { return aviKeyFrameRate_; }
  int GetDvType1() const { return dvType1_; }
  int GetDvNtsc() const { return dvNtsc_; }
  int GetDvSizeKind() const { return dvSizeKind_; }
  int GetDvAudioRate() const { return dvAudioRate_; }
  int GetWmvProfileIndex() const { return wmvProfile_; }
  int64_t EarliestStart() const { return earliestStart_; }
  int64_t LatestEnd() const { return latestEnd_; }
  const std::vector<KvClip*>& VideoTracks() const { return videoTracks_; }
  const std::vector<KvClip*>& AudioTracks() const { return audioTracks_; }

  // What the option dialogs' answers make of the settings (the steps of SetCapabilities).
  void TakeMpegSettings(const KvMpegSettingsState& dlg);
  void TakeDvSettings(const KvDvSettingsState& dlg);
  void TakeAviSettings(const KvAviSettingsState& dlg);
  void TakeWmvProfile(const KvWmvProfileState& dlg);
  // The candidate clips and the starting values of the MPEG settings dialog, and the candidates
  // of the DV (dv) or AVI dialog.
  void CollectMpegCandidates(KvMpegSettingsState& dlg);
  std::vector<KvClip*> CollectAviCandidates(bool dv);

 private:
  int RunMerge();
  // The ways that need the encoding instance or the smart and network targets.
  int RunFull();
  int RunSmart();
  int RunNet();
  // The encoding instance over a graph: its run (preview or not), or its range render.
  KvEncodeSettings EncodeSettings();
  KvDShowEncodingInst* NewInstance(IGraphBuilder* graph);
  int RunInstance(IGraphBuilder* graph, int preview);
  int RunInstanceRange(IGraphBuilder* graph, double start, double end, const char* videoPath, const char* audioPath,
                       int audioOnly);
  // A new filter graph manager, or NULL with an error told to the job list.
  IGraphBuilder* NewGraph();
  void NotAvailable(const char* what);

  int netFlag_ = 0;
  std::vector<KvClip*> videoTracks_;
  std::vector<KvClip*> audioTracks_;
  int outputType_ = kTypeNone;
  int renderMode_ = kRenderFull;
  MpegStreamInfo mpeg_{};
  int interlace_ = 0;
  int topFirst_ = -1;
  int deinterlace_ = 0;
  int searchMode_ = 1;
  std::string aviVideoCompressor_;
  std::string aviAudioCompressor_;
  AVISTREAMINFO aviVideoInfo_{};
  AVISTREAMINFO aviAudioInfo_{};
  std::vector<uint8_t> videoBlock_;
  std::vector<uint8_t> audioBlock_;
  std::vector<uint8_t> compressorState_;
  int aviQuality_ = -1;
  int aviKeyFrameRate_ = -1;
  int dvType1_ = 1;
  int dvNtsc_ = 1;
  int dvSizeKind_ = 0;
  int dvAudioRate_ = 48000;
  int wmvProfile_ = 0;
  int64_t earliestStart_ = 0;
  int64_t latestEnd_ = 0;
};

KvTarget* MakeDShowEditTarget(KvJoblist* owner);
// Installs the edit target as the engine's maker of target kind 3.
void InstallEditTargetClasses();
