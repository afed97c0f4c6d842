/*
 * Drives libavcodec encoders behind the installable-compressor calls. ICOpen turns a
 * four-character code into a handle holding the encoder, the ICINFO answers and a default
 * configuration, and ICClose deletes it. The configuration calls change only the stored state,
 * which reaches the encoder when Open builds a context from it. For compression, ICCompressBegin
 * checks the format and prepares context, frame, packet and scaler, ICCompress turns each DIB into
 * one packet or an empty frame, and ICCompressEnd releases those four. Failures in checking,
 * opening or compressing leave a text in lastError for ICLastError.
 */
#include "platform/vfw/VideoCompressor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "platform/vfw/AviFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace vfw {

namespace {

// The order here is the listing order. The encoder name picks one exact libavcodec encoder, so
// ICOpen uses it in preference to the default encoder for the codec id.
const VideoCompressorEntry kCompressors[] = {
    {MAKEFOURCC('M', 'J', 'P', 'G'), "mjpeg", "Motion JPEG Compressor", false, false},
    {MAKEFOURCC('F', 'M', 'P', '4'), "mpeg4", "MPEG-4 Part 2 Video Compressor", false, true},
    {MAKEFOURCC('X', 'V', 'I', 'D'), "libxvid", "Xvid MPEG-4 Codec", false, true},
    {MAKEFOURCC('M', 'P', '4', '2'), "msmpeg4v2", "Microsoft MPEG-4 Video Codec V2", false, true},
    {MAKEFOURCC('W', 'M', 'V', '2'), "wmv2", "Windows Media Video 8 Compressor", false, true},
    {MAKEFOURCC('c', 'v', 'i', 'd'), "cinepak", "Cinepak Codec", false, true},
    {MAKEFOURCC('H', 'F', 'Y', 'U'), "huffyuv", "Huffyuv Lossless Codec", true, false},
    {MAKEFOURCC('F', 'F', 'V', 'H'), "ffvhuff", "FFmpeg Huffyuv Lossless Codec", true, false},
    {MAKEFOURCC('U', 'L', 'R', 'G'), "utvideo", "Ut Video Codec RGB", true, false},
    {MAKEFOURCC('F', 'F', 'V', '1'), "ffv1", "FFV1 Lossless Codec", true, false},
};

// Shared by all handles. Atomic, so the box can be installed while another thread asks for it.
std::atomic<ConfigureBoxProc> g_configureBox{nullptr};

// Compares byte by byte, lowest byte first, ignoring case: 'xvid' matches 'XVID'.
bool SameCode(FOURCC a, FOURCC b) {
  for (int i = 0; i < 4; ++i)
    if (std::toupper((a >> (8 * i)) & 0xFF) != std::toupper((b >> (8 * i)) & 0xFF)) return false;
  return true;
}

// Copies at most cap - 1 characters and then terminates, so szName[16] holds 15. A null source
// gives an empty string. Going through unsigned char keeps bytes above 0x7F from being
// sign-extended.
void ToWide(const char* s, WCHAR* out, size_t cap) {
  size_t i = 0;
  for (; s && s[i] && i + 1 < cap; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(s[i]));
  out[i] = 0;
}

// The picture format the encoder is given: an RGB one it takes when there is one (so the
// lossless codecs stay exact), else its first.
AVPixelFormat ChoosePixelFormat(const AVCodec* c) {
  // The order of this list decides, not the encoder's own: an encoder offering YUV420P and GBRP
  // gets GBRP. The two YUV formats are still tried before the fallback to the encoder's first.
  static const AVPixelFormat kPreferred[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR0,
                                             AV_PIX_FMT_BGRA,  AV_PIX_FMT_GBRP,  AV_PIX_FMT_YUVJ420P,
                                             AV_PIX_FMT_YUV420P};
  // An encoder may publish no format list; the loop below would then read through a null pointer.
  if (!c->pix_fmts) return AV_PIX_FMT_YUV420P;
  for (AVPixelFormat want : kPreferred)
    for (const AVPixelFormat* p = c->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
      if (*p == want) return want;
  return c->pix_fmts[0];
}

}  // namespace

std::vector<VideoCompressorEntry> AvailableVideoCompressors() {
  // Asks libavcodec by name, since a build may lack optional encoders such as libxvid.
  std::vector<VideoCompressorEntry> out;
  for (const VideoCompressorEntry& e : kCompressors)
    if (avcodec_find_encoder_by_name(e.encoder)) out.push_back(e);
  return out;
}

void SetConfigureBox(ConfigureBoxProc proc) { g_configureBox.store(proc); }

// The object behind an HIC. It owns ctx, frame, pkt and sws, which exist between ICCompressBegin
// and ICCompressEnd; encoder and friendlyName point to static data and are not freed.
class VideoCompressorObject {
 public:
  ~VideoCompressorObject() { End(); }

