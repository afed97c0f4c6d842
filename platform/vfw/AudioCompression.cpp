/*
 * Implements a set of Audio Compression Manager calls on top of FFmpeg, from naming format tags
 * and listing formats to converting PCM. Format lists come from trial: an encoder is opened for
 * each candidate rate, channel count and bit rate, and those that open are turned into wave
 * formats and cached per tag under one mutex. A conversion stream wraps an AudioEncoder, which
 * sends PCM through the resampler and, for compressed formats, on through a sample FIFO cut into
 * encoder blocks. Calls run in the order open, prepare header, convert, unprepare, close, and the
 * convert call carrying the end flag drains the resampler, the FIFO and the encoder in turn.
 */
#include "platform/vfw/AudioCompression.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

// The tag is mapped to a codec id and then to a descriptor. The structure is written only after
// every check has passed, so a failed call leaves the caller's fields as they were.
MMRESULT acmFormatTagDetailsA(HACMDRIVER driver, ACMFORMATTAGDETAILSA* details, DWORD flags) {
  if (driver) return MMSYSERR_INVALHANDLE;  // no drivers are opened here
  if (!details || details->cbStruct < sizeof(ACMFORMATTAGDETAILSA)) return MMSYSERR_INVALPARAM;
  if (flags != ACM_FORMATTAGDETAILSF_FORMATTAG) return MMSYSERR_NOTSUPPORTED;
  const DWORD tag = details->dwFormatTag;
  // A wave format tag is a 16-bit value, so anything above 0xFFFF cannot name one.
  if (tag == 0 || tag > 0xFFFF) return ACMERR_NOTPOSSIBLE;
  // av_codec_get_id expects a list of tables ended by a null pointer.
  const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
  const AVCodecID id = av_codec_get_id(tables, tag);
  const AVCodecDescriptor* d = id == AV_CODEC_ID_NONE ? nullptr : avcodec_descriptor_get(id);
  if (!d) return ACMERR_NOTPOSSIBLE;
  const bool dec = avcodec_find_decoder(id) != nullptr, enc = avcodec_find_encoder(id) != nullptr;
  if (!dec && !enc) return ACMERR_NOTPOSSIBLE;
  details->dwFormatTagIndex = 0;
  // PCM is reported as 16 bytes, the format without its cbSize field. For other tags this is the
  // bare header, without the extra bytes a particular format may carry.
  details->cbFormatSize = tag == WAVE_FORMAT_PCM ? 16 : sizeof(WAVEFORMATEX);
  // A codec that can only be decoded still succeeds and gets its name, but with no support flag,
  // since this flag stands for an available encoder here.
  details->fdwSupport = enc ? ACMDRIVERDETAILS_SUPPORTF_CODEC : 0;
  details->cStandardFormats = 0;
  const char* name = d->long_name ? d->long_name : d->name;
  // strncpy adds no terminator when the name fills the space, so at most 47 characters are copied
  // and the last byte is set to zero separately.
  std::strncpy(details->szFormatTag, name, sizeof details->szFormatTag - 1);
  details->szFormatTag[sizeof details->szFormatTag - 1] = 0;
  return MMSYSERR_NOERROR;
}

// The compress path.

