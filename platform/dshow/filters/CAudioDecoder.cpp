/*
 * Decodes audio to PCM, or converts PCM to other PCM formats, for four decoder kinds that share
 * one class. During connection AcceptedFormat filters the input types, and OutputTypes derives the
 * offered formats from the stored m_inFormat. The codec opens at the first sample with data,
 * because the MPEG layer is read from the data itself. Receive then sends one packet, and Drain
 * passes the decoded frames to DeliverFrame, which converts them, cuts them into output buffers
 * and stamps their times. A stop or an input disconnect frees the codec, while a flush only resets
 * it.
 */
#include "platform/dshow/filters/CAudioDecoder.h"

#include <algorithm>
#include <cstring>

#include "platform/win/WinMediaTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {
// Reference times count 100 ns units, so with this packet time base sample times serve as
// timestamps without rescaling.
constexpr AVRational kUnits{1, 10000000};

WAVEFORMATEX PcmFormat(DWORD rate, WORD channels, WORD bits) {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  // For 44100 Hz, 2 channels and 16 bits this gives 2 * 16 / 8 = 4 bytes a frame, then 44100 * 4 =
  // 176400 bytes a second.
  w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  w.cbSize = 0;
  return w;
}

CMediaType PcmType(const WAVEFORMATEX& w) {
  CMediaType mt;
  CreateAudioMediaType(&w, &mt, TRUE);
  return mt;
}

bool IsAudioMajor(const GUID& g, bool pesToo) {
  return g == MEDIATYPE_Audio || (pesToo && (g == MEDIATYPE_MPEG2_PES || g == MEDIATYPE_DVD_ENCRYPTED_PACK));
}

AVSampleFormat SampleFormatFor(WORD bits) {
  switch (bits) {
    case 8: return AV_SAMPLE_FMT_U8;
    case 16: return AV_SAMPLE_FMT_S16;
    default: return AV_SAMPLE_FMT_S32;  // 24 is packed from 32
  }
}

// Gives the rate code that Receive packs into the LPCM header. AcceptedFormat refuses rates that
// yield -1, so a negative code does not reach that shift.
int LpcmRateIndex(DWORD rate) {
  switch (rate) {
    case 48000: return 0;
    case 96000: return 1;
    case 44100: return 2;
    case 32000: return 3;
    default: return -1;
  }
}

// The layer of the first MPEG audio frame header in the data (0 when none is found).
int MpegLayerOf(const BYTE* p, LONG n) {
  for (LONG i = 0; i + 1 < n; ++i)
    if (p[i] == 0xFF && (p[i + 1] & 0xE0) == 0xE0) {
      // The two layer bits count backwards: FF FB gives 1, so layer 3, and FF FD gives 2, so layer
      // 2. Zero is a reserved value, so the search goes on.
      int l = (p[i + 1] >> 1) & 3;
      if (l) return 4 - l;
    }
  return 0;
}
}  // namespace

CAudioDecoder::CAudioDecoder(Kind kind, const char* name, LPUNKNOWN outer, REFCLSID clsid)
    : CTransformFilter(name, outer, clsid), m_kind(kind) {}

CAudioDecoder::~CAudioDecoder() { CloseCodec(); }