  ICINFO info{};
  // Null for a codec that can only be decoded; the compress and configure calls then answer
  // ICERR_UNSUPPORTED.
  const AVCodec* encoder = nullptr;
  const char* friendlyName = nullptr;
  bool temporal = false;
  VideoCompressorState state{kVideoStateMagic, sizeof(VideoCompressorState), kDefaultQuality, kDefaultKeyFrameRate};
  // Set on failures and not cleared by a later success, so it is meaningful only right after a
  // call has failed.
  std::string lastError;

  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  // Counts pictures in units of the context's time base, 1/25 s.
  int64_t pts = 0;
  LONG frames = 0;

  // Can be called repeatedly or on a half-built set: the libav free calls accept null and reset
  // the pointers. sws_freeContext takes its pointer by value, so sws is cleared by hand; otherwise
  // a second End would free it twice.
  void End() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    sws = nullptr;
  }

  // A context set up for pictures of `in`; NULL (with the reason kept) on a failure.
  AVCodecContext* Open(const BITMAPINFOHEADER* in) {
    // The caller owns the returned context. ICCompressBegin keeps it in ctx, while
    // ICCompressGetFormat frees it after reading it.
    AVCodecContext* c = avcodec_alloc_context3(encoder);
    if (!c) {
      lastError = "Out of memory.";
      return nullptr;
    }
    c->width = in->biWidth;
    c->height = std::abs(in->biHeight);
    c->pix_fmt = ChoosePixelFormat(encoder);
    // A nominal rate: pts advances by one per picture, whatever the real frame rate of the clip.
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    // One thread and no B-frames spare the encoder reasons to hold pictures back, which suits
    // ICCompress taking one picture and answering at once.
    c->thread_count = 1;
    c->max_b_frames = 0;
    // A rate of 15 gives groups of 15 pictures. With 0, a temporal codec gets a group of 2^30, in
    // practice one key frame at the start, and a codec without prediction gets 1.
    c->gop_size = state.keyFrameRate > 0 ? state.keyFrameRate : (temporal ? 1 << 30 : 1);
    c->codec_tag = info.fccHandler;
    c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    // Maps quality linearly onto quantisers 31 (worst) to 2 (best), rounding to nearest. The
    // default 7500 gives (217500 + 5000) / 10000 = 22, so 31 - 22 = 9; 0 gives 31 and 10000 gives
    // 2. The QSCALE flag makes the encoder use this fixed quantiser instead of a bit rate.
    const LONG q = std::clamp<LONG>(state.quality, 0, 10000);
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * (31 - static_cast<int>((q * 29 + 5000) / 10000));
    const int r = avcodec_open2(c, encoder, nullptr);
    if (r < 0) {
      char why[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(r, why, sizeof why);
      lastError = std::string("The ") + friendlyName + " refuses pictures of " + std::to_string(c->width) + "x" +
                  std::to_string(c->height) + " (" + why + ").";
      avcodec_free_context(&c);
      return nullptr;
    }
    return c;
  }
};

}  // namespace vfw