namespace vfw {
namespace {

struct CompressorDef {
  WORD tag;
  const char* encoder;
};
// The order here is the order in which AvailableAudioCompressors lists them. An entry counts only
// if the linked libavcodec has the named encoder, so external ones such as libmp3lame may drop
// out.
const CompressorDef kAudioCompressors[] = {
    {WAVE_FORMAT_PCM, "pcm_s16le"}, {0x0002, "adpcm_ms"},      {0x0011, "adpcm_ima_wav"},
    {0x0006, "pcm_alaw"},           {0x0007, "pcm_mulaw"},     {0x0031, "libgsm_ms"},
    {WAVE_FORMAT_MPEGLAYER3, "libmp3lame"}, {WAVE_FORMAT_MPEG, "mp2"}, {WAVE_FORMAT_DOLBY_AC3, "ac3"},
};
const DWORD kRates[] = {8000, 11025, 22050, 32000, 44100, 48000};

// Returns an empty string when the tag has no name, which AvailableAudioCompressors takes as a
// reason to leave the compressor out.
std::string TagName(WORD tag) {
  if (tag == WAVE_FORMAT_PCM) return "PCM";
  ACMFORMATTAGDETAILSA d{};
  d.cbStruct = sizeof d;
  d.dwFormatTag = tag;
  if (acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG) != MMSYSERR_NOERROR) return {};
  return d.szFormatTag;
}

// The result points into the static table, so it needs no freeing. Null means either an unlisted
// tag or an encoder this libavcodec lacks.
const CompressorDef* FindDef(WORD tag) {
  for (const CompressorDef& d : kAudioCompressors)
    if (d.tag == tag && avcodec_find_encoder_by_name(d.encoder)) return &d;
  return nullptr;
}

// Inserts one thousands separator: 44100 becomes "44,100 Hz". A single comma is enough for rates
// below one million.
std::string RateText(DWORD rate) {
  std::string s = std::to_string(rate);
  if (s.size() > 3) s.insert(s.size() - 3, ",");
  return s + " Hz";
}

void PutLe16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Lowest byte first: 128000 is 0x0001F400 and is stored as 00 F4 01 00.
void PutLe32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An encoder context for one format, or NULL when the encoder refuses it.
AVCodecContext* OpenEncoder(const AVCodec* codec, DWORD rate, int channels, int64_t bitRate) {
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&c->ch_layout, channels);
  // Takes the first sample format the encoder lists. Callers read it back from the context, and
  // the resampler is set up to deliver exactly that format.
  c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  c->bit_rate = bitRate;
  c->thread_count = 1;
  // One tick is one sample frame, which is why EncodeFifo can use a plain running sample count as
  // the timestamp.
  c->time_base = AVRational{1, static_cast<int>(rate)};
  // Opening is the real test of a combination: BuildFormats relies on a refusal here to skip rates
  // or channel counts the encoder cannot handle.
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

// The wave format (with its extra bytes) of an open encoder.
std::vector<uint8_t> WaveFormatOf(WORD tag, const AVCodecContext* c) {
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = static_cast<WORD>(c->ch_layout.nb_channels);
  w.nSamplesPerSec = static_cast<DWORD>(c->sample_rate);
  std::vector<uint8_t> extra;
  // Encoders without a fixed block size report 0; using 1 keeps the divisions below defined.
  const int frame = c->frame_size > 0 ? c->frame_size : 1;
  switch (tag) {
    case 0x0002:
    case 0x0011:
      w.wBitsPerSample = 4;
      w.nBlockAlign = static_cast<WORD>(c->block_align);
      // Bytes per second, rounded to nearest by adding half the divisor. For a block of 1024 bytes
      // holding 2036 samples at 22050 Hz this gives 11090, where plain division would give 11089.
      // The 64-bit product avoids overflow.
      w.nAvgBytesPerSec = static_cast<DWORD>((int64_t{c->block_align} * c->sample_rate + frame / 2) / frame);
      // The encoder's own extra bytes are preferred when it supplies them; otherwise the samples
      // per block are written as the only extra field.
      if (c->extradata_size > 0) {
        extra.assign(c->extradata, c->extradata + c->extradata_size);
      } else {
        PutLe16(extra, static_cast<uint16_t>(frame));
      }
      break;
    case 0x0006:
    case 0x0007:
      w.wBitsPerSample = 8;
      w.nBlockAlign = w.nChannels;
      w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
      break;
    case 0x0031:
      w.nBlockAlign = static_cast<WORD>(c->block_align > 0 ? c->block_align : 65);
      // For a 65-byte block of 320 samples at 8000 Hz this gives 1625 bytes per second.
      w.nAvgBytesPerSec = static_cast<DWORD>(int64_t{w.nBlockAlign} * c->sample_rate / frame);
      PutLe16(extra, static_cast<uint16_t>(frame));
      break;
    case WAVE_FORMAT_MPEGLAYER3: {
      w.nBlockAlign = 1;
      w.nAvgBytesPerSec = static_cast<DWORD>(c->bit_rate / 8);
      PutLe16(extra, 1);   // MPEG
      PutLe32(extra, 2);   // no padding flag
      // The frame size in bytes, rounded down: 128000 bit/s at 44100 Hz gives 144 * 128000 / 44100
      // = 417. Rates below 32000 Hz use 72 because their frames hold half as many samples.
      PutLe16(extra, static_cast<uint16_t>((c->sample_rate >= 32000 ? 144 : 72) * c->bit_rate / c->sample_rate));
      PutLe16(extra, 1);
      PutLe16(extra, 1393);
      break;
    }
    case WAVE_FORMAT_MPEG: {
      w.nBlockAlign = 1;
      w.nAvgBytesPerSec = static_cast<DWORD>(c->bit_rate / 8);
      PutLe16(extra, 2);  // layer II
      PutLe32(extra, static_cast<uint32_t>(c->bit_rate));
      PutLe16(extra, w.nChannels == 1 ? 8 : 1);  // single channel or stereo
      PutLe16(extra, 1);
      PutLe16(extra, 1);
      PutLe16(extra, c->sample_rate >= 32000 ? 0x10 : 0x08);  // MPEG-1 or MPEG-2
      PutLe32(extra, 0);
      PutLe32(extra, 0);
      break;
    }
    case WAVE_FORMAT_DOLBY_AC3:
      w.nBlockAlign = 1;
      w.nAvgBytesPerSec = static_cast<DWORD>(c->bit_rate / 8);
      break;
    default:
      break;
  }
  // Set only now, because the switch decides how many extra bytes follow the header; layer 3, for
  // example, adds 12.
  w.cbSize = static_cast<WORD>(extra.size());
  std::vector<uint8_t> out(sizeof w);
  std::memcpy(out.data(), &w, sizeof w);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Bit-rate formats lead with their rate: 16000 bytes per second reads "128 kBit/s, 44,100 Hz,
// Stereo". The sample size is left out when it is zero, as WaveFormatOf leaves it for the MPEG,
// AC-3 and GSM tags.
std::string Describe(const WAVEFORMATEX& w) {
  std::string s;
  const bool byBitRate = w.wFormatTag == WAVE_FORMAT_MPEGLAYER3 || w.wFormatTag == WAVE_FORMAT_MPEG ||
                         w.wFormatTag == WAVE_FORMAT_DOLBY_AC3;
  if (byBitRate) s = std::to_string(w.nAvgBytesPerSec * 8 / 1000) + " kBit/s, ";
  s += RateText(w.nSamplesPerSec);
  if (w.wBitsPerSample) s += ", " + std::to_string(w.wBitsPerSample) + " Bit";
  s += w.nChannels == 1 ? ", Mono" : w.nChannels == 2 ? ", Stereo" : ", " + std::to_string(w.nChannels) + " Channels";
  return s;
}

// PCM entries are computed directly, giving 6 rates * 2 sizes * 2 channel counts = 24 formats. For
// other tags each combination opens a real encoder, which is costly, so AudioFormatsOfTag keeps
// the result.
std::vector<AudioFormatEntry> BuildFormats(WORD tag) {
  std::vector<AudioFormatEntry> out;
  if (tag == WAVE_FORMAT_PCM) {
    for (DWORD rate : kRates)
      for (WORD bits : {8, 16})
        for (WORD ch : {1, 2}) {
          WAVEFORMATEX w{};
          w.wFormatTag = WAVE_FORMAT_PCM;
          w.nChannels = ch;
          w.nSamplesPerSec = rate;
          w.wBitsPerSample = bits;
          w.nBlockAlign = static_cast<WORD>(ch * bits / 8);
          w.nAvgBytesPerSec = rate * w.nBlockAlign;
          AudioFormatEntry e;
          e.format.resize(sizeof w);
          std::memcpy(e.format.data(), &w, sizeof w);
          e.description = Describe(w);
          out.push_back(std::move(e));
        }
    return out;
  }
  const CompressorDef* def = FindDef(tag);
  if (!def) return out;
  const AVCodec* codec = avcodec_find_encoder_by_name(def->encoder);
  for (DWORD rate : kRates)
    for (int ch : {1, 2}) {
      // A single 0 means one attempt per rate and channel count with no bit rate requested; the
      // MPEG and AC-3 tags replace it with a list of their own.
      std::vector<int64_t> rates = {0};
      if (tag == WAVE_FORMAT_MPEGLAYER3)
        rates = rate >= 32000 ? std::vector<int64_t>{64000, 128000, 192000} : std::vector<int64_t>{32000, 64000};
      if (tag == WAVE_FORMAT_MPEG)
        rates = rate >= 32000 ? std::vector<int64_t>{128000, 192000, 256000} : std::vector<int64_t>{64000, 128000};
      if (tag == WAVE_FORMAT_DOLBY_AC3) rates = {192000, 384000};
      for (int64_t br : rates) {
        AVCodecContext* c = OpenEncoder(codec, rate, ch, br);
        if (!c) continue;
        AudioFormatEntry e;
        e.format = WaveFormatOf(tag, c);
        // The format is a byte vector, so its header is copied into a proper structure before the
        // fields are read.
        WAVEFORMATEX w;
        std::memcpy(&w, e.format.data(), sizeof w);
        e.description = Describe(w);
        out.push_back(std::move(e));
        avcodec_free_context(&c);
      }
    }
  return out;
}

// Guards the cache in AudioFormatsOfTag and is held while BuildFormats runs. It is not recursive,
// so nothing called from BuildFormats may ask for AudioFormatsOfTag again.
std::mutex g_formatsMu;

}  // namespace

std::vector<AudioCompressorEntry> AvailableAudioCompressors() {
  std::vector<AudioCompressorEntry> out;
  for (const CompressorDef& d : kAudioCompressors) {
    if (!avcodec_find_encoder_by_name(d.encoder)) continue;
    std::string name = TagName(d.tag);
    if (name.empty()) continue;
    out.push_back({d.tag, d.encoder, name});
  }
  return out;
}

// The first request for a tag builds its list and later ones find it in the cache. A tag without a
// compressor is cached too, as an empty list. The cache is allocated once and never freed, so it
// is not torn down at program exit.
const std::vector<AudioFormatEntry>& AudioFormatsOfTag(WORD tag) {
  static std::vector<std::pair<WORD, std::vector<AudioFormatEntry>>>* cache =
      new std::vector<std::pair<WORD, std::vector<AudioFormatEntry>>>;
  std::lock_guard<std::mutex> g(g_formatsMu);
  for (auto& [t, list] : *cache)
    if (t == tag) return list;
  cache->emplace_back(tag, BuildFormats(tag));
  return cache->back().second;
}

// PCM is checked by arithmetic and may use rates outside the listed ones, such as 96000 Hz. Other
// formats must match a listed entry in channels, sample rate, byte rate and block size; their
// extra bytes and sample size are not compared.
bool IsOfferedAudioFormat(const WAVEFORMATEX* f, size_t bytes) {
  if (!f || bytes < sizeof(WAVEFORMATEX)) return false;
  if (f->wFormatTag == WAVE_FORMAT_PCM)
    return (f->wBitsPerSample == 8 || f->wBitsPerSample == 16) && f->nChannels >= 1 && f->nChannels <= 2 &&
           f->nSamplesPerSec >= 1000 && f->nSamplesPerSec <= 192000 &&
           f->nBlockAlign == f->nChannels * f->wBitsPerSample / 8 && f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
  for (const AudioFormatEntry& e : AudioFormatsOfTag(f->wFormatTag)) {
    WAVEFORMATEX w;
    std::memcpy(&w, e.format.data(), sizeof w);
    if (w.nChannels == f->nChannels && w.nSamplesPerSec == f->nSamplesPerSec && w.nAvgBytesPerSec == f->nAvgBytesPerSec &&
        w.nBlockAlign == f->nBlockAlign)
      return true;
  }
  return false;
}

// The state of one open conversion. For PCM output only the resampler is used, and ctx, fifo,
// frame and pkt stay null.
struct AudioEncoder::Impl {
  WAVEFORMATEX src{};
  WAVEFORMATEX dst{};
  bool pcm = false;
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  AVSampleFormat outFmt = AV_SAMPLE_FMT_S16;
  int outRate = 0, outCh = 0;
  // Sample frames sent to the encoder so far, silence padding included; it becomes the timestamp
  // of the next frame.
  int64_t pts = 0;

