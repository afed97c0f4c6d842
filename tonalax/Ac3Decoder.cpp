/*
 * Finds AC-3 frames in a byte span and turns each into six blocks of 256 stereo 16-bit samples.
 * Decode locates and measures a frame, DecodeFrame checks its CRC and reads the header, and
 * DecodeBlock unpacks exponents, bit allocation and mantissas in stream order before Output mixes
 * and transforms them. Blocks may reuse values from earlier blocks of the frame, so they must be
 * decoded in order. The overlap in delay_ carries over from one frame to the next, and a lock
 * covers the decoder's state during each call.
 */
#include "tonalax/Ac3Decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tonalax/Ac3BitAllocation.h"
#include "tonalax/Ac3Tables.h"

using namespace ac3;

namespace {

// Shifts one byte through the register, highest bit first. With 0x8005 entry 1 moves up to 0x8000
// in seven steps, and the eighth turns it into 0x8005.
constexpr uint16_t MakeCrcEntry(unsigned i, unsigned poly) {
  unsigned c = i << 8;
  for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? ((c << 1) ^ poly) : (c << 1);
  return uint16_t(c & 0xffffu);
}

struct CrcTable {
  uint16_t v[256];
  constexpr explicit CrcTable(unsigned poly) : v() {
    for (unsigned i = 0; i < 256; ++i) v[i] = MakeCrcEntry(i, poly);
  }
};
constexpr CrcTable kCrc(0x8005);    // x^16 + x^15 + x^2 + 1
constexpr CrcTable kDither(0xA011);

// kCrcBy[k][i]: the register after byte i followed by k zero bytes, for four bytes per step.
struct CrcSlices {
  uint16_t v[4][256];
  constexpr CrcSlices() : v() {
    for (unsigned i = 0; i < 256; ++i) v[0][i] = kCrc.v[i];
    for (int k = 1; k < 4; ++k)
      for (unsigned i = 0; i < 256; ++i)
        v[k][i] = uint16_t((v[k - 1][i] << 8) ^ kCrc.v[v[k - 1][i] >> 8]);
  }
};
constexpr CrcSlices kCrcBy;

// Mantissa levels of the grouped symmetric quantisers (bap 1, 2 and 4).
struct Levels {
  float q1[3], q2[5], q4[11];
  constexpr Levels() : q1(), q2(), q4() {
    // The levels lie evenly about zero: -2/3, 0 and 2/3 here.
    for (int i = 0; i < 3; ++i) q1[i] = float(2 * i - 2) / 3.0f;
    for (int i = 0; i < 5; ++i) q2[i] = float(2 * i - 4) / 5.0f;
    for (int i = 0; i < 11; ++i) q4[i] = float(2 * i - 10) / 11.0f;
  }
};
constexpr Levels kLevels;

// Holds 2 to the power of -i. Index 24 is the largest that exponents and coupling shifts can
// reach, and DecodeExponents refuses anything beyond it.
struct ExpScale {
  float v[25];
  constexpr ExpScale() : v() {
    float s = 1.0f;
    for (int i = 0; i < 25; ++i) { v[i] = s; s *= 0.5f; }
  }
};
constexpr ExpScale kExpScale;

// Centre and surround gains of the stereo downmix by cmixlev and surmixlev (times 0.4142).
constexpr float kFront = 0.4142f;
// A front channel, the centre and a surround at full level add up to 0.4142 + 0.2928 + 0.2928 =
// 0.9998, so the stereo sum stays within full scale. Code 3 takes the same gain as code 1.
constexpr float kCentreGain[4] = {0.2928f, 0.2468f, 0.2071f, 0.2468f};
constexpr float kSurroundGain[4] = {0.2928f, 0.2071f, 0.0f, 0.2071f};
constexpr float kMono = 0.7071f;

// Rematrixing bands.
constexpr int kRematStart[4] = {13, 25, 37, 61};
constexpr int kRematEnd[4] = {25, 37, 61, 253};

}  // namespace

// Big-endian bit reader over one frame held in a buffer with at least 8 zero bytes after it.
// Reads past the end stay inside the buffer (they give garbage) and are reported by Overrun().
class Ac3Decoder::Bits {
 public:
  Bits(const uint8_t* p, int bytes) : p_(p), bytes_(bytes) {}
  // n: 0 to 32 bits.
  uint32_t Read(int n) {
    // Eight bytes are loaded whatever n is: up to 7 bits of offset and 32 wanted bits fit in 64.
    // The byte index stops at the end of the frame, where the zero bytes make the load valid,
    // while pos_ runs on so that Overrun can tell.
    const int byte = std::min(pos_ >> 3, bytes_);
    uint64_t w;
    std::memcpy(&w, p_ + byte, 8);
    w = __builtin_bswap64(w) << (pos_ & 7);
    pos_ += n;
    // With n = 0 the shift would be by 64, which is undefined, so that case is answered
    // separately.
    return n ? uint32_t(w >> (64 - n)) : 0u;
  }
  void Skip(int n) { pos_ += n; }
  int Pos() const { return pos_; }
  bool Overrun() const { return pos_ > bytes_ * 8; }

