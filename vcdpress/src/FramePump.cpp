/*
 * Turns decoded RGB pictures into 352x240 YUV 4:2:0 frames and feeds them to the video encoder at
 * an adjusted frame count. The caller fills the structure returned by Pump, then calls
 * PrepareVideoEncoding, RunVideoEncoding and FreeVideoEncoding in that order. Input and working
 * state are both single shared objects without a lock, so only one encoding can run at a time.
 * Within a run, the loop maps each output frame to a source picture and decodes only when that
 * source index changes; otherwise the planes of the last picture are encoded again.
 */
#include "vcdpress/src/FramePump.h"

#include <cstring>

#include "libs/mvdec/mvdec.h"
#include "mpeg/MpegJob.h"
#include "mpeg/venc/EncoderKernels.h"
#include "vcdforge/src/FrameResize.h"
#include "vcdpress/src/RealTimeEncoder.h"
#include "vcdpress/src/TextQueues.h"

namespace vcdp {
namespace {

constexpr int kW = 352, kH = 240;

struct PumpState {
    float ratio = 1;
    uint32_t frames = 0;
    std::vector<uint8_t> y, cb, cr, fullCb, fullCr;
    std::vector<uint8_t> resized;
    BITMAPINFOHEADER resizedHeader{};
    uint32_t lastSource = 0;
    uint32_t decoded = 0, missing = 0;
    bool prepared = false;
} g_state;

}  // namespace

PumpInput& Pump()
{
    static PumpInput input;
    return input;
}

double FrameRateOfCode(int code)
{
    static const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    return code >= 1 && code <= 8 ? kRates[code] : 0;
}

uint32_t OutputFrameCount(uint32_t pictures, float measuredRate, int frameRateCode, float* ratioOut)
{
    float ratio = measuredRate > 0 ? static_cast<float>(FrameRateOfCode(frameRateCode) / measuredRate) : 1.0f;
    if (ratioOut)
        *ratioOut = ratio;
    return static_cast<uint32_t>(static_cast<double>(pictures) * ratio);
}

// Chroma is first computed at full size into fullCb and fullCr, then halved both ways. The caller
// owns these two scratch planes, so repeated calls with one picture size need no new memory.
void ConvertRgb24ToYuv420(const uint8_t* bits, int w, int h, uint8_t* y, uint8_t* cb, uint8_t* cr,
                          std::vector<uint8_t>& fullCb, std::vector<uint8_t>& fullCr)
{
    const venc::EncoderKernels& k = venc::SelectKernels();
    // Rows are padded to 4 bytes: a width of 350 takes 1050 bytes and a stride of 1052.
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
    fullCb.resize(static_cast<size_t>(w) * h);
    fullCr.resize(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
        // Bottom-up: the picture's top row is the last one in memory.
        const uint8_t* src = bits + stride * static_cast<size_t>(h - 1 - row);
        const size_t o = static_cast<size_t>(row) * w;
        k.ConvertRgbRow(src, stride, 24, w, y + o, fullCb.data() + o, fullCr.data() + o);
    }
    // Each output value is the mean of a 2x2 block, and the added 2 rounds it: 100, 101, 101, 101
    // give 405 >> 2 = 101. With an odd width or height the last column or row adds nothing to the
    // chroma.
    const int cw = w / 2, ch = h / 2;
    for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
            const size_t a = static_cast<size_t>(2 * j) * w + 2 * i, b = a + w;
            cb[j * cw + i] = static_cast<uint8_t>((fullCb[a] + fullCb[a + 1] + fullCb[b] + fullCb[b + 1] + 2) >> 2);
            cr[j * cw + i] = static_cast<uint8_t>((fullCr[a] + fullCr[a + 1] + fullCr[b] + fullCr[b + 1] + 2) >> 2);
        }
}

int PrepareVideoEncoding()
{
    PumpInput& in = Pump();
    PumpState& s = g_state;
    s.frames = OutputFrameCount(in.pictures, in.measuredRate, in.frameRateCode, &s.ratio);
    try {
        s.y.assign(kW * kH, 0);
        s.cb.assign(kW * kH / 4, 128);
        s.cr.assign(kW * kH / 4, 128);
        s.fullCb.assign(kW * kH, 128);
        s.fullCr.assign(kW * kH, 128);
    } catch (...) {
        PostErrorMessage("malloc failed ---> currFrame");
        return 0;
    }
    // With both counters at zero the run decodes a picture for its first frame, although source
    // index 0 equals lastSource.
    s.lastSource = 0;
    s.decoded = s.missing = 0;
    s.prepared = true;
    return 1;
}

