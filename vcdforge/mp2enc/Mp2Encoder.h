#pragma once
// The MPEG-1 Layer II audio encoder of the conversion library: blocks of 16-bit PCM in, one
// Layer II frame per call out.  One encoder per process, driven from one thread.
//
// Calling order: Mp2EncOpen, then per block Mp2EncEncodeFrame, Mp2EncGetBuffer and
// Mp2EncGetSize, then Mp2EncClose.  Supported: Layer II at 32, 44.1 and 48 kHz and (lower
// sampling frequencies) 16 and 24 kHz, mono or stereo, at the bit rates of the layer's table.
// 11,025 and 22,050 Hz are coded as 44.1 kHz frames: the caller must pass audio resampled to
// 44,100 Hz for the frames to play at the right speed.
#include <cstdint>

// Results of Mp2EncoderOpen.
constexpr int kMp2Ok = 0;
constexpr int kMp2BadFormat = 2;     // sampling rate, bit rate, layer or channel count refused
constexpr int kMp2NoHandles = 3;     // no free slot
constexpr int kMp2NotOpen = 1;       // Mp2EncoderEncodeFrame without an open encoder

constexpr int kMp2OutputBufferSize = 16000;

int Mp2EncoderOpen(int layer, int kbps, long rate, int channels, uint32_t* samplesPerCall);
int Mp2EncoderEncodeFrame(const int16_t* samples, int count);
const uint8_t* Mp2EncoderBuffer();
uint32_t Mp2EncoderBytes();
int Mp2EncoderClose();
// The library's error text (the latest message, or empty).
const char* Mp2EncoderErrorText();

// The wrappers the conversion pipeline calls.
int Mp2EncOpen(int layer, int kbps, int rate, int channels, uint32_t* samplesPerCall, char* errorText);
int Mp2EncEncodeFrame(const int16_t* samples, int count);
const uint8_t* Mp2EncGetBuffer();
uint32_t Mp2EncGetSize();
int Mp2EncClose();
