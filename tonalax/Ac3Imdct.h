#pragma once
// Inverse MDCT of AC-3 (the 512-sample transform and the pair of 256-sample transforms) with the
// KBD window. Tables are built per object; no allocation after construction.
//
// The transforms come in two members that give the same bits: plain C++ and SSE2 (four lanes
// doing, element for element, the operations of the plain code in the same order). The member is
// chosen once at start-up by the processor's features; CUTWEAVE_PLAIN_KERNELS set to a value
// other than "0" forces the plain one.
#include <cstdint>

namespace ac3 {

enum class KernelMember { kPlain, kSse2 };

// The member chosen at start-up (and, with refresh, chosen again from the environment now).
KernelMember ChosenMember(bool refresh = false);

class Ac3Imdct {
 public:
  Ac3Imdct();
  explicit Ac3Imdct(KernelMember member);
  KernelMember Member() const { return member_; }

  // coef: 256 transform coefficients (left intact). x: the 512 windowed output samples of the
  // block; the first half overlaps the second half of the previous block.
  void Long(const float* coef, float* x);
  void Short(const float* coef, float* x);
  // Two long transforms at once (the two outputs of a block); the same bits as two Long calls.
  void LongPair(const float* coef0, const float* coef1, float* x0, float* x1);

 private:
  void Init();
  void LongPlain(const float* coef, float* x);
  void LongSse2(const float* coef, float* x);
  // In-place inverse complex FFT of 2^log2n points whose input sits in bit-reversed order.
  void Ifft(float* re, float* im, int log2n) const;
  void IfftSse2(float* re, float* im, int log2n) const;
  void LongPairAvx(const float* coef0, const float* coef1, float* x0, float* x1);
  void PreTwiddleSse2(const float* coef, float* zr, float* zi, int lane) const;

  KernelMember member_;
  alignas(16) float cos1_[128], sin1_[128];   // pre/post twiddles of the 512-sample transform
  alignas(16) float cos2_[64], sin2_[64];     // of the 256-sample transform
  alignas(16) float window_[256];
  // Twiddles e^(j 2 pi k / size) of the stages of size 8 to 128, k < size / 2, one after another.
  alignas(16) float twr_[124], twi_[124];
  unsigned char rev128_[128], rev64_[64];
  alignas(16) float zr_[128], zi_[128], z2r_[64], z2i_[64];
  // The pair's points: element e of transform t at (e / 4) * 8 + t * 4 + e % 4.
  alignas(32) float pr_[256], pi_[256];
  bool avx_ = false;
};

// The last step of a block: overlap-add of the two outputs' transforms with their delay lines,
// clipped to 16 bits, truncated toward zero and interleaved left, right. x0/x1: 512 samples each;
// d0/d1: the 256-sample delay lines, replaced by the second halves of x0/x1.
void OverlapToPcm(const float* x0, const float* x1, float* d0, float* d1, int16_t* pcm,
                  KernelMember member);

}  // namespace ac3
