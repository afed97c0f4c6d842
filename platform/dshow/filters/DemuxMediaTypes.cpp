/*
 * Translates libavformat stream descriptions into DirectShow media types. Each builder first
 * checks the codec, size or channel count, then fills in the GUIDs, allocates the format block and
 * copies the numbers and the codec's extra bytes into it. A stream refused by those checks leaves
 * the caller's media type untouched, but a failed allocation leaves it partly filled. FrameTime
 * supplies the frame duration to the video builders, and RiffAudio finds a tag and lets Wave do
 * the rest. The functions keep no state between calls.
 */
#include "platform/dshow/filters/DemuxMediaTypes.h"

#include <cstring>

#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace demuxtypes {
namespace {

// MPEG1WAVEFORMAT after its WAVEFORMATEX: 22 bytes.
#pragma pack(push, 1)
struct MpegWaveExtra {
  // The fields must follow the WAVEFORMATEX without gaps. With normal alignment the compiler would
  // put two bytes after fwHeadLayer, and readers would find every later field in the wrong place.
  WORD fwHeadLayer;
  DWORD dwHeadBitrate;
  WORD fwHeadMode;
  WORD fwHeadModeExt;
  WORD wHeadEmphasis;
  WORD fwHeadFlags;
  DWORD dwPTSLow;
  DWORD dwPTSHigh;
};
#pragma pack(pop)
static_assert(sizeof(MpegWaveExtra) == 22);

void FillVideoInfo(const AVStream* st, VIDEOINFOHEADER* vih) {
  const AVCodecParameters* cp = st->codecpar;
  vih->rcSource = RECT{0, 0, cp->width, cp->height};
  vih->rcTarget = vih->rcSource;
  // The field has 32 bits while the stream's rate has 64. A rate that is unknown or does not fit
  // is stored as 0 instead of being cut to a wrong number.
  vih->dwBitRate = cp->bit_rate > 0 && cp->bit_rate < 0xFFFFFFFFLL ? static_cast<DWORD>(cp->bit_rate) : 0;
  vih->AvgTimePerFrame = FrameTime(st);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = cp->width;
  vih->bmiHeader.biHeight = cp->height;
  vih->bmiHeader.biPlanes = 1;
}

void InitVideo(CMediaType* mt, const GUID& subtype, const GUID& format) {
  mt->InitMediaType();
  mt->majortype = MEDIATYPE_Video;
  mt->subtype = subtype;
  mt->formattype = format;
  // Compressed frames differ in size and depend on one another, hence no fixed sample size and the
  // temporal compression flag.
  mt->bFixedSizeSamples = FALSE;
  mt->bTemporalCompression = TRUE;
  mt->lSampleSize = 0;
}

// Streams whose size has not been found yet are refused here. The upper limit of 16384 also keeps
// later products small: 16384 x 16384 x 3 bytes is 805306368, which still fits a DWORD.
bool VideoSizeKnown(const AVStream* st) {
  return st->codecpar->width > 0 && st->codecpar->height > 0 && st->codecpar->width <= 16384 &&
         st->codecpar->height <= 16384;
}

// Returns 0 for missing extra bytes and for a size of 1 MiB or more, so callers can use the result
// as a length without looking at the pointer again.
int ExtraSize(const AVCodecParameters* cp) {
  return cp->extradata && cp->extradata_size > 0 && cp->extradata_size < (1 << 20) ? cp->extradata_size : 0;
}
}  // namespace

REFERENCE_TIME FrameTime(const AVStream* st) {
  // The average rate is preferred; the stream's base rate steps in only when the average is
  // unknown.
  AVRational r = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (r.num <= 0 || r.den <= 0) return 0;
  // Duration is the inverse of the rate, so the denominator multiplies. At 30000/1001 this is
  // 10000000 x 1001 / 30000 = 333666.67, rounded to 333667.
  return av_rescale(UNITS, r.den, r.num);
}

HRESULT Mpeg1Video(const AVStream* st, CMediaType* mt) {
  if (st->codecpar->codec_id != AV_CODEC_ID_MPEG1VIDEO || !VideoSizeKnown(st)) return E_FAIL;
  int extra = ExtraSize(st->codecpar);
  if (extra > 140) extra = 140;  // the sequence header with both matrices at most
  InitVideo(mt, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo);
  // The structure ends in a variable-length header array, so the size has to be computed from the
  // number of extra bytes before the block is allocated.
  auto* mvi = reinterpret_cast<MPEG1VIDEOINFO*>(mt->AllocFormatBuffer(SIZE_MPEG1VIDEOINFO(static_cast<DWORD>(extra))));
  if (!mvi) return E_OUTOFMEMORY;
  FillVideoInfo(st, &mvi->hdr);
  mvi->cbSequenceHeader = static_cast<DWORD>(extra);
  if (extra) std::memcpy(mvi->bSequenceHeader, st->codecpar->extradata, static_cast<size_t>(extra));
  return S_OK;
}