// Clearing prepared makes RunVideoEncoding return 0 until PrepareVideoEncoding has been called
// again.
void FreeVideoEncoding()
{
    PumpState& s = g_state;
    s.y = {};
    s.cb = {};
    s.cr = {};
    s.fullCb = {};
    s.fullCr = {};
    s.resized = {};
    s.prepared = false;
}

namespace {

// The next source picture into the planes. False when the decoder gave nothing at all so far.
bool DecodeNextFrame()
{
    PumpInput& in = Pump();
    PumpState& s = g_state;
    if (getNextRGB(in.rgb->data()))
        ++s.decoded;
    else
        ++s.missing;  // past the decoder's last picture the one before is kept
    if (s.decoded == 0)
        return false;
    BITMAPINFOHEADER src = vcdf::MakeBitmapHeader(in.width, in.height, 24);
    // lastSource already holds the new index here, since the caller sets it first. The preview
    // gets the picture at source size, before any scaling.
    if (s.lastSource % 30 == 0 && in.preview)
        in.preview(src, in.rgb->data());
    const uint8_t* bits = in.rgb->data();
    // Without resize the buffer is read as 352x240 directly, so the source must already have that
    // size. With it the picture is stretched over the whole frame, without borders.
    if (in.resize) {
        vcdf::ScaleArea(src, bits, kW, kH, vcdf::LetterboxRect{0, 0, kW, kH}, s.resizedHeader, s.resized);
        bits = s.resized.data();
    }
    ConvertRgb24ToYuv420(bits, kW, kH, s.y.data(), s.cb.data(), s.cr.data(), s.fullCb, s.fullCr);
    return true;
}

}  // namespace

// Returns 1 after an abort as well, because the break leaves ok set; a caller that needs to tell
// the two apart has to look at g_abortFlag.
int RunVideoEncoding()
{
    PumpInput& in = Pump();
    PumpState& s = g_state;
    if (!s.prepared || !in.rgb)
        return 0;
    const int kbps = static_cast<int>(in.bitRate * 0.001);
    // One frame is 84480 luma bytes followed by 21120 each of Cb and Cr, 126720 in all.
    std::vector<uint8_t> frame(kW * kH * 3 / 2);
    if (!VideoEncoderOpen(1, 1, kW, kH, kbps, in.output.c_str(), 4)) {
        PostErrorMessage(std::string("Video encoder: ") + VideoEncoderErrorText());
        return 0;
    }
    bool ok = true;
    int lastPercent = -1;
    for (uint32_t i = 0; i < s.frames && ok; ++i) {
        // The 64-bit product keeps 100 * i from overflowing on a large frame count. The loop is
        // not entered with zero frames, so the divisor is at least 1.
        int percent = static_cast<int>(100ull * i / s.frames);
        if (percent != lastPercent)
            PostProgress(lastPercent = percent);
        if (g_abortFlag.load())
            break;
        // A new picture is taken when the source index moves on (and for the first frame); the
        // first source picture is shown as long as the others, not used up twice.
        uint32_t source = static_cast<uint32_t>(i / s.ratio);
        if (source != s.lastSource || s.decoded + s.missing == 0) {
            s.lastSource = source;
            if (!DecodeNextFrame()) {
                PostErrorMessage("The source video cannot be decoded.");
                ok = false;
                break;
            }
        }
        std::memcpy(frame.data(), s.y.data(), s.y.size());
        std::memcpy(frame.data() + s.y.size(), s.cb.data(), s.cb.size());
        std::memcpy(frame.data() + s.y.size() + s.cb.size(), s.cr.data(), s.cr.size());
        if (!VideoEncoderEncodeFrame(frame.data())) {
            PostErrorMessage("Error writing to output file.");
            ok = false;
        }
    }
    // The encoder is closed on every way out of the loop, but a failed close is reported only if
    // no earlier error or abort explains it.
    if (!VideoEncoderClose() && ok && !g_abortFlag.load()) {
        PostErrorMessage("Error writing to output file.");
        ok = false;
    }
    if (ok && s.missing > 0)
        PostStatusMessage(MpegFormat("      %u pictures repeated at the end of the source", s.missing));
    PostProgress(0);
    return ok ? 1 : 0;
}

}  // namespace vcdp
