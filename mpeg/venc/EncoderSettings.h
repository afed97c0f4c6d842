#pragma once
// The settings block of the video encoder: every parameter with its default.
#include <cstdint>

namespace venc {

// One row of the motion data: f_codes and search windows for one picture distance.
struct MotionData {
  int32_t forwardHorFCode, forwardVertFCode, sxf, syf;
  int32_t backwardHorFCode, backwardVertFCode, sxb, syb;
};
static_assert(sizeof(MotionData) == 32);

struct EncoderSettings {
  int32_t rateControlled = 1;
  char identification[256] = "Tavolex Cutweave MPEG Encoder (https://www.tavolex.com)";
  char sourceName[256] = "-";
  char reconName[256] = "-";
  char intraMatrixSource[256] = "-";
  char nonIntraMatrixSource[256] = "-";
  char statisticsName[256] = "-";
  int32_t inputType = 1;
  int32_t frameLimit = 2147483647;
  int32_t firstFrame = 0;
  int32_t timeCodeHours = 0, timeCodeMinutes = 0, timeCodeSeconds = 0, timeCodePictures = 0;
  int32_t N = 12;
  int32_t M = 3;
  int32_t mpeg1 = 1;
  int32_t fieldPictures = 0;
  int32_t horizontalSize = 352;
  int32_t verticalSize = 240;
  int32_t aspectRatioM1 = 1;
  int32_t frameRateM1 = 4;
  double bitRateKbps = 1150000;
  int32_t vbvBufferSize = 20;
  int32_t lowDelay = 0;
  int32_t constrainedParameters = 0;
  int32_t profile = 4;
  int32_t level = 8;
  int32_t progressiveSequence = 1;
  int32_t chromaFormat = 1;
  int32_t videoFormat = 2;
  int32_t colourPrimaries = 4;
  int32_t transferCharacteristics = 4;
  int32_t matrixCoefficients = 5;
  int32_t displayHorizontalSize = 352;
  int32_t displayVerticalSize = 240;
  int32_t intraDcPrecision = 0;
  int32_t topFieldFirst = 0;
  int32_t framePredFrameDct[3] = {1, 1, 1};
  int32_t concealmentMotionVectors[3] = {0, 0, 0};
  int32_t qScaleType[3] = {0, 0, 0};
  int32_t intraVlcFormat[3] = {0, 0, 0};
  int32_t alternateScan[3] = {0, 0, 0};
  int32_t repeatFirstField = 0;
  int32_t progressiveFrame = 1;
  uint8_t rateControlStart[40] = {};
  int32_t type = 0;
  int32_t searchMode = 0;
  int32_t repeatSequenceHeader = 1;
  MotionData motion[4] = {{3, 3, 32, 32, 0, 0, 0, 0},
                          {1, 1, 16, 16, 3, 3, 32, 32},
                          {3, 3, 32, 32, 1, 1, 16, 16},
                          {0, 0, 0, 0, 0, 0, 0, 0}};
};

// The ISO/IEC 13818-2 default intra matrix in raster order.
extern const uint8_t kDefaultIntraMatrix[64];
// Frame rate of a frame_rate_code 1..8 (0 for any other code).
double FrameRateOfCode(int code);

}  // namespace venc