HRESULT Mpeg2Video(const AVStream* st, CMediaType* mt) {
  if (st->codecpar->codec_id != AV_CODEC_ID_MPEG2VIDEO || !VideoSizeKnown(st)) return E_FAIL;
  const AVCodecParameters* cp = st->codecpar;
  int extra = ExtraSize(cp);
  if (extra > 256) extra = 256;
  InitVideo(mt, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video);
  // The sequence header is an array of DWORDs, so the block is rounded up to whole ones: 150 extra
  // bytes reserve 152. cbSequenceHeader below still gives the true 150.
  DWORD size = SIZE_MPEG2VIDEOINFO(static_cast<DWORD>((extra + 3) & ~3));
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(mt->AllocFormatBuffer(size));
  if (!m2) return E_OUTOFMEMORY;
  VIDEOINFOHEADER2& h = m2->hdr;
  h.rcSource = RECT{0, 0, cp->width, cp->height};
  h.rcTarget = h.rcSource;
  h.dwBitRate = cp->bit_rate > 0 && cp->bit_rate < 0xFFFFFFFFLL ? static_cast<DWORD>(cp->bit_rate) : 0;
  h.AvgTimePerFrame = FrameTime(st);
  AVRational sar = cp->sample_aspect_ratio.num > 0 ? cp->sample_aspect_ratio : AVRational{1, 1};
  // The picture's shape is its size in pixels times the shape of one pixel. For 720x576 with 16:15
  // pixels that is 11520:8640, which av_reduce brings down to 4:3. The products are made in 64
  // bits because two large factors could overflow an int.
  int64_t ax = static_cast<int64_t>(cp->width) * sar.num, ay = static_cast<int64_t>(cp->height) * sar.den;
  int nx = 1, ny = 1;
  av_reduce(&nx, &ny, ax, ay, 1 << 20);
  h.dwPictAspectRatioX = static_cast<DWORD>(nx);
  h.dwPictAspectRatioY = static_cast<DWORD>(ny);
  h.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  h.bmiHeader.biWidth = cp->width;
  h.bmiHeader.biHeight = cp->height;
  h.bmiHeader.biPlanes = 1;
  m2->cbSequenceHeader = static_cast<DWORD>(extra);
  m2->dwProfile = cp->profile >= 0 ? static_cast<DWORD>(cp->profile) : 0;
  m2->dwLevel = cp->level >= 0 ? static_cast<DWORD>(cp->level) : 0;
  if (extra) std::memcpy(m2->dwSequenceHeader, cp->extradata, static_cast<size_t>(extra));
  return S_OK;
}

HRESULT Wave(const AVStream* st, const GUID& subtype, WORD tag, CMediaType* mt) {
  const AVCodecParameters* cp = st->codecpar;
  int ch = cp->ch_layout.nb_channels;
  if (cp->sample_rate <= 0 || ch <= 0 || ch > 8) return E_FAIL;
  int extra = ExtraSize(cp);
  // cbSize is a 16-bit field, so extra bytes that it could not count are refused rather than cut
  // short.
  if (extra > 0xFFFF - static_cast<int>(sizeof(WAVEFORMATEX))) return E_FAIL;
  mt->InitMediaType();
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = subtype;
  mt->formattype = FORMAT_WaveFormatEx;
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX) + static_cast<ULONG>(extra)));
  if (!wfx) return E_OUTOFMEMORY;
  wfx->wFormatTag = tag;
  wfx->nChannels = static_cast<WORD>(ch);
  wfx->nSamplesPerSec = static_cast<DWORD>(cp->sample_rate);
  // The container's own sample width wins. Otherwise the codec's fixed width is used, which is 0
  // for codecs that have none.
  int bits = cp->bits_per_coded_sample > 0 ? cp->bits_per_coded_sample : av_get_bits_per_sample(cp->codec_id);
  wfx->wBitsPerSample = static_cast<WORD>(bits);
  if (bits > 0 && tag == WAVE_FORMAT_PCM) {
    // Widths are rounded up to whole bytes: six channels of 24 bits give 6 x 3 = 18 bytes per
    // block, and at 48000 Hz 864000 bytes per second. Each PCM sample frame has this size, so the
    // media type can promise fixed-size samples.
    wfx->nBlockAlign = static_cast<WORD>(ch * ((bits + 7) / 8));
    wfx->nAvgBytesPerSec = wfx->nBlockAlign * wfx->nSamplesPerSec;
    mt->bFixedSizeSamples = TRUE;
    mt->lSampleSize = wfx->nBlockAlign;
  } else {
    // For compressed audio the container's block size is kept, as block-based decoders depend on
    // it. If it is absent or over 16 bits, 1 is stored.
    wfx->nBlockAlign = static_cast<WORD>(cp->block_align > 0 && cp->block_align < 0x10000 ? cp->block_align : 1);
    wfx->nAvgBytesPerSec = cp->bit_rate > 0 ? static_cast<DWORD>(cp->bit_rate / 8) : 0;
  }
  wfx->cbSize = static_cast<WORD>(extra);
  if (extra) std::memcpy(reinterpret_cast<BYTE*>(wfx) + sizeof(WAVEFORMATEX), cp->extradata, static_cast<size_t>(extra));
  return S_OK;
}

