/*
 * Gives the AC-3 tests two independent decodes to compare and the means to alter encoded frames.
 * DecodeAll runs Ac3Decoder, while FfmpegDecode followed by ReferenceDownmix yields the matching
 * stereo reference, and SnrDb measures the distance between them. For edits, SplitFrames finds the
 * frames, a callback changes bits through PutBits, and FixCrc then repairs the CRC words, which
 * any changed bit makes invalid. The decoder moves the input pointer of its span forward, and the
 * loops here rely on that to walk a stream.
 */
#include "tonalax/tests/Ac3TestStreams.h"

#include <cmath>
#include <cstdio>

#include "tests/harness/TestEnv.h"
#include "tonalax/Ac3Decoder.h"
#include "tonalax/Ac3Tables.h"

namespace ac3test {

// A file that can't be opened gives the same empty vector as an empty file, so callers test for
// empty.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the expression so that the file is closed even after a short write; it
  // also reports errors from flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

Decoded DecodeAll(const std::vector<uint8_t>& stream, int dualMonoChannel) {
  Decoded d;
  Ac3Decoder dec;
  dec.SetDualMonoChannel(dualMonoChannel);
  uint8_t frame[Ac3Decoder::kFrameOutputBytes];
  Ac3InputSpan span{};
  span.input = stream.data();
  span.inputEnd = stream.data() + stream.size();
  span.frameCount = 1;
  for (;;) {
    span.output = frame;
    span.capacity = sizeof frame;
    // Any status other than decoded ends the loop, so the result covers only the frames before
    // that point.
    if (dec.Decode(&span) != kAc3Decoded) break;
    // A frame that fails its checks still counts and its output is still appended, which keeps the
    // PCM aligned with the frame numbers. badIndex is zero-based, as it is taken before the
    // increment.
    if (!dec.LastFrame().good) {
      ++d.bad;
      d.badIndex.push_back(d.frames);
    }
    ++d.frames;
    // produced counts bytes, and each sample is two of them, low byte first: 0x34, 0x12 becomes
    // 0x1234.
    for (int i = 0; i < span.produced; i += 2)
      d.pcm.push_back(int16_t(frame[i] | (frame[i + 1] << 8)));
  }
  return d;
}

bool FfmpegDecode(const std::string& path, std::vector<float>* samples, int* channels) {
  std::string out;
  if (cwtest::RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=channels "
                         "-of csv=p=0 '" + path + "'", &out) != 0)
    return false;
  *channels = std::atoi(out.c_str());
  // atoi gives 0 for text that isn't a number, so unusable ffprobe output fails here.
  if (*channels <= 0) return false;
  const std::string raw = cwtest::MakeTempDir("ffdec") + "/out.f32";
  if (cwtest::RunCommand("ffmpeg -nostdin -v error -y -drc_scale 0 -i '" + path +
                         "' -f f32le -c:a pcm_f32le '" + raw + "'") != 0)
    return false;
  const std::vector<uint8_t> bytes = ReadBytes(raw);
  samples->resize(bytes.size() / 4);
  for (size_t i = 0; i < samples->size(); ++i) {
    // Builds the little-endian word by shifts, independent of the host's byte order, and then
    // copies its bits into a float.
    uint32_t v = uint32_t(bytes[4 * i]) | (uint32_t(bytes[4 * i + 1]) << 8) |
                 (uint32_t(bytes[4 * i + 2]) << 16) | (uint32_t(bytes[4 * i + 3]) << 24);
    float f;
    static_assert(sizeof f == sizeof v);
    __builtin_memcpy(&f, &v, sizeof f);
    (*samples)[i] = f;
  }
  return true;
}

// If the first decode fails, all fields keep their zeros, so a sampleRate of 0 tells that no
// header was read.
StreamInfo FirstFrameInfo(const std::vector<uint8_t>& stream) {
  StreamInfo info;
  Ac3Decoder dec;
  uint8_t frame[Ac3Decoder::kFrameOutputBytes];
  Ac3InputSpan span{};
  span.input = stream.data();
  span.inputEnd = stream.data() + stream.size();
  span.output = frame;
  span.capacity = sizeof frame;
  if (dec.Decode(&span) == kAc3Decoded) {
    const Ac3FrameInfo& f = dec.LastFrame();
    info.acmod = f.acmod;
    info.lfeon = f.lfeon;
    info.cmixlev = f.cmixlev;
    info.surmixlev = f.surmixlev;
    info.sampleRate = f.sampleRate;
  }
  return info;
}

