/*
 * Decodes MPEG-1/2 video with FFmpeg into bottom-up BGR pictures, and reads the quantiser matrices
 * straight from the file's bytes. openMpeg2 checks the stream and returns a Decoder pointer as the
 * handle, which stays valid until closeMpeg2. Two separate paths follow from it: the getFirst
 * calls run Decode, which opens the file afresh each time, while getNextRGB2 keeps its position in
 * a Session created on first use. Both write pictures of the size found at opening, so a buffer of
 * getImageSpaceB2 bytes fits either.
 */
#include "libs/mvdec2/mvdec2.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dshow/filters/FrameColour.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

// Maps scan position to row-major position: entry 2 is 8, so the third coefficient read belongs to
// row 1, column 0.
const uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The sequential decode behind getNextRGB2: pictures in display order from the first on.
struct Session {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    int stream = -1;
    int swsWidth = 0, swsHeight = 0, swsFormat = -1;
    // draining means the end-of-stream packet has been sent; ended and failed are final, and later
    // NextPicture calls return -1 at once.
    bool draining = false, ended = false, failed = false;
    // Also cleans up when OpenSession gives up halfway: the free calls take null for whatever was
    // not reached.
    ~Session()
    {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
};

// What a handle points to. width and height are fixed at opening and set the output size; session
// stays null until the first getNextRGB2.
struct Decoder {
    std::string path;
    int width = 0, height = 0;
    bool haveIntra = false, haveInter = false;
    uint8_t intra[64] = {}, inter[64] = {};
    std::unique_ptr<Session> session;
};

// Reads bits from a byte range.
struct Bits {
    const uint8_t* p;
    size_t n, bit = 0;
    bool ok() const { return bit / 8 < n; }
    // Takes k bits, highest first. When the data runs out, the missing low bits read as zero:
    // get(4) with only 1 and 0 left returns binary 1000.
    uint32_t get(int k)
    {
        uint32_t v = 0;
        while (k--) {
            if (bit / 8 >= n)
                return v << (k + 1);
            v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
            ++bit;
        }
        return v;
    }
};

// Finds the first sequence header in the file's first megabytes and reads its matrices.
void ReadMatrices(Decoder& d)
{
    FILE* f = std::fopen(d.path.c_str(), "rb");
    if (!f)
        return;
    std::string buf(4 << 20, '\0');
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buf.data());
    // A header with both matrices takes 4 bytes of start code and 1088 bits, 140 bytes together,
    // so this bound keeps the reads inside the data.
    for (size_t i = 0; i + 12 + 130 < n; ++i) {
        if (b[i] || b[i + 1] || b[i + 2] != 1 || b[i + 3] != 0xB3)
            continue;
        // In a program stream the header may cross a packet; a header that crosses one is
        // recognised by its marker bit and otherwise skipped.
        Bits r{b + i + 4, n - i - 4};
        // Skips width, height, aspect ratio, frame rate and bit rate to reach the marker bit,
        // which must be 1.
        r.get(12);
        r.get(12);
        r.get(4);
        r.get(4);
        r.get(18);
        if (r.get(1) != 1)
            continue;
        r.get(10);
        r.get(1);
        if (r.get(1)) {
            d.haveIntra = true;
            for (int k = 0; k < 64; ++k)
                d.intra[kZigZag[k]] = static_cast<uint8_t>(r.get(8));
        }
        if (r.get(1)) {
            d.haveInter = true;
            for (int k = 0; k < 64; ++k)
                d.inter[kZigZag[k]] = static_cast<uint8_t>(r.get(8));
        }
        return;
    }
}

