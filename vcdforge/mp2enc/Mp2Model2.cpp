/*
 * Estimates, for each of 32 subbands, how far the signal stands above the level at which noise
 * becomes audible. Model2Init prepares the window, the partitions of spectral lines and their
 * spreading weights. Model2Analyse then makes two overlapping passes per frame, each comparing the
 * spectrum with a prediction from the two passes before it to tell tones from noise. Spectra and
 * sample history are kept per channel in the state, but the work arrays are process-wide, so two
 * analyses must not run at once.
 */
#include "vcdforge/mp2enc/Mp2Model2.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vcdforge/mp2enc/Mp2Tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

const double kBandEdgeHz[27] = {0,    100,  200,  300,  400,  510,  630,  770,   920,
                                1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150,  3700,
                                4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};

// Lowest signal-to-noise ratio in dB demanded at a rounded Bark value, whatever the tonality says;
// out-of-range values take the nearest end.
double MinVal(int bark) {
  static const double kLow[10] = {20, 20, 20, 20, 20, 17, 15, 10, 7, 4.4};
  if (bark < 0) bark = 0;
  if (bark < 10) return kLow[bark];
  if (bark <= 23) return 4.5;
  return 3.5;
}

// FFT tables and scratch, once per process.
float g_cos512[256];
float g_sin512[256];
int g_bitReverse[512];
std::once_flag g_fftOnce;
// Unlike the tables, these are rewritten by each pass and not guarded by the once flag.
float g_scratch[1024];
float g_spectrum[1024];
double g_power[kMp2Lines];

void BuildFftTables() {
  for (int k = 0; k < 256; ++k) {
    g_cos512[k] = static_cast<float>(std::cos(2.0 * kPi * k / 512.0));
    g_sin512[k] = static_cast<float>(std::sin(2.0 * kPi * k / 512.0));
  }
  // Reverses the 9 index bits, so 1 becomes 256.
  for (int i = 0; i < 512; ++i) {
    int r = 0;
    for (int b = 0; b < 9; ++b)
      if (i & (1 << b)) r |= 1 << (8 - b);
    g_bitReverse[i] = r;
  }
}

// In-place radix-2 FFT of 512 complex values (interleaved re, im), forward sign.
void ComplexFft512(float* data) {
  std::call_once(g_fftOnce, BuildFftTables);
  for (int i = 0; i < 512; ++i) {
    const int r = g_bitReverse[i];
    // Swapping only when r > i handles each pair once; otherwise a second swap would undo the
    // first.
    if (r > i) {
      float t = data[2 * i];
      data[2 * i] = data[2 * r];
      data[2 * r] = t;
      t = data[2 * i + 1];
      data[2 * i + 1] = data[2 * r + 1];
      data[2 * r + 1] = t;
    }
  }
  for (int len = 2; len <= 512; len <<= 1) {
    const int half = len / 2;
    // One 512-point table serves all stages: for len 8 every 64th entry is used.
    const int step = 512 / len;
    for (int start = 0; start < 512; start += len) {
      for (int k = 0; k < half; ++k) {
        const float wr = g_cos512[k * step];
        const float wi = -g_sin512[k * step];
        float* a = data + 2 * (start + k);
        float* b = data + 2 * (start + k + half);
        const float tr = wr * b[0] - wi * b[1];
        const float ti = wr * b[1] + wi * b[0];
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
      }
    }
  }
}

}  // namespace

