#pragma once
// Inverse MDCT of AC-3 (the 512-sample transform and the pair of 256-sample transforms) with the
// KBD window. Tables are built per object; no allocation after construction.

namespace ac3 {

class Ac3Imdct {
 public:
  Ac3Imdct();
  // coef: 256 transform coefficients (left intact). x: the 512 windowed output samples of the
  // block; the first half overlaps the second half of the previous block.
  void Long(const float* coef, float* x);
  void Short(const float* coef, float* x);

 private:
  // In-place inverse complex FFT of 2^log2n points whose input sits in bit-reversed order.
  void Ifft(float* re, float* im, int log2n) const;

  float cos1_[128], sin1_[128];   // pre/post twiddles of the 512-sample transform
  float cos2_[64], sin2_[64];     // of the 256-sample transform
  float window_[256];
  // Twiddles e^(j 2 pi k / size) of the stages of size 8 to 128, k < size / 2, one after another.
  float twr_[124], twi_[124];
  unsigned char rev128_[128], rev64_[64];
  float zr_[128], zi_[128], z2r_[64], z2i_[64];
};

}  // namespace ac3