  // The pointers may still be null here, which lets Open discard a half-built object through Close
  // at any stage.
  ~Impl() {
    avcodec_free_context(&ctx);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }

  bool Receive(std::vector<Packet>* out) {
    for (;;) {
      const int r = avcodec_receive_packet(ctx, pkt);
      // EAGAIN means the encoder wants more input before it can give another packet, and EOF that
      // it has been fully drained. Both are the normal end of this loop, not failures.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      Packet p;
      p.data.assign(pkt->data, pkt->data + pkt->size);
      // When a packet carries no duration, the fixed block size is used instead, or 0 if the
      // encoder has none.
      p.samples = pkt->duration > 0 ? pkt->duration : (ctx->frame_size > 0 ? ctx->frame_size : 0);
      out->push_back(std::move(p));
      av_packet_unref(pkt);
    }
  }

  // Encodes blocks while the FIFO holds at least `minimum` samples. Passing the block size leaves
  // a partial block waiting for more input; passing 0 drains everything. With a block size of 1152
  // and 2000 samples queued, the first way encodes one block and keeps 848, and the second then
  // pads those 848 with 304 samples of silence.
  bool EncodeFifo(int minimum, std::vector<Packet>* out) {
    const int frameSize = ctx->frame_size > 0 ? ctx->frame_size : 1152;
    while (av_audio_fifo_size(fifo) >= std::max(minimum, 1) && av_audio_fifo_size(fifo) > 0) {
      int n = std::min(av_audio_fifo_size(fifo), frameSize);
      // Padding applies only to encoders with a fixed block size that do not accept a short last
      // frame; others receive the remaining samples as they are.
      if (n < frameSize && ctx->frame_size > 0 && !(ctx->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
        // The last block of a fixed-block encoder is padded with silence.
        const int pad = frameSize - n;
        std::vector<uint8_t*> planes(static_cast<size_t>(outCh), nullptr);
        if (av_samples_alloc(planes.data(), nullptr, outCh, pad, outFmt, 0) < 0) return false;
        av_samples_set_silence(planes.data(), 0, pad, outCh, outFmt);
        av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes.data()), pad);
        // av_samples_alloc makes one buffer for all planes, so freeing the first pointer releases
        // them all.
        av_freep(&planes[0]);
        n = frameSize;
      }
      // The frame object is reused, so its former buffer reference is dropped before new
      // properties and a new buffer are set.
      av_frame_unref(frame);
      frame->nb_samples = n;
      frame->format = outFmt;
      frame->sample_rate = outRate;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      if (av_frame_get_buffer(frame, 0) < 0) return false;
      av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n);
      frame->pts = pts;
      pts += n;
      if (avcodec_send_frame(ctx, frame) < 0) return false;
      if (!Receive(out)) return false;
      if (minimum == 0 && av_audio_fifo_size(fifo) == 0) break;
    }
    return true;
  }

  // Resamples one piece of input. PCM output becomes a packet at once, while other output goes to
  // the FIFO and is encoded as far as whole blocks allow. With `flush`, the input is ignored and
  // the resampler gives up the samples it still holds.
  bool Convert(const uint8_t* pcm8, int frames, std::vector<Packet>* out, bool flush) {
    const uint8_t* in[1] = {pcm8};
    // The output count also depends on samples held from earlier calls and on the rate change, so
    // the resampler is asked for an upper bound, and a small margin is added.
    const int room = swr_get_out_samples(swr, frames) + 32;
    std::vector<uint8_t*> planes(static_cast<size_t>(outCh), nullptr);
    if (av_samples_alloc(planes.data(), nullptr, outCh, room, outFmt, 0) < 0) return false;
    const int got = swr_convert(swr, planes.data(), room, flush ? nullptr : in, flush ? 0 : frames);
    bool ok = got >= 0;
    if (ok && got > 0) {
      if (this->pcm) {
        Packet p;
        const int bytes = got * dst.nBlockAlign;
        p.data.assign(planes[0], planes[0] + bytes);
        p.samples = got;
        out->push_back(std::move(p));
      } else {
        ok = av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes.data()), got) == got;
      }
    }
    av_freep(&planes[0]);
    if (ok && !this->pcm) ok = EncodeFifo(ctx->frame_size > 0 ? ctx->frame_size : 1, out);
    return ok;
  }
};