std::vector<int16_t> ReferenceDownmix(const std::vector<float>& s, int channels,
                                      const StreamInfo& info, int dualMonoChannel) {
  // ffmpeg's channel order: L R [C] [LFE] [surrounds]; mono is C alone.
  static const double kCentre[4] = {0.2928, 0.2468, 0.2071, 0.2468};
  // The gains are the mix levels scaled by 0.4142: 0.7071 gives 0.2928 and 0.5 gives 0.2071.
  // Surround level 2 drops the surrounds, and the last entry of each table repeats entry 1.
  static const double kSurround[4] = {0.2928, 0.2071, 0.0, 0.2071};
  const double cl = kCentre[info.cmixlev], sl = kSurround[info.surmixlev];
  const bool centre = (info.acmod & 1) && info.acmod != 1;
  const int surrounds = info.acmod >= 6 ? 2 : info.acmod >= 4 ? 1 : 0;
  // Index of the first surround channel, after the optional centre and LFE: 4 with both present, 2
  // with neither. The LFE is stepped over and never mixed in.
  const int c = 2, s0 = 2 + (centre ? 1 : 0) + (info.lfeon ? 1 : 0);
  std::vector<int16_t> out;
  const size_t frames = s.size() / size_t(channels);
  out.reserve(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const float* f = &s[i * size_t(channels)];
    double l, r;
    if (info.acmod == 1) {
      l = r = 0.7071 * f[0];
    } else if (info.acmod == 0) {
      l = r = 0.7071 * f[dualMonoChannel];
    } else if (info.acmod == 2) {
      l = f[0];
      r = f[1];
    } else {
      l = 0.4142 * f[0];
      r = 0.4142 * f[1];
      if (centre) { l += cl * f[c]; r += cl * f[c]; }
      if (surrounds == 1) { l += sl * f[s0]; r += sl * f[s0]; }
      if (surrounds == 2) { l += sl * f[s0]; r += sl * f[s0 + 1]; }
    }
    for (double v : {l, r}) {
      // Clamping has to precede the cast, as converting an out-of-range double to int16_t is
      // undefined. The cast truncates toward zero.
      v = std::fmax(-32768.0, std::fmin(32767.0, v * 32767.0));
      out.push_back(int16_t(v));
    }
  }
  return out;
}

double SnrDb(const std::vector<int16_t>& out, const std::vector<int16_t>& ref, int channel) {
  // Only the common length is compared, so a missing tail doesn't show in the result; callers have
  // to check lengths themselves.
  const size_t n = std::min(out.size(), ref.size());
  double sig = 0, err = 0;
  for (size_t i = size_t(channel); i < n; i += 2) {
    const double d = double(out[i]) - double(ref[i]);
    sig += double(ref[i]) * ref[i];
    err += d * d;
  }
  // Avoids dividing by zero: identical signals, or no samples at all, give 200 dB.
  if (err == 0) return 200.0;
  return 10.0 * std::log10(sig / err);
}

std::vector<std::pair<size_t, size_t>> SplitFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::pair<size_t, size_t>> frames;
  Ac3Decoder dec;
  uint8_t frame[Ac3Decoder::kFrameOutputBytes];
  Ac3InputSpan span{};
  span.input = stream.data();
  span.inputEnd = stream.data() + stream.size();
  for (;;) {
    span.output = frame;
    span.capacity = sizeof frame;
    if (dec.Decode(&span) != kAc3Decoded) break;
    const size_t size = size_t(dec.LastFrame().frameBytes);
    // After a decode the input pointer stands just past the frame, so its start is found by
    // stepping back. A second 1536-byte frame ends at 3072 and yields (1536, 1536).
    frames.emplace_back(size_t(span.input - stream.data()) - size, size);
  }
  return frames;
}