// Decodes the first picture from a fresh open of the file, so the session's position is untouched.
// A null out only checks that a picture can be decoded, and returns 0 without converting it.
int Decode(Decoder& d, uint8_t* out, const int* cancel)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, d.path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int result = -1;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    // The body runs once; a break jumps to the shared cleanup with result as it stands.
    do {
        if (avformat_find_stream_info(fmt, nullptr) < 0)
            break;
        int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vs < 0)
            break;
        AVCodecParameters* par = fmt->streams[vs]->codecpar;
        if (par->codec_id != AV_CODEC_ID_MPEG1VIDEO && par->codec_id != AV_CODEC_ID_MPEG2VIDEO)
            break;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx || avcodec_parameters_to_context(ctx, par) < 0)
            break;
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, codec, nullptr) < 0)
            break;
        bool got = false, draining = false;
        while (!got) {
            // Polled once per pass, so a cancel takes effect between packets, not while the file
            // is being opened and probed.
            if (cancel && *cancel)
                break;
            if (!draining) {
                int r = av_read_frame(fmt, pkt);
                if (r < 0) {
                    draining = true;
                    // A null packet flushes the decoder, which may still hold the picture back for
                    // reordering.
                    avcodec_send_packet(ctx, nullptr);
                } else {
                    if (pkt->stream_index == vs)
                        avcodec_send_packet(ctx, pkt);
                    av_packet_unref(pkt);
                }
            }
            int r = avcodec_receive_frame(ctx, frame);
            if (r == 0)
                got = true;
            else if (r != AVERROR(EAGAIN))
                break;
        }
        // A size other than the one at opening would not match the caller's buffer.
        if (!got || frame->width != d.width || frame->height != d.height)
            break;
        if (!out) {
            result = 0;
            break;
        }
        sws = dshow::FrameConverter(nullptr, frame, d.width, d.height, AV_PIX_FMT_BGR24,
                                    SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT);
        if (!sws)
            break;
        // Rounds a row up to a multiple of 4 bytes: width 101 gives 303, stored as 304.
        int stride = ((d.width * 3) + 3) & ~3;
        // Bottom-up: the first output row is the last picture row.
        uint8_t* dst[1] = {out + static_cast<size_t>(stride) * (d.height - 1)};
        int dstStride[1] = {-stride};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        result = 0;
    } while (false);
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return result;
}

// Builds the session locally and hands it to d only when every step worked; on an early return the
// unique_ptr frees the part already made.
bool OpenSession(Decoder& d)
{
    auto s = std::make_unique<Session>();
    if (avformat_open_input(&s->fmt, d.path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(s->fmt, nullptr) < 0)
        return false;
    s->stream = av_find_best_stream(s->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (s->stream < 0)
        return false;
    AVCodecParameters* par = s->fmt->streams[s->stream]->codecpar;
    if (par->codec_id != AV_CODEC_ID_MPEG1VIDEO && par->codec_id != AV_CODEC_ID_MPEG2VIDEO)
        return false;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    s->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!s->ctx || avcodec_parameters_to_context(s->ctx, par) < 0)
        return false;
    s->ctx->thread_count = 1;
    if (avcodec_open2(s->ctx, codec, nullptr) < 0)
        return false;
    s->pkt = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (!s->pkt || !s->frame)
        return false;
    d.session = std::move(s);
    return true;
}

// The next picture of the session into `out`; -1 at the end (the buffer is left as it was).
int NextPicture(Decoder& d, uint8_t* out)
{
    // A failed open leaves an empty session marked failed, so the file is not tried again on each
    // call. Its ctx is null, so the check below must come before the decoder is used.
    if (!d.session && !OpenSession(d)) {
        d.session = std::make_unique<Session>();
        d.session->failed = true;
    }
    Session& s = *d.session;
    if (s.failed || s.ended)
        return -1;
    for (;;) {
        // Collects before feeding, since the decoder may have another picture ready; only EAGAIN
        // asks for more input.
        int r = avcodec_receive_frame(s.ctx, s.frame);
        if (r == 0)
            break;
        // After the flush there is no input left to give, so even EAGAIN ends the sequence, as
        // does an error from the decoder here.
        if (r != AVERROR(EAGAIN) || s.draining) {
            s.ended = true;
            return -1;
        }
        r = av_read_frame(s.fmt, s.pkt);
        if (r < 0) {
            s.draining = true;
            avcodec_send_packet(s.ctx, nullptr);
        } else {
            if (s.pkt->stream_index == s.stream)
                avcodec_send_packet(s.ctx, s.pkt);
            av_packet_unref(s.pkt);
        }
    }
    AVFrame* f = s.frame;
    if (!s.sws || s.swsWidth != f->width || s.swsHeight != f->height || s.swsFormat != f->format) {
        sws_freeContext(s.sws);
        // The picture's range and matrix told, exact rounding with every pixel's colour
        // interpolated (exact rounding alone tints greys).
        s.sws = dshow::FrameConverter(nullptr, f, d.width, d.height, AV_PIX_FMT_BGR24,
                                      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT);
        s.swsWidth = f->width;
        s.swsHeight = f->height;
        s.swsFormat = f->format;
    }
    if (!s.sws) {
        av_frame_unref(f);
        s.failed = true;
        return -1;
    }
    // Without a buffer the picture is still consumed, so the next call returns the one after it.
    if (out) {
        int stride = ((d.width * 3) + 3) & ~3;
        uint8_t* dst[1] = {out + static_cast<size_t>(stride) * (d.height - 1)};
        int dstStride[1] = {-stride};
        sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    }
    av_frame_unref(f);
    return 0;
}

}  // namespace

