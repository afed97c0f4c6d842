/*
 * Turns compressed video samples into RGB or YUY2 pictures with libavcodec and libswscale. On
 * connection ParseInput reads the format block, SetMediaType stores what it found, and OutputTypes
 * derives the offered output from that. While streaming, Receive sends a sample's bytes to the
 * codec, Drain pulls out the pictures that are ready, and DeliverFrame times, converts and sends
 * them on. The codec is opened by StartStreaming, or by Receive if need be, and closed by
 * StopStreaming or when the input is disconnected.
 */
#include "platform/dshow/filters/CVideoDecoder.h"

#include <algorithm>
#include <cstring>

#include "platform/dshow/filters/FrameColour.h"
#include "platform/win/WinMediaTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {
constexpr AVRational kUnits{1, 10000000};
constexpr DWORD kFourccYuy2 = 0x32595559;

// A negative height marks a top-down picture and is accepted. The lower bound also keeps the
// negation in ParseInput from overflowing, as it would for the smallest LONG.
bool VideoSizeOk(LONG w, LONG h) { return w > 0 && h != 0 && w <= 8192 && h <= 8192 && h >= -8192; }

// The positive height declares a bottom-up picture, the row order DeliverFrame writes. At 720x576
// and 24 bits a row has 2160 bytes and biSizeImage is 1244160.
CMediaType RgbType(int w, int h, WORD bits, REFERENCE_TIME frameTime) {
  CMediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = bits == 24 ? MEDIASUBTYPE_RGB24 : MEDIASUBTYPE_RGB32;
  mt.formattype = FORMAT_VideoInfo;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->rcSource = RECT{0, 0, w, h};
  vih->rcTarget = vih->rcSource;
  vih->AvgTimePerFrame = frameTime;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = w;
  vih->bmiHeader.biHeight = h;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = bits;
  vih->bmiHeader.biCompression = BI_RGB;
  vih->bmiHeader.biSizeImage = DibStride(w, bits) * static_cast<DWORD>(h);
  mt.SetSampleSize(vih->bmiHeader.biSizeImage);
  mt.bTemporalCompression = FALSE;
  return mt;
}

// YUY2 stores two pixels in four bytes, so an odd width is rounded up: 5 pixels take the room of
// 6, or 12 bytes.
DWORD Yuy2Stride(int w) { return static_cast<DWORD>((w + 1) & ~1) * 2; }

CMediaType Yuy2Type(int w, int h, REFERENCE_TIME frameTime) {
  CMediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_YUY2;
  mt.formattype = FORMAT_VideoInfo2;
  auto* v2 = reinterpret_cast<VIDEOINFOHEADER2*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  v2->rcSource = RECT{0, 0, w, h};
  v2->rcTarget = v2->rcSource;
  v2->AvgTimePerFrame = frameTime;
  v2->dwPictAspectRatioX = static_cast<DWORD>(w);
  v2->dwPictAspectRatioY = static_cast<DWORD>(h);
  v2->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v2->bmiHeader.biWidth = w;
  v2->bmiHeader.biHeight = h;
  v2->bmiHeader.biPlanes = 1;
  v2->bmiHeader.biBitCount = 16;
  v2->bmiHeader.biCompression = kFourccYuy2;
  v2->bmiHeader.biSizeImage = Yuy2Stride(w) * static_cast<DWORD>(h);
  mt.SetSampleSize(v2->bmiHeader.biSizeImage);
  mt.bTemporalCompression = FALSE;
  return mt;
}

// The result points into mt's own format block and lasts only as long as that block. Null means
// another format type or a block too short for its header.
const BITMAPINFOHEADER* OutputHeader(const CMediaType& mt) {
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  return nullptr;
}

template <class T>
CUnknown* Make(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) T(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
}  // namespace

CVideoDecoder::CVideoDecoder(Kind kind, const char* name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr)
    : CTransformFilter(name, outer, clsid), m_kind(kind) {
  if (kind == Kind::Mpeg2) m_rgbOutput = 0;  // YUY2 until configured otherwise
  (void)phr;
}

CVideoDecoder::~CVideoDecoder() { CloseCodec(); }

