#pragma once
// Constant tables of the Layer II encoder: the analysis window, the bit-allocation tables, the
// quantisation classes, scale factors, bit rates and sampling frequencies of ISO/IEC 11172-3 and
// ISO/IEC 13818-3, and the thresholds in quiet of the psychoacoustic model.
#include <cstdint>

// One entry of a subband's allocation list.  Entry 0 means "no allocation"; its bits field is
// the width of the subband's allocation field.  group 3: three samples coded one by one with
// bits bits each; group 1: three samples combined into one codeword of bits bits.
struct Mp2AllocEntry {
  int32_t steps;
  int32_t bits;
  int32_t group;
  int32_t quantClass;
};

using Mp2AllocTable = Mp2AllocEntry[32][16];

constexpr int kMp2AllocTables = 5;

// The allocation-table store: five tables and the subband limit of each.
struct Mp2AllocStore {
  Mp2AllocTable table[kMp2AllocTables];
  int32_t limit[kMp2AllocTables];
};

// Clears the store and expands the compact tables into it.
void BuildAllocTables();
const Mp2AllocStore& Mp2AllocTables();

// Quantisation classes 0 to 16.
struct Mp2QuantClass {
  int32_t steps;
  int32_t bits;
  bool grouped;
  double a;
  double b;
  double snr;  // dB
};
constexpr int kMp2QuantClasses = 17;
extern const Mp2QuantClass kMp2QuantClass[kMp2QuantClasses];

// Scale factors 2.0 x 2^(-i/3) for i = 0..62; index 63 stands for 1e-20 (unused subbands).
extern const double kMp2ScaleFactor[64];

// The 512 coefficients of the analysis window.
extern const double kMp2AnalysisWindow[512];

// Layer II bit rates in kbit/s by version (0: lower sampling frequencies, 1: ISO/IEC 11172-3)
// and index (0 = free format).
extern const int32_t kMp2Bitrate[2][15];
// Sampling frequencies in kHz by version and index.
extern const double kMp2SampleRateKHz[2][3];

// Sampling-frequency index of a rate in Hz and its version; -1 when the rate is not legal.
int SmpFrqIndex(long rate, int32_t* version);
// Position of kbit/s in the Layer II bit-rate table of the version; -1 when it is not there.
int BitrateIndex(int layer, int kbps, int version);

// Threshold in quiet per FFT line (513 values) for sampling-frequency index 0 (44.1 kHz),
// 1 (48 kHz) or 2 (32 kHz), in the energy units of the model's power spectrum.
const float* Mp2AbsThreshold(int sfIndex);
constexpr float kMp2AbsThresholdCeiling = 6.0776765e13f;