namespace {

// Accepts uncompressed 24- or 32-bit pictures up to 16384 a side. Height may be negative
// (top-down), so its absolute value is tested.
bool InputOk(HIC hic, const BITMAPINFOHEADER* in) {
  if (!in || in->biCompression != BI_RGB || (in->biBitCount != 24 && in->biBitCount != 32) || in->biWidth <= 0 ||
      in->biHeight == 0 || in->biWidth > 16384 || std::abs(in->biHeight) > 16384) {
    if (hic) hic->lastError = "The compressor takes only 24- or 32-bit RGB pictures.";
    return false;
  }
  // Must be the format Open will choose, because its chroma subsampling decides which sizes fit.
  // For 4:2:0 both shifts are 1, the masks are 1, and a width of 641 is refused; RGB formats have
  // shift 0 and take odd sizes.
  const AVPixelFormat f = vfw::ChoosePixelFormat(hic->encoder);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (d && ((in->biWidth & ((1 << d->log2_chroma_w) - 1)) || (std::abs(in->biHeight) & ((1 << d->log2_chroma_h) - 1)))) {
    hic->lastError = std::string("The ") + hic->friendlyName + " needs an even picture width and height.";
    return false;
  }
  return true;
}

}  // namespace

HIC ICOpen(DWORD fccType, DWORD fccHandler, UINT mode) {
  if (fccType != ICTYPE_VIDEO || fccHandler == 0) return nullptr;
  const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
  // The RIFF table knows many more codes than kCompressors, among them codecs that can only be
  // decoded. A code found in neither place fails below.
  const AVCodecID id = av_codec_get_id(tables, fccHandler);
  const vfw::VideoCompressorEntry* entry = nullptr;
  // An entry counts only when its encoder is present; otherwise the codec id can still lead to
  // another encoder.
  for (const vfw::VideoCompressorEntry& e : vfw::kCompressors)
    if (vfw::SameCode(e.code, fccHandler) && avcodec_find_encoder_by_name(e.encoder)) entry = &e;
  if (id == AV_CODEC_ID_NONE && !entry) return nullptr;
  const AVCodec* encoder = entry ? avcodec_find_encoder_by_name(entry->encoder) : avcodec_find_encoder(id);
  // With no RIFF id, entry is set, and it was accepted only because its encoder was found, so
  // encoder is not null here.
  const AVCodecDescriptor* d = avcodec_descriptor_get(id != AV_CODEC_ID_NONE ? id : encoder->id);
  if (!d) return nullptr;
  const bool dec = avcodec_find_decoder(d->id) != nullptr, enc = encoder != nullptr;
  bool ok = false;
  switch (mode) {
    case ICMODE_QUERY: ok = dec || enc; break;
    case ICMODE_COMPRESS:
    case ICMODE_FASTCOMPRESS: ok = enc; break;
    case ICMODE_DECOMPRESS:
    case ICMODE_FASTDECOMPRESS: ok = dec; break;
    default: ok = false; break;  // drawing is not offered
  }
  if (!ok) return nullptr;
  auto* h = new (std::nothrow) vfw::VideoCompressorObject;
  if (!h) return nullptr;
  h->encoder = encoder;
  h->friendlyName = entry ? entry->friendlyName : (encoder ? encoder->long_name : d->name);
  if (!h->friendlyName) h->friendlyName = d->name;
  // Outside the table, the codec descriptor tells whether pictures can depend on others. The
  // answer drives both the ICINFO flags and the meaning of key-frame rate 0 in Open.
  h->temporal = entry ? entry->temporal : !(d->props & AV_CODEC_PROP_INTRA_ONLY);
  ICINFO& i = h->info;
  i.dwSize = sizeof(ICINFO);
  i.fccType = ICTYPE_VIDEO;
  // Kept in the caller's letter case; it becomes the encoder's codec_tag and the biCompression of
  // the output format.
  i.fccHandler = fccHandler;
  i.dwFlags = VIDCF_QUALITY | (h->temporal ? VIDCF_TEMPORAL | VIDCF_FASTTEMPORALC : 0);
  i.dwVersion = avcodec_version();
  i.dwVersionICM = ICVERSION;
  vfw::ToWide(d->name, i.szName, 16);
  vfw::ToWide(d->long_name ? d->long_name : d->name, i.szDescription, 128);
  vfw::ToWide("libavcodec", i.szDriver, 128);
  return h;
}

