#pragma once
// The encoder thread's frame pump: pictures from the decoder, every 30th shown in the preview,
// brought to 352 x 240, converted to planar 4:2:0 and handed to the real-time encoder, with
// pictures repeated where the source has fewer per second than 29.97.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace vcdp {

// What the dialog's thread sets before the prepare request.
struct PumpInput {
    int width = 0, height = 0;          // source picture size
    uint32_t pictures = 0;              // decoded picture count of the split
    float measuredRate = 0;             // pictures per second of the source
    int frameRateCode = 4;              // of the output
    int chromaFormat = 1;               // 4:2:0
    int matrixCoefficients = 5;         // ITU-R BT.601
    double bitRate = 1150000.0;
    std::string output;                 // the encoder's output file
    std::vector<uint8_t>* rgb = nullptr;  // decoded picture buffer (g_pRGBdata)
    bool resize = false;                // the source is not 352 x 240
    // Gets every 30th source picture (bottom-up 24-bit), on the encoder thread; it copies what it
    // keeps before it returns.
    std::function<void(const BITMAPINFOHEADER& header, const uint8_t* bits)> preview;
};

PumpInput& Pump();

// 1 when prepared; 0 after an allocation failure (its text in the error queue).
int PrepareVideoEncoding();
// The encode loop. 1 after a complete or aborted run; 0 when the encoder could not be opened,
// a frame could not be written, or no picture could be decoded (each with its text).
int RunVideoEncoding();
void FreeVideoEncoding();

// Output frames for a source of `pictures` pictures at `measuredRate` (the rate ratio applied).
uint32_t OutputFrameCount(uint32_t pictures, float measuredRate, int frameRateCode, float* ratio = nullptr);
double FrameRateOfCode(int code);
// Studio-range planar 4:2:0 of a bottom-up 24-bit picture of exactly 352 x 240 (or `w` x `h`).
void ConvertRgb24ToYuv420(const uint8_t* bits, int w, int h, uint8_t* y, uint8_t* cb, uint8_t* cr,
                          std::vector<uint8_t>& fullCb, std::vector<uint8_t>& fullCr);

}  // namespace vcdp
