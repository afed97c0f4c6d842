#pragma once
// The arithmetic kernels of the video encoder: each slot has a plain member and a SIMD member
// that give identical results; the table is chosen once per open from the processor's features.
#include <cstddef>
#include <cstdint>

namespace venc {

using FdctFn = void (*)(int16_t* block);
using IdctFn = void (*)(int16_t* block);
// Distances of a 16-wide block of h rows against a reference at half-sample flags hx, hy. A
// whole-sample distance may stop once it has reached limit (checked every four rows): the answer
// is then some value not below limit, the same in both members.
using SadFn = int (*)(const uint8_t* ref, const uint8_t* blk, int lx, int hx, int hy, int h, int limit);
using SseFn = int (*)(const uint8_t* ref, const uint8_t* blk, int lx, int hx, int hy, int h);
using SadBiFn = int (*)(const uint8_t* ref1, const uint8_t* ref2, const uint8_t* blk, int lx, int hx1,
                        int hy1, int hx2, int hy2, int h);
// Whole-sample distances of a 16-wide block of h rows at every position of a window of w x n
// positions whose first one is ref: out[y * w + x] = the Sad at ref + x + y * lx, without a limit.
// Reads only the samples those positions cover.
using SadWindowFn = void (*)(const uint8_t* ref, const uint8_t* blk, int lx, int h, int w, int n,
                             uint16_t* out);
using VarianceFn = int (*)(const uint8_t* blk, int lx);
using PredictBlockFn = void (*)(const uint8_t* src, uint8_t* dst, int lx, int w, int h, int x, int y,
                                int dx, int dy, int average);
using QuantIntraFn = void (*)(const int16_t* src, int16_t* dst, int dcPrec, const uint8_t* matrix,
                              const uint16_t* recip, int q, int maxLevel);
using QuantNonIntraFn = int (*)(const int16_t* src, int16_t* dst, const uint8_t* matrix,
                                const uint16_t* recip, int q, int maxLevel);
using DequantIntraFn = void (*)(const int16_t* src, int16_t* dst, int dcPrec, const uint8_t* matrix,
                                int q, int mpeg1);
using DequantNonIntraFn = void (*)(const int16_t* src, int16_t* dst, const uint8_t* matrix, int q,
                                   int mpeg1);
using AddPredFn = void (*)(const uint8_t* pred, uint8_t* out, int lx, const int16_t* blk);
using SubPredFn = void (*)(const uint8_t* pred, const uint8_t* cur, int lx, int16_t* blk);
// Studio-range Y, Cb, Cr of `count` pixels of one 16-, 24- or 32-bit bitmap row of rowBytes bytes.
using RgbRowFn = void (*)(const uint8_t* row, size_t rowBytes, int bpp, int count, uint8_t* y, uint8_t* cb,
                          uint8_t* cr);

struct EncoderKernels {
  FdctFn ForwardDct;
  IdctFn InverseDct;
  SadFn Sad;
  SseFn Sse;
  SadBiFn SadBidirectional;
  SadBiFn SseBidirectional;
  VarianceFn MacroblockVariance;
  PredictBlockFn PredictBlock;
  QuantIntraFn QuantiseIntra;
  QuantNonIntraFn QuantiseNonIntra;
  DequantIntraFn DequantiseIntra;
  DequantNonIntraFn DequantiseNonIntra;
  AddPredFn AddPrediction;
  SubPredFn SubtractPrediction;
  RgbRowFn ConvertRgbRow;
  SadWindowFn SadWindow;
};

// Colour conversion of one pixel to studio range (Y 16..235, Cb and Cr 16..240 around 128): the
// BT.601 weights with the studio-range scales 219/255 and 224/255 folded in, in units of 1/65536,
// rounded.  Each chroma row sums to zero, so a grey has Cb = Cr = 128 exactly; white is Y 235 and
// black Y 16.  (Scaling by 219/256 and 224/256 after the weights, as a shift would, makes every
// picture darker by 0.4 levels on average and white 234.)
constexpr int kYccYR = 16829, kYccYG = 33039, kYccYB = 6416;
constexpr int kYccCbR = -9714, kYccCbG = -19070, kYccCbB = 28784;
constexpr int kYccCrR = 28784, kYccCrG = -24103, kYccCrB = -4681;
constexpr int kYccYOffset = 1081344;    // 16.5 x 65536
constexpr int kYccCOffset = 8421376;    // 128.5 x 65536
static_assert(kYccCbR + kYccCbG + kYccCbB == 0 && kYccCrR + kYccCrG + kYccCrB == 0, "greys keep no colour");
inline void RgbToYcc(int R, int G, int B, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  *y = static_cast<uint8_t>((kYccYR * R + kYccYG * G + kYccYB * B + kYccYOffset) >> 16);
  *cb = static_cast<uint8_t>((kYccCbR * R + kYccCbG * G + kYccCbB * B + kYccCOffset) >> 16);
  *cr = static_cast<uint8_t>((kYccCrR * R + kYccCrG * G + kYccCrB * B + kYccCOffset) >> 16);
}

// The plain members.
const EncoderKernels& PlainKernels();
// The SIMD members (SSE2 for the byte kernels, AVX2 for the transforms, quantisers and the window
// distances); only
// valid when SimdAvailable() is true.
const EncoderKernels& SimdKernels();
bool SimdAvailable();
// The table for this process: the SIMD members when the processor has them, unless the
// environment variable CUTWEAVE_PLAIN_KERNELS is set to a value other than "0".
const EncoderKernels& SelectKernels(bool* simd = nullptr);

}  // namespace venc