 private:
  const uint8_t* p_;
  int bytes_;
  int pos_ = 0;
};

Ac3Decoder::Ac3Decoder(void* owner) : owner_(owner) {
  (void)owner_;
  std::memset(ch_, 0, sizeof(ch_));
  std::memset(mixLong_, 0, sizeof(mixLong_));
  std::memset(mixShort_, 0, sizeof(mixShort_));
  std::memset(x_, 0, sizeof(x_));
  std::memset(x1_, 0, sizeof(x1_));
  std::memset(y_, 0, sizeof(y_));
  std::memset(delay_, 0, sizeof(delay_));
}

Ac3Decoder::~Ac3Decoder() = default;

// Takes the lock and lets it go again, so it returns once a Decode call already running has
// finished.
void Ac3Decoder::Sync() {
  std::lock_guard<std::mutex> hold(lock_);
}

// Clears the overlap of the last block, so that the sound after a jump does not begin with the
// tail of what came before.
void Ac3Decoder::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  std::memset(delay_, 0, sizeof(delay_));
}

// Folds the register into the first two of every four bytes and looks all four up at once. Up to
// three bytes left over go one at a time, with the same result as a bytewise run.
uint16_t Ac3Decoder::Crc16(const uint8_t* data, int bytes, uint16_t crc) {
  int i = 0;
  for (; i + 4 <= bytes; i += 4) {
    const uint32_t x = (uint32_t(crc) << 16) ^ ((uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) |
                                                (uint32_t(data[i + 2]) << 8) | data[i + 3]);
    crc = uint16_t(kCrcBy.v[3][x >> 24] ^ kCrcBy.v[2][(x >> 16) & 0xff] ^ kCrcBy.v[1][(x >> 8) & 0xff] ^
                   kCrcBy.v[0][x & 0xff]);
  }
  for (; i < bytes; ++i) crc = uint16_t((crc << 8) ^ kCrc.v[(crc >> 8) ^ data[i]]);
  return crc;
}

// Handles at most one frame per call. The span's input moves past what was used or skipped, and
// produced is nonzero just when a frame was found, even a damaged one. Without room for a full
// frame of output the input is left alone.
int Ac3Decoder::Decode(Ac3InputSpan* span) {
  std::lock_guard<std::mutex> hold(lock_);
  span->produced = 0;
  if (span->capacity < kFrameOutputBytes || !span->output) return kAc3NoRoom;
  const uint8_t* p = span->input;
  const uint8_t* end = span->inputEnd;
  if (!p || !end || end < p) return kAc3NoSync;
  // Bounds the search of one call to 64 KB; when no sync word is found, the next call goes on from
  // there.
  const uint8_t* limit = end - p > 65536 ? p + 65536 : end;
  for (;;) {
    while (p + 1 < limit && !(p[0] == 0x0B && p[1] == 0x77)) ++p;
    if (p + 1 >= limit) {
      // Keep a trailing 0x0B: it may begin a sync word continued by later data.
      span->input = (limit == end && p < end && *p == 0x0B) ? p : limit;
      return kAc3NoSync;
    }
    // The rate and size codes are in the fifth byte, after the sync word and the first CRC word.
    if (end - p < 5) {
      span->input = p;
      return kAc3NeedMore;
    }
    const int fscod = p[4] >> 6, frmsizecod = p[4] & 0x3f;
    if (fscod == 3 || frmsizecod > 37) {
      ++p;  // not a frame header: look for the next sync word
      continue;
    }
    const int frameBytes = kFrameWords[frmsizecod][fscod] * 2;
    if (end - p < frameBytes) {
      span->input = p;
      return kAc3NeedMore;
    }
    info_ = Ac3FrameInfo{};
    info_.sampleRate = fscod == 0 ? 48000 : fscod == 1 ? 44100 : 32000;
    info_.frameBytes = frameBytes;
    info_.bitRate = kBitRate[frmsizecod >> 1];
    const bool good = DecodeFrame(p, frameBytes, span->output);
    info_.good = good;
    // A damaged frame still yields its full length, as silence, which keeps the timing. It may
    // have failed after some blocks were written, so the whole output is cleared, and the overlap
    // with it.
    if (!good) {
      std::memset(span->output, 0, kFrameOutputBytes);
      std::memset(delay_, 0, sizeof(delay_));
    }
    span->input = p + frameBytes;
    span->produced = kFrameOutputBytes;
    return kAc3Decoded;
  }
}

