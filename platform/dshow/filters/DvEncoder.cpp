/*
 * Turns RGB24 pictures into DV frames inside a DirectShow transform filter. While the pins are
 * unconnected, put_IFormatResolution selects the standard and input size, and the type checks then
 * admit only pictures that match. StartStreaming opens the encoder, its frame, its packet and the
 * scaler, Transform uses them for one picture at a time, and StopStreaming or the destructor frees
 * them. Each call to Transform must produce exactly one packet of the standard's fixed size, and
 * anything else fails the sample.
 */
#include "platform/dshow/filters/DvEncoder.h"

#include <cmath>
#include <cstring>
#include <new>

#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/DvSplitter.h"
#include "platform/win/WinMediaTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// Returns null unless the block is really a VIDEOINFOHEADER of full length, so callers test one
// pointer before they read any field. The pointer leads into the media type and lives only as long
// as that does.
const VIDEOINFOHEADER* VideoInfo(const CMediaType* mt) {
  if (!mt || mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
    return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
}

}  // namespace

CDvVideoEncoder::CDvVideoEncoder(LPUNKNOWN outer, HRESULT* phr)
    : CTransformFilter("DV Video Encoder", outer, CLSID_DVVidEnc, phr) {}

CDvVideoEncoder::~CDvVideoEncoder() { CloseCodec(); }

