/*
 * Wraps one shared encoder object in plain functions that return 1 or 0; opening, encoding and
 * closing turn exceptions into 0. Open checks the arguments and supplies the fixed settings,
 * EncodeFrame pushes one picture per call, and Close codes what is still held and ends the file. A
 * second Open is refused until then. Nothing here takes a lock, so calls must not overlap.
 */
#include "vcdpress/src/RealTimeEncoder.h"

#include "mpeg/venc/VideoEncoderCore.h"

namespace vcdp {
namespace {

venc::VideoEncoderCore& Encoder()
{
    static venc::VideoEncoderCore encoder;
    return encoder;
}

// The build's own defaults: groups of 15 with two B pictures, MPEG-1 syntax, a 46 KB buffer for
// MPEG-1 kinds (112 KB otherwise), the f_codes of its motion rows (no search uses them).
void ApplyBuildSettings(venc::EncoderSettings& b, bool mpeg2)
{
    b.frameLimit = 2147483647;
    b.firstFrame = 0;
    b.timeCodeHours = b.timeCodeMinutes = b.timeCodeSeconds = b.timeCodePictures = 0;
    // The same choice of 112 or 46 is also passed to Open below; the two must change together.
    b.vbvBufferSize = mpeg2 ? 112 : 46;
    b.lowDelay = 0;
    b.constrainedParameters = 0;
    b.progressiveSequence = 1;
    b.chromaFormat = 1;
    b.intraDcPrecision = 0;
    b.topFieldFirst = 0;
    b.fieldPictures = 0;
    b.repeatFirstField = 0;
    b.progressiveFrame = 1;
    b.repeatSequenceHeader = 0;
    b.colourPrimaries = 5;
    b.transferCharacteristics = 5;
    b.matrixCoefficients = 5;
    for (int k = 0; k < 3; ++k) {
        b.framePredFrameDct[k] = 1;
        b.concealmentMotionVectors[k] = mpeg2 ? 1 : 0;
        b.qScaleType[k] = mpeg2 ? 1 : 0;
        b.intraVlcFormat[k] = mpeg2 ? 1 : 0;
        b.alternateScan[k] = mpeg2 ? 1 : 0;
    }
    b.motion[0] = {2, 2, 11, 11, 0, 0, 0, 0};
    b.motion[1] = {1, 1, 3, 3, 1, 1, 7, 7};
    b.motion[2] = {1, 1, 7, 7, 1, 1, 3, 3};
    b.motion[3] = {0, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace

venc::VideoEncoderCore& RealTimeEncoderCore() { return Encoder(); }

int VideoEncoderOpen(int kind, int rateControlled, int width, int height, int kbps, const char* output,
                     int frameRateCode)
{
    try {
        venc::VideoEncoderCore& e = Encoder();
        if (e.IsOpen())
            return 0;
        if (frameRateCode < 1 || frameRateCode > 5 || kind < 0 || kind > 4 || !output || !*output) {
            e.SetError("frame_rate_code must be in range 1...5");
            return 0;
        }
        // Macroblocks are 16 x 16 pixels: 352 x 240 passes as 22 by 15 of them, while a width of
        // 360 is refused.
        if (width <= 0 || height <= 0 || width % 16 || height % 16) {
            e.SetError("width and height must be multiples of 16");
            return 0;
        }
        e.SetProfile(venc::kVcdpressEncoderProfile);
        const bool mpeg2 = kind >= 2;
        // Set before Open so that it can act during that call, and cleared afterwards so that it
        // does not stay on the shared encoder.
        e.settingsHook = [mpeg2](venc::EncoderSettings& b) { ApplyBuildSettings(b, mpeg2); };
        // The core counts frame rates from 0, so code 4 (29.97) is passed as 3. It returns 0 for
        // success, which is turned into 1 below.
        int r = e.Open(output, kind, 4, 8, 15, 3, rateControlled ? 1 : 0, kbps, mpeg2 ? 112 : 46, 0, width, height,
                       1, frameRateCode - 1, 1, -1, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr);
        e.settingsHook = nullptr;
        return r == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int VideoEncoderEncodeFrame(const uint8_t* frame)
{
    try {
        venc::VideoEncoderCore& e = Encoder();
        if (!e.IsOpen() || !frame)
            return 0;
        return e.EncodeFrame(frame, 0, 0) == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int VideoEncoderClose()
{
    try {
        venc::VideoEncoderCore& e = Encoder();
        if (!e.IsOpen())
            return 0;
        // The frames the picture order still holds are coded, so the last picture and the
        // sequence end code reach the file.
        int flushed = e.Flush();
        // Called even when Flush reports a failure, so that the encoder does not stay open and
        // block the next Open.
        int closed = e.Close(nullptr, nullptr);
        return flushed == 0 && closed == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

const char* VideoEncoderErrorText() { return Encoder().ErrorText(); }

}  // namespace vcdp
