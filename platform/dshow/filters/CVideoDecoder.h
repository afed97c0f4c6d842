#pragma once
// Video decoders over libavcodec: the MPEG-1 video decoder (CMpegVideoCodec), the MPEG-2 video
// decoder and the AVI Decompressor.  Output: 24-bit bottom-up RGB in VIDEOINFOHEADER (the AVI
// Decompressor also 32-bit), and for the MPEG-2 decoder packed YUY2 in VIDEOINFOHEADER2.
// Output times come from the decoder's frame times; a frame that starts before the segment is
// delivered as preroll.
#include <vector>

#include "platform/dshow/CTransformFilter.h"
#include "platform/dshow/filters/FilterGuids.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CVideoDecoder : public CTransformFilter {
 public:
  enum class Kind { Mpeg1, Mpeg2, Avi };
  CVideoDecoder(Kind kind, const char* name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr);
  ~CVideoDecoder() override;

  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;
  HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pin) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;

  static CUnknown* CreateMpeg1(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateMpeg2(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateAvi(LPUNKNOWN outer, HRESULT* phr);

 protected:
  // The codec and picture of an input type; false when this decoder does not take it.
  bool ParseInput(const CMediaType* in, int* codecId, int* width, int* height, REFERENCE_TIME* frameTime,
                  std::vector<BYTE>* extra);
  std::vector<CMediaType> OutputTypes();
  bool OpenCodec();
  void CloseCodec();
  HRESULT DeliverFrame(AVFrame* frame);
  HRESULT Drain(bool flush);

  Kind m_kind;
  int m_codecId = 0;
  int m_width = 0, m_height = 0;
  REFERENCE_TIME m_frameTime = 0;
  std::vector<BYTE> m_extra;
  CMediaType m_out;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  SwsContext* m_sws = nullptr;
  std::vector<uint8_t> m_rows;  // one converted picture, top row first
  REFERENCE_TIME m_lastEnd = 0;
  bool m_haveLast = false;
  // The AVI splitter stamps chunks in decoding order (a chunk's time is its number): with B
  // pictures a picture's own chunk time is not its time.  The decoder gives each picture the
  // time of the chunk that brought it out, which is as many pictures late as it reorders.
  bool m_decodingOrderTimes = false;
  bool m_discontinuity = true;

  // What the MPEG-2 decoder's configuration interface sets.
  LONG m_skipPictures = 0;
  LONG m_rgbOutput = 1;
  LONG m_accurate = 1;
};

// The outside MPEG-2 video decoder, with its configuration interface.
class CMpeg2VideoDecoder : public CVideoDecoder, public IMpeg2DecoderConfig {
 public:
  CMpeg2VideoDecoder(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT SetSkipPictures(LONG skip) override;
  HRESULT SetRgbOutput(LONG rgb) override;
  HRESULT SetAccurateDecoding(LONG accurate) override;
};