// Each kind takes only its own format block, and cbFormat is checked before the cast. The outputs
// count only when the result is true, as codecId and frameTime may be written before the size
// check refuses the type.
bool CVideoDecoder::ParseInput(const CMediaType* in, int* codecId, int* width, int* height,
                               REFERENCE_TIME* frameTime, std::vector<BYTE>* extra) {
  if (!in || in->majortype != MEDIATYPE_Video || !in->pbFormat) return false;
  const BITMAPINFOHEADER* bih = nullptr;
  const BYTE* extraStart = nullptr;
  size_t extraLen = 0;
  switch (m_kind) {
    case Kind::Mpeg1: {
      if ((in->subtype != MEDIASUBTYPE_MPEG1Payload && in->subtype != MEDIASUBTYPE_MPEG1Packet) ||
          in->formattype != FORMAT_MPEGVideo || in->cbFormat < SIZE_MPEG1VIDEOINFO(0))
        return false;
      auto* mvi = reinterpret_cast<const MPEG1VIDEOINFO*>(in->pbFormat);
      bih = &mvi->hdr.bmiHeader;
      *frameTime = mvi->hdr.AvgTimePerFrame;
      *codecId = AV_CODEC_ID_MPEG1VIDEO;
      // cbFormat already covers the fixed part, so the subtraction cannot wrap. A sequence header
      // that claims more bytes than the block holds is ignored, and the type is still taken
      // without codec data.
      if (mvi->cbSequenceHeader <= in->cbFormat - SIZE_MPEG1VIDEOINFO(0)) {
        extraStart = mvi->bSequenceHeader;
        extraLen = mvi->cbSequenceHeader;
      }
      break;
    }
    case Kind::Mpeg2: {
      if (in->subtype != MEDIASUBTYPE_MPEG2_VIDEO || in->formattype != FORMAT_MPEG2Video ||
          in->cbFormat < SIZE_MPEG2VIDEOINFO(0))
        return false;
      auto* m2 = reinterpret_cast<const MPEG2VIDEOINFO*>(in->pbFormat);
      bih = &m2->hdr.bmiHeader;
      *frameTime = m2->hdr.AvgTimePerFrame;
      *codecId = AV_CODEC_ID_MPEG2VIDEO;
      if (m2->cbSequenceHeader <= in->cbFormat - SIZE_MPEG2VIDEOINFO(0)) {
        extraStart = reinterpret_cast<const BYTE*>(m2->dwSequenceHeader);
        extraLen = m2->cbSequenceHeader;
      }
      break;
    }
    case Kind::Avi: {
      if (in->formattype != FORMAT_VideoInfo || in->cbFormat < sizeof(VIDEOINFOHEADER)) return false;
      auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(in->pbFormat);
      bih = &vih->bmiHeader;
      // Uncompressed pictures are refused; other formats are looked up by their FOURCC and taken
      // only if libavcodec has a decoder for them.
      if (bih->biCompression == BI_RGB || bih->biCompression == 3 /* BI_BITFIELDS */) return false;
      const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
      AVCodecID id = av_codec_get_id(tables, bih->biCompression);
      if (id == AV_CODEC_ID_NONE || !avcodec_find_decoder(id)) return false;
      *codecId = id;
      *frameTime = vih->AvgTimePerFrame;
      extraStart = in->pbFormat + sizeof(VIDEOINFOHEADER);
      extraLen = in->cbFormat - sizeof(VIDEOINFOHEADER);
      break;
    }
  }
  if (!bih || !VideoSizeOk(bih->biWidth, bih->biHeight)) return false;
  *width = bih->biWidth;
  *height = bih->biHeight < 0 ? -bih->biHeight : bih->biHeight;
  // Assigning an empty range matters too: it clears the codec data an earlier input type left.
  if (extra) extra->assign(extraStart, extraStart + extraLen);
  return true;
}