AudioEncoder::AudioEncoder() : impl_(nullptr) {}
AudioEncoder::~AudioEncoder() { Close(); }

// May be called repeatedly or before Open. Anything not yet drawn out by Finish is dropped.
void AudioEncoder::Close() {
  delete impl_;
  impl_ = nullptr;
}

// Starts by closing any former conversion, so one object can be opened again. The new Impl is
// attached to impl_ early, so later failures only need Close to free what was built. Each failure
// both stores and returns its message.
std::string AudioEncoder::Open(const WAVEFORMATEX* source, const WAVEFORMATEX* dest, size_t destBytes) {
  Close();
  error_.clear();
  // The block size must agree with channels and sample size. This also makes it nonzero, which
  // Write needs because it divides by it.
  if (!source || source->wFormatTag != WAVE_FORMAT_PCM || (source->wBitsPerSample != 16 && source->wBitsPerSample != 8) ||
      source->nChannels < 1 || source->nChannels > 8 || source->nSamplesPerSec == 0 ||
      source->nBlockAlign != source->nChannels * source->wBitsPerSample / 8)
    return error_ = "The sound to be compressed must be 8- or 16-bit PCM.";
  if (!IsOfferedAudioFormat(dest, destBytes)) return error_ = "The compressor does not offer the chosen sound format.";
  auto* m = new (std::nothrow) Impl;
  if (!m) return error_ = "Out of memory.";
  impl_ = m;
  m->src = *source;
  std::memcpy(&m->dst, dest, sizeof(WAVEFORMATEX));
  m->pcm = dest->wFormatTag == WAVE_FORMAT_PCM;
  m->outRate = static_cast<int>(dest->nSamplesPerSec);
  m->outCh = dest->nChannels;
  if (m->pcm) {
    m->outFmt = dest->wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
  } else {
    const CompressorDef* def = FindDef(dest->wFormatTag);
    const AVCodec* codec = def ? avcodec_find_encoder_by_name(def->encoder) : nullptr;
    // Recovers the bit rate from the byte rate, the reverse of WaveFormatOf: 16000 bytes per
    // second gives 128000 bit/s again.
    const int64_t br = (dest->wFormatTag == WAVE_FORMAT_MPEGLAYER3 || dest->wFormatTag == WAVE_FORMAT_MPEG ||
                        dest->wFormatTag == WAVE_FORMAT_DOLBY_AC3)
                           ? int64_t{dest->nAvgBytesPerSec} * 8
                           : 0;
    m->ctx = codec ? OpenEncoder(codec, dest->nSamplesPerSec, dest->nChannels, br) : nullptr;
    if (!m->ctx) {
      Close();
      return error_ = "The sound compressor could not be opened for the chosen format.";
    }
    // The encoder's sample format is known only once it is open, so the FIFO here and the
    // resampler below must be created after it.
    m->outFmt = m->ctx->sample_fmt;
    m->fifo = av_audio_fifo_alloc(m->outFmt, m->outCh, 4096);
    m->frame = av_frame_alloc();
    m->pkt = av_packet_alloc();
    if (!m->fifo || !m->frame || !m->pkt) {
      Close();
      return error_ = "Out of memory.";
    }
  }
  AVChannelLayout inL{}, outL{};
  av_channel_layout_default(&inL, source->nChannels);
  av_channel_layout_default(&outL, m->outCh);
  const AVSampleFormat inFmt = source->wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
  if (swr_alloc_set_opts2(&m->swr, &outL, m->outFmt, m->outRate, &inL, inFmt, static_cast<int>(source->nSamplesPerSec),
                          0, nullptr) < 0 ||
      swr_init(m->swr) < 0) {
    Close();
    return error_ = "The sound cannot be converted to the chosen format.";
  }
  return {};
}