bool Ac3Decoder::DecodeFrame(const uint8_t* frame, int bytes, uint8_t* out) {
  // The CRC covers everything after the sync word including the closing check word, so an intact
  // frame leaves the register at 0.
  if (Crc16(frame + 2, bytes - 2) != 0) return false;
  // The copy gives the bit reader zero bytes to run into; the caller's buffer may end right after
  // the frame.
  std::memcpy(frame_, frame, size_t(bytes));
  std::memset(frame_ + bytes, 0, 16);
  Bits bits(frame_, bytes);
  bits.Skip(32);
  fscod_ = int(bits.Read(2));
  bits.Skip(6);
  if (!ParseBsi(bits)) return false;
  // Per-frame parse state starts afresh.
  for (Channel& c : ch_) {
    // Zero means that no exponents have arrived in this frame yet, so a block that asks to reuse
    // them is refused.
    c.expstr = 0;
    c.endmant = 0;
    c.chincpl = 0;
    c.cplcoe = 0;
    c.deltbae = 2;
    c.deltnseg = 0;
    c.fsnroffst = 0;
    c.fgaincod = 0;
    c.dirty = true;
    std::fill(std::begin(c.cplco), std::end(c.cplco), 0.0f);
  }
  cplinu_ = 0;
  phsflginu_ = 0;
  nrematbnd_ = 0;
  std::memset(rematflg_, 0, sizeof(rematflg_));
  std::memset(phsflg_, 0, sizeof(phsflg_));
  cplfleak_ = cplsleak_ = 0;
  for (int blk = 0; blk < 6; ++blk) {
    info_.blockBit[blk] = bits.Pos();
    if (!DecodeBlock(bits, blk, out)) return false;
  }
  // The audio blocks must leave room for the closing CRC word.
  return bits.Pos() <= (bytes - 2) * 8;
}

bool Ac3Decoder::ParseBsi(Bits& bits) {
  bits.Skip(5);  // bsid
  bits.Skip(3);  // bsmod
  acmod_ = int(bits.Read(3));
  nfchans_ = kChannels[acmod_];
  cmixlev_ = surmixlev_ = 0;
  // The centre level is sent just for the modes with three front channels: 3, 5 and 7. Reading it
  // for another mode would shift every field after it.
  if ((acmod_ & 1) && acmod_ != 1) cmixlev_ = int(bits.Read(2));
  if (acmod_ & 4) surmixlev_ = int(bits.Read(2));
  if (acmod_ == 2) bits.Skip(2);  // dsurmod
  lfeon_ = int(bits.Read(1));
  // Mode 0 carries two independent programmes, so this group of fields comes twice.
  for (int n = 0; n < (acmod_ == 0 ? 2 : 1); ++n) {
    bits.Skip(5);                   // dialnorm
    if (bits.Read(1)) bits.Skip(8); // compr
    if (bits.Read(1)) bits.Skip(8); // langcod
    if (bits.Read(1)) bits.Skip(7); // mixlevel, roomtyp
  }
  bits.Skip(2);                      // copyrightb, origbs
  if (bits.Read(1)) bits.Skip(14);   // timecod1
  if (bits.Read(1)) bits.Skip(14);   // timecod2
  if (bits.Read(1)) {
    const int addbsil = int(bits.Read(6));
    // The length code is one less than the number of bytes, so 0 still means one byte to skip.
    bits.Skip((addbsil + 1) * 8);
  }
  info_.acmod = acmod_;
  info_.lfeon = lfeon_;
  info_.cmixlev = cmixlev_;
  info_.surmixlev = surmixlev_;
  return !bits.Overrun();
}

// Exponents are sent as differences, three to a 7-bit code, each result repeated 1, 2 or 4 times
// for strategies 1, 2 and 3. expstr must not be 0, as the shift would be negative.
bool Ac3Decoder::DecodeExponents(Bits& bits, int expstr, int ngrps, int absexp, uint8_t* exp,
                                 int first) {
  const int repeat = 1 << (expstr - 1);
  int prev = absexp;
  int pos = first;
  // Checked before writing, so that a bad group count cannot run past the 256 exponents.
  if (pos + ngrps * 3 * repeat > 256) return false;
  for (int g = 0; g < ngrps; ++g) {
    const int code = int(bits.Read(7));
    if (code > 124) return false;
    // The code has three base-5 digits, each standing for -2 to 2. Code 87 is 3, 2, 2 and means
    // +1, 0, 0; 124 is the largest valid code.
    const int d[3] = {code / 25 - 2, (code % 25) / 5 - 2, code % 5 - 2};
    for (int j = 0; j < 3; ++j) {
      prev += d[j];
      if (prev < 0 || prev > 24) return false;
      for (int r = 0; r < repeat; ++r) exp[pos++] = uint8_t(prev);
    }
  }
  return true;
}

// Gathers the frame's parameters and the channel's delta segments for ComputeBap. The starting
// leaks matter for coupling, whose range begins above bin 0: a code of 2 gives 512 + 768 = 1280.
bool Ac3Decoder::Allocate(Channel& c, int start, int end, int fgain, int snroffset, bool coupling) {
  const BitAllocParams p{fscod_, sdcycod_, fdcycod_, sgaincod_, dbpbcod_, floorcod_};
  DeltaBitAlloc delta{};
  delta.mode = c.deltbae;
  delta.nseg = c.deltnseg;
  std::copy(std::begin(c.deltoffst), std::end(c.deltoffst), delta.offst);
  std::copy(std::begin(c.deltlen), std::end(c.deltlen), delta.len);
  std::copy(std::begin(c.deltba), std::end(c.deltba), delta.ba);
  const int fast = coupling ? (cplfleak_ << 8) + 768 : 0;
  const int slow = coupling ? (cplsleak_ << 8) + 768 : 0;
  return ComputeBap(p, c.exp, start, end, fgain, snroffset, fast, slow, delta, c.bap);
}

