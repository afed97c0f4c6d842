/*
 * Brings a 24-bit picture to a W x H output, stretched or letterboxed. ResizeFrame picks the
 * target rectangle, either the whole output or the result of ComputeLetterbox, and hands it to
 * ScaleArea. That builds a weight list per axis with AreaTaps, runs a horizontal pass into a
 * fixed-point buffer and then a vertical pass into the output rows. Nothing is kept between calls.
 */
#include "vcdforge/src/FrameResize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vcdf {

BITMAPINFOHEADER MakeBitmapHeader(int width, int height, unsigned short bitCount)
{
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bitCount;
    h.biCompression = BI_RGB;
    // Rows are rounded up to 4 bytes: 353 pixels at 24 bits take 1059 bytes, stored as 1060.
    // ScaleArea computes its stride by the same rule, so the two must change together.
    h.biSizeImage = static_cast<DWORD>(((width * bitCount / 8 + 3) & ~3) * height);
    return h;
}

double SourcePixelAspect(bool mpeg2, int code, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 1.0;
    double frame = static_cast<double>(width) / height;
    if (mpeg2) {
        // Here the code gives the shape of the whole picture, so dividing by width over height
        // leaves that of one pixel: code 2 at 720x576 gives 1.3333 / 1.25 = 1.0667.
        switch (code) {
        case 2: return (4.0 / 3.0) / frame;
        case 3: return (16.0 / 9.0) / frame;
        case 4: return 2.21 / frame;
        default: return 1.0;
        }
    }
    // ISO/IEC 11172-2 pel aspect ratios (height over width of a pel).
    static const double kPel[15] = {1.0,    1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                    0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    // The table is height over width, hence the inversion: code 8 holds 0.9157 and returns about
    // 1.092. Codes outside 1 to 14 count as square.
    return code >= 1 && code <= 14 ? 1.0 / kPel[code] : 1.0;
}

LetterboxRect ComputeLetterbox(int sw0, int sh0, double pixelAspect, int W, int H)
{
    // The source as it looks in output pixels.
    double swd = sw0 * (pixelAspect > 0 ? pixelAspect : 1.0);
    int sw = std::max(1, static_cast<int>(std::lround(swd)));
    int sh = std::max(1, sh0);
    LetterboxRect r{0, 0, W, H};
    double s = 1.0;
    // The source is at least as large as the output both ways. With square pixels, 640x480 into
    // 352x240 takes the else part: the scale is 0.5 and x = 176 - 160 = 16, so its loop never runs
    // and the picture is 320x240 at (16, 0).
    if (sw >= W && sh >= H) {
        auto place = [&](double scale) {
            s = scale;
            r.x = W / 2 - static_cast<int>(sw * s * 0.5);
            r.y = H / 2 - static_cast<int>(sh * s * 0.5);
        };
        if (W - sw >= H - sh) {
            place(static_cast<double>(W) / sw);
            for (int k = 0; r.y <= 10 && k < 100000; k += 10)
                place(static_cast<double>(W) / (sw + k));
        } else {
            place(static_cast<double>(H) / sh);
            // Each round shrinks the picture a little more until the side border exceeds 10
            // pixels: 720x480 into 352x240 starts at x = -4 and stops at k = 50 with x = 12 and a
            // 329x219 picture.
            for (int k = 0; r.x <= 10 && k < 100000; k += 10)
                place(static_cast<double>(W) / (sw + k));
        }
        r.w = static_cast<int>(sw * s);
        r.h = static_cast<int>(sh * s);
    } else if (sw >= W) {
        s = static_cast<double>(W) / sw;
        r.y = static_cast<int>(H / 2 - sh * s * 0.5);
        r.w = static_cast<int>(s * sw);
        r.h = static_cast<int>(static_cast<double>(r.w) / sw * sh);
    } else if (sh >= H) {
        s = static_cast<double>(H) / sh;
        r.x = static_cast<int>(W / 2 - sw * s * 0.5);
        r.w = static_cast<int>(s * sw);
        r.h = static_cast<int>(s * sh);
    } else {
        // Enlarging: by the smaller of the two scales, so nothing is cut off.
        s = std::min(static_cast<double>(W) / sw, static_cast<double>(H) / sh);
        r.w = std::min(W, static_cast<int>(sw * s + 0.5));
        r.h = std::min(H, static_cast<int>(sh * s + 0.5));
        r.x = (W - r.w) / 2;
        r.y = (H - r.h) / 2;
    }
    // ScaleArea writes to this rectangle unchecked, so it must lie inside the output and be at
    // least 1x1. The position is clamped first because the size limits depend on it.
    r.x = std::clamp(r.x, 0, W - 1);
    r.y = std::clamp(r.y, 0, H - 1);
    r.w = std::clamp(r.w, 1, W - r.x);
    r.h = std::clamp(r.h, 1, H - r.y);
    return r;
}

namespace {

// For each output sample: the source samples it covers and their weights (in 1/65536).
struct Tap {
    int first, count;
    std::vector<uint32_t> weights;
};

std::vector<Tap> AreaTaps(int in, int out)
{
    std::vector<Tap> taps(static_cast<size_t>(out));
    double step = static_cast<double>(in) / out;
    for (int o = 0; o < out; ++o) {
        // Output sample o covers the source span a to b, and each source sample counts by its
        // overlap with it. For 3 samples into 2 the step is 1.5, and the first output takes
        // samples 0 and 1 with weights 43691 and 21845.
        double a = o * step, b = (o + 1) * step;
        int i0 = static_cast<int>(std::floor(a));
        int i1 = std::min(in, static_cast<int>(std::ceil(b)));
        Tap& t = taps[static_cast<size_t>(o)];
        t.first = i0;
        t.count = std::max(1, i1 - i0);
        double total = b - a;
        uint32_t sum = 0;
        for (int i = 0; i < t.count; ++i) {
            double lo = std::max(a, static_cast<double>(i0 + i)), hi = std::min(b, static_cast<double>(i0 + i + 1));
            // Rounding can leave the sum slightly off, which the last weight absorbs: 3 samples
            // into 1 give 3 x 21845 = 65535, so the last becomes 21846.
            uint32_t w = static_cast<uint32_t>(std::lround(std::max(0.0, hi - lo) / total * 65536.0));
            t.weights.push_back(w);
            sum += w;
        }
        // The weights of one sample add up to exactly 1.
        if (sum != 65536)
            t.weights.back() += 65536 - sum;
    }
    return taps;
}

}  // namespace

void ScaleArea(const BITMAPINFOHEADER& src, const uint8_t* bits, int W, int H, const LetterboxRect& rect,
               BITMAPINFOHEADER& header, std::vector<uint8_t>& out)
{
    header = MakeBitmapHeader(W, H, 24);
    const int outStride = (W * 3 + 3) & ~3;
    // The zero fill makes the black borders. For input rejected below it is the whole result: a
    // valid header with a black picture.
    out.assign(static_cast<size_t>(outStride) * H, 0);
    const int sw = src.biWidth, sh = std::abs(src.biHeight);
    if (sw <= 0 || sh <= 0 || src.biBitCount != 24 || !bits)
        return;
    const int inStride = (sw * 3 + 3) & ~3;
    std::vector<Tap> hx = AreaTaps(sw, rect.w), vy = AreaTaps(sh, rect.h);
    // Horizontal pass into rows of rect.w pixels (top-down), then vertical into the output.
    std::vector<uint32_t> rows(static_cast<size_t>(sh) * rect.w * 3);
    for (int y = 0; y < sh; ++y) {
        // A positive biHeight means bottom-up storage, a negative one top-down; `rows` ends up
        // top-down either way.
        int srcRow = src.biHeight > 0 ? sh - 1 - y : y;
        const uint8_t* s = bits + static_cast<size_t>(srcRow) * inStride;
        uint32_t* d = &rows[static_cast<size_t>(y) * rect.w * 3];
        for (int x = 0; x < rect.w; ++x) {
            const Tap& t = hx[static_cast<size_t>(x)];
            uint64_t acc[3] = {0, 0, 0};
            for (int i = 0; i < t.count; ++i) {
                const uint8_t* p = s + static_cast<size_t>(t.first + i) * 3;
                for (int c = 0; c < 3; ++c)
                    acc[c] += static_cast<uint64_t>(p[c]) * t.weights[static_cast<size_t>(i)];
            }
            for (int c = 0; c < 3; ++c)
                d[x * 3 + c] = static_cast<uint32_t>(acc[c]);  // 8.16 fixed point
        }
    }
    for (int y = 0; y < rect.h; ++y) {
        const Tap& t = vy[static_cast<size_t>(y)];
        int outRow = H - 1 - (rect.y + y);
        uint8_t* o = out.data() + static_cast<size_t>(outRow) * outStride + static_cast<size_t>(rect.x) * 3;
        for (int x = 0; x < rect.w * 3; ++x) {
            uint64_t acc = 0;
            for (int i = 0; i < t.count; ++i)
                acc += static_cast<uint64_t>(rows[static_cast<size_t>(t.first + i) * rect.w * 3 + x]) *
                       t.weights[static_cast<size_t>(i)];
            // Each pass adds 16 fraction bits, so the sum has 32: adding 2^31 before the shift
            // rounds to nearest.
            o[x] = static_cast<uint8_t>(std::min<uint64_t>(255, (acc + (1ull << 31)) >> 32));
        }
    }
}

void ResizeFrame(const BITMAPINFOHEADER& src, const uint8_t* bits, int W, int H, unsigned char keepAspect,
                 double pixelAspect, BITMAPINFOHEADER& header, std::vector<uint8_t>& out)
{
    LetterboxRect r{0, 0, W, H};
    if (keepAspect == 1)
        r = ComputeLetterbox(src.biWidth, std::abs(src.biHeight), pixelAspect, W, H);
    ScaleArea(src, bits, W, H, r, header, out);
}

}  // namespace vcdf