void RealFft1024(const float in[1024], float out[1024]) {
  std::memcpy(out, in, 1024 * sizeof(float));
  ComplexFft512(out);  // even samples as real, odd samples as imaginary parts
  // Split into the spectrum of the real sequence: X[k] = F[k] + e^{-i pi k / 512} G[k].
  const double z0r = out[0];
  const double z0i = out[1];
  const double stepCos = std::cos(kPi / 512.0);
  const double stepSin = std::sin(kPi / 512.0);
  double wr = stepCos;  // cos(pi k / 512), k = 1
  double wi = stepSin;
  // Bins k and 512 - k are computed from each other's input, so both are read before either is
  // written. Bin 256 is its own partner and is stored once.
  for (int k = 1; k <= 256; ++k) {
    const int m = 512 - k;
    const double ar = out[2 * k], ai = out[2 * k + 1];
    const double br = out[2 * m], bi = out[2 * m + 1];
    // F[k] = (Z[k] + conj Z[m]) / 2, G[k] = (Z[k] - conj Z[m]) / 2i
    const double fr = 0.5 * (ar + br), fi = 0.5 * (ai - bi);
    const double gr = 0.5 * (ai + bi), gi = -0.5 * (ar - br);
    // X[k] = F + w G with w = e^{-i pi k/512} = wr - i wi
    const double xkr = fr + wr * gr + wi * gi;
    const double xki = fi + wr * gi - wi * gr;
    // X[m] = conj(F) - conj(w) ... from X[512-k] = conj(F[k]) + e^{-i pi (512-k)/512} conj(G[k])
    //      = conj(F[k]) - e^{+i pi k/512} conj(G[k])
    const double xmr = fr - (wr * gr + wi * gi);
    const double xmi = -fi - (wi * gr - wr * gi);
    out[2 * k] = static_cast<float>(xkr);
    out[2 * k + 1] = static_cast<float>(xki);
    if (m != k) {
      out[2 * m] = static_cast<float>(xmr);
      out[2 * m + 1] = static_cast<float>(xmi);
    }
    const double nwr = wr * stepCos - wi * stepSin;
    wi = wi * stepCos + wr * stepSin;
    wr = nwr;
  }
  // The first and last spectral values are both real, so they share the slot of bin 0: out[0] is
  // the zero-frequency line, out[1] the one at half the sampling rate.
  out[0] = static_cast<float>(z0r + z0i);
  out[1] = static_cast<float>(z0r - z0i);
}

void Model2Init(Mp2Model2State& st, double f, int sfIndex) {
  std::memset(&st, 0, sizeof st);
  for (int i = 0; i < 1024; ++i)
    st.window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * kPi * (i - 0.5) / 1024.0)));

  float cbval[kMp2Lines];
  for (int j = 0; j < kMp2Lines; ++j) {
    const double hz = j * f / 1024.0;
    int k = 1;
    if (hz > 100.0) {
      k = 2;
      while (k < 26 && hz > kBandEdgeHz[k]) ++k;
    }
    // Bark value by linear interpolation between band edges: 250 Hz stops at k = 3 and gives 2 +
    // 50 / 100 = 2.5.
    cbval[j] = static_cast<float>((k - 1) + (hz - kBandEdgeHz[k - 1]) / (kBandEdgeHz[k] - kBandEdgeHz[k - 1]));
  }

  int part = 0;
  int first = 0;
  double sum = cbval[0];
  st.partitionOfLine[0] = 0;
  st.numlines[0] = 1;
  for (int j = 1; j < kMp2Lines; ++j) {
    // A partition spans about a third of a Bark. At 44.1 kHz lines are 43 Hz apart, so the lowest
    // lines stand alone, while between 9500 and 12000 Hz about 20 share one. The last possible
    // partition takes all remaining lines.
    if (static_cast<double>(cbval[j]) - static_cast<double>(cbval[first]) > 0.33 && part + 1 < kMp2Partitions) {
      st.bval[part] = static_cast<float>(sum / st.numlines[part]);
      ++part;
      first = j;
      sum = 0.0;
    }
    st.partitionOfLine[j] = part;
    ++st.numlines[part];
    sum += cbval[j];
  }
  st.bval[part] = static_cast<float>(sum / st.numlines[part]);
  st.partitions = part + 1;

  for (int b = 0; b < kMp2Partitions; ++b) {
    double total = 0.0;
    for (int k = 0; k < kMp2Partitions; ++k) {
      const double x = 1.05 * (static_cast<double>(st.bval[b]) - static_cast<double>(st.bval[k]));
      double a = 0.0;
      if (x >= 0.5 && x <= 2.5) {
        // A dip in the spreading curve, 0 dB at x = 0.5 and 2.5 and -8 dB at 1.5.
        const double t = x - 0.5;
        a = 8.0 * (t * t - 2.0 * t);
      }
      const double u = x + 0.474;
      // Spreading in dB by Bark distance; at x = 0 it is about 0 dB, so a partition masks itself
      // with roughly full weight.
      const double y = 15.811389 + 7.5 * u - 17.5 * std::sqrt(1.0 + u * u);
      // Weights at or below -100 dB become exactly zero, which lets AnalysePass skip them.
      st.spread[b][k] = y <= -100.0 ? 0.0f : static_cast<float>(std::pow(10.0, (y + a) / 10.0));
      total += st.spread[b][k];
    }
    const double tmn = static_cast<double>(st.bval[b]) + 15.5;
    st.tmn[b] = tmn > 24.5 ? tmn : 24.5;
    // Dividing by this removes the gain of the spreading and shares the threshold among the
    // partition's lines. An empty partition gets 0, which AnalysePass tests before dividing.
    st.norm[b] = static_cast<float>(st.numlines[b] * total);
  }
  st.absThreshold = Mp2AbsThreshold(sfIndex);
}