// Only whole sample frames are converted. Less than one frame succeeds without output, and
// leftover bytes are not kept, so the caller must present them again.
bool AudioEncoder::Write(const uint8_t* pcm, size_t bytes, std::vector<Packet>* out) {
  if (!impl_) return false;
  const int frames = static_cast<int>(bytes / impl_->src.nBlockAlign);
  if (frames <= 0) return true;
  if (!impl_->Convert(pcm, frames, out, false)) {
    error_ = "The sound compressor failed.";
    return false;
  }
  return true;
}

// The order matters: the resampler's last samples must reach the FIFO before it is emptied, and
// the FIFO must be empty before the null frame tells the encoder that no more input follows. The
// encoder accepts no frames after that, so compressed output needs a new Open to continue.
bool AudioEncoder::Finish(std::vector<Packet>* out) {
  if (!impl_) return false;
  bool ok = impl_->Convert(nullptr, 0, out, true);
  if (ok && !impl_->pcm) {
    ok = impl_->EncodeFifo(0, out);
    if (ok) ok = avcodec_send_frame(impl_->ctx, nullptr) >= 0 && impl_->Receive(out);
  }
  if (!ok) error_ = "The sound compressor failed at the end of the stream.";
  return ok;
}

}  // namespace vfw

// The Audio Compression Manager calls.

