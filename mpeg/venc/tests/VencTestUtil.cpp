/*
 * Synthesises moving pictures, runs them through a fresh encoder object and reads streams back
 * through an external decoder. Encode passes each MovingRgb bitmap through the conversion and
 * EncodeFrame, while a callback set after the open files the reconstructed pictures by display
 * index. DecodeWithFfmpeg cuts the tool's raw output into frames laid out as Y, Cb, Cr like the
 * reconstruction, so Psnr can compare the two byte by byte.
 */
#include "VencTestUtil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/harness/TestEnv.h"

namespace venctest {

BITMAPINFOHEADER Rgb24Header(int w, int h) {
  BITMAPINFOHEADER bh{};
  bh.biSize = sizeof(BITMAPINFOHEADER);
  bh.biWidth = w;
  bh.biHeight = h;
  bh.biPlanes = 1;
  bh.biBitCount = 24;
  bh.biCompression = BI_RGB;
  // Rows are padded to a multiple of four bytes: at w = 338 the 1014 bytes of pixels become 1016.
  bh.biSizeImage = static_cast<DWORD>(((w * 3 + 3) & ~3) * h);
  return bh;
}

std::vector<uint8_t> MovingRgb(int w, int h, int t, BITMAPINFOHEADER* bh) {
  int stride = (w * 3 + 3) & ~3;
  std::vector<uint8_t> bits(static_cast<size_t>(stride) * h);
  double ox = 1.5 * t, oy = 0.75 * t;
  // The square moves 5 columns and 3 rows a frame, while the texture phase shifts by 1.5 and 0.75.
  // The modulo brings its corner back into the picture: at w = 352, t = 53 gives 353 % 352 =
  // column 1.
  int sx = (w / 4 + 5 * t) % w, sy = (h / 3 + 3 * t) % h;
  for (int y = 0; y < h; ++y) {
    // Bottom-up storage: picture row 0 goes into the last row of the buffer.
    uint8_t* row = &bits[static_cast<size_t>(stride) * (h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      double u = x + ox, v = y + oy;
      double base = 128 + 60 * std::sin(u * 0.11) * std::cos(v * 0.07) + 30 * std::sin((u + 2 * v) * 0.031);
      int r = static_cast<int>(base + 40 * std::sin(v * 0.05));
      int g = static_cast<int>(base);
      int b = static_cast<int>(base + 40 * std::cos(u * 0.04));
      if (x >= sx && x < sx + 48 && y >= sy && y < sy + 40) {
        r = 230 - ((x - sx) * 3) % 50;
        g = 40 + ((y - sy) * 5) % 60;
        b = 60;
      }
      // Clamping is needed because base spans 38 to 218, and the 40 added or taken for red and
      // blue can reach -2 or 258.
      auto c = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      row[3 * x] = c(b);
      row[3 * x + 1] = c(g);
      row[3 * x + 2] = c(r);
    }
  }
  *bh = Rgb24Header(w, h);
  return bits;
}

EncodeResult Encode(const std::string& path, const EncodeSpec& s, void (*hook)(venc::VideoEncoderCore&)) {
  EncodeResult res;
  venc::VideoEncoderCore enc;
  if (hook) hook(enc);
  res.openResult = enc.Open(path.c_str(), s.type, s.profile, s.level, s.N, s.M, s.rateControlled, s.kbps, s.vbv,
                            s.search, s.width, s.height, s.videoFormat, s.frameRateM1, s.aspectM1, s.frames,
                            s.intraMatrix ? 1 : 0, s.intraMatrix, s.nonIntraMatrix ? 1 : 0, s.nonIntraMatrix,
                            s.repeatSeq, s.interlace, s.topFieldFirst, s.index.c_str());
  if (res.openResult != 0) return res;
  // Slots the encoder never delivers stay recognisable: an empty picture and type 0.
  res.recon.resize(static_cast<size_t>(s.frames));
  res.types.assign(static_cast<size_t>(s.frames), 0);
  size_t ysz = static_cast<size_t>(enc.CodedWidth()) * enc.CodedHeight();
  enc.onReconstructed = [&](const uint8_t* const* p, int w, int h, int display, int type) {
    // An index outside 0 to frames - 1 has no slot in recon or types.
    if (display < 0 || display >= s.frames) return;
    // 4:2:0 layout: a full luma plane, then two chroma planes of a quarter each; 352x288 takes
    // 101376 + 2 * 25344 = 152064 bytes.
    std::vector<uint8_t> f(ysz * 3 / 2);
    std::memcpy(f.data(), p[0], static_cast<size_t>(w) * h);
    std::memcpy(f.data() + ysz, p[1], ysz / 4);
    std::memcpy(f.data() + ysz + ysz / 4, p[2], ysz / 4);
    res.recon[static_cast<size_t>(display)] = std::move(f);
    res.types[static_cast<size_t>(display)] = type;
  };
  std::vector<uint8_t> frame(enc.FrameBytes());
  // The three tail frames repeat the last picture with the second EncodeFrame argument true and
  // the third counting 0, 1, 2. For real frames that third argument is negative.
  for (int t = 0; t < s.frames + 3; ++t) {
    BITMAPINFOHEADER bh;
    std::vector<uint8_t> bits = MovingRgb(s.width, s.height, t < s.frames ? t : s.frames - 1, &bh);
    enc.ConvertDibToEncoderFrame(&bh, bits.data(), frame.data(), 0);
    int r = enc.EncodeFrame(frame.data(), t >= s.frames, t - s.frames);
    // A failure does not stop the loop, and later successes do not clear it; the last non-zero
    // result is the one reported.
    if (r != 0) res.frameResult = r;
  }
  res.reencodes = enc.GopReencodes();
  res.maxFloor = enc.MaxQuantiserFloor();
  res.summary.assign(372, 0);
  res.closeResult = enc.Close(res.summary.data(), &res.indexCount);
  return res;
}

Decoded DecodeWithFfmpeg(const std::string& path, int width, int height, const char* extra) {
  Decoded d;
  std::string yuv = path + ".yuv", err = path + ".err";
  // Passthrough keeps ffmpeg from duplicating or dropping frames to fit a frame rate, so output
  // position matches decoding output one for one.
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -err_detect explode -xerror " +
                    std::string(extra) + " -i '" + path + "' -vsync passthrough -f rawvideo -pix_fmt yuv420p -y '" + yuv + "' 2>'" +
                    err + "'";
  d.status = cwtest::RunCommand(cmd);
  std::vector<uint8_t> msg = ReadFile(err);
  d.messages.assign(msg.begin(), msg.end());
  std::vector<uint8_t> data = ReadFile(yuv);
  d.width = width;
  d.height = height;
  size_t fs = static_cast<size_t>(width) * height * 3 / 2;
  // A zero frame size would never advance the offset, hence the guard. An incomplete frame at the
  // end is dropped.
  for (size_t off = 0; fs && off + fs <= data.size(); off += fs)
    d.frames.emplace_back(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + fs));
  return d;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t k = 0; k < n; ++k) {
    double e = static_cast<double>(a[k]) - b[k];
    se += e * e;
  }
  // Identical buffers would divide by zero, so 99 dB stands for a perfect match.
  if (se == 0) return 99.0;
  // Peak squared over the mean squared error: if every sample is off by one, se equals n and the
  // result is about 48.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// A file that cannot be opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace venctest
