#pragma once
// What an encoding run needs of its edit target's settings: the output kind, the MPEG encoding
// settings and the timeline's length.  The edit target fills it before it hands the instance
// its graph.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

struct KvEncodeSettings {
  int outputType = 1;  // 1 MPEG program stream, 2 AVI, 3 DV-AVI, 5 Windows Media
  int kind = 1;        // 0 MPEG-1, 1 VideoCD, 2 MPEG-2, 3 Super VideoCD, 4 DVD
  int vbr = 0;
  int frameRateCode = 4;  // MPEG frame_rate_code
  int bitrate = 1150000;  // bit/s
  int aspect = 0;         // aspect code; the encoder takes it minus 1
  int profile = 0, level = 0;
  uint8_t intraMatrix[64];
  uint8_t interMatrix[64];
  int interlace = 0, topFirst = -1, deinterlace = 0, search = 1;
  int audioBitrateIndex = 11, audioMode = 0, sampleRateIndex = 0;
  // AVI output: the compressors' moniker display names (empty: none), the video compressor's
  // saved state, quality (0..10000) and key-frame rate (negative: the compressor's own), and the
  // chosen audio format (a WAVEFORMATEX with its extra bytes; empty: the compressor's first).
  std::string aviVideoCompressor, aviAudioCompressor;
  std::vector<uint8_t> compressorState, aviAudioFormat;
  int aviQuality = -1, aviKeyFrameRate = -1;
  // DV-AVI output: type 1 (one interleaved stream) or 2, the standard, the size kind (0 full,
  // 1 half, 2 quarter, 3 eighth) and the sound's rate.
  int dvType1 = 1, dvNtsc = 1, dvSizeKind = 0, dvAudioRate = 48000;
  // Windows Media output: the index of the system profile.
  int wmvProfile = 0;
  // The timeline's length (100 ns); NULL: the end of the latest clip of the tracks.
  std::function<REFERENCE_TIME()> computeDuration;

  KvEncodeSettings();
  static const uint8_t kDefaultIntra[64];
};
