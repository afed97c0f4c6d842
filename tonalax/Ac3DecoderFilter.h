#pragma once
// The tonalax transform filter: AC-3 in (plain audio, MPEG-2 PES or DVD pack types), PCM out.
// Incoming bytes are staged, cut into frames by their sync words and decoded by Ac3Decoder; the
// output samples carry times derived from the input samples.
#include <cstdint>
#include <memory>

#include "platform/dshow/CTransformFilter.h"
#include "tonalax/Ac3Decoder.h"

// {19FACBA3-3DD1-4FD0-A310-12A70027A66B}
inline constexpr GUID CLSID_TonalaxDecoder{
    0x19FACBA3, 0x3DD1, 0x4FD0, {0xA3, 0x10, 0x12, 0xA7, 0x00, 0x27, 0xA6, 0x6B}};

class Ac3DecoderFilter final : public CTransformFilter {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  Ac3DecoderFilter(LPUNKNOWN outer, HRESULT* phr);
  ~Ac3DecoderFilter() override;

  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;

  static constexpr int kStagingBytes = 8192;

 private:
  void ReadDecoderSetting();
  void ResetStaging();
  void Fill(const BYTE** src, long* left);
  void SetStartTime(IMediaSample* sample, const BYTE* src, long bytes);
  // Decodes the complete frames staged now and delivers them.
  HRESULT DecodeStaged();
  HRESULT DeliverOutput(IMediaSample* out, long produced, REFERENCE_TIME duration);
  // Writes one decoded frame (16-bit stereo) in the negotiated format.
  void Convert(const uint8_t* pcm, BYTE* dst) const;
  int OutputChannels() const;
  int OutputBits() const;

  int outputBytesPerFrame_ = 6144;
  int outBits_ = 16;
  int outChannels_ = 2;
  BYTE* staging_;
  BYTE* read_;
  BYTE* end_;
  DWORD decoderFlags_ = 0;
  Ac3InputSpan span_{};
  std::unique_ptr<Ac3Decoder> decoder_;
  REFERENCE_TIME frameDuration_ = 320000;
  REFERENCE_TIME startTime_ = 0;
  REFERENCE_TIME timeOffset_ = 0;
  int freqDivider_ = 1;
  int channelLimit_ = 2;
  int quality_ = 0;
  int quarterRate_ = 0;
  int sampleBits_ = 16;
  BYTE stagingBuffer_[kStagingBytes];
  BYTE inputFormat_[23] = {};
  int inputFormatBytes_ = 0;
  uint8_t pcm_[Ac3Decoder::kFrameOutputBytes];
};