HRESULT CVideoDecoder::CheckInputType(const CMediaType* in) {
  int id = 0, w = 0, h = 0;
  REFERENCE_TIME ft = 0;
  return ParseInput(in, &id, &w, &h, &ft, nullptr) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// GetMediaType offers the types in this order. The MPEG-2 decoder puts RGB24 ahead of YUY2 when
// m_rgbOutput is set and otherwise offers YUY2 alone.
std::vector<CMediaType> CVideoDecoder::OutputTypes() {
  std::vector<CMediaType> v;
  switch (m_kind) {
    case Kind::Mpeg1: v.push_back(RgbType(m_width, m_height, 24, m_frameTime)); break;
    case Kind::Mpeg2:
      if (m_rgbOutput) v.push_back(RgbType(m_width, m_height, 24, m_frameTime));
      v.push_back(Yuy2Type(m_width, m_height, m_frameTime));
      break;
    case Kind::Avi:
      v.push_back(RgbType(m_width, m_height, 24, m_frameTime));
      v.push_back(RgbType(m_width, m_height, 32, m_frameTime));
      break;
  }
  return v;
}

HRESULT CVideoDecoder::GetMediaType(int position, CMediaType* mt) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  std::vector<CMediaType> v = OutputTypes();
  // This is a success code that ends the enumeration: the AVI kind has two types, so position 2
  // gets it.
  if (position >= static_cast<int>(v.size())) return VFW_S_NO_MORE_ITEMS;
  *mt = v[static_cast<size_t>(position)];
  return S_OK;
}

HRESULT CVideoDecoder::CheckTransform(const CMediaType* in, const CMediaType* out) {
  if (CheckInputType(in) != S_OK || !out) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER* ob = OutputHeader(*out);
  if (!ob) return VFW_E_TYPE_NOT_ACCEPTED;
  int id = 0, w = 0, h = 0;
  REFERENCE_TIME ft = 0;
  ParseInput(in, &id, &w, &h, &ft, nullptr);
  // The offered types settle only the format and bit depth; the size is compared with the one
  // parsed from the input type. As h is positive, an output type with a negative height is
  // refused, and DeliverFrame can count on bottom-up RGB.
  for (const CMediaType& t : OutputTypes()) {
    const BITMAPINFOHEADER* tb = OutputHeader(t);
    if (t.majortype == out->majortype && t.subtype == out->subtype && t.formattype == out->formattype &&
        tb->biBitCount == ob->biBitCount && ob->biWidth == w && (ob->biHeight == h))
      return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoDecoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  const BITMAPINFOHEADER* ob = OutputHeader(m_pOutput->CurrentMediaType());
  if (!ob) return E_UNEXPECTED;
  request->cBuffers = request->cBuffers < 2 ? 2 : request->cBuffers;
  request->cbBuffer = static_cast<LONG>(ob->biSizeImage);
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant less than was asked for, so its reported values decide.
  return actual.cbBuffer < static_cast<LONG>(ob->biSizeImage) || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

// The input type fills the members that OutputTypes, OpenCodec and DeliverFrame read, without
// opening the codec yet. The output type is kept because DeliverFrame takes the pixel format and
// image size from it.
HRESULT CVideoDecoder::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  if (dir == PINDIR_INPUT) {
    int id = 0;
    if (!ParseInput(mt, &id, &m_width, &m_height, &m_frameTime, &m_extra)) return VFW_E_TYPE_NOT_ACCEPTED;
    m_codecId = id;
  } else {
    m_out = *mt;
  }
  return S_OK;
}

// Finds out from the filter that owns the upstream pin how sample times are to be read. The flag
// is cleared first so that a new connection does not inherit the answer for the last one.
HRESULT CVideoDecoder::CheckConnect(PIN_DIRECTION dir, IPin* pin) {
  if (dir == PINDIR_INPUT && pin) {
    m_decodingOrderTimes = false;
    PIN_INFO info{};
    if (SUCCEEDED(pin->QueryPinInfo(&info)) && info.pFilter) {
      CLSID clsid = GUID_NULL;
      m_decodingOrderTimes = SUCCEEDED(info.pFilter->GetClassID(&clsid)) && clsid == CLSID_AviSplitter;
      info.pFilter->Release();
    }
  }
  return S_OK;
}

HRESULT CVideoDecoder::BreakConnect(PIN_DIRECTION dir) {
  // OpenCodec keeps a context that already exists, so one left open here would be used for the
  // next input with the old codec and size.
  if (dir == PINDIR_INPUT) CloseCodec();
  return S_OK;
}

bool CVideoDecoder::OpenCodec() {
  if (m_ctx) return true;
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(m_codecId));
  if (!codec) return false;
  m_ctx = avcodec_alloc_context3(codec);
  m_frame = av_frame_alloc();
  m_pkt = av_packet_alloc();
  if (!m_ctx || !m_frame || !m_pkt) return false;
  m_ctx->width = m_width;
  m_ctx->height = m_height;
  m_ctx->pkt_timebase = kUnits;
  // With one thread, pkt_dts is the time of the packet that brought the picture out, which
  // DeliverFrame depends on; frame threading would break that link.
  m_ctx->thread_count = 1;
  if (!m_extra.empty()) {  // codec private data; for MPEG the sequence header
    // libavcodec needs zeroed padding behind the private data, and frees this block together with
    // the context.
    m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(m_extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_ctx->extradata) return false;
    std::memcpy(m_ctx->extradata, m_extra.data(), m_extra.size());
    m_ctx->extradata_size = static_cast<int>(m_extra.size());
  }
  if (m_skipPictures) m_ctx->skip_frame = AVDISCARD_NONREF;
  if (!m_accurate) m_ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
    avcodec_free_context(&m_ctx);
    return false;
  }
  m_haveLast = false;
  m_discontinuity = true;
  return true;
}

