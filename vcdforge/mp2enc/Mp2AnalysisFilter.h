#pragma once
// Polyphase analysis filter bank of the Layer II encoder: 32 subbands, one sample history per
// channel kept by the library.
#include <cstdint>

// Filters the next 384 samples of channel 0 or 1 into 12 blocks of 32 subband samples, oldest
// block first, subband 0 first within a block.
void AnalysisFilter(const int16_t* samples, int channel, double out[12][32]);

// Matrixing of 32 folded window sums into 32 subband samples.
void MatrixSubbands(const double v[32], double out[32]);

// Fills the rounded cosine table T[16][32] (once per process).
void BuildMatrixTable();

// Clears both channels' sample history, so that an encoder starts from silence.
void AnalysisFilterReset();
