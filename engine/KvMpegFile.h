#pragma once
// The media file of MPEG-1 and MPEG-2 program streams (MPEG-1, VideoCD, Super VideoCD, DVD) and
// bare MPEG video elementary streams, and the MPEG parameter tables of the output targets.
#include <cstdint>
#include <string>

#include "engine/KvFile.h"
#include "libs/mvdec2/mvdec2.h"
#include "mpeg/MpegStreamInfo.h"

// First-picture decoding through the outside decoder, for one probe or one extraction.
class Mpeg2FrameReader {
 public:
  Mpeg2FrameReader() = default;
  ~Mpeg2FrameReader() { Close(); }
  Mpeg2FrameReader(const Mpeg2FrameReader&) = delete;
  Mpeg2FrameReader& operator=(const Mpeg2FrameReader&) = delete;
  int Open(const std::string& path);
  int ReadFirstFrame(EngineFrameProc proc, void* user, int* cancel);
  void Close();

  Mpeg2Handle handle = 0;
  int width = 0, height = 0;
  BITMAPINFOHEADER header{};
  std::string frame;
  int haveIntra = 0, haveInter = 0;
  uint8_t intra[64] = {}, inter[64] = {};
  uint32_t cell = 0;
};

class KvMpegFile : public KvFile {
 public:
  explicit KvMpegFile(KvJoblist* owner);
  static KvFile* Make(KvJoblist* owner) { return new KvMpegFile(owner); }

  int Probe() override;
  // The MPEG (AVI) information window.
  void* ShowInfo(void* parent, void* window) override;
  int ExtractFrame(double seconds, EngineFrameProc proc, void* user, intptr_t a, intptr_t b) override;
  int IsCompatible(KvFile* other, int compareVideo, int compareAudio) override;
  std::string GetProperty(const char* key) override;

  MpegStreamInfo* GetStreamInfo();
  void LoadQuantMatrices(Mpeg2FrameReader* reader);
  int IsNtscFrameRate();
  int IsVcd();
  int IsSvcd();
  int IsDvd();
  // Picture start codes in a file (a bare video stream's length), -1 when it cannot be read.
  static int64_t CountPictures(const std::string& path);

 protected:
  std::string BuildProperties() override;

 private:
  MpegStreamInfo info_{};
  int matricesLoaded_ = 0;
};

// Installs the MPEG media file and the MPEG merge target as the engine's makers of their kinds.
void InstallMpegEngineClasses();

double MpegFrameRateFromCode(int code);
int MpegFrameRateCode(double fps);
int MpegSampleRateFromIndex(int index);
int MpegSampleRateIndex(int samplesPerSecond);
int MpegChannelsFromMode(int mode);
int MpegModeFromChannels(int channels);
int MpegAudioBitrate(int layer, int index);
int MpegAudioBitrateIndex(int layer, int kbps);
void SetDefaultQuantMatrices(MpegStreamInfo* info);
int IsDefaultIntraMatrix(const uint8_t* m);
int IsFlatNonIntraMatrix(const uint8_t* m);
std::string FormatMpegPropertyString(const MpegStreamInfo* info, const BITMAPINFOHEADER* format);