void Ac3Decoder::ResetGroups() {
  left1_ = left2_ = left4_ = 0;
  mantError_ = false;
}

float Ac3Decoder::Dither() {
  // One step shifts the register by a whole byte. Multiplying by 181 and dropping 8 bits scales
  // the noise by about 0.707.
  dither_ = uint16_t(kDither.v[dither_ >> 8] ^ uint16_t(dither_ << 8));
  return float((int(int16_t(dither_)) * 181) >> 8) * (1.0f / 32768.0f);
}

namespace {
// Mantissas read on their own (bap 3 and 5 symmetric, 6 to 15 two's complement): the value is
// float(code, sign-extended by shift) * mul + add; codes above max are errors.
struct DirectQuant {
  uint8_t bits[16], shift[16];
  uint16_t max[16];
  float mul[16], add[16];
  constexpr DirectQuant() : bits(), shift(), max(), mul(), add() {
    for (int bap = 3; bap < 16; ++bap) {
      if (bap == 4) continue;
      const int n = kMantBitsC[bap];
      bits[bap] = uint8_t(n);
      if (bap == 3 || bap == 5) {
        const int levels = bap == 3 ? 7 : 15;
        shift[bap] = 0;
        max[bap] = uint16_t(levels - 1);
        // For bap 3 this makes code 0 equal -6/7, code 3 equal 0 and code 6 equal 6/7; code 7 lies
        // above max and is an error.
        mul[bap] = 2.0f / float(levels);
        add[bap] = -float(levels - 1) / float(levels);
      } else {
        // The shift puts the code's sign bit at the top of 32 bits. For bap 6 with its 5 bits it
        // is 27, and code 16 comes out as -16 / 16 = -1.
        shift[bap] = uint8_t(32 - n);
        max[bap] = uint16_t((1u << n) - 1);
        float s = 1.0f;
        for (int i = 1; i < n; ++i) s *= 0.5f;
        mul[bap] = s;
        add[bap] = 0.0f;
      }
    }
  }
  static constexpr uint8_t kMantBitsC[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
};
constexpr DirectQuant kDirect;

// Grouped mantissas (bap 1, 2, 4): every code's values, flattened.
struct GroupQuant {
  float g1[27 * 3], g2[125 * 3], g4[121 * 2];
  constexpr GroupQuant() : g1(), g2(), g4() {
    for (int c = 0; c < 27; ++c) {
      // Splits a code into base-3 digits, the highest first: code 14 is 1, 1, 2 and gives 0, 0 and
      // 2/3.
      g1[3 * c] = kLevels.q1[c / 9];
      g1[3 * c + 1] = kLevels.q1[(c % 9) / 3];
      g1[3 * c + 2] = kLevels.q1[c % 3];
    }
    for (int c = 0; c < 125; ++c) {
      g2[3 * c] = kLevels.q2[c / 25];
      g2[3 * c + 1] = kLevels.q2[(c % 25) / 5];
      g2[3 * c + 2] = kLevels.q2[c % 5];
    }
    for (int c = 0; c < 121; ++c) {
      g4[2 * c] = kLevels.q4[c / 11];
      g4[2 * c + 1] = kLevels.q4[c % 11];
    }
  }
};
constexpr GroupQuant kGroups;
}  // namespace

// Turns the codes of bins start to end into scaled mantissas. A group may begin in one channel and
// end in the next, so the state of unfinished groups is taken from the members and put back. A bad
// code does not stop the loop; it is noted and makes the result false.
bool Ac3Decoder::UnpackMantissas(Bits& reader, Channel& c, int start, int end, bool dither) {
  // Reader and group state live in locals (registers) for the loop.
  Bits bits = reader;
  int left1 = left1_, left2 = left2_, left4 = left4_;
  int group1 = group1_, group2 = group2_, group4 = group4_;
  uint16_t reg = dither_;
  float* const mant = c.mant;
  const uint8_t* const bapOf = c.bap;
  const uint8_t* const exp = c.exp;
  bool ok = true;
  for (int bin = start; bin < end; ++bin) {
    const int bap = bapOf[bin];
    float v;
    if (bap == 1) {
      if (left1 == 0) {
        const uint32_t code = bits.Read(5);
        ok &= code <= 26;
        // A bad code is replaced by group 0, which keeps the table index in range until the loop
        // ends.
        group1 = code <= 26 ? int(code) * 3 : 0;
        left1 = 3;
      }
      // As left1 counts 3, 2, 1 the index takes the group's values at 0, 1 and 2, and the next
      // group is read when it reaches 0.
      v = kGroups.g1[group1 + 3 - left1--];
    } else if (bap >= 5 || bap == 3) {
      const int n = kDirect.bits[bap];
      const uint32_t code = bits.Read(n);
      ok &= code <= kDirect.max[bap];
      const int sh = kDirect.shift[bap];
      // Shifting up and back down as a signed number extends the sign; for bap 3 and 5 the shift
      // is 0 and the code stays positive.
      v = float(int32_t(code << sh) >> sh) * kDirect.mul[bap] + kDirect.add[bap];
    } else if (bap == 0) {
      // A bin without bits gets noise in place of a hole in the spectrum, if the channel's flag
      // allows it.
      if (dither) {
        reg = uint16_t(kDither.v[reg >> 8] ^ uint16_t(reg << 8));
        v = float((int(int16_t(reg)) * 181) >> 8) * (1.0f / 32768.0f);
      } else {
        v = 0.0f;
      }
    } else if (bap == 4) {
      if (left4 == 0) {
        const uint32_t code = bits.Read(7);
        ok &= code <= 120;
        group4 = code <= 120 ? int(code) * 2 : 0;
        left4 = 2;
      }
      v = kGroups.g4[group4 + 2 - left4--];
    } else {
      if (left2 == 0) {
        const uint32_t code = bits.Read(7);
        ok &= code <= 124;
        group2 = code <= 124 ? int(code) * 3 : 0;
        left2 = 3;
      }
      v = kGroups.g2[group2 + 3 - left2--];
    }
    mant[bin] = v * kExpScale.v[exp[bin]];
  }
  reader = bits;
  left1_ = left1;
  left2_ = left2;
  left4_ = left4;
  group1_ = group1;
  group2_ = group2;
  group4_ = group4;
  dither_ = reg;
  if (!ok) mantError_ = true;
  return ok;
}

// Reads one block strictly in stream order, since each field's presence and width depend on those
// before it. A field that is absent keeps its value from the previous block. Block 0 has none to
// fall back on and is refused if it leaves out the coupling strategy, the allocation parameters or
// the SNR offsets.
bool Ac3Decoder::DecodeBlock(Bits& bits, int blk, uint8_t* out) {
  Channel* const fbw = ch_;
  Channel& cpl = ch_[kCpl];
  Channel& lfe = ch_[kLfe];
  const int nch = nfchans_;
  for (int c = 0; c < nch; ++c) fbw[c].blksw = int(bits.Read(1));
  for (int c = 0; c < nch; ++c) fbw[c].dithflag = int(bits.Read(1));
  if (bits.Read(1)) bits.Skip(8);                    // dynrng
  if (acmod_ == 0 && bits.Read(1)) bits.Skip(8);     // dynrng2

  // Coupling strategy.
  if (bits.Read(1)) {
    cplinu_ = int(bits.Read(1));
    if (cplinu_) {
      for (int c = 0; c < nch; ++c) fbw[c].chincpl = int(bits.Read(1));
      phsflginu_ = acmod_ == 2 ? int(bits.Read(1)) : 0;
      cplbegf_ = int(bits.Read(4));
      cplendf_ = int(bits.Read(4));
      // Guarantees at least one coupling subband: begin 5 and end 3 give 3 + 3 - 5 = 1.
      if (cplbegf_ > cplendf_ + 2) return false;
      ncplsubnd_ = 3 + cplendf_ - cplbegf_;
      ncplbnd_ = ncplsubnd_;
      cplbndstrc_[0] = 0;
      for (int sb = 1; sb < ncplsubnd_; ++sb) {
        cplbndstrc_[sb] = uint8_t(bits.Read(1));
        // A set bit joins the subband to the band before it. Four subbands with bits 0, 1, 1 after
        // the first make two bands.
        ncplbnd_ -= cplbndstrc_[sb];
      }
      cplstrtmant_ = cplbegf_ * 12 + 37;
      // The highest code, 15, gives 253, which is the upper limit ComputeBap accepts.
      cplendmant_ = cplendf_ * 12 + 73;
    } else {
      for (int c = 0; c < nch; ++c) fbw[c].chincpl = 0;
      phsflginu_ = 0;
    }
    // The coupling range also decides where coupled channels end, so every allocation has to be
    // worked out again.
    for (Channel& c : ch_) c.dirty = true;
  } else if (blk == 0) {
    return false;
  }

  // Coupling coordinates and phase flags.
  if (cplinu_) {
    bool anyNew = false;
    for (int c = 0; c < nch; ++c) {
      Channel& ch = fbw[c];
      ch.cplcoe = 0;
      if (!ch.chincpl) continue;
      ch.cplcoe = int(bits.Read(1));
      if (ch.cplcoe) {
        anyNew = true;
        const int mstrcplco = int(bits.Read(2));
        for (int bnd = 0; bnd < ncplbnd_; ++bnd) {
          const int e = int(bits.Read(4));
          const int m = int(bits.Read(4));
          // Below exponent 15 the leading one is implied: m = 8 means 24 / 32 = 0.75. At exponent
          // 15 it is not, and m = 8 means 0.5.
          const float mant = e == 15 ? float(m) / 16.0f : float(m + 16) / 32.0f;
          const int shift = e + 3 * mstrcplco;
          ch.cplco[bnd] = mant * kExpScale.v[shift] * 8.0f;  // shift is at most 24
        }
      }
    }
    if (acmod_ == 2 && phsflginu_ && anyNew) {
      for (int bnd = 0; bnd < ncplbnd_; ++bnd) phsflg_[bnd] = uint8_t(bits.Read(1));
    }
    if (!phsflginu_) std::memset(phsflg_, 0, sizeof(phsflg_));
  }

  // Rematrixing flags.
  if (acmod_ == 2 && bits.Read(1)) {
    // Coupling that starts low leaves fewer bands to rematrix, and the number of flags in the
    // stream shrinks with them.
    nrematbnd_ = !cplinu_ ? 4 : cplbegf_ > 2 ? 4 : cplbegf_ > 0 ? 3 : 2;
    for (int b = 0; b < nrematbnd_; ++b) rematflg_[b] = uint8_t(bits.Read(1));
  }

  // Exponent strategies and bandwidths.
  int cplexpstr = 0, lfeexpstr = 0;
  int chexpstr[5] = {};
  if (cplinu_) cplexpstr = int(bits.Read(2));
  for (int c = 0; c < nch; ++c) chexpstr[c] = int(bits.Read(2));
  if (lfeon_) lfeexpstr = int(bits.Read(1));
  for (int c = 0; c < nch; ++c) {
    if (chexpstr[c] && !fbw[c].chincpl) {
      const int chbwcod = int(bits.Read(6));
      // Code 60 gives (60 + 12) * 3 + 37 = 253 bins, the most the later steps can take.
      if (chbwcod > 60) return false;
      fbw[c].endmant = (chbwcod + 12) * 3 + 37;
    }
  }

  // Exponents.
  if (cplinu_) {
    if (cplexpstr) {
      const int cplabsexp = int(bits.Read(4));
      const int ngrps = (cplendmant_ - cplstrtmant_) / (3 << (cplexpstr - 1));
      if (!DecodeExponents(bits, cplexpstr, ngrps, cplabsexp << 1, cpl.exp, cplstrtmant_)) return false;
      cpl.expstr = cplexpstr;
      cpl.dirty = true;
    } else if (cpl.expstr == 0) {
      return false;  // coupling exponents reused before any were sent
    }
  }
  for (int c = 0; c < nch; ++c) {
    Channel& ch = fbw[c];
    // A coupled channel carries its own mantissas just up to the start of coupling, so its
    // exponents end there as well.
    if (ch.chincpl) ch.endmant = cplstrtmant_;
    if (chexpstr[c]) {
      const int grpsize = 3 << (chexpstr[c] - 1);
      // The group count rounds up to cover the last bins. With endmant 73 and groups of 12 it is
      // (72 + 12 - 3) / 12 = 6. Bin 0 is left out because the absolute exponent covers it.
      const int ngrps = (ch.endmant - 1 + grpsize - 3) / grpsize;
      const int absexp = int(bits.Read(4));
      ch.exp[0] = uint8_t(absexp);
      if (!DecodeExponents(bits, chexpstr[c], ngrps, absexp, ch.exp, 1)) return false;
      bits.Skip(2);  // gainrng
      ch.expstr = chexpstr[c];
      ch.dirty = true;
    } else if (ch.expstr == 0) {
      return false;
    }
  }
  if (lfeon_) {
    if (lfeexpstr) {
      const int absexp = int(bits.Read(4));
      lfe.exp[0] = uint8_t(absexp);
      if (!DecodeExponents(bits, 1, 2, absexp, lfe.exp, 1)) return false;
      lfe.expstr = 1;
      lfe.endmant = 7;
      lfe.dirty = true;
    } else if (lfe.expstr == 0) {
      return false;
    }
  }

  // Bit allocation parameters.
  if (bits.Read(1)) {
    sdcycod_ = int(bits.Read(2));
    fdcycod_ = int(bits.Read(2));
    sgaincod_ = int(bits.Read(2));
    dbpbcod_ = int(bits.Read(2));
    floorcod_ = int(bits.Read(3));
    for (Channel& c : ch_) c.dirty = true;
  } else if (blk == 0) {
    return false;
  }
  if (bits.Read(1)) {
    csnroffst_ = int(bits.Read(6));
    if (cplinu_) {
      cpl.fsnroffst = int(bits.Read(4));
      cpl.fgaincod = int(bits.Read(3));
    }
    for (int c = 0; c < nch; ++c) {
      fbw[c].fsnroffst = int(bits.Read(4));
      fbw[c].fgaincod = int(bits.Read(3));
    }
    if (lfeon_) {
      lfe.fsnroffst = int(bits.Read(4));
      lfe.fgaincod = int(bits.Read(3));
    }
    for (Channel& c : ch_) c.dirty = true;
  } else if (blk == 0) {
    return false;
  }
  if (cplinu_ && bits.Read(1)) {
    cplfleak_ = int(bits.Read(3));
    cplsleak_ = int(bits.Read(3));
    cpl.dirty = true;
  }

  // Delta bit allocation.
  if (bits.Read(1)) {
    if (cplinu_) cpl.deltbae = int(bits.Read(2));
    for (int c = 0; c < nch; ++c) fbw[c].deltbae = int(bits.Read(2));
    auto readSegments = [&bits](Channel& ch) {
      ch.deltnseg = int(bits.Read(3));
      for (int seg = 0; seg <= ch.deltnseg; ++seg) {
        ch.deltoffst[seg] = uint8_t(bits.Read(5));
        ch.deltlen[seg] = uint8_t(bits.Read(4));
        ch.deltba[seg] = uint8_t(bits.Read(3));
      }
    };
    if (cplinu_) {
      if (cpl.deltbae == 3) return false;
      if (cpl.deltbae == 1) readSegments(cpl);
    }
    for (int c = 0; c < nch; ++c) {
      if (fbw[c].deltbae == 3) return false;
      if (fbw[c].deltbae == 1) readSegments(fbw[c]);
    }
    for (Channel& c : ch_) c.dirty = true;
  }

  // Skipped bytes.
  if (bits.Read(1)) {
    const int skipl = int(bits.Read(9));
    bits.Skip(skipl * 8);
  }
  // Checked before the allocation so that values read from beyond the frame are not put to work.
  if (bits.Overrun()) return false;

  // Bit allocation.
  const int csnr = (csnroffst_ - 15) << 4;
  // The channels below use the same offset sum: a coarse value of 20 and a fine value of 3 give
  // ((20 - 15) * 16 + 3) * 4 = 332. An allocation is reused until something it depends on marks
  // the channel dirty.
  if (cplinu_ && cpl.dirty) {
    if (!Allocate(cpl, cplstrtmant_, cplendmant_, kFastGain[cpl.fgaincod], (csnr + cpl.fsnroffst) << 2, true))
      return false;
    cpl.dirty = false;
  }
  for (int c = 0; c < nch; ++c) {
    Channel& ch = fbw[c];
    if (!ch.dirty) continue;
    if (!Allocate(ch, 0, ch.endmant, kFastGain[ch.fgaincod], (csnr + ch.fsnroffst) << 2, false))
      return false;
    ch.dirty = false;
  }
  if (lfeon_ && lfe.dirty) {
    // The stream carries no delta segments for this channel, so they are switched off.
    lfe.deltbae = 2;
    if (!Allocate(lfe, 0, 7, kFastGain[lfe.fgaincod], (csnr + lfe.fsnroffst) << 2, false)) return false;
    lfe.dirty = false;
  }

  // Mantissas.
  ResetGroups();
  bool gotCpl = false;
  for (int c = 0; c < nch; ++c) {
    Channel& ch = fbw[c];
    if (!UnpackMantissas(bits, ch, 0, ch.endmant, ch.dithflag != 0)) return false;
    std::fill(ch.mant + ch.endmant, ch.mant + 256, 0.0f);
    // The shared coupling mantissas stand in the stream once, right after those of the first
    // coupled channel. Reading them elsewhere would misplace all that follows.
    if (cplinu_ && ch.chincpl && !gotCpl) {
      if (!UnpackMantissas(bits, cpl, cplstrtmant_, cplendmant_, false)) return false;
      gotCpl = true;
    }
  }
  // Output does not mix this channel, but its mantissas must be read for the next block to start
  // at the right bit.
  if (lfeon_ && !UnpackMantissas(bits, lfe, 0, 7, false)) return false;
  if (bits.Overrun()) return false;

  // Decoupling.
  if (cplinu_) {
    for (int c = 0; c < nch; ++c) {
      Channel& ch = fbw[c];
      if (!ch.chincpl) continue;
      int bnd = -1;
      for (int sb = 0; sb < ncplsubnd_; ++sb) {
        // Joined subbands keep the band number, and so share one coordinate.
        if (sb == 0 || !cplbndstrc_[sb]) ++bnd;
        float co = ch.cplco[bnd];
        if (acmod_ == 2 && c == 1 && phsflginu_ && phsflg_[bnd]) co = -co;
        const int first = cplstrtmant_ + sb * 12;
        for (int bin = first; bin < first + 12; ++bin) {
          float m = cpl.mant[bin];
          // Noise is drawn afresh for each coupled channel, so the channels do not share the same
          // noise. That is why the coupling mantissas were unpacked without dither.
          if (cpl.bap[bin] == 0 && ch.dithflag) m = Dither() * kExpScale.v[cpl.exp[bin]];
          ch.mant[bin] = m * co;
        }
      }
      std::fill(ch.mant + cplendmant_, ch.mant + 256, 0.0f);
    }
  }

  // Rematrixing.
  if (acmod_ == 2) {
    // Bins from the start of coupling upwards are shared and were already scaled per channel, so
    // the sum and difference stop there.
    const int limit = cplinu_ ? cplstrtmant_ : 253;
    for (int b = 0; b < nrematbnd_; ++b) {
      if (!rematflg_[b]) continue;
      const int e = std::min(kRematEnd[b], limit);
      for (int bin = kRematStart[b]; bin < e; ++bin) {
        // Both values are taken before either is overwritten, since each result needs both.
        const float l = fbw[0].mant[bin], r = fbw[1].mant[bin];
        fbw[0].mant[bin] = l + r;
        fbw[1].mant[bin] = l - r;
      }
    }
  }

  Output(blk, out);
  return true;
}

// Mixes the channels down to two spectra, transforms them and writes the block's 256 sample pairs.
// Long and short blocks can occur together, so each length has its own mix and the results are
// added after the transform.
void Ac3Decoder::Output(int blk, uint8_t* out) {
  // Stereo gains of each full-bandwidth channel, in the channel order of acmod.
  float gl[5] = {}, gr[5] = {};
  const float cl = kCentreGain[cmixlev_], sl = kSurroundGain[surmixlev_];
  switch (acmod_) {
    // Of two independent programmes the one chosen by dualMono_ goes to both sides; the other
    // keeps gain 0.
    case 0: gl[dualMono_] = gr[dualMono_] = kMono; break;
    case 1: gl[0] = gr[0] = kMono; break;
    case 2: gl[0] = 1.0f; gr[1] = 1.0f; break;
    case 3: gl[0] = kFront; gl[1] = gr[1] = cl; gr[2] = kFront; break;
    case 4: gl[0] = kFront; gr[1] = kFront; gl[2] = gr[2] = sl; break;
    case 5: gl[0] = kFront; gl[1] = gr[1] = cl; gr[2] = kFront; gl[3] = gr[3] = sl; break;
    case 6: gl[0] = kFront; gr[1] = kFront; gl[2] = sl; gr[3] = sl; break;
    default: gl[0] = kFront; gl[1] = gr[1] = cl; gr[2] = kFront; gl[3] = sl; gr[4] = sl; break;
  }
  // The transform is linear and its overlap-add is shared, so the channels are mixed before it:
  // one transform per output and block length. The factor 2 of the overlap-add and the 16-bit
  // full scale are folded into the gains.
  constexpr float kScale = 2.0f * 32767.0f;
  bool useLong = false, useShort = false;
  for (int c = 0; c < nfchans_; ++c) {
    // A channel that is not heard does not cause a transform of its block length.
    if (gl[c] == 0.0f && gr[c] == 0.0f) continue;
    (ch_[c].blksw ? useShort : useLong) = true;
  }
  for (int o = 0; o < 2; ++o) {
    if (useLong) std::fill(std::begin(mixLong_[o]), std::end(mixLong_[o]), 0.0f);
    if (useShort) std::fill(std::begin(mixShort_[o]), std::end(mixShort_[o]), 0.0f);
  }
  for (int c = 0; c < nfchans_; ++c) {
    const float* m = ch_[c].mant;
    // A coupled channel has its own endmant at the start of coupling, but its mantissas were
    // filled up to cplendmant_.
    const int n = ch_[c].chincpl ? std::max(ch_[c].endmant, cplendmant_) : ch_[c].endmant;
    for (int o = 0; o < 2; ++o) {
      const float g = (o ? gr[c] : gl[c]) * kScale;
      if (g == 0.0f) continue;
      float* dst = ch_[c].blksw ? mixShort_[o] : mixLong_[o];
      for (int k = 0; k < n; ++k) dst[k] += g * m[k];
    }
  }
  // The usual case of long blocks alone transforms both sides in one call.
  if (useLong && !useShort) {
    imdct_.LongPair(mixLong_[0], mixLong_[1], x_, x1_);
  } else {
    for (int o = 0; o < 2; ++o) {
      float* x = o ? x1_ : x_;
      if (useLong) {
        imdct_.Long(mixLong_[o], x);
        if (useShort) {
          imdct_.Short(mixShort_[o], y_);
          for (int i = 0; i < 512; ++i) x[i] += y_[i];
        }
      } else if (useShort) {
        imdct_.Short(mixShort_[o], x);
      } else {
        // With no channel heard the input is silence, but the overlap step still runs and plays
        // out the previous block's tail.
        std::fill(x, x + 512, 0.0f);
      }
    }
  }
  alignas(16) int16_t pcm[512];  // interleaved left, right
  OverlapToPcm(x_, x1_, delay_[0], delay_[1], pcm, imdct_.Member());
  // A block takes 256 pairs of two 16-bit samples, 1024 bytes, so blk sets its place in the frame.
  uint8_t* p = out + blk * 1024;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, pcm, sizeof pcm);
  } else {
    // On a big-endian machine the bytes are written one by one, low byte first, so the output has
    // the same layout everywhere.
    for (int i = 0; i < 512; ++i) {
      p[2 * i] = uint8_t(uint16_t(pcm[i]));
      p[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
    }
  }
}
