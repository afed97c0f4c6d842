/*
 * Decodes the audio stream of a media file into interleaved 16-bit PCM behind a small C interface.
 * A handle is the address of a heap object that owns the FFmpeg state until kvmpa_close deletes
 * it. Opening picks the stream, admits only MPEG audio and fixes the rate and channel count that
 * the format query and the conversion both use. Each later call pulls one decoded frame and
 * converts it into the caller's buffer.
 */
#include "libs/audec/audec.h"

#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

struct Audec {
    std::string path;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    int stream = -1;
    int rate = 0, channels = 0;
    bool draining = false, ended = false;

    // The FFmpeg free functions accept null and set the pointers back to null, so this works on a
    // half-opened object and may run twice. The path stays, which lets Open start again.
    void Reset()
    {
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        stream = -1;
        draining = ended = false;
    }
    ~Audec() { Reset(); }

    bool Open()
    {
        Reset();
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0)
            return false;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream < 0)
            return false;
        AVCodecParameters* par = fmt->streams[stream]->codecpar;
        if (par->codec_id != AV_CODEC_ID_MP1 && par->codec_id != AV_CODEC_ID_MP2 &&
            par->codec_id != AV_CODEC_ID_MP3)
            return false;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx || avcodec_parameters_to_context(ctx, par) < 0)
            return false;
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, codec, nullptr) < 0)
            return false;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!pkt || !frame || ctx->sample_rate <= 0 || ctx->ch_layout.nb_channels <= 0)
            return false;
        rate = ctx->sample_rate;
        channels = ctx->ch_layout.nb_channels >= 2 ? 2 : 1;
        return true;
    }

    // One decoded frame as interleaved s16; -1 at the end.
    int Next(uint8_t* out, int* bytes)
    {
        if (bytes)
            *bytes = 0;
        if (!ctx || ended)
            return -1;
        for (;;) {
            int r = avcodec_receive_frame(ctx, frame);
            if (r == 0)
                break;
            // EAGAIN only means that the decoder wants another packet. Any other code, including
            // the end of file reached after draining, ends the stream until it is reopened.
            if (r != AVERROR(EAGAIN) || draining) {
                ended = true;
                return -1;
            }
            r = av_read_frame(fmt, pkt);
            if (r < 0) {
                draining = true;
                // A null packet tells the decoder that no more input follows; the loop then goes
                // on collecting the frames it still holds.
                avcodec_send_packet(ctx, nullptr);
            } else {
                // A damaged frame is skipped; the decoder goes on with the next one.
                if (pkt->stream_index == stream)
                    avcodec_send_packet(ctx, pkt);
                // Packets of other streams are released too, since av_read_frame hands over a
                // reference each time.
                av_packet_unref(pkt);
            }
        }
        int written = Convert(out);
        av_frame_unref(frame);
        // A failed conversion ends the stream as well, so a converter that was only partly set up
        // is not used again.
        if (written < 0) {
            ended = true;
            return -1;
        }
        if (bytes)
            *bytes = written;
        return 0;
    }

    int Convert(uint8_t* out)
    {
        if (frame->sample_rate != rate)
            return -1;  // a rate change inside the stream is not carried
        // Built at the first converted frame, because the input layout and sample format are taken
        // from the frame itself. Reset frees it, so a reopened file gets a new one.
        if (!swr) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, channels);
            if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                    nullptr) < 0 ||
                swr_init(swr) < 0)
                return -1;
        }
        // The number of samples per channel that fits the buffer: 4608 / (2 * 2) = 1152 for stereo
        // and 2304 for mono. A larger frame is refused, not cut.
        int maxSamples = kKvmpaMaxFrameBytes / (2 * channels);
        if (frame->nb_samples > maxSamples)
            return -1;
        uint8_t* dst[1] = {out};
        int n = swr_convert(swr, dst, maxSamples, const_cast<const uint8_t**>(frame->extended_data),
                            frame->nb_samples);
        // Samples per channel become bytes: 1152 stereo samples give 1152 * 2 * 2 = 4608.
        return n < 0 ? -1 : n * 2 * channels;
    }
};

Audec* From(KvmpaHandle h) { return reinterpret_cast<Audec*>(h); }

}  // namespace

extern "C" KvmpaHandle kvmpa_openfile(const char* path)
{
    if (!path)
        return 0;
    // If Open fails, the unique_ptr destroys the object and with it whatever was already opened;
    // only success passes ownership to the caller.
    auto d = std::make_unique<Audec>();
    d->path = path;
    if (!d->Open())
        return 0;
    return reinterpret_cast<KvmpaHandle>(d.release());
}

extern "C" int kvmpa_firstframe(KvmpaHandle h, int, uint8_t* buffer, int* bytes)
{
    Audec* d = From(h);
    if (!d || !buffer)
        return -1;
    // Reopening the file returns to the start and clears the ended mark, so this also works after
    // the last frame. The unnamed index has no effect.
    if (!d->Open())
        return -1;
    return d->Next(buffer, bytes);
}

extern "C" int kvmpa_nextframe(KvmpaHandle h, uint8_t* buffer, int* bytes)
{
    Audec* d = From(h);
    if (!d || !buffer)
        return -1;
    return d->Next(buffer, bytes);
}

extern "C" int kvmpa_getformat(KvmpaHandle h, WAVEFORMATEX* f)
{
    Audec* d = From(h);
    if (!d || !f)
        return -1;
    std::memset(f, 0, sizeof *f);
    f->wFormatTag = WAVE_FORMAT_PCM;
    f->nChannels = static_cast<WORD>(d->channels);
    f->nSamplesPerSec = static_cast<DWORD>(d->rate);
    f->wBitsPerSample = 16;
    f->nBlockAlign = static_cast<WORD>(2 * d->channels);
    // For 44100 Hz stereo the block is 4 bytes, which makes 176400 bytes per second.
    f->nAvgBytesPerSec = f->nSamplesPerSec * f->nBlockAlign;
    return 0;
}

// A handle of 0 becomes a null pointer, which delete ignores.
extern "C" void kvmpa_close(KvmpaHandle h) { delete From(h); }
