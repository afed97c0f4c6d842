#pragma once
// Signal-to-noise ratio of a decoded stream against its input, after aligning the codec delay
// by cross-correlation.  Shared by the encoder's tests and its benchmark.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mp2test {

struct SnrResult {
  int delay = -1;   // samples per channel by which the decoded signal lags the input
  double snr = 0;   // dB over all channels
};

// ref and dec are interleaved with `channels` channels.  The delay is searched in
// [0, maxDelay] over a window of the reference; the ratio is computed over the overlap.
// With minDelay == maxDelay the delay is fixed.
inline SnrResult AlignedSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec, int channels,
                            int maxDelay = 1500, int minDelay = 0) {
  SnrResult out;
  const size_t nr = ref.size() / channels, nd = dec.size() / channels;
  if (nr == 0 || nd == 0) return out;
  const size_t common = nr < nd ? nr : nd;
  if (common <= static_cast<size_t>(maxDelay) + 1) return out;
  const size_t room = common - static_cast<size_t>(maxDelay);
  const size_t win = room < 48000 ? room : 48000;
  const size_t start = (room - win) / 2;
  double best = -1e300;
  for (int d = minDelay; d <= maxDelay; ++d) {
    if (start + win + d > nd) break;
    double c = 0;
    for (size_t i = start; i < start + win; ++i)
      for (int ch = 0; ch < channels; ++ch)
        c += static_cast<double>(ref[i * channels + ch]) * dec[(i + d) * channels + ch];
    if (c > best) {
      best = c;
      out.delay = d;
    }
  }
  if (out.delay < 0) return out;
  const size_t n = nr < nd - out.delay ? nr : nd - out.delay;
  double sig = 0, err = 0;
  for (size_t i = 0; i < n; ++i)
    for (int ch = 0; ch < channels; ++ch) {
      const double x = ref[i * channels + ch];
      const double e = x - dec[(i + out.delay) * channels + ch];
      sig += x * x;
      err += e * e;
    }
  out.snr = err > 0 ? 10.0 * std::log10(sig / err) : 200.0;
  return out;
}

}  // namespace mp2test
