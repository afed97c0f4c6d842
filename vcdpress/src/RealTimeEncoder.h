#pragma once
// The real-time build of the video encoder: no motion search, MPEG-1 frame pictures, the
// elementary stream written to a file. One encoder per library, driven from one thread.
#include <cstdint>

namespace venc {
class VideoEncoderCore;
}

namespace vcdp {

// The encoder object behind these functions (tests observe its pictures).
venc::VideoEncoderCore& RealTimeEncoderCore();

// `kind` 0 MPEG-1, 1 VideoCD, 2 MPEG-2, 3 Super VideoCD, 4 DVD; frame_rate_code 1 to 5. Width and
// height must be multiples of 16. 1 on success; 0 when already open, on a refused setting or
// when the output cannot be created.
int VideoEncoderOpen(int kind, int rateControlled, int width, int height, int kbps, const char* output,
                     int frameRateCode);
// Pushes one planar frame (width x height Y bytes, then Cb and Cr of a quarter of that each) in
// display order. 1, or 0 when the encoder is not open or the output could not be written.
int VideoEncoderEncodeFrame(const uint8_t* frame);
// Codes the frames still held, ends the sequence and closes the file. 1, or 0 when it was not
// open or the stream could not be written completely.
int VideoEncoderClose();
// The last failure's text ("" when none).
const char* VideoEncoderErrorText();

}  // namespace vcdp
