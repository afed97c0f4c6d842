#pragma once
// Test signals and a helper that encodes them with the library face.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vcdforge/mp2enc/Mp2Encoder.h"

namespace mp2test {

enum class Signal { kSine, kNoise, kSweep, kSilence, kSquare };

inline const char* SignalName(Signal s) {
  switch (s) {
    case Signal::kSine: return "sine";
    case Signal::kNoise: return "noise";
    case Signal::kSweep: return "sweep";
    case Signal::kSilence: return "silence";
    case Signal::kSquare: return "square";
  }
  return "?";
}

// Interleaved samples; the right channel of a stereo signal differs from the left one (other
// frequency, other noise sequence).
inline std::vector<int16_t> MakeSignal(Signal s, int rate, int channels, int frames) {
  const double pi = 3.14159265358979323846;
  const size_t n = static_cast<size_t>(frames) * 1152;
  std::vector<int16_t> v(n * channels);
  uint32_t seed[2] = {12345u, 987654321u};
  for (size_t i = 0; i < n; ++i)
    for (int ch = 0; ch < channels; ++ch) {
      const double t = static_cast<double>(i) / rate;
      double x = 0;
      switch (s) {
        case Signal::kSine: x = 0.5 * std::sin(2 * pi * (ch ? 1000.0 : 440.0) * t); break;
        case Signal::kNoise: {
          seed[ch] = seed[ch] * 1664525u + 1013904223u;
          x = 0.25 * (static_cast<double>(seed[ch] >> 8) / 8388608.0 - 1.0);
          break;
        }
        case Signal::kSweep: {
          // 20 Hz to a little below the Nyquist frequency over the signal's length.
          const double len = static_cast<double>(n) / rate;
          const double f0 = 20.0, f1 = rate * 0.45;
          const double k = std::log(f1 / f0) / len;
          x = 0.4 * std::sin(2 * pi * f0 * (std::exp(k * t) - 1.0) / k + ch * 0.5);
          break;
        }
        case Signal::kSilence: x = 0; break;
        case Signal::kSquare: {
          const double period = rate / (ch ? 300.0 : 200.0);
          x = std::fmod(static_cast<double>(i), period) < period / 2 ? 1.0 : -1.0;
          break;
        }
      }
      double q = std::round(x * 32768.0);
      if (q > 32767) q = 32767;
      if (q < -32768) q = -32768;
      v[i * channels + ch] = static_cast<int16_t>(q);
    }
  return v;
}

// Encodes whole frames of pcm; returns the stream, or an empty vector when Open fails.
inline std::vector<uint8_t> EncodeStream(const std::vector<int16_t>& pcm, int rate, int channels, int kbps,
                                         std::vector<uint32_t>* frameSizes = nullptr) {
  std::vector<uint8_t> out;
  uint32_t perCall = 0;
  if (Mp2EncOpen(2, kbps, rate, channels, &perCall, nullptr) != 0) return out;
  for (size_t pos = 0; pos + perCall <= pcm.size(); pos += perCall) {
    if (Mp2EncEncodeFrame(pcm.data() + pos, static_cast<int>(perCall)) != 0) break;
    const uint8_t* b = Mp2EncGetBuffer();
    out.insert(out.end(), b, b + Mp2EncGetSize());
    if (frameSizes) frameSizes->push_back(Mp2EncGetSize());
  }
  Mp2EncClose();
  return out;
}

}  // namespace mp2test
