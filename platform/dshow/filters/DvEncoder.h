#pragma once
// The DV Video Encoder (CLSID_DVVidEnc): 24-bit RGB pictures in, full-size DV video (dvsd in a
// VIDEOINFOHEADER) out, one DV frame per picture, through libavcodec's dvvideo encoder.  IDVEnc
// chooses the standard (NTSC or PAL) and the size of the pictures it takes: full, half, quarter
// or eighth size; smaller pictures are scaled up to full size first.  Pictures of any other size,
// or at a rate that is not the standard's, are refused at connection.
#include "platform/dshow/CTransformFilter.h"
#include "platform/dshow/filters/FilterGuids.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CDvVideoEncoder : public CTransformFilter, public IDVEnc {
 public:
  CDvVideoEncoder(LPUNKNOWN outer, HRESULT* phr);
  ~CDvVideoEncoder() override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

  // IDVEnc
  HRESULT get_IFormatResolution(int* videoFormat, int* dvFormat, int* resolution, BYTE fDVInfo,
                                DVINFO* dvInfo) override;
  HRESULT put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE fDVInfo, DVINFO* dvInfo) override;

  // The picture size a resolution takes in a standard; false for an unknown resolution.
  static bool InputSize(int resolution, bool ntsc, int* width, int* height);
  // Bytes of one full-size DV frame, 120000 (NTSC) or 144000 (PAL).
  static DWORD FrameBytes(bool ntsc) { return ntsc ? 120000 : 144000; }
  static REFERENCE_TIME FrameTime(bool ntsc) { return ntsc ? 333667 : 400000; }

 private:
  bool Ntsc() const { return m_videoFormat == DVENCODERVIDEOFORMAT_NTSC; }
  bool OpenCodec();
  void CloseCodec();

  int m_videoFormat = DVENCODERVIDEOFORMAT_NTSC;
  int m_dvFormat = DVENCODERFORMAT_DVSD;
  int m_resolution = DVENCODERRESOLUTION_720x480;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  SwsContext* m_sws = nullptr;
};
