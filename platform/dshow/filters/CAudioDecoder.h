#pragma once
// Audio decoders over libavcodec and libswresample: the MPEG audio decoder (CMpegAudioCodec,
// layers I to III), the MPEG-2 audio decoder, the DVD LPCM decoder and the ACM Wrapper (any
// wave format libavcodec decodes except AC-3 and DVD LPCM; PCM to PCM in every standard PCM
// format, the input's own first).  Output: PCM in WAVEFORMATEX, the native format first.
#include <vector>

#include "platform/dshow/CTransformFilter.h"
#include "platform/dshow/filters/FilterGuids.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CAudioDecoder : public CTransformFilter {
 public:
  enum class Kind { MpegAudio, Mpeg2Audio, Lpcm, Acm };
  CAudioDecoder(Kind kind, const char* name, LPUNKNOWN outer, REFCLSID clsid);
  ~CAudioDecoder() override;

  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;

  static CUnknown* CreateMpegAudio(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateMpeg2Audio(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateLpcm(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateAcm(LPUNKNOWN outer, HRESULT* phr);

 private:
  // The input's wave format when this decoder takes the type (NULL otherwise).
  const WAVEFORMATEX* AcceptedFormat(const CMediaType* in);
  std::vector<CMediaType> OutputTypes();
  bool OpenCodec(const BYTE* firstData, LONG firstLen);
  void CloseCodec();
  HRESULT DeliverFrame(AVFrame* frame);
  HRESULT Drain();

  Kind m_kind;
  std::vector<BYTE> m_inFormat;  // the input's WAVEFORMATEX and extra bytes
  WAVEFORMATEX m_outFormat{};
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  SwrContext* m_swr = nullptr;
  int m_swrInRate = 0, m_swrInFormat = -1, m_swrInChannels = 0;
  REFERENCE_TIME m_next = 0;
  bool m_haveNext = false;
  bool m_discontinuity = true;
  std::vector<BYTE> m_lpcm;  // an LPCM packet with its header put back
};