namespace {

// One pass over the history of a channel: the ratio of signal energy to masking threshold per
// subband (not in dB).
void AnalysePass(Mp2Model2State& st, Mp2Model2Channel& ch, double ratio[32]) {
  for (int i = 0; i < 1024; ++i) g_scratch[i] = static_cast<float>(ch.history[i]) * st.window[i];
  RealFft1024(g_scratch, g_spectrum);

  // Two spectra per channel are kept in turn: the older serves the prediction and is overwritten
  // line by line, so its values must be read before the stores below. The flip of newest after the
  // loop completes the exchange.
  const int older = 1 - ch.newest;
  const float* re1 = ch.re[ch.newest];
  const float* im1 = ch.im[ch.newest];
  const float* mag1 = ch.mag[ch.newest];
  float* re2 = ch.re[older];  // the pass before; overwritten by this pass below
  float* im2 = ch.im[older];
  float* mag2 = ch.mag[older];

  double eb[kMp2Partitions] = {};
  double cb[kMp2Partitions] = {};
  for (int j = 0; j < kMp2Lines; ++j) {
    double zr = 0.0, zi = 0.0, e = 0.0;
    if (j == 0) {
      zr = g_spectrum[0];
      zi = g_spectrum[1];
    } else if (j < 512) {
      zr = g_spectrum[2 * j];
      zi = g_spectrum[2 * j + 1];
    }
    if (j < 512) {
      e = zr * zr + zi * zi;
      // The floor keeps later divisions and the logarithm away from zero on silence.
      if (e <= 0.0005) e = 0.0005;
    }
    g_power[j] = e;
    const double r = std::sqrt(e);
    const double r1 = mag1[j], r2 = mag2[j];
    // The magnitude is extended in a straight line: 8 and then 10 predict 12.
    const double rp = 2.0 * r1 - r2;
    const double den = r + std::fabs(rp);
    double cw = 0.0;
    if (den != 0.0) {
      // p = r' z1^2 conj(z2) / (r1^2 r2): magnitude r', phase 2 phase(z1) - phase(z2).
      const double z1r = re1[j], z1i = im1[j];
      const double z2r = re2[j], z2i = im2[j];
      const double sqr = z1r * z1r - z1i * z1i, sqi = 2.0 * z1r * z1i;
      const double nr = sqr * z2r + sqi * z2i, ni = sqi * z2r - sqr * z2i;
      // On a channel's first two passes a stored magnitude is still zero, so this yields an
      // undefined value that travels through cw and cb until the minimum SNR replaces it.
      const double scale = rp / (r1 * r1 * r2);
      const double pr = nr * scale, pi = ni * scale;
      const double dr = zr - pr, di = zi - pi;
      // Unpredictability between 0 for a line that matches its prediction and 1 for one that does
      // not.
      cw = std::sqrt(dr * dr + di * di) / den;
    }
    re2[j] = static_cast<float>(zr);
    im2[j] = static_cast<float>(zi);
    mag2[j] = static_cast<float>(r);
    const int b = st.partitionOfLine[j];
    eb[b] += e;
    cb[b] += cw * e;
  }
  ch.newest = older;

  double nb[kMp2Partitions];
  for (int b = 0; b < kMp2Partitions; ++b) {
    double ecb = 0.0, ctb = 0.0;
    for (int k = 0; k < kMp2Partitions; ++k) {
      const double s = st.spread[b][k];
      if (s != 0.0) {
        ecb += s * eb[k];
        ctb += s * cb[k];
      }
    }
    double cbb = ecb != 0.0 ? ctb / ecb : 0.0;
    if (cbb < 0.05) cbb = 0.05;
    if (cbb > 0.5) cbb = 0.5;  // an undefined value stays undefined
    // Tonality from 0 to 1, equal to -log10(2 * cbb): 0.5 gives 0 for noise and 0.05 gives 1 for a
    // tone. The next line blends 5.5 dB for noise with the tone value accordingly.
    const double tb = -0.434294482 * std::log(cbb) - 0.301029996;
    double snr = tb * st.tmn[b] + (1.0 - tb) * 5.5;
    const double minval = MinVal(static_cast<int>(std::trunc(static_cast<double>(st.bval[b]) + 0.5)));
    // Written as a negated comparison so that an undefined snr also falls back to minval; snr <
    // minval would let it through.
    if (!(snr > minval)) snr = minval;
    st.requiredSnr[b] = snr;
    nb[b] = st.norm[b] != 0.0f ? ecb * std::pow(10.0, -snr / 10.0) / st.norm[b] : 0.0;
  }

  double thr[kMp2Lines];
  for (int j = 0; j < kMp2Lines; ++j) {
    const double t = nb[st.partitionOfLine[j]];
    const double a = st.absThreshold[j];
    // Noise below the threshold in quiet is inaudible anyway, so the higher of the two limits
    // counts.
    thr[j] = a >= t ? a : t;
  }
  for (int sb = 0; sb < 32; ++sb) {
    const int first = 16 * sb;
    double energy = 0.0;
    // Neighbouring subbands share their border line, hence 17 lines each. Low subbands, where few
    // lines form a partition, are judged by their most sensitive line; higher ones by the sum of
    // thresholds.
    if (sb < 13) {
      double least = 6.0802371e13;
      for (int j = first; j < first + 17; ++j) {
        energy += g_power[j];
        if (thr[j] < least) least = thr[j];
      }
      ratio[sb] = energy / (17.0 * least);
    } else {
      double sumThr = 0.0;
      for (int j = first; j < first + 17; ++j) {
        energy += g_power[j];
        sumThr += thr[j];
      }
      ratio[sb] = energy / sumThr;
    }
  }
}

}  // namespace

void Model2Analyse(Mp2Model2State& st, const int16_t* samples, int channel, double smr[32]) {
  Mp2Model2Channel& ch = st.channel[channel & 1];
  double ratio[2][32];
  for (int pass = 0; pass < 2; ++pass) {
    // Keeps the last 480 samples and appends 576 new ones. The pass windows the first 1024 of
    // these 1056, so the newest 32 wait for the next pass.
    std::memmove(ch.history, ch.history + 576, 480 * sizeof(int16_t));
    std::memcpy(ch.history + 480, samples + 576 * pass, 576 * sizeof(int16_t));
    AnalysePass(st, ch, ratio[pass]);
  }
  for (int sb = 0; sb < 32; ++sb) {
    // The more demanding pass decides, so a short event in either half of the frame still gets its
    // bits.
    const double v = ratio[0][sb] > ratio[1][sb] ? ratio[0][sb] : ratio[1][sb];
    // Equals 10 * log10(v): a ratio of 100 gives 20 dB.
    smr[sb] = 4.342944819 * std::log(v);
  }
}
