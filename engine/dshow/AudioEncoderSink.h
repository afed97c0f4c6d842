#pragma once
// The last filter of the MPEG audio branch: cuts the rendered 16-bit PCM into Layer II frames,
// has l2audenc encode each one and appends the coded bytes to the audio elementary stream.  The
// last, partly filled frame is padded with silence and encoded when the graph stops.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/dshow/EncoderSink.h"

class AudioEncoderSink : public EncoderSink {
 public:
  AudioEncoderSink(LPUNKNOWN outer, HRESULT* phr);
  ~AudioEncoderSink() override;

  void SetParameters(const std::string& path, int bitrateIndex, int mode, int sampleRateIndex, int layer);
  // Frames written so far.
  int FrameCount() const { return frames_; }
  static int BitrateKbps(int layer, int index);

 protected:
  HRESULT CheckType(const CMediaType* mt) override;
  HRESULT TakeType(const CMediaType* mt) override;
  HRESULT EncodeSample(REFERENCE_TIME start, REFERENCE_TIME stop, const BYTE* data, LONG length) override;
  void Close() override;

 private:
  bool OpenEncoder();
  HRESULT EncodeFrame();

  std::string path_;
  int layer_ = 2, mode_ = 0, rateIndex_ = 0, bitrateIndex_ = 0;
  bool first_ = true;
  uint32_t handle_ = 0xFFFFFFFFu;
  uint32_t samplesPerFrame_ = 0;
  std::vector<int16_t> pcm_;
  size_t fill_ = 0;  // bytes
  std::vector<uint8_t> out_;
  FILE* file_ = nullptr;
  int channels_ = 2;
  int frames_ = 0;
};
