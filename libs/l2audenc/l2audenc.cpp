/*
 * Encodes 16-bit PCM into MPEG-1 Layer II frames with libavcodec, behind integer handles. Opening
 * configures a codec context and files it with a reusable frame and packet in g_encoders; each
 * encode call looks the handle up, sends one frame and collects at most one packet; closing frees
 * the three objects. g_lock guards the map and the handle counter, not the encoding itself.
 */
#include "libs/l2audenc/l2audenc.h"

#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Plain pointers without a destructor, so copies share the same libavcodec objects and only Free
// releases them.
struct Encoder {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int channels = 2;
};

std::mutex g_lock;
std::map<uint32_t, Encoder> g_encoders;
uint32_t g_next = 1;

// Accepts a partly built Encoder, since the libav free functions ignore null pointers.
void Free(Encoder& e)
{
    av_packet_free(&e.packet);
    av_frame_free(&e.frame);
    avcodec_free_context(&e.ctx);
}

}  // namespace

extern "C" int kv_MP2EncOpen(const MP2ENC_CONFIG* config, uint32_t* samplesPerFrame,
                             uint32_t* outputSize, uint32_t* handle)
{
    if (!config || !samplesPerFrame || !outputSize || !handle)
        return -1;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    if (!codec)
        return -1;
    Encoder e;
    e.channels = config->value[3] == 3 ? 1 : 2;
    e.ctx = avcodec_alloc_context3(codec);
    e.frame = av_frame_alloc();
    e.packet = av_packet_alloc();
    if (!e.ctx || !e.frame || !e.packet) {
        Free(e);
        return -1;
    }
    e.ctx->sample_rate = static_cast<int>(config->value[2]);
    // The config counts in kbit/s, libavcodec in bit/s: 192 becomes 192000.
    e.ctx->bit_rate = static_cast<int64_t>(config->value[4]) * 1000;
    e.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&e.ctx->ch_layout, e.channels);
    e.ctx->thread_count = 1;
    e.ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    if (avcodec_open2(e.ctx, codec, nullptr) < 0) {
        Free(e);
        return -1;
    }
    *samplesPerFrame = static_cast<uint32_t>(e.ctx->frame_size * e.channels);
    // The largest Layer II frame: 384 kbit/s at 32 kHz is 1728 bytes, plus the padding slot.
    *outputSize = 1729;
    std::lock_guard<std::mutex> g(g_lock);
    *handle = g_next++;
    g_encoders[*handle] = e;
    return 0;
}

extern "C" int kv_MP2EncEncodeFrame(uint32_t handle, uint32_t samples, const int16_t* pcm,
                                    uint8_t* output, uint32_t* bytes)
{
    if (!bytes || !output || !pcm)
        return -1;
    *bytes = 0;
    Encoder e;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_encoders.find(handle);
        if (it == g_encoders.end())
            return -1;
        // Copying the entry lets the lock go before the slow work, so encoders with other handles
        // are not held up.
        e = it->second;
    }
    // The count covers all channels: a stereo frame of 1152 samples per channel needs exactly 2304
    // values.
    if (samples != static_cast<uint32_t>(e.ctx->frame_size * e.channels))
        return -1;
    // The encoder may still hold a reference to the previous buffer, so each call gets a fresh one
    // instead of writing over it.
    av_frame_unref(e.frame);
    e.frame->nb_samples = e.ctx->frame_size;
    e.frame->format = AV_SAMPLE_FMT_S16;
    e.frame->sample_rate = e.ctx->sample_rate;
    if (av_channel_layout_copy(&e.frame->ch_layout, &e.ctx->ch_layout) < 0 ||
        av_frame_get_buffer(e.frame, 0) < 0)
        return -1;
    std::memcpy(e.frame->data[0], pcm, samples * sizeof(int16_t));
    if (avcodec_send_frame(e.ctx, e.frame) < 0)
        return -1;
    int r = avcodec_receive_packet(e.ctx, e.packet);
    // The encoder wants more input first; the call still succeeds, with *bytes left at 0.
    if (r == AVERROR(EAGAIN))
        return 0;
    if (r < 0)
        return -1;
    uint32_t n = static_cast<uint32_t>(e.packet->size);
    if (n > 1729)
        n = 1729;
    std::memcpy(output, e.packet->data, n);
    *bytes = n;
    av_packet_unref(e.packet);
    return 0;
}

extern "C" int kv_MP2EncClose(uint32_t handle)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_encoders.find(handle);
    if (it == g_encoders.end())
        return -1;
    Free(it->second);
    g_encoders.erase(it);
    return 0;
}