HRESULT MpegAudio(const AVStream* st, const GUID& subtype, CMediaType* mt) {
  const AVCodecParameters* cp = st->codecpar;
  // The layer field is a set of flags, not a number, so layer III is stored as 4 rather than 3.
  WORD layer;
  switch (cp->codec_id) {
    case AV_CODEC_ID_MP1: layer = 1; break;
    case AV_CODEC_ID_MP2: layer = 2; break;
    case AV_CODEC_ID_MP3: layer = 4; break;
    default: return E_FAIL;
  }
  int ch = cp->ch_layout.nb_channels;
  if (cp->sample_rate <= 0 || ch <= 0 || ch > 2) return E_FAIL;
  mt->InitMediaType();
  mt->majortype = MEDIATYPE_Audio;
  mt->subtype = subtype;
  mt->formattype = FORMAT_WaveFormatEx;
  BYTE* block = mt->AllocFormatBuffer(sizeof(WAVEFORMATEX) + sizeof(MpegWaveExtra));
  if (!block) return E_OUTOFMEMORY;
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(block);
  wfx->wFormatTag = WAVE_FORMAT_MPEG;
  wfx->nChannels = static_cast<WORD>(ch);
  wfx->nSamplesPerSec = static_cast<DWORD>(cp->sample_rate);
  wfx->nAvgBytesPerSec = cp->bit_rate > 0 ? static_cast<DWORD>(cp->bit_rate / 8) : 0;
  wfx->nBlockAlign = 1;
  wfx->wBitsPerSample = 0;
  wfx->cbSize = sizeof(MpegWaveExtra);
  MpegWaveExtra x{};
  x.fwHeadLayer = layer;
  x.dwHeadBitrate = cp->bit_rate > 0 ? static_cast<DWORD>(cp->bit_rate) : 0;
  x.fwHeadMode = ch == 1 ? 8 : 1;  // single channel, or stereo
  x.fwHeadFlags = 0x10;            // MPEG-1
  std::memcpy(block + sizeof(WAVEFORMATEX), &x, sizeof x);
  return S_OK;
}

HRESULT VideoInfo(const AVStream* st, CMediaType* mt) {
  const AVCodecParameters* cp = st->codecpar;
  if (!VideoSizeKnown(st)) return E_FAIL;
  const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
  // The stream's own code when it is a RIFF code of the same codec (XVID, DIVX, ...), else
  // the codec's first RIFF code.
  unsigned fourcc = cp->codec_tag && av_codec_get_id(tables, cp->codec_tag) == cp->codec_id
                        ? cp->codec_tag
                        : av_codec_get_tag(tables, cp->codec_id);
  if (!fourcc) return E_FAIL;
  int extra = ExtraSize(cp);
  InitVideo(mt, MediaSubtypeFromTag(fourcc), FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER) + static_cast<ULONG>(extra)));
  if (!vih) return E_OUTOFMEMORY;
  FillVideoInfo(st, vih);
  vih->bmiHeader.biCompression = fourcc;
  vih->bmiHeader.biBitCount = static_cast<WORD>(cp->bits_per_coded_sample > 0 ? cp->bits_per_coded_sample : 24);
  // The size of the picture once decoded at 24 bits per pixel, whatever biBitCount says. For
  // 720x576 that is 2160 x 576 = 1244160 bytes.
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(DibStride(cp->width, 24) * static_cast<DWORD>(cp->height));
  if (extra) std::memcpy(reinterpret_cast<BYTE*>(vih) + sizeof(VIDEOINFOHEADER), cp->extradata, static_cast<size_t>(extra));
  return S_OK;
}

HRESULT RiffAudio(const AVStream* st, CMediaType* mt) {
  const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
  unsigned tag = av_codec_get_tag(tables, st->codecpar->codec_id);
  // A wave format tag has 16 bits; 0 means that the table has no entry for the codec.
  if (!tag || tag > 0xFFFF) return E_FAIL;
  return Wave(st, MediaSubtypeFromTag(tag), static_cast<WORD>(tag), mt);
}

}  // namespace demuxtypes