LRESULT ICGetInfo(HIC hic, ICINFO* info, DWORD size) {
  if (!hic || !info) return 0;
  // A smaller caller structure gets a truncated copy, a larger one is filled only up to
  // sizeof(ICINFO).
  const size_t n = std::min<size_t>(size, sizeof(ICINFO));
  std::memcpy(info, &hic->info, n);
  return static_cast<LRESULT>(n);
}

LRESULT ICClose(HIC hic) {
  if (!hic) return ICERR_BADHANDLE;
  delete hic;
  return ICERR_OK;
}

LRESULT ICQueryConfigure(HIC hic) {
  if (!hic) return ICERR_BADHANDLE;
  return hic->encoder && vfw::g_configureBox.load() ? ICERR_OK : ICERR_UNSUPPORTED;
}

LRESULT ICConfigure(HIC hic, HWND parent) {
  if (!hic) return ICERR_BADHANDLE;
  // Loaded once, so the pointer tested is the pointer called even if SetConfigureBox runs in
  // between.
  vfw::ConfigureBoxProc box = vfw::g_configureBox.load();
  if (!box || !hic->encoder) return ICERR_UNSUPPORTED;
  // The box edits a copy, so cancelling leaves the handle's state untouched. Accepted edits pass
  // through the checks of ICSetState.
  vfw::VideoCompressorState s = hic->state;
  if (!box(parent, hic->friendlyName, &s)) return ICERR_ERROR;
  ICSetState(hic, &s, sizeof s);
  return ICERR_OK;
}

LRESULT ICGetStateSize(HIC hic) { return hic ? static_cast<LRESULT>(sizeof(vfw::VideoCompressorState)) : 0; }

LRESULT ICGetState(HIC hic, void* state, DWORD size) {
  if (!hic) return 0;
  if (!state) return ICGetStateSize(hic);
  const size_t n = std::min<size_t>(size, sizeof(vfw::VideoCompressorState));
  std::memcpy(state, &hic->state, n);
  return static_cast<LRESULT>(n);
}

LRESULT ICSetState(HIC hic, const void* state, DWORD size) {
  if (!hic) return 0;
  // Resetting to the defaults also answers 0, since no bytes of a caller's state were used.
  if (!state) {
    hic->state = {vfw::kVideoStateMagic, sizeof(vfw::VideoCompressorState), vfw::kDefaultQuality,
                  vfw::kDefaultKeyFrameRate};
    return 0;
  }
  // Copied to a local first: the caller's bytes need no alignment, and hic->state stays unchanged
  // unless every check passes. Bytes beyond the structure are ignored.
  vfw::VideoCompressorState s;
  if (size < sizeof s) return 0;
  std::memcpy(&s, state, sizeof s);
  if (s.magic != vfw::kVideoStateMagic || s.size != sizeof s || s.quality < 0 || s.quality > 10000 ||
      s.keyFrameRate < 0)
    return 0;
  hic->state = s;
  return static_cast<LRESULT>(sizeof s);
}

LRESULT ICSetQuality(HIC hic, LONG quality, LONG keyFrameRate) {
  if (!hic) return ICERR_BADHANDLE;
  // Tested before either value is stored, so a refused quality leaves the key-frame rate alone
  // too. New values take effect at the next ICCompressBegin; a running context keeps its
  // quantiser.
  if (quality > 10000) return ICERR_BADPARAM;
  if (quality >= 0) hic->state.quality = quality;
  if (keyFrameRate >= 0) hic->state.keyFrameRate = keyFrameRate;
  return ICERR_OK;
}

LRESULT ICCompressQuery(HIC hic, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
  if (!hic) return ICERR_BADHANDLE;
  if (!hic->encoder) return ICERR_UNSUPPORTED;
  if (!InputOk(hic, in)) return ICERR_BADFORMAT;
  // Heights compare without sign because the output is described with a positive height even for a
  // top-down input.
  if (out && (out->biWidth != in->biWidth || std::abs(out->biHeight) != std::abs(in->biHeight) ||
              !vfw::SameCode(out->biCompression, hic->info.fccHandler)))
    return ICERR_BADFORMAT;
  return ICERR_OK;
}

