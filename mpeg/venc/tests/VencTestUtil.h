#pragma once
// Helpers of the encoder tests: moving test pictures, encodes through the encoder object, and
// decodes by the ffmpeg command-line tool as the independent peer.
#include <cstdint>
#include <string>
#include <vector>

#include "mpeg/venc/VideoEncoderCore.h"

namespace venctest {

// The header of a w x h 24-bit bottom-up RGB bitmap, rows padded to four bytes.
BITMAPINFOHEADER Rgb24Header(int w, int h);

// A 24-bit bottom-up bitmap of moving content: a drifting texture and a square that moves
// faster than the background, frame number t.
std::vector<uint8_t> MovingRgb(int w, int h, int t, BITMAPINFOHEADER* header);

struct EncodeSpec {
  int type = 0, profile = 4, level = 8, N = 12, M = 3, rateControlled = 1;
  double kbps = 1150;
  int vbv = 20, search = 0, width = 352, height = 288, videoFormat = 2, frameRateM1 = 2, aspectM1 = 1;
  int frames = 25;  // frame limit; frames + 3 tail frames are pushed
  int interlace = 0, topFieldFirst = 1, repeatSeq = 0;
  std::string index;
  const uint8_t* intraMatrix = nullptr;     // a caller's matrices, raster order, or the defaults
  const uint8_t* nonIntraMatrix = nullptr;
};

struct EncodeResult {
  int openResult = -1;
  int frameResult = 0;
  int closeResult = -1;
  // Reconstructed pictures in display order (Y, Cb, Cr of the coded size).
  std::vector<std::vector<uint8_t>> recon;
  std::vector<int> types;  // picture type per display index
  std::vector<uint8_t> summary;
  int indexCount = 0;
  int reencodes = 0;
  int maxFloor = 0;
};

// Encodes `spec.frames` frames of moving content into `path` with a fresh encoder object;
// `hook` may change the settings block before the open.
EncodeResult Encode(const std::string& path, const EncodeSpec& spec,
                    void (*hook)(venc::VideoEncoderCore&) = nullptr);

struct Decoded {
  int status = -1;
  std::string messages;  // everything ffmpeg wrote to its error stream
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;
};
// ffmpeg -err_detect explode -xerror, decoded to planar 4:2:0 at the stream's size.
Decoded DecodeWithFfmpeg(const std::string& path, int width, int height, const char* extra = "");

// Extra decoder options for streams of field pictures. ffmpeg's error concealment counts the
// macroblocks its slices cover and, in strict mode, fails a picture whose count does not come out
// even. It cannot account for a bottom field: the last slice of a bottom field ends one macroblock
// row below the frame, which the count takes for a slice running off the picture, so every frame
// holding a bottom field fails there without a message (a lone top field passes). With the
// concealment off every syntax check of the strict mode stays on. One thread, because the sliced
// decoder fails field pictures the same way even with the concealment off. Missing macroblocks,
// which only the count would notice, show in the comparison with the encoder's reconstruction.
inline constexpr const char* kFieldPictureDecodeOptions = "-threads 1 -ec 0";

double Psnr(const uint8_t* a, const uint8_t* b, size_t n);
std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace venctest
