// Decodes one AC-3 stream to 16-bit stereo with our core and with libavcodec's decoders
// (downmix to stereo requested, single thread), and prints the speeds and their ratios.
// usage: ac3_bench STREAM [REPEATS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "tonalax/Ac3Decoder.h"

namespace {

// Loads a whole AC-3 stream into memory and times three decoders over it, keeping the fastest of
// several runs for each. An untimed pass of our core first records where the frames lie, since
// libavcodec's decoders take one frame per packet while the core finds frames itself. The timed
// runs then alternate between RunCore and two RunLibav calls, so a slow spell of the machine
// touches all three. The frame counts feed the speeds and the exit code.
std::vector<uint8_t> ReadAll(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path, "rb");
  if (!f) return data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// Steady clock, so a change of the system time during a run can't bend the difference of two
// calls.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Our core, as the filter drives it. Returns seconds; frames and a checksum out.
double RunCore(const std::vector<uint8_t>& s, int* frames, long long* sum) {
  // A new decoder for each run carries no state over from the last one; it and the output buffer
  // are set up before the clock starts.
  Ac3Decoder dec;
  std::vector<uint8_t> out(Ac3Decoder::kFrameOutputBytes);
  Ac3InputSpan span{};
  span.input = s.data();
  span.inputEnd = s.data() + s.size();
  const double t0 = Now();
  *frames = 0;
  // Decode moves span.input past the frame it decoded, so only the output side is set again here.
  // The first status other than kAc3Decoded ends the run.
  for (;;) {
    span.output = out.data();
    span.capacity = int(out.size());
    if (dec.Decode(&span) != kAc3Decoded) break;
    ++*frames;
    *sum += out[100];
  }
  return Now() - t0;
}

// libavcodec: frames are cut by their sync word and size beforehand (not timed).
double RunLibav(const char* name, const std::vector<uint8_t>& s,
                const std::vector<std::pair<size_t, size_t>>& frames, int* decoded) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  // A negative time means that this decoder can't be used; main leaves it out of the best time.
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_opt_set_chlayout(ctx->priv_data, "downmix", &stereo, 0);
  // A scale of 0 switches off libavcodec's dynamic range compression.
  av_opt_set_double(ctx->priv_data, "drc_scale", 0.0, 0);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // An AC-3 frame holds 6 blocks of 256 samples, 1536 per channel.
  std::vector<int16_t> pcm(1536 * 2);
  *decoded = 0;
  const double t0 = Now();
  for (const auto& [off, size] : frames) {
    // AVPacket's data pointer isn't const, hence the cast; the bytes stay owned by s.
    pkt->data = const_cast<uint8_t*>(s.data() + off);
    pkt->size = int(size);
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      // Interleave to 16-bit stereo like our output (float planar from "ac3", s16 planar from
      // "ac3_fixed").
      const int n = std::min(frame->nb_samples, 1536);
      const int ch = std::min(frame->ch_layout.nb_channels, 2);
      if (frame->format == AV_SAMPLE_FMT_FLTP) {
        for (int c = 0; c < ch; ++c) {
          const float* src = reinterpret_cast<const float*>(frame->extended_data[c]);
          for (int i = 0; i < n; ++i) {
            float v = src[i] * 32767.0f;
            // Clamped before the cast, as converting an out-of-range float to int16_t is
            // undefined: 1.2 scales to 39320 and becomes 32767.
            v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
            pcm[2 * i + c] = int16_t(v);
          }
        }
      } else if (frame->format == AV_SAMPLE_FMT_S16P) {
        for (int c = 0; c < ch; ++c) {
          const int16_t* src = reinterpret_cast<const int16_t*>(frame->extended_data[c]);
          for (int i = 0; i < n; ++i) pcm[2 * i + c] = src[i];
        }
      }
      ++*decoded;
    }
  }
  const double t = Now() - t0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ac3_bench STREAM [REPEATS]\n");
    return 2;
  }
  const std::vector<uint8_t> s = ReadAll(argv[1]);
  // Text that isn't a number reads as 0 and is raised to one run.
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (s.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // Frame boundaries for libavcodec, from our own sync search.
  std::vector<std::pair<size_t, size_t>> frames;
  {
    Ac3Decoder dec;
    std::vector<uint8_t> out(Ac3Decoder::kFrameOutputBytes);
    Ac3InputSpan span{};
    span.input = s.data();
    span.inputEnd = s.data() + s.size();
    for (;;) {
      span.output = out.data();
      span.capacity = int(out.size());
      if (dec.Decode(&span) != kAc3Decoded) break;
      const size_t size = size_t(dec.LastFrame().frameBytes);
      // span.input now stands just behind the frame, so its start is that position less its size:
      // a 768-byte frame ending at offset 1536 is stored as {768, 768}.
      frames.emplace_back(size_t(span.input - s.data()) - size, size);
    }
  }
  // Starts above any real time, so the first valid run replaces it.
  double best[3] = {1e30, 1e30, 1e30};
  int count[3] = {};
  long long sum = 0;
  for (int r = 0; r < repeats; ++r) {
    best[0] = std::min(best[0], RunCore(s, &count[0], &sum));
    const double a = RunLibav("ac3", s, frames, &count[1]);
    const double b = RunLibav("ac3_fixed", s, frames, &count[2]);
    if (a > 0) best[1] = std::min(best[1], a);
    if (b > 0) best[2] = std::min(best[2], b);
  }
  const double audio = double(count[0]) * 1536.0 / 48000.0;
  std::printf("stream: %zu bytes, %d frames\n", s.size(), count[0]);
  std::printf("tonalax core      : %8.1f frames/s (%.3f s)\n", count[0] / best[0], best[0]);
  std::printf("libavcodec ac3    : %8.1f frames/s (%.3f s)\n", count[1] / best[1], best[1]);
  std::printf("libavcodec ac3_fixed: %6.1f frames/s (%.3f s)\n", count[2] / best[2], best[2]);
  // Time divided by time: 2.0 s against 0.5 s prints 4.00x.
  std::printf("ratio core / ac3      : %.2fx faster\n", best[1] / best[0]);
  std::printf("ratio core / ac3_fixed: %.2fx faster\n", best[2] / best[0]);
  (void)audio;
  // Success needs the core and "ac3" to have decoded equally many frames; "ac3_fixed" has no say.
  return count[0] == count[1] ? 0 : 1;
}