LRESULT ICCompressGetFormat(HIC hic, const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) {
  if (!hic) return ICERR_BADHANDLE;
  if (ICCompressQuery(hic, in, nullptr) != ICERR_OK) return ICERR_BADFORMAT;
  // The extra data exists only once an encoder is open, so a temporary one is opened even when
  // just the size is asked. It is separate from hic->ctx, and a running compression is not
  // disturbed.
  AVCodecContext* c = hic->Open(in);
  if (!c) return ICERR_BADFORMAT;
  const size_t extra = c->extradata && c->extradata_size > 0 ? static_cast<size_t>(c->extradata_size) : 0;
  const size_t total = sizeof(BITMAPINFOHEADER) + extra;
  if (!out) {
    avcodec_free_context(&c);
    return static_cast<LRESULT>(total);
  }
  BITMAPINFOHEADER h{};
  // Counts the extra data as well, which follows the header directly: 40 bytes of header and 30 of
  // extra data give 70.
  h.biSize = static_cast<DWORD>(total);
  h.biWidth = in->biWidth;
  h.biHeight = std::abs(in->biHeight);
  h.biPlanes = 1;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c->pix_fmt);
  h.biBitCount = static_cast<WORD>(d ? std::max(av_get_bits_per_pixel(d), 12) : 24);
  // 4:2:0 averages 12 bits a pixel, but is announced as 24.
  if (c->pix_fmt == AV_PIX_FMT_YUVJ420P || c->pix_fmt == AV_PIX_FMT_YUV420P) h.biBitCount = 24;
  h.biCompression = hic->info.fccHandler;
  h.biSizeImage = static_cast<DWORD>(ICCompressGetSize(hic, in, nullptr));
  std::memcpy(out, &h, sizeof h);
  if (extra) std::memcpy(reinterpret_cast<uint8_t*>(out) + sizeof h, c->extradata, extra);
  avcodec_free_context(&c);
  return ICERR_OK;
}

LRESULT ICCompressGetSize(HIC hic, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER*) {
  if (!hic || !in) return 0;
  // Room for the worst case of every codec here: the raw picture in 32 bits plus headers.
  const int64_t raw = int64_t{in->biWidth} * std::abs(in->biHeight) * 4;
  return static_cast<LRESULT>(raw + 65536);
}

LRESULT ICCompressBegin(HIC hic, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
  if (!hic) return ICERR_BADHANDLE;
  LRESULT q = ICCompressQuery(hic, in, out);
  if (q != ICERR_OK) return q;
  // Releases an earlier run that was not ended, so beginning again leaks nothing. Checks come
  // first: a refused format leaves that earlier run usable.
  hic->End();
  hic->ctx = hic->Open(in);
  if (!hic->ctx) return ICERR_BADFORMAT;
  hic->frame = av_frame_alloc();
  hic->pkt = av_packet_alloc();
  if (!hic->frame || !hic->pkt) {
    hic->End();
    return ICERR_MEMORY;
  }
  // Format and size must be set before av_frame_get_buffer, which computes the plane sizes from
  // them.
  hic->frame->format = hic->ctx->pix_fmt;
  hic->frame->width = hic->ctx->width;
  hic->frame->height = hic->ctx->height;
  hic->frame->color_range = hic->ctx->color_range;
  if (av_frame_get_buffer(hic->frame, 0) < 0) {
    hic->End();
    return ICERR_MEMORY;
  }
  // DIB pixels are stored blue first. The scaler changes only the pixel format; width and height
  // are the same on both sides.
  const AVPixelFormat src = in->biBitCount == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
  hic->sws = sws_getContext(hic->ctx->width, hic->ctx->height, src, hic->ctx->width, hic->ctx->height,
                            hic->ctx->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                            nullptr);
  if (!hic->sws) {
    hic->End();
    hic->lastError = "The picture format cannot be converted for the compressor.";
    return ICERR_BADFORMAT;
  }
  hic->pts = 0;
  hic->frames = 0;
  return ICERR_OK;
}

