#pragma once
// The media file of AVI files, DV in AVI included: stream records and format blocks read
// through the AVIFile calls (the AVI and DV targets copy them into their output), DV type 1
// (one interleaved stream) told from type 2, and for type 1 the decoded formats learnt through
// the DV splitter.
#include <string>
#include <vector>

#include "engine/KvFile.h"
#include "platform/vfw/AviFile.h"

class KvAviFile : public KvFile {
 public:
  explicit KvAviFile(KvJoblist* owner);
  static KvFile* Make(KvJoblist* owner) { return new KvAviFile(owner); }

  int Probe() override;
  // The MPEG (AVI) information window.
  void* ShowInfo(void* parent, void* window) override;
  int IsCompatible(KvFile* other, int compareVideo, int compareAudio) override;

  int IsDv();
  int IsDvType1();
  int GetDvResolution(int* resolution, int* ntsc);

  const AVISTREAMINFO& VideoStreamInfo() const { return videoInfo_; }
  const AVISTREAMINFO& AudioStreamInfo() const { return audioInfo_; }
  const std::vector<uint8_t>& VideoFormatBlock() const { return videoBlock_; }
  const std::vector<uint8_t>& AudioFormatBlock() const { return audioBlock_; }
  const std::string& VideoStreamType() const { return videoType_; }
  const std::string& AudioStreamType() const { return audioType_; }
  const std::string& VideoHandler() const { return videoHandler_; }
  const std::string& AudioHandler() const { return audioHandler_; }
  double AudioRate() const { return audioRate_; }
  int IsInterleaved() const { return interleaved_; }
  int IsAudioNot48k() const { return audioNot48k_; }
  int IsNetworkName() const { return networkName_; }

 protected:
  std::string BuildProperties() override;

 private:
  void ProbeDvSplitter();

  int networkName_ = 0;
  std::string videoType_, audioType_, videoHandler_, audioHandler_;
  AVISTREAMINFO videoInfo_{};
  AVISTREAMINFO audioInfo_{};
  double audioRate_ = 0;
  std::vector<uint8_t> audioBlock_;
  std::vector<uint8_t> videoBlock_;
  int interleaved_ = 0;
  int audioNot48k_ = 0;
};

// The DV picture size of a resolution (0 full, 1 half, 2 quarter, 3 one-eighth); 0 for others.
int DvFrameSize(int resolution, int ntsc, int* width, int* height);

// Installs the AVI media file as the engine's maker of its kind.
void InstallAviEngineClasses();