extern "C" Mpeg2Handle openMpeg2(const char* path, int* width, int* height, uint32_t*)
{
    if (!path)
        return 0;
    auto* d = new Decoder;
    d->path = path;
    AVFormatContext* fmt = nullptr;
    bool ok = false;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) >= 0) {
        if (avformat_find_stream_info(fmt, nullptr) >= 0) {
            int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (vs >= 0) {
                AVCodecParameters* par = fmt->streams[vs]->codecpar;
                // The 4096 limit keeps the picture size within int: 4096 x 3 x 4096 is 50331648
                // bytes.
                if ((par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO) &&
                    par->width > 0 && par->height > 0 && par->width <= 4096 && par->height <= 4096) {
                    d->width = par->width;
                    d->height = par->height;
                    ok = true;
                }
            }
        }
        avformat_close_input(&fmt);
    }
    if (!ok) {
        delete d;
        return 0;
    }
    // A file whose matrices are not found still opens; the have flags then stay false and the
    // getters return null.
    ReadMatrices(*d);
    if (width)
        *width = d->width;
    if (height)
        *height = d->height;
    return reinterpret_cast<Mpeg2Handle>(d);
}

extern "C" const uint8_t* getIntraQuantas(Mpeg2Handle h)
{
    auto* d = reinterpret_cast<Decoder*>(h);
    return d && d->haveIntra ? d->intra : nullptr;
}

extern "C" const uint8_t* getInterQuantas(Mpeg2Handle h)
{
    auto* d = reinterpret_cast<Decoder*>(h);
    return d && d->haveInter ? d->inter : nullptr;
}

extern "C" int getImageSpaceB2(Mpeg2Handle h)
{
    auto* d = reinterpret_cast<Decoder*>(h);
    // 352 x 288 gives rows of 1056 bytes and 304128 in all.
    return d ? (((d->width * 3) + 3) & ~3) * d->height : 0;
}

extern "C" int getFirstRGB2(Mpeg2Handle h, int, uint8_t* buffer)
{
    auto* d = reinterpret_cast<Decoder*>(h);
    return d ? Decode(*d, buffer, nullptr) : -1;
}

extern "C" int getFirstRGBAsync(Mpeg2Handle h, int, uint8_t* buffer, const int* cancel)
{
    auto* d = reinterpret_cast<Decoder*>(h);
    return d ? Decode(*d, buffer, cancel) : -1;
}

extern "C" int getNextRGB2(Mpeg2Handle h, uint8_t* buffer)
{
    auto* d = reinterpret_cast<Decoder*>(h);
    return d ? NextPicture(*d, buffer) : -1;
}

extern "C" void closeMpeg2(Mpeg2Handle h) { delete reinterpret_cast<Decoder*>(h); }