LRESULT ICCompress(HIC hic, DWORD flags, BITMAPINFOHEADER* outHdr, void* outData, const BITMAPINFOHEADER* inHdr,
                   const void* inData, DWORD* ckid, DWORD* aviFlags, LONG, DWORD, DWORD, const BITMAPINFOHEADER*,
                   const void*) {
  if (!hic) return ICERR_BADHANDLE;
  if (!hic->ctx || !outHdr || !outData || !inHdr || !inData) return ICERR_BADPARAM;
  // The frame and scaler were built for the size given to ICCompressBegin, so another size would
  // read or write outside the planes. The sign of the height may differ.
  if (inHdr->biWidth != hic->ctx->width || std::abs(inHdr->biHeight) != hic->ctx->height) return ICERR_BADFORMAT;
  const int stride = static_cast<int>(DibStride(inHdr->biWidth, inHdr->biBitCount));
  const auto* bits = static_cast<const uint8_t*>(inData);
  const uint8_t* src[4] = {bits, nullptr, nullptr, nullptr};
  int srcStride[4] = {stride, 0, 0, 0};
  if (inHdr->biHeight > 0) {  // bottom-up: start at the last row and walk backwards
    // With a stride of 1920 and 480 rows, the top row of the picture starts at 1920 * 479 =
    // 919680, and a stride of -1920 steps to the row below it.
    src[0] = bits + static_cast<size_t>(stride) * static_cast<size_t>(hic->ctx->height - 1);
    srcStride[0] = -stride;
  }
  // The encoder may still hold a reference to the previous picture's buffer; this gives the frame
  // its own copy before the scaler overwrites it.
  if (av_frame_make_writable(hic->frame) < 0) return ICERR_MEMORY;
  sws_scale(hic->sws, src, srcStride, 0, hic->ctx->height, hic->frame->data, hic->frame->linesize);
  hic->frame->pts = hic->pts++;
  // A fixed quantiser is read from each picture.
  hic->frame->quality = hic->ctx->global_quality;
  const bool forceKey = (flags & ICCOMPRESS_KEYFRAME) != 0;
  hic->frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  hic->frame->key_frame = forceKey ? 1 : 0;
  int r = avcodec_send_frame(hic->ctx, hic->frame);
  if (r < 0) {
    hic->lastError = "The compressor failed on a picture.";
    return ICERR_ERROR;
  }
  r = avcodec_receive_packet(hic->ctx, hic->pkt);
  // Read before biSizeImage is overwritten with the result: on entry the field is the buffer's
  // capacity.
  DWORD room = outHdr->biSizeImage;
  if (r == AVERROR(EAGAIN)) {  // no picture out for this one: an empty frame keeps the timing
    outHdr->biSizeImage = 0;
    if (aviFlags) *aviFlags = 0;
    if (ckid) *ckid = 0;
    ++hic->frames;
    return ICERR_OK;
  }
  if (r < 0) {
    hic->lastError = "The compressor failed on a picture.";
    return ICERR_ERROR;
  }
  // Checked before the copy. The packet is dropped, so this picture cannot be fetched again with a
  // larger buffer.
  if (static_cast<DWORD>(hic->pkt->size) > room) {
    av_packet_unref(hic->pkt);
    hic->lastError = "A compressed picture is larger than its buffer.";
    return ICERR_BADSIZE;
  }
  std::memcpy(outData, hic->pkt->data, static_cast<size_t>(hic->pkt->size));
  outHdr->biSizeImage = static_cast<DWORD>(hic->pkt->size);
  if (aviFlags) *aviFlags = (hic->pkt->flags & AV_PKT_FLAG_KEY) ? AVIIF_KEYFRAME : 0;
  if (ckid) *ckid = 0;
  av_packet_unref(hic->pkt);
  ++hic->frames;
  return ICERR_OK;
}

LRESULT ICCompressEnd(HIC hic) {
  if (!hic) return ICERR_BADHANDLE;
  hic->End();
  return ICERR_OK;
}

std::string ICLastError(HIC hic) { return hic ? hic->lastError : std::string(); }