// The first three calls accept null and clear the pointer, so closing twice does no harm.
// sws_freeContext gets only a copy of the pointer, so m_sws is cleared by hand.
void CVideoDecoder::CloseCodec() {
  avcodec_free_context(&m_ctx);
  av_frame_free(&m_frame);
  av_packet_free(&m_pkt);
  sws_freeContext(m_sws);
  m_sws = nullptr;
}

HRESULT CVideoDecoder::StartStreaming() { return OpenCodec() ? S_OK : E_FAIL; }

HRESULT CVideoDecoder::StopStreaming() {
  CloseCodec();
  return S_OK;
}

HRESULT CVideoDecoder::DeliverFrame(AVFrame* f) {
  const BITMAPINFOHEADER* ob = OutputHeader(m_out);
  if (!ob || f->width != m_width || f->height != m_height) return S_OK;  // a picture of another size is dropped
  REFERENCE_TIME dur = m_frameTime > 0 ? m_frameTime : 400000;
  REFERENCE_TIME start;
  // Times in decoding order run late by the reordering delay, so that is taken off: with
  // has_b_frames 1, a duration of 400000 and pkt_dts 1200000, the picture starts at 800000. In the
  // other mode the decoder's estimate is used, and a picture without one follows straight after
  // the last.
  if (m_decodingOrderTimes && f->pkt_dts != AV_NOPTS_VALUE)
    start = f->pkt_dts - std::max(m_ctx->has_b_frames, 0) * dur;
  else if (m_decodingOrderTimes && m_haveLast)
    start = m_lastEnd;  // drained at the end of the stream
  else if (!m_decodingOrderTimes && f->best_effort_timestamp != AV_NOPTS_VALUE)
    start = f->best_effort_timestamp;
  else if (m_haveLast)
    start = m_lastEnd;
  else
    return S_OK;  // no time to give it (a picture before the first time stamp after a seek)
  REFERENCE_TIME end = start + dur;
  // Stored before a buffer is requested, so the running time moves on even if this picture is not
  // delivered.
  m_lastEnd = end;
  m_haveLast = true;

  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, &start, &end, 0);
  if (FAILED(hr)) return hr;
  BYTE* dst = nullptr;
  out->GetPointer(&dst);
  LONG size = static_cast<LONG>(ob->biSizeImage);
  if (out->GetSize() < size) {
    out->Release();
    return E_FAIL;
  }
  // Windows RGB is stored blue first, hence the BGR formats. CheckTransform accepts no fourth
  // subtype, so the last case is YUY2.
  AVPixelFormat dstFmt = m_out.subtype == MEDIASUBTYPE_RGB24   ? AV_PIX_FMT_BGR24
                         : m_out.subtype == MEDIASUBTYPE_RGB32 ? AV_PIX_FMT_BGR0
                                                               : AV_PIX_FMT_YUYV422;
  // The picture's own range and matrix are told to the converter.  For RGB, what the engine
  // edits and re-encodes, the converter rounds exactly and interpolates the colour of every
  // pixel: its quick form reads greys 0.5 levels dark, and its exact rounding without the
  // interpolation tints them (Cb and Cr 129 after the round trip).  A preview keeps the quick form.
  const int flags = m_accurate && dstFmt != AV_PIX_FMT_YUYV422 ? SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT
                                                               : SWS_BICUBIC;
  m_sws = dshow::FrameConverter(m_sws, f, m_width, m_height, dstFmt, flags);
  if (!m_sws) {
    out->Release();
    return E_FAIL;
  }
  // Converted into an aligned picture first (the converters work in blocks of pixels and need
  // aligned rows), then stored in the sample's rows.
  const size_t bpp = dstFmt == AV_PIX_FMT_YUYV422 ? 2 : ob->biBitCount / 8;
  const size_t rowBytes = bpp * static_cast<size_t>((m_width + 1) & ~1);
  // Rows are rounded up to 64 bytes with 64 spare bytes behind them: 720 pixels at 24 bits need
  // 2160 bytes, rounded to 2176, so work is 2240.
  const size_t work = (rowBytes + 63) / 64 * 64 + 64;
  m_rows.resize(work * static_cast<size_t>(m_height) + 64);
  uint8_t* planes[4] = {m_rows.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(work), 0, 0, 0};
  sws_scale(m_sws, f->data, f->linesize, 0, f->height, planes, strides);
  if (dstFmt == AV_PIX_FMT_YUYV422) {
    const size_t stride = Yuy2Stride(m_width);
    for (int y = 0; y < m_height; ++y)
      std::memcpy(dst + stride * static_cast<size_t>(y), m_rows.data() + work * static_cast<size_t>(y), stride);
  } else {
    // Bottom-up: the picture's first row is the buffer's last; row padding is zero.
    const size_t stride = DibStride(m_width, ob->biBitCount);
    const size_t used = bpp * static_cast<size_t>(m_width);
    for (int y = 0; y < m_height; ++y) {
      uint8_t* row = dst + stride * static_cast<size_t>(m_height - 1 - y);
      std::memcpy(row, m_rows.data() + work * static_cast<size_t>(y), used);
      std::memset(row + used, 0, stride - used);
    }
  }
  out->SetActualDataLength(size);
  out->SetTime(&start, &end);
  out->SetSyncPoint(TRUE);
  out->SetPreroll(start < 0 ? TRUE : FALSE);
  out->SetDiscontinuity(m_discontinuity ? TRUE : FALSE);
  m_discontinuity = false;
  hr = m_pOutput->Deliver(out);
  out->Release();
  return hr;
}