// Clears bits as well as setting them, so it can overwrite existing fields. Bit 10 is mask 0x20 in
// byte 1. The CRC words are left stale until FixCrc runs.
void PutBits(uint8_t* frame, int bit, int n, uint32_t value) {
  for (int i = 0; i < n; ++i) {
    const int b = bit + i;
    const uint8_t mask = uint8_t(0x80u >> (b & 7));
    if ((value >> (n - 1 - i)) & 1u) frame[b >> 3] |= mask;
    else frame[b >> 3] &= uint8_t(~mask);
  }
}

void FixCrc(uint8_t* frame, int bytes) {
  // crc1 leads the first 5/8 of the frame; the CRC over that part must come out 0. The CRC is
  // linear in crc1, so solve for it bit by bit over GF(2).
  const int words = bytes / 2;
  // For 1536 bytes: 768 words, 384 + 96 = 480 of them, so 960 bytes.
  const int part = ((words >> 1) + (words >> 3)) * 2;
  // Stores the trial crc1 in the frame itself, so every call changes bytes 2 and 3; the last call,
  // with the solution, leaves the right value there.
  auto crcWith = [&](uint16_t v) {
    frame[2] = uint8_t(v >> 8);
    frame[3] = uint8_t(v);
    return Ac3Decoder::Crc16(frame + 2, part - 2);
  };
  const uint16_t base = crcWith(0);
  uint16_t cols[16];
  // The change that bit b of crc1 alone makes to the CRC. By linearity, the CRC for any v is base
  // XOR the columns of the bits set in v.
  for (int b = 0; b < 16; ++b) cols[b] = uint16_t(crcWith(uint16_t(1u << b)) ^ base);
  // Gaussian elimination over a basis indexed by leading bit.
  uint16_t basis[16] = {}, pick[16] = {};
  for (int b = 0; b < 16; ++b) {
    // r is the column being reduced, and p records which crc1 bits combine to give it. Both take
    // the same XORs, so they stay in step.
    uint16_t r = cols[b], p = uint16_t(1u << b);
    for (int top = 15; top >= 0 && r; --top) {
      if (!(r & (1u << top))) continue;
      if (!basis[top]) { basis[top] = r; pick[top] = p; r = 0; break; }
      r ^= basis[top];
      p ^= pick[top];
    }
  }
  // Picks the crc1 bits whose columns XOR to base, which cancels it and brings the CRC to 0.
  uint16_t target = base, v = 0;
  for (int top = 15; top >= 0; --top) {
    if ((target & (1u << top)) && basis[top]) { target ^= basis[top]; v ^= pick[top]; }
  }
  // Must be stored before crc2 is computed, because crc2 covers the crc1 bytes as well.
  crcWith(v);
  // crc2 closes the frame: the CRC over everything after the sync word must come out 0.
  const uint16_t c2 = Ac3Decoder::Crc16(frame + 2, bytes - 4);
  frame[bytes - 2] = uint8_t(c2 >> 8);
  frame[bytes - 1] = uint8_t(c2);
}

// Offsets and header facts come from the untouched input while the edits go to the copy, so an
// edit can't disturb the parsing of later frames. An edit must keep the frame size. Bytes outside
// the frames found are copied unchanged.
std::vector<uint8_t> EditFrames(const std::vector<uint8_t>& in, const FrameEdit& edit) {
  std::vector<uint8_t> out = in;
  Ac3Decoder dec;
  uint8_t pcm[Ac3Decoder::kFrameOutputBytes];
  int index = 0;
  for (const auto& [off, size] : SplitFrames(in)) {
    Ac3InputSpan span{};
    span.input = in.data() + off;
    span.inputEnd = in.data() + off + size;
    span.output = pcm;
    span.capacity = sizeof pcm;
    dec.Decode(&span);
    edit(out.data() + off, int(size), dec.LastFrame(), index++);
    FixCrc(out.data() + off, int(size));
  }
  return out;
}

void DitherOff(uint8_t* frame, int, const Ac3FrameInfo& info, int) {
  const int nch = ac3::kChannels[info.acmod];
  // The dither flags follow the nch block switch flags that open each block, so in stereo they are
  // bits 2 and 3 of the block.
  for (int blk = 0; blk < 6; ++blk) PutBits(frame, info.blockBit[blk] + nch, nch, 0);
}

}  // namespace ac3test