CUnknown* CDvVideoEncoder::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDvVideoEncoder(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CDvVideoEncoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // IDVEnc is the one interface added here; the rest is left to the base class.
  if (riid == IID_IDVEnc) return GetInterface(static_cast<IDVEnc*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Sizes are given for each standard, as PAL has more lines: the 360x240 choice means 360x288
// there. Either output pointer may be null when the caller only wants to know whether the
// resolution exists.
bool CDvVideoEncoder::InputSize(int resolution, bool ntsc, int* width, int* height) {
  int w = 0, h = 0;
  switch (resolution) {
    case DVENCODERRESOLUTION_720x480: w = 720, h = ntsc ? 480 : 576; break;
    case DVENCODERRESOLUTION_360x240: w = 360, h = ntsc ? 240 : 288; break;
    case DVENCODERRESOLUTION_180x120: w = 180, h = ntsc ? 120 : 144; break;
    case DVENCODERRESOLUTION_88x60: w = 88, h = ntsc ? 60 : 72; break;
    default: return false;
  }
  if (width) *width = w;
  if (height) *height = h;
  return true;
}

HRESULT CDvVideoEncoder::get_IFormatResolution(int* videoFormat, int* dvFormat, int* resolution, BYTE fDVInfo,
                                               DVINFO* dvInfo) {
  if (!videoFormat || !dvFormat || !resolution || (fDVInfo && !dvInfo)) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  *videoFormat = m_videoFormat;
  *dvFormat = m_dvFormat;
  *resolution = m_resolution;
  // No DV information is kept, so a caller that asks for it gets a zeroed structure.
  if (fDVInfo) std::memset(dvInfo, 0, sizeof(DVINFO));
  return S_OK;
}

HRESULT CDvVideoEncoder::put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE, DVINFO*) {
  if (videoFormat != DVENCODERVIDEOFORMAT_NTSC && videoFormat != DVENCODERVIDEOFORMAT_PAL) return E_INVALIDARG;
  if (dvFormat != DVENCODERFORMAT_DVSD) return E_INVALIDARG;  // only standard-definition DV is written
  // Only tests that the resolution is known; the standard passed in makes no difference to that.
  if (!InputSize(resolution, true, nullptr, nullptr)) return E_INVALIDARG;
  CAutoLock lock(&m_csFilter);
  // The connected media types were checked against the current settings, so a change under a live
  // connection would leave pins agreed on a size or frame length that no longer holds.
  if ((m_pInput && m_pInput->IsConnected()) || (m_pOutput && m_pOutput->IsConnected())) return VFW_E_ALREADY_CONNECTED;
  m_videoFormat = videoFormat;
  m_dvFormat = dvFormat;
  m_resolution = resolution;
  return S_OK;
}

HRESULT CDvVideoEncoder::CheckInputType(const CMediaType* in) {
  const VIDEOINFOHEADER* vih = VideoInfo(in);
  if (!vih || in->majortype != MEDIATYPE_Video || in->subtype != MEDIASUBTYPE_RGB24) return VFW_E_TYPE_NOT_ACCEPTED;
  const BITMAPINFOHEADER& b = vih->bmiHeader;
  int w = 0, h = 0;
  InputSize(m_resolution, Ntsc(), &w, &h);
  // The sign of the height only tells the row order, so both orientations are accepted. Transform
  // deals with the difference.
  if (b.biBitCount != 24 || b.biCompression != BI_RGB || b.biWidth != w || std::abs(b.biHeight) != h)
    return VFW_E_TYPE_NOT_ACCEPTED;
  // DV runs at its standard's rate only (a rate left open is taken as that).
  if (vih->AvgTimePerFrame != 0) {
    const double want = static_cast<double>(FrameTime(Ntsc()));
    // Half a percent of tolerance covers rounded rates. For NTSC the margin is about 1668 units
    // around 333667, so 333333 (30 frames per second) passes and 400000 (25 frames per second)
    // does not.
    if (std::fabs(static_cast<double>(vih->AvgTimePerFrame) - want) > want * 0.005) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT CDvVideoEncoder::GetMediaType(int position, CMediaType* mt) {
  // The standard is settled before the input connects, but the output type is offered only
  // afterwards.
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = CDvSplitter::VideoType(MEDIASUBTYPE_dvsd, FrameBytes(Ntsc()));
  return S_OK;
}

HRESULT CDvVideoEncoder::CheckTransform(const CMediaType* in, const CMediaType* out) {
  if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  const VIDEOINFOHEADER* vih = VideoInfo(out);
  if (!vih || out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_dvsd) return VFW_E_TYPE_NOT_ACCEPTED;
  // The output is always the full DV size, even when the input pictures are smaller, because
  // OpenCodec sets up the scaler to enlarge them.
  if (vih->bmiHeader.biWidth != 720 || std::abs(vih->bmiHeader.biHeight) != (Ntsc() ? 480 : 576))
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CDvVideoEncoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  const LONG size = static_cast<LONG>(FrameBytes(Ntsc()));
  // The downstream pin's wishes are raised where they are too small and never lowered.
  request->cBuffers = request->cBuffers < 4 ? 4 : request->cBuffers;
  request->cbBuffer = request->cbBuffer < size ? size : request->cbBuffer;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties can succeed with less than was requested, so what the allocator really gives is
  // checked too. A buffer shorter than one frame would make every Transform fail.
  return actual.cbBuffer < size || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

bool CDvVideoEncoder::OpenCodec() {
  // Frees whatever an earlier start left behind. The early returns below can leave some of the
  // objects allocated; they stay in the members until the next CloseCodec.
  CloseCodec();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
  if (!codec) return false;
  const bool ntsc = Ntsc();
  m_ctx = avcodec_alloc_context3(codec);
  m_frame = av_frame_alloc();
  m_pkt = av_packet_alloc();
  if (!m_ctx || !m_frame || !m_pkt) return false;
  m_ctx->width = 720;
  m_ctx->height = ntsc ? 480 : 576;
  // 4:1:1 for 525 lines and 4:2:0 for 625 lines, as standard DV has them.
  m_ctx->pix_fmt = ntsc ? AV_PIX_FMT_YUV411P : AV_PIX_FMT_YUV420P;
  m_ctx->time_base = ntsc ? AVRational{1001, 30000} : AVRational{1, 25};
  m_ctx->framerate = ntsc ? AVRational{30000, 1001} : AVRational{25, 1};
  m_ctx->sample_aspect_ratio = ntsc ? AVRational{10, 11} : AVRational{59, 54};
  // Encoding with frame threads returns packets some frames late, but Transform expects the packet
  // straight after it has sent the picture.
  m_ctx->thread_count = 1;
  if (avcodec_open2(m_ctx, codec, nullptr) < 0) return false;
  // The format and size must be set before av_frame_get_buffer, which works out the plane sizes
  // from them.
  m_frame->format = m_ctx->pix_fmt;
  m_frame->width = m_ctx->width;
  m_frame->height = m_ctx->height;
  if (av_frame_get_buffer(m_frame, 32) < 0) return false;
  const CMediaType& in = m_pInput->CurrentMediaType();
  const VIDEOINFOHEADER* vih = VideoInfo(&in);
  if (!vih) return false;
  // Windows stores 24-bit RGB with blue first, which libav calls BGR24. The scaler converts the
  // colours and enlarges in the same pass, for example from 360x240 to 720x480.
  m_sws = sws_getContext(vih->bmiHeader.biWidth, std::abs(vih->bmiHeader.biHeight), AV_PIX_FMT_BGR24, m_ctx->width,
                         m_ctx->height, m_ctx->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  return m_sws != nullptr;
}

void CDvVideoEncoder::CloseCodec() {
  // The three libav calls accept null and reset the pointers themselves. sws_freeContext gets the
  // pointer by value, so m_sws has to be cleared by hand or a second call would free it twice.
  avcodec_free_context(&m_ctx);
  av_frame_free(&m_frame);
  av_packet_free(&m_pkt);
  sws_freeContext(m_sws);
  m_sws = nullptr;
}

HRESULT CDvVideoEncoder::StartStreaming() { return OpenCodec() ? S_OK : E_FAIL; }

HRESULT CDvVideoEncoder::StopStreaming() {
  CloseCodec();
  return S_OK;
}

HRESULT CDvVideoEncoder::Transform(IMediaSample* in, IMediaSample* out) {
  if (!m_ctx || !m_sws) return E_UNEXPECTED;
  const VIDEOINFOHEADER* vih = VideoInfo(&m_pInput->CurrentMediaType());
  if (!vih) return E_UNEXPECTED;
  const int w = vih->bmiHeader.biWidth, h = std::abs(vih->bmiHeader.biHeight);
  const LONG stride = static_cast<LONG>(DibStride(w, 24));
  BYTE* src = nullptr;
  in->GetPointer(&src);
  // Rows are padded to the DIB stride, so the length is checked with that: 720x480 needs 2160 x
  // 480 = 1036800 bytes.
  if (!src || in->GetActualDataLength() < stride * h) return E_INVALIDARG;
  // A bottom-up picture is read from its last row upwards.
  const bool bottomUp = vih->bmiHeader.biHeight > 0;
  // For a bottom-up 720x480 picture reading starts at byte 2160 x 479 = 1034640, and the negative
  // stride steps back one row at a time. sws_scale thus sees the top row first.
  const uint8_t* planes[1] = {bottomUp ? src + static_cast<size_t>(stride) * static_cast<size_t>(h - 1) : src};
  const int strides[1] = {bottomUp ? -stride : stride};
  // The encoder may still hold a reference to the last picture's buffer, so writing into it
  // without this call could change data in use.
  if (av_frame_make_writable(m_frame) < 0) return E_OUTOFMEMORY;
  sws_scale(m_sws, planes, strides, 0, h, m_frame->data, m_frame->linesize);
  // Counts pictures in units of time_base, so the values rise by one for each frame.
  m_frame->pts = m_ctx->frame_number;
  if (avcodec_send_frame(m_ctx, m_frame) < 0) return E_FAIL;
  if (avcodec_receive_packet(m_ctx, m_pkt) < 0) return E_FAIL;
  const LONG bytes = static_cast<LONG>(FrameBytes(Ntsc()));
  BYTE* dst = nullptr;
  out->GetPointer(&dst);
  // A DV frame has a fixed length, and readers find frames by it. A packet of any other length is
  // refused, and the packet is released before the return so that the next call starts with an
  // empty one.
  if (!dst || m_pkt->size != bytes || out->GetSize() < bytes) {
    av_packet_unref(m_pkt);
    return E_FAIL;
  }
  std::memcpy(dst, m_pkt->data, static_cast<size_t>(bytes));
  av_packet_unref(m_pkt);
  out->SetActualDataLength(bytes);
  // DV frames are coded without reference to each other, so decoding can start at any of them.
  out->SetSyncPoint(TRUE);
  return S_OK;
}

namespace {
const REGPINTYPES kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const REGPINTYPES kOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd}};
const AMOVIESETUP_PIN kPins[] = {{u"XForm In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, kIn},
                                 {u"XForm Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kOut}};
// Never chosen by an intelligent connection: the output graphs create it by name.
const AMOVIESETUP_FILTER kSetup{&CLSID_DVVidEnc, u"DV Video Encoder", MERIT_DO_NOT_USE, 2, kPins};
// Built during static initialisation, this object passes the filter's description and its factory
// to the installer before main runs.
const dshow::BuiltinFilterInstaller g_dvEncoder(kSetup, &CDvVideoEncoder::CreateInstance);
}  // namespace