// One packet can release no picture, one or several, so this reads until the codec has no more.
// After a delivery that does not return S_OK, the remaining pictures are still received but thrown
// away, which leaves room for the next packet; that first result is returned.
HRESULT CVideoDecoder::Drain(bool flush) {
  HRESULT hr = S_OK;
  for (;;) {
    int r = avcodec_receive_frame(m_ctx, m_frame);
    if (r < 0) break;
    if (hr == S_OK) hr = DeliverFrame(m_frame);
    av_frame_unref(m_frame);
  }
  // A drained codec refuses packets until it is flushed, so this lets decoding resume after an end
  // of stream.
  if (flush) avcodec_flush_buffers(m_ctx);
  return hr;
}

HRESULT CVideoDecoder::Receive(IMediaSample* sample) {
  if (!m_ctx && !OpenCodec()) return E_FAIL;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data))) return E_POINTER;
  LONG len = sample->GetActualDataLength();
  if (len <= 0) return S_OK;
  // The packet holds its own copy because libavcodec may read past the end of the data and needs
  // padding there, which av_new_packet adds.
  if (av_new_packet(m_pkt, len) < 0) return E_OUTOFMEMORY;
  std::memcpy(m_pkt->data, data, static_cast<size_t>(len));
  REFERENCE_TIME st = 0, en = 0;
  HRESULT th = sample->GetTime(&st, &en);
  // The time goes into pts or dts, never both: pts feeds best_effort_timestamp and dts feeds
  // pkt_dts, the fields DeliverFrame reads in its two modes. A sample without a time leaves both
  // unset.
  m_pkt->pts = SUCCEEDED(th) && !m_decodingOrderTimes ? st : AV_NOPTS_VALUE;
  m_pkt->dts = SUCCEEDED(th) && m_decodingOrderTimes ? st : AV_NOPTS_VALUE;
  if (sample->IsSyncPoint() == S_OK) m_pkt->flags |= AV_PKT_FLAG_KEY;
  int r = avcodec_send_packet(m_ctx, m_pkt);
  av_packet_unref(m_pkt);
  if (r < 0 && r != AVERROR(EAGAIN)) return S_OK;  // a damaged picture: go on with the next
  return Drain(false);
}

