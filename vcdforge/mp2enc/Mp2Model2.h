#pragma once
// Psychoacoustic model 2 of the Layer II encoder: signal-to-mask ratios per subband from two
// 1,024-point spectra per frame.
#include <cstdint>

constexpr int kMp2Partitions = 63;
constexpr int kMp2Lines = 513;
constexpr int kMp2ModelHistory = 1056;

// One channel's model memory: its sample history and the spectra of its last two passes.
struct Mp2Model2Channel {
  int16_t history[kMp2ModelHistory];
  float re[2][kMp2Lines];
  float im[2][kMp2Lines];
  float mag[2][kMp2Lines];
  int32_t newest;  // which of the two stored spectra is the most recent one
};

struct Mp2Model2State {
  float window[1024];
  const float* absThreshold;  // one of the three tables of Mp2AbsThreshold
  int32_t partitions;         // partitions that hold lines
  float bval[kMp2Partitions];
  float norm[kMp2Partitions];
  double tmn[kMp2Partitions];
  int32_t numlines[kMp2Partitions];
  int32_t partitionOfLine[kMp2Lines];
  float spread[kMp2Partitions][kMp2Partitions];
  Mp2Model2Channel channel[2];
  double requiredSnr[kMp2Partitions];  // of the latest pass, in dB
};

// Builds the window, partitions, spreading function and thresholds for a sampling frequency in
// Hz and its sampling-frequency index; clears the channels' memory.
void Model2Init(Mp2Model2State& state, double sampleRateHz, int sfIndex);

// One run over a channel's 1,152 new samples: 32 signal-to-mask ratios in dB.
void Model2Analyse(Mp2Model2State& state, const int16_t* samples, int channel, double smr[32]);

// Unnormalised DFT of 1,024 real values, packed: out[0] = X0, out[1] = X512, out[2j] and
// out[2j+1] the real and imaginary parts of Xj (j = 1..511).
void RealFft1024(const float in[1024], float out[1024]);