struct AcmStreamObject {
  vfw::AudioEncoder encoder;
  // Kept in stream order: new packets go to the end and acmStreamConvert takes bytes from the
  // front.
  std::vector<uint8_t> pending;  // encoded bytes that did not fit the last destination
  DWORD srcAlign = 1;
  WAVEFORMATEX dst{};
};

// The first call may be slow, since it builds the format list of each available compressor.
MMRESULT acmMetrics(HACMOBJ object, UINT metric, void* value) {
  if (!value) return MMSYSERR_INVALPARAM;
  if (metric != ACM_METRIC_MAX_SIZE_FORMAT) return MMSYSERR_NOTSUPPORTED;
  if (object) return MMSYSERR_INVALHANDLE;
  DWORD largest = sizeof(WAVEFORMATEX);
  for (const vfw::AudioCompressorEntry& c : vfw::AvailableAudioCompressors())
    for (const vfw::AudioFormatEntry& f : vfw::AudioFormatsOfTag(c.tag))
      largest = std::max<DWORD>(largest, static_cast<DWORD>(f.format.size()));
  *static_cast<DWORD*>(value) = largest;
  return MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnumA(HACMDRIVER driver, ACMFORMATDETAILSA* details, ACMFORMATENUMCBA callback, DWORD_PTR instance,
                        DWORD flags) {
  if (driver) return MMSYSERR_INVALHANDLE;
  if (!details || !callback || details->cbStruct < sizeof(ACMFORMATDETAILSA) || !details->pwfx ||
      details->cbwfx < sizeof(WAVEFORMATEX))
    return MMSYSERR_INVALPARAM;
  if (flags != ACM_FORMATENUMF_WFORMATTAG) return MMSYSERR_NOTSUPPORTED;
  // Read before the loop, because the buffer holding the requested tag is overwritten by each
  // listed format.
  const WORD tag = details->pwfx->wFormatTag;
  const std::vector<vfw::AudioFormatEntry>& list = vfw::AudioFormatsOfTag(tag);
  DWORD index = 0;
  // cbwfx is both the buffer size on entry and the format size given to the callback, so the
  // capacity is saved here and put back after the loop.
  const DWORD room = details->cbwfx;
  for (const vfw::AudioFormatEntry& e : list) {
    // Each format in the caller's buffer; cbwfx tells its size.
    std::memset(details->pwfx, 0, room);
    // A format longer than the buffer is cut to fit, and cbwfx then tells the copied size, not the
    // full one. A caller can size its buffer with acmMetrics beforehand.
    details->cbwfx = static_cast<DWORD>(std::min<size_t>(room, e.format.size()));
    std::memcpy(details->pwfx, e.format.data(), details->cbwfx);
    details->dwFormatIndex = index++;
    details->dwFormatTag = tag;
    details->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    std::strncpy(details->szFormat, e.description.c_str(), sizeof details->szFormat - 1);
    details->szFormat[sizeof details->szFormat - 1] = 0;
    if (!callback(nullptr, details, instance, ACMDRIVERDETAILS_SUPPORTF_CODEC)) break;
  }
  details->cbwfx = room;
  return MMSYSERR_NOERROR;
}

// A query performs the complete open, encoder included, and then deletes the result, so its answer
// matches what a real open would give. Callbacks are refused because conversion finishes inside
// acmStreamConvert.
MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER driver, const WAVEFORMATEX* source, const WAVEFORMATEX* dest,
                       void*, DWORD_PTR callback, DWORD_PTR, DWORD flags) {
  if (driver) return MMSYSERR_INVALHANDLE;
  if (!source || !dest || callback) return MMSYSERR_INVALPARAM;
  if (!(flags & ACM_STREAMOPENF_QUERY) && !stream) return MMSYSERR_INVALPARAM;
  auto* s = new (std::nothrow) AcmStreamObject;
  if (!s) return MMSYSERR_NOMEM;
  // cbSize is not counted for PCM, where the field carries no meaning.
  const size_t destBytes = sizeof(WAVEFORMATEX) + (dest->wFormatTag == WAVE_FORMAT_PCM ? 0 : dest->cbSize);
  if (!s->encoder.Open(source, dest, destBytes).empty()) {
    delete s;
    return ACMERR_NOTPOSSIBLE;
  }
  s->srcAlign = source->nBlockAlign;
  s->dst = *dest;
  if (flags & ACM_STREAMOPENF_QUERY) {
    delete s;
    if (stream) *stream = nullptr;
    return MMSYSERR_NOERROR;
  }
  *stream = s;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM stream, DWORD input, DWORD* output, DWORD flags) {
  if (!stream) return MMSYSERR_INVALHANDLE;
  if (!output) return MMSYSERR_INVALPARAM;
  if (flags != ACM_STREAMSIZEF_SOURCE) return MMSYSERR_NOTSUPPORTED;
  // Enough for any encoder here: the PCM itself in 16 bits at the destination's rate, plus a
  // few whole blocks.
  const uint64_t frames = input / std::max<DWORD>(stream->srcAlign, 1);
  const uint64_t outFrames = frames * stream->dst.nSamplesPerSec / 1000 + 8192;
  *output = static_cast<DWORD>(std::min<uint64_t>(outFrames * 4 * std::max<WORD>(stream->dst.nChannels, 1) + 65536, 0x7FFFFFFF));
  return MMSYSERR_NOERROR;
}

