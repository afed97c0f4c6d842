#pragma once
// Decoded pictures (24-bit bottom-up BGR) brought to the VideoCD picture size by area
// averaging, stretched over the whole picture or letterboxed inside black borders.
#include <cstdint>
#include <vector>

#include "platform/win/WinTypes.h"

namespace vcdf {

// A 24-bit bottom-up bitmap header of width x height (rows padded to 4 bytes).
BITMAPINFOHEADER MakeBitmapHeader(int width, int height, unsigned short bitCount);

struct LetterboxRect {
    int x, y, w, h;
};

// Where a source of sw x sh pixels, each `pixelAspect` times as wide as an output pixel, lies
// inside a W x H output with its shape kept. A shrunk picture keeps a border of more than ten
// pixels on the side the fit tests.
LetterboxRect ComputeLetterbox(int sw, int sh, double pixelAspect, int W, int H);

// Scales the whole source onto `rect` of a W x H 24-bit output (the rest black). `out` gets the
// bottom-up rows; `header` its description.
void ScaleArea(const BITMAPINFOHEADER& src, const uint8_t* bits, int W, int H, const LetterboxRect& rect,
               BITMAPINFOHEADER& header, std::vector<uint8_t>& out);

// The resize of the pipeline: keepAspect exactly 1 letterboxes, any other value stretches.
void ResizeFrame(const BITMAPINFOHEADER& src, const uint8_t* bits, int W, int H, unsigned char keepAspect,
                 double pixelAspect, BITMAPINFOHEADER& header, std::vector<uint8_t>& out);

// Width over height of one pixel of a video whose sequence header carries `aspectCode`
// (MPEG-2: display aspect ratio; MPEG-1: pel aspect ratio) at width x height.
double SourcePixelAspect(bool mpeg2, int aspectCode, int width, int height);

}  // namespace vcdf