// The result points into the caller's media type and is valid only as long as that format block.
const WAVEFORMATEX* CAudioDecoder::AcceptedFormat(const CMediaType* in) {
  if (!in || in->formattype != FORMAT_WaveFormatEx || !in->pbFormat || in->cbFormat < sizeof(WAVEFORMATEX))
    return nullptr;
  auto* w = reinterpret_cast<const WAVEFORMATEX*>(in->pbFormat);
  // The size check above keeps this subtraction from wrapping. The test ensures that the extra
  // bytes OpenCodec copies lie inside the block.
  if (w->cbSize > in->cbFormat - sizeof(WAVEFORMATEX)) return nullptr;
  if (w->nChannels < 1 || w->nChannels > 8 || w->nSamplesPerSec < 1000 || w->nSamplesPerSec > 384000) return nullptr;
  const GUID& s = in->subtype;
  switch (m_kind) {
    case Kind::MpegAudio:
      if (!IsAudioMajor(in->majortype, false)) return nullptr;
      if (s != MEDIASUBTYPE_MPEG1AudioPayload && s != MEDIASUBTYPE_MPEG1Payload && s != MEDIASUBTYPE_MPEG1Audio)
        return nullptr;
      return w->wFormatTag == WAVE_FORMAT_MPEG || w->wFormatTag == WAVE_FORMAT_MPEGLAYER3 ? w : nullptr;
    case Kind::Mpeg2Audio:
      if (!IsAudioMajor(in->majortype, true) || s != MEDIASUBTYPE_MPEG2_AUDIO) return nullptr;
      return w->nChannels <= 2 ? w : nullptr;
    case Kind::Lpcm:
      if (!IsAudioMajor(in->majortype, true) || s != MEDIASUBTYPE_DVD_LPCM_AUDIO) return nullptr;
      if (w->wBitsPerSample != 16 && w->wBitsPerSample != 20 && w->wBitsPerSample != 24) return nullptr;
      return LpcmRateIndex(w->nSamplesPerSec) >= 0 ? w : nullptr;
    case Kind::Acm: {
      if (!IsAudioMajor(in->majortype, false)) return nullptr;
      // The excluded formats are tested here by subtype or tag and again below by codec id, so
      // naming one in a single place is enough to refuse it.
      if (s == MEDIASUBTYPE_DOLBY_AC3 || s == MEDIASUBTYPE_DVD_LPCM_AUDIO || w->wFormatTag == WAVE_FORMAT_DOLBY_AC3)
        return nullptr;
      // PCM needs no codec lookup, but its block size must agree with its channels and bits: 2
      // channels of 24 bits need 6 bytes.
      if (w->wFormatTag == WAVE_FORMAT_PCM)
        return (w->wBitsPerSample == 8 || w->wBitsPerSample == 16 || w->wBitsPerSample == 24 ||
                w->wBitsPerSample == 32) &&
                       w->nBlockAlign == w->nChannels * w->wBitsPerSample / 8
                   ? w
                   : nullptr;
      const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
      AVCodecID id = av_codec_get_id(tables, w->wFormatTag);
      if (id == AV_CODEC_ID_NONE || id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3 || id == AV_CODEC_ID_PCM_DVD)
        return nullptr;
      return avcodec_find_decoder(id) ? w : nullptr;
    }
  }
  return nullptr;
}