// Only marks the header. The buffers are not touched, but acmStreamConvert refuses a header
// without this mark.
MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* h, DWORD) {
  if (!stream) return MMSYSERR_INVALHANDLE;
  if (!h || h->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
  h->fdwStatus |= ACMSTREAMHEADER_STATUSF_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* h, DWORD) {
  if (!stream) return MMSYSERR_INVALHANDLE;
  if (!h) return MMSYSERR_INVALPARAM;
  if (!(h->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  h->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
  return MMSYSERR_NOERROR;
}

// Encoded bytes pass through `pending`, so a small destination delays output but does not lose it.
// After the end flag has been sent, any remainder is fetched by further calls with an empty source
// and without that flag, since a drained encoder takes no second end.
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* h, DWORD flags) {
  if (!stream) return MMSYSERR_INVALHANDLE;
  if (!h || h->cbStruct < sizeof(ACMSTREAMHEADER) || (h->cbSrcLength && !h->pbSrc) || (h->cbDstLength && !h->pbDst))
    return MMSYSERR_INVALPARAM;
  if (!(h->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  std::vector<vfw::AudioEncoder::Packet> packets;
  // Partial sample frames are left to the caller: with 4-byte frames, 1003 source bytes convert
  // 1000, and cbSrcLengthUsed reports 1000 so the last 3 can be sent again.
  const DWORD whole = h->cbSrcLength - h->cbSrcLength % stream->srcAlign;
  if (whole && !stream->encoder.Write(h->pbSrc, whole, &packets)) return MMSYSERR_ERROR;
  if ((flags & ACM_STREAMCONVERTF_END) && !stream->encoder.Finish(&packets)) return MMSYSERR_ERROR;
  for (const auto& p : packets) stream->pending.insert(stream->pending.end(), p.data.begin(), p.data.end());
  // With 5000 bytes pending and room for 4096, 4096 are delivered now and 904 stay for the next
  // call.
  const size_t n = std::min<size_t>(stream->pending.size(), h->cbDstLength);
  if (n) std::memcpy(h->pbDst, stream->pending.data(), n);
  stream->pending.erase(stream->pending.begin(), stream->pending.begin() + static_cast<std::ptrdiff_t>(n));
  h->cbSrcLengthUsed = whole;
  h->cbDstLengthUsed = static_cast<DWORD>(n);
  h->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
  return MMSYSERR_NOERROR;
}

// Does not finish the encoder: samples it still holds and bytes still pending are discarded, so
// the end flag and the fetching of remaining output must come first.
MMRESULT acmStreamClose(HACMSTREAM stream, DWORD) {
  if (!stream) return MMSYSERR_INVALHANDLE;
  delete stream;
  return MMSYSERR_NOERROR;
}