HRESULT CVideoDecoder::EndOfStream() {
  if (m_ctx) {
    // A null packet makes the codec give up the pictures it still holds for reordering. They must
    // be delivered before the base class handles the end of the stream.
    avcodec_send_packet(m_ctx, nullptr);
    Drain(true);
  }
  return CTransformFilter::EndOfStream();
}

// Pictures still in the codec belong to the data before the flush and are dropped. Clearing
// m_haveLast keeps the next picture from continuing the old times: it must bring its own or be
// left out.
HRESULT CVideoDecoder::EndFlush() {
  {
    CAutoLock l(&m_csReceive);
    if (m_ctx) avcodec_flush_buffers(m_ctx);
    m_haveLast = false;
    m_discontinuity = true;
  }
  return CTransformFilter::EndFlush();
}

CUnknown* CVideoDecoder::CreateMpeg1(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CVideoDecoder(Kind::Mpeg1, "MPEG Video Decoder", outer, CLSID_CMpegVideoCodec, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
CUnknown* CVideoDecoder::CreateMpeg2(LPUNKNOWN outer, HRESULT* phr) { return Make<CMpeg2VideoDecoder>(outer, phr); }
CUnknown* CVideoDecoder::CreateAvi(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CVideoDecoder(Kind::Avi, "AVI Decompressor", outer, CLSID_AVIDec, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

// MPEG-2 video decoder and its configuration.
CMpeg2VideoDecoder::CMpeg2VideoDecoder(LPUNKNOWN outer, HRESULT* phr)
    : CVideoDecoder(Kind::Mpeg2, "MPEG-2 Video Decoder", outer, CLSID_Mpeg2VideoDecoder, phr) {}

// The cast picks the IMpeg2DecoderConfig base, whose address differs from that of the filter base
// under multiple inheritance.
HRESULT CMpeg2VideoDecoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMpeg2DecoderConfig) return GetInterface(static_cast<IMpeg2DecoderConfig*>(this), ppv);
  return CVideoDecoder::NonDelegatingQueryInterface(riid, ppv);
}

// The value is stored for the next OpenCodec and also set on a codec that is already open, so it
// can change while streaming.
HRESULT CMpeg2VideoDecoder::SetSkipPictures(LONG skip) {
  CAutoLock l(&m_csFilter);
  m_skipPictures = skip;
  if (m_ctx) m_ctx->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  return S_OK;
}

// Refused while the output is connected, because the agreed type came from the old list. Raising
// the type version marks enumerators already handed out as out of date.
HRESULT CMpeg2VideoDecoder::SetRgbOutput(LONG rgb) {
  CAutoLock l(&m_csFilter);
  if (m_pOutput && m_pOutput->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  m_rgbOutput = rgb;
  if (m_pOutput) m_pOutput->IncrementTypeVersion();
  return S_OK;
}

// DeliverFrame reads the same value for each picture, so the RGB conversion flags follow a change
// without a reopening; the codec's own flag does not.
HRESULT CMpeg2VideoDecoder::SetAccurateDecoding(LONG accurate) {
  CAutoLock l(&m_csFilter);
  m_accurate = accurate;  // takes effect when the decoder opens
  return S_OK;
}