HRESULT CAudioDecoder::CheckInputType(const CMediaType* in) {
  return AcceptedFormat(in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The order is the order of preference: GetMediaType hands the list out by index, and
// CheckTransform accepts only formats found in it. The list is empty until an input format is
// stored.
std::vector<CMediaType> CAudioDecoder::OutputTypes() {
  std::vector<CMediaType> v;
  if (m_inFormat.size() < sizeof(WAVEFORMATEX)) return v;
  auto* w = reinterpret_cast<const WAVEFORMATEX*>(m_inFormat.data());
  if (m_kind == Kind::Acm && w->wFormatTag == WAVE_FORMAT_PCM) {
    WAVEFORMATEX own = PcmFormat(w->nSamplesPerSec, w->nChannels, w->wBitsPerSample);
    v.push_back(PcmType(own));
    // Seven rates, two depths and two channel counts make 28 formats. Input of 44100 Hz, 16-bit
    // stereo is one of them and is skipped in the loop, so 28 are offered; 24-bit input is not, so
    // 29 are.
    static const DWORD rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    for (DWORD r : rates)
      for (WORD bits : {WORD{8}, WORD{16}})
        for (WORD ch : {WORD{1}, WORD{2}}) {
          if (r == own.nSamplesPerSec && bits == own.wBitsPerSample && ch == own.nChannels) continue;
          v.push_back(PcmType(PcmFormat(r, ch, bits)));
        }
    return v;
  }
  // 20-bit input is offered as 24-bit too, which holds it without loss; 16-bit is the second
  // choice.
  if (m_kind == Kind::Lpcm && w->wBitsPerSample > 16)
    v.push_back(PcmType(PcmFormat(w->nSamplesPerSec, w->nChannels, 24)));
  v.push_back(PcmType(PcmFormat(w->nSamplesPerSec, w->nChannels, 16)));
  return v;
}

HRESULT CAudioDecoder::GetMediaType(int position, CMediaType* mt) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  std::vector<CMediaType> v = OutputTypes();
  if (position >= static_cast<int>(v.size())) return VFW_S_NO_MORE_ITEMS;
  *mt = v[static_cast<size_t>(position)];
  return S_OK;
}

HRESULT CAudioDecoder::CheckTransform(const CMediaType* in, const CMediaType* out) {
  // The size test allows a PCM block that ends before the two-byte cbSize field, which is not read
  // here.
  if (!AcceptedFormat(in) || !out || out->majortype != MEDIATYPE_Audio || out->subtype != MEDIASUBTYPE_PCM ||
      out->formattype != FORMAT_WaveFormatEx || out->cbFormat < sizeof(WAVEFORMATEX) - 2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  auto* ow = reinterpret_cast<const WAVEFORMATEX*>(out->pbFormat);
  // OutputTypes works from m_inFormat, so the proposed input takes its place for that one call.
  // The stored format must be back before any return, or OpenCodec would later use the wrong one.
  std::vector<BYTE> saved = m_inFormat;
  m_inFormat.assign(in->pbFormat, in->pbFormat + in->cbFormat);
  std::vector<CMediaType> v = OutputTypes();
  m_inFormat = saved;
  for (const CMediaType& t : v) {
    auto* tw = reinterpret_cast<const WAVEFORMATEX*>(t.pbFormat);
    if (tw->nChannels == ow->nChannels && tw->nSamplesPerSec == ow->nSamplesPerSec &&
        tw->wBitsPerSample == ow->wBitsPerSample && ow->wFormatTag == WAVE_FORMAT_PCM)
      return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioDecoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  // A quarter second of sound, at least 16384 bytes, cut to whole frames. For 8000 Hz, 24-bit
  // stereo, 48000 / 4 = 12000 is raised to 16384 and cut by 4 to 16380, a multiple of 6.
  LONG want = static_cast<LONG>(std::max<DWORD>(m_outFormat.nAvgBytesPerSec / 4, 16384));
  want -= want % std::max<WORD>(m_outFormat.nBlockAlign, 1);
  request->cBuffers = std::max<LONG>(request->cBuffers, 8);
  request->cbBuffer = std::max(request->cbBuffer, want);
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // DeliverFrame writes whole frames only, so a buffer smaller than one frame would be useless.
  return actual.cbBuffer < m_outFormat.nBlockAlign || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

HRESULT CAudioDecoder::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  if (dir == PINDIR_INPUT) {
    if (!AcceptedFormat(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    // The whole block is kept, not just the structure, because OpenCodec needs the codec's extra
    // bytes behind it.
    m_inFormat.assign(mt->pbFormat, mt->pbFormat + mt->cbFormat);
  } else {
    std::memcpy(&m_outFormat, mt->pbFormat, std::min<size_t>(sizeof m_outFormat, mt->cbFormat));
  }
  return S_OK;
}

HRESULT CAudioDecoder::BreakConnect(PIN_DIRECTION dir) {
  if (dir == PINDIR_INPUT) CloseCodec();
  return S_OK;
}

// Receive calls this with the first sample's data; once a context exists it returns at once. The
// data matters only to the MPEG kinds, the others choose the codec from the kind or the format
// tag.
bool CAudioDecoder::OpenCodec(const BYTE* data, LONG len) {
  if (m_ctx) return true;
  if (m_inFormat.size() < sizeof(WAVEFORMATEX)) return false;
  auto* w = reinterpret_cast<const WAVEFORMATEX*>(m_inFormat.data());
  AVCodecID id = AV_CODEC_ID_NONE;
  switch (m_kind) {
    case Kind::MpegAudio:
    case Kind::Mpeg2Audio: {
      int layer = MpegLayerOf(data, len);
      // With no usable frame header in the first data, the format tag decides: layer 3 for the MP3
      // tag, otherwise layer 2.
      if (!layer) layer = w->wFormatTag == WAVE_FORMAT_MPEGLAYER3 ? 3 : 2;
      id = layer == 1 ? AV_CODEC_ID_MP1 : layer == 2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_MP3;
      break;
    }
    case Kind::Lpcm: id = AV_CODEC_ID_PCM_DVD; break;
    case Kind::Acm:
      if (w->wFormatTag == WAVE_FORMAT_PCM) {
        id = w->wBitsPerSample == 8    ? AV_CODEC_ID_PCM_U8
             : w->wBitsPerSample == 16 ? AV_CODEC_ID_PCM_S16LE
             : w->wBitsPerSample == 24 ? AV_CODEC_ID_PCM_S24LE
                                       : AV_CODEC_ID_PCM_S32LE;
      } else {
        const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
        id = av_codec_get_id(tables, w->wFormatTag);
      }
      break;
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return false;
  m_ctx = avcodec_alloc_context3(codec);
  m_frame = av_frame_alloc();
  m_pkt = av_packet_alloc();
  if (!m_ctx || !m_frame || !m_pkt) return false;
  m_ctx->sample_rate = static_cast<int>(w->nSamplesPerSec);
  av_channel_layout_default(&m_ctx->ch_layout, w->nChannels);
  m_ctx->bits_per_coded_sample = w->wBitsPerSample;
  m_ctx->block_align = w->nBlockAlign;
  m_ctx->bit_rate = static_cast<int64_t>(w->nAvgBytesPerSec) * 8;
  m_ctx->pkt_timebase = kUnits;
  m_ctx->thread_count = 1;
  if (m_kind == Kind::Acm && w->cbSize > 0) {
    // libavcodec may read beyond the end of the extra data, so zeroed padding must follow it. The
    // context owns this block and frees it.
    m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(w->cbSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_ctx->extradata) return false;
    std::memcpy(m_ctx->extradata, m_inFormat.data() + sizeof(WAVEFORMATEX), w->cbSize);
    m_ctx->extradata_size = w->cbSize;
  }
  if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
    avcodec_free_context(&m_ctx);
    return false;
  }
  // The first frame after opening sets a new start time, and its first output sample is marked as
  // a discontinuity.
  m_haveNext = false;
  m_discontinuity = true;
  return true;
}

// The libav free functions accept null and clear the pointers, so this can run repeatedly or with
// nothing open. The next Receive opens the codec again.
void CAudioDecoder::CloseCodec() {
  avcodec_free_context(&m_ctx);
  av_frame_free(&m_frame);
  av_packet_free(&m_pkt);
  swr_free(&m_swr);
  m_swrInRate = 0;
  m_swrInFormat = -1;
  m_swrInChannels = 0;
}

HRESULT CAudioDecoder::StopStreaming() {
  CloseCodec();
  return S_OK;
}

HRESULT CAudioDecoder::DeliverFrame(AVFrame* f) {
  const WAVEFORMATEX& o = m_outFormat;
  if (o.nBlockAlign == 0 || o.nSamplesPerSec == 0 || f->nb_samples <= 0) return S_OK;
  int inCh = f->ch_layout.nb_channels;
  if (inCh <= 0) return S_OK;
  // The resampler carries samples over from frame to frame, so it is kept until the frame's rate,
  // sample format or channel count changes.
  if (!m_swr || m_swrInRate != f->sample_rate || m_swrInFormat != f->format || m_swrInChannels != inCh) {
    swr_free(&m_swr);
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, inCh);
    av_channel_layout_default(&outLayout, o.nChannels);
    if (swr_alloc_set_opts2(&m_swr, &outLayout, SampleFormatFor(o.wBitsPerSample), static_cast<int>(o.nSamplesPerSec),
                            &inLayout, static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
        swr_init(m_swr) < 0) {
      swr_free(&m_swr);
      return E_FAIL;
    }
    m_swrInRate = f->sample_rate;
    m_swrInFormat = f->format;
    m_swrInChannels = inCh;
  }
  // This is an upper bound that counts samples the resampler still holds; swr_convert returns the
  // real number.
  int maxOut = swr_get_out_samples(m_swr, f->nb_samples);
  if (maxOut <= 0) return S_OK;
  int convBytesPerFrame = av_get_bytes_per_sample(SampleFormatFor(o.wBitsPerSample)) * o.nChannels;
  std::vector<uint8_t> conv(static_cast<size_t>(maxOut) * static_cast<size_t>(convBytesPerFrame));
  uint8_t* outp = conv.data();
  int got = swr_convert(m_swr, &outp, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got <= 0) return S_OK;
  std::vector<uint8_t> packed;
  const uint8_t* pcm = conv.data();
  size_t bytes = static_cast<size_t>(got) * static_cast<size_t>(convBytesPerFrame);
  if (o.wBitsPerSample == 24) {  // 32-bit samples to their top three bytes
    size_t n = static_cast<size_t>(got) * o.nChannels;
    packed.resize(n * 3);
    // The lowest byte comes first and is dropped: 00 11 22 33 becomes 11 22 33.
    for (size_t i = 0; i < n; ++i) std::memcpy(&packed[i * 3], &conv[i * 4 + 1], 3);
    pcm = packed.data();
    bytes = packed.size();
  }
  // The decoder's timestamp is used for the first frame and after a discontinuity. Otherwise time
  // runs on from the samples delivered, so small errors in input times cause no gaps or overlaps.
  if (f->best_effort_timestamp != AV_NOPTS_VALUE && (!m_haveNext || m_discontinuity)) m_next = f->best_effort_timestamp;
  if (!m_haveNext && f->best_effort_timestamp == AV_NOPTS_VALUE) m_next = 0;
  m_haveNext = true;
  size_t off = 0;
  HRESULT hr = S_OK;
  // One frame may need several output buffers. Any result from Deliver other than S_OK, including
  // S_FALSE, ends the loop and goes back to the caller.
  while (off < bytes && hr == S_OK) {
    IMediaSample* out = nullptr;
    hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    size_t room = static_cast<size_t>(out->GetSize());
    // Keeps a frame from being split between two samples: 16384 bytes with 6-byte frames leave
    // room for 16380.
    room -= room % o.nBlockAlign;
    size_t n = std::min(bytes - off, room);
    if (n == 0) {
      out->Release();
      return E_FAIL;
    }
    std::memcpy(dst, pcm + off, n);
    out->SetActualDataLength(static_cast<LONG>(n));
    REFERENCE_TIME start = m_next;
    // Multiplying before dividing keeps the precision: 44100 bytes in 4-byte frames are 11025
    // frames, and 11025 * 10000000 / 44100 = 2500000, a quarter second.
    REFERENCE_TIME end = start + static_cast<REFERENCE_TIME>(n / o.nBlockAlign) * UNITS / o.nSamplesPerSec;
    out->SetTime(&start, &end);
    out->SetSyncPoint(TRUE);
    out->SetPreroll(start < 0 ? TRUE : FALSE);
    out->SetDiscontinuity(m_discontinuity ? TRUE : FALSE);
    // Only the first buffer after a break carries the mark.
    m_discontinuity = false;
    m_next = end;
    hr = m_pOutput->Deliver(out);
    out->Release();
    off += n;
  }
  return hr;
}

HRESULT CAudioDecoder::Drain() {
  HRESULT hr = S_OK;
  for (;;) {
    int r = avcodec_receive_frame(m_ctx, m_frame);
    if (r < 0) break;
    // After a failed delivery the remaining frames are still fetched but dropped, so the decoder
    // is emptied before the next packet. The first result other than S_OK is the one returned.
    if (hr == S_OK) hr = DeliverFrame(m_frame);
    av_frame_unref(m_frame);
  }
  return hr;
}

HRESULT CAudioDecoder::Receive(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data))) return E_POINTER;
  LONG len = sample->GetActualDataLength();
  if (len <= 0) return S_OK;
  if (!m_ctx && !OpenCodec(data, len)) return E_FAIL;
  const BYTE* payload = data;
  LONG payloadLen = len;
  if (m_kind == Kind::Lpcm) {
    // The decoder reads the format from the packet's header, which the splitter took off.
    auto* w = reinterpret_cast<const WAVEFORMATEX*>(m_inFormat.data());
    m_lpcm.resize(static_cast<size_t>(len) + 3);
    m_lpcm[0] = 0;
    // Bits go in the top two bits, the rate code from bit 4, channels less one at the bottom.
    // 24-bit stereo at 96000 Hz gives 2 << 6 | 1 << 4 | 1 = 0x91.
    m_lpcm[1] = static_cast<BYTE>(((w->wBitsPerSample - 16) / 4) << 6 | LpcmRateIndex(w->nSamplesPerSec) << 4 |
                                  (w->nChannels - 1));
    m_lpcm[2] = 0x80;
    std::memcpy(m_lpcm.data() + 3, data, static_cast<size_t>(len));
    payload = m_lpcm.data();
    payloadLen = len + 3;
  }
  // The packet gets its own memory because the decoder needs padding after the data, which
  // av_new_packet adds.
  if (av_new_packet(m_pkt, payloadLen) < 0) return E_OUTOFMEMORY;
  std::memcpy(m_pkt->data, payload, static_cast<size_t>(payloadLen));
  REFERENCE_TIME st = 0, en = 0;
  m_pkt->pts = SUCCEEDED(sample->GetTime(&st, &en)) ? st : AV_NOPTS_VALUE;
  if (sample->IsDiscontinuity() == S_OK) m_discontinuity = true;
  int r = avcodec_send_packet(m_ctx, m_pkt);
  av_packet_unref(m_pkt);
  if (r < 0 && r != AVERROR(EAGAIN)) return S_OK;  // a damaged frame: go on
  return Drain();
}

HRESULT CAudioDecoder::EndOfStream() {
  if (m_ctx) {
    // The null packet starts draining, so Drain receives the frames the decoder still held. The
    // flush after it is needed before the decoder takes packets again.
    avcodec_send_packet(m_ctx, nullptr);
    Drain();
    avcodec_flush_buffers(m_ctx);
  }
  // Comes last, so that the held sound goes out ahead of the end of the stream.
  return CTransformFilter::EndOfStream();
}

HRESULT CAudioDecoder::EndFlush() {
  {
    // The lock covers only the reset; the block ends before the base class is called.
    CAutoLock l(&m_csReceive);
    if (m_ctx) avcodec_flush_buffers(m_ctx);
    // Freeing the resampler discards the sound it held from before the flush; the next frame
    // builds a new one.
    if (m_swr) swr_free(&m_swr);
    m_swrInFormat = -1;
    m_haveNext = false;
    m_discontinuity = true;
  }
  return CTransformFilter::EndFlush();
}

namespace {
// The kind given here settles which inputs, outputs and codec the object uses. A failed allocation
// gives null, with E_OUTOFMEMORY stored when the caller passed a result pointer.
CUnknown* MakeAudio(CAudioDecoder::Kind k, const char* name, REFCLSID clsid, LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CAudioDecoder(k, name, outer, clsid);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
}  // namespace

CUnknown* CAudioDecoder::CreateMpegAudio(LPUNKNOWN outer, HRESULT* phr) {
  return MakeAudio(Kind::MpegAudio, "MPEG Audio Decoder", CLSID_CMpegAudioCodec, outer, phr);
}
CUnknown* CAudioDecoder::CreateMpeg2Audio(LPUNKNOWN outer, HRESULT* phr) {
  return MakeAudio(Kind::Mpeg2Audio, "MPEG-2 Audio Decoder", CLSID_Mpeg2AudioDecoder, outer, phr);
}
CUnknown* CAudioDecoder::CreateLpcm(LPUNKNOWN outer, HRESULT* phr) {
  return MakeAudio(Kind::Lpcm, "LPCM Audio Decoder", CLSID_DvdLpcmDecoder, outer, phr);
}
CUnknown* CAudioDecoder::CreateAcm(LPUNKNOWN outer, HRESULT* phr) {
  return MakeAudio(Kind::Acm, "ACM Wrapper", CLSID_ACMWrapper, outer, phr);
}
