#pragma once
// Colour conversions of the engine's converter filters: 32-bit RGB to 24-bit RGB, and packed
// YUY2 to 24-bit bottom-up RGB through planar 4:2:0 (the lower row of each YUY2 row pair gives
// no chroma) with the fixed-point BT.601 studio-range coefficients in units of 1/64, in 16-bit
// lanes that wrap, shifted arithmetically and saturated.  Rows are DIB rows: 24-bit rows are
// DibStride(w, 24) bytes apart, 32-bit rows 4w, YUY2 rows Yuy2RowBytes(w).
#include <cstddef>
#include <cstdint>

namespace colorconv {

// Bytes of one YUY2 row of w pixels (pixel pairs; an odd width ends with a whole pair).
size_t Yuy2RowBytes(int w);

// Rows in the same order, the fourth byte of every pixel dropped.
void ConvertRgb32ToRgb24(const uint8_t* src, uint8_t* dst, int w, int h);

// Top-down YUY2 to a bottom-up 24-bit DIB of w x h.
void ConvertYuy2ToRgb24(const uint8_t* src, uint8_t* dst, int w, int h);

// Planes of (w + 16) x (h + 16) luma bytes and a quarter of that per chroma plane, rows of W16
// and W16 / 2 bytes (W16: w rounded up to 16).
void SplitYuy2ToPlanes(uint8_t* y, uint8_t* u, uint8_t* v, const uint8_t* src, int w, int h);
// Planar row pairs to destination rows (bottom-up, h rows of DibStride(w, 24) bytes).
void ConvertPlanesToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int w, int h);
// Two pixel rows that share one chroma row; `pairs` chroma samples per row.  Runs the member
// chosen by SelectYuvRows.
void YuvToRgb24Rows(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                    const uint8_t* v, int pairs);

// The two members of the row converter, byte for byte the same: plain C++, and SSE2 word
// arithmetic eight pixels per step (any remainder of fewer than four pairs done plainly).
using YuvRowsFn = void (*)(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                           const uint8_t* v, int pairs);
void YuvToRgb24RowsPlain(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                         const uint8_t* v, int pairs);
void YuvToRgb24RowsSse2(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                        const uint8_t* v, int pairs);

// Chooses the member YuvToRgb24Rows runs: SSE2 when the processor has it, the plain one when
// the environment variable CUTWEAVE_PLAIN_KERNELS is set to a value other than "0".  Made once
// at start-up; a later call reads the environment again.  *simd tells which one was chosen.
YuvRowsFn SelectYuvRows(bool* simd = nullptr);

}  // namespace colorconv
