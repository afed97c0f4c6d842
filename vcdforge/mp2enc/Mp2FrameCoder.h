#pragma once
// Coding of one Layer II frame: budget and padding, allocation-table choice, scale factors and
// their selection information, bit allocation, quantisation and the bitstream.
#include <cstdint>

#include "vcdforge/mp2enc/Mp2EncoderSlot.h"

// Channel count, subband limit, allocation table and joint-stereo bound from the header.
void FrameParamsFromHeader(Mp2FrameParams& params);
// Chooses the allocation table for the header's version, rate and channels; returns the limit.
int PickAllocTable(Mp2FrameParams& params);
// Bits of this frame the coder may fill; sets the header's padding flag.
int AvailableFrameBits(Mp2EncoderSlot& slot);

void ScaleFactorCalc(const double subband[2][3][12][32], uint32_t scaleFactor[2][3][32], int channels,
                     int limit);
void ScaleFactorSelect(uint32_t scaleFactor[2][3][32], uint32_t scfsi[2][32], const Mp2FrameParams& params,
                       int limit);
void AllocateBits(const double smr[2][32], const uint32_t scfsi[2][32], uint32_t allocation[2][32],
                  int* remainingBits, const Mp2FrameParams& params);
void QuantiseSubbands(const uint32_t scaleFactor[2][3][32], const double subband[2][3][12][32],
                      const uint32_t allocation[2][32], uint32_t quantised[2][3][12][32],
                      const Mp2FrameParams& params);

void PutBits(Mp2BitWriter& writer, uint32_t value, int n);
void PutBit(Mp2BitWriter& writer, uint32_t bit);
void WriteHeader(const Mp2FrameHeader& header, Mp2BitWriter& writer);
void WriteAllocation(const uint32_t allocation[2][32], const Mp2FrameParams& params, Mp2BitWriter& writer);
void WriteScaleFactors(const uint32_t allocation[2][32], const uint32_t scfsi[2][32],
                       const uint32_t scaleFactor[2][3][32], const Mp2FrameParams& params,
                       Mp2BitWriter& writer);
void WriteSamples(const uint32_t quantised[2][3][12][32], const uint32_t allocation[2][32],
                  const Mp2FrameParams& params, Mp2BitWriter& writer);

// Codes the slot's input block as one frame into its bit writer.
void Mp2CodeFrame(Mp2EncoderSlot& slot);
