/*
 * Builds one AC-3 frame bit by bit from a seed, acting as an encoder whose exponents and mantissa
 * codes are random instead of coming from audio. For every block, Write sends the side
 * information, runs ac3::ComputeBap on the same values and uses the resulting bap array to size
 * the mantissas. Fields must go out in bit-stream order, since a reader finds each one only by
 * parsing those before it. WriteFrame calls Write with falling SNR offsets until the bits fit, and
 * FixCrc then fills in both CRC words.
 */
#include "tonalax/tests/Ac3FrameWriter.h"

#include "tonalax/Ac3BitAllocation.h"
#include "tonalax/Ac3Tables.h"
#include "tonalax/tests/Ac3TestStreams.h"

namespace ac3test {

namespace {

// Appends fields MSB first to a buffer that starts zeroed, so only 1 bits are stored. Bits past
// the end are dropped but still counted, which lets Write run to its end and detect the overflow
// from Pos().
class BitWriter {
 public:
  explicit BitWriter(size_t bytes) : data_(bytes, 0) {}
  void Put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      if (pos_ < data_.size() * 8 && ((v >> i) & 1u)) data_[pos_ >> 3] |= uint8_t(0x80u >> (pos_ & 7));
      ++pos_;
    }
  }
  size_t Pos() const { return pos_; }
  std::vector<uint8_t>& Data() { return data_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Linear congruential generator, so a seed gives the same frame on every platform. Next drops the
// low 8 bits, the weakest of such a generator, and returns 24; Range includes both ends.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int Range(int lo, int hi) { return lo + int(Next() % uint32_t(hi - lo + 1)); }
};

constexpr int kFrameBytes = 1536;  // frmsizecod 28 at 48 kHz
constexpr int kChbwcod = 36;
// (36 + 12) * 3 + 37 = 181 mantissa bins per channel.
constexpr int kEndmant = (kChbwcod + 12) * 3 + 37;

struct Chan {
  uint8_t exp[256] = {};
  uint8_t bap[256] = {};
  ac3::DeltaBitAlloc delta{};
};

// Exponent strategy of channel ch in block blk (1 D15, 2 D25, 3 D45, 0 reuse).
int Strategy(int blk, int ch) {
  if (blk == 0) return 1 + ch % 3;
  if (blk == 3) return 1 + (ch + 1) % 3;
  return 0;
}

bool Write(const FrameSpec& spec, int csnroffst, std::vector<uint8_t>* out) {
  Rng rng{spec.seed * 2654435761u + 7u};
  const int nch = ac3::kChannels[spec.acmod];
  BitWriter w(kFrameBytes);
  w.Put(16, 0x0B77);
  w.Put(16, 0);              // crc1, fixed at the end
  w.Put(2, 0);               // 48 kHz
  w.Put(6, 28);              // 384 kbit/s
  w.Put(5, 8);               // bsid
  w.Put(3, 0);               // bsmod
  w.Put(3, uint32_t(spec.acmod));
  // The mix level fields exist only in some modes: centre for 3, 5 and 7, surround for 4 to 7, and
  // the Dolby Surround field for 2. Writing one in the wrong mode would shift every later bit.
  if ((spec.acmod & 1) && spec.acmod != 1) w.Put(2, 0);
  if (spec.acmod & 4) w.Put(2, 0);
  if (spec.acmod == 2) w.Put(2, 0);
  w.Put(1, 0);               // lfeon
  for (int n = 0; n < (spec.acmod == 0 ? 2 : 1); ++n) {
    w.Put(5, spec.extras ? uint32_t(rng.Range(1, 31)) : 31);  // dialnorm
    if (spec.extras) {
      w.Put(1, 1);
      w.Put(8, uint32_t(rng.Range(0, 255)));  // compr
      w.Put(1, 1);
      w.Put(8, 0x09);                          // langcod
      w.Put(1, 1);
      w.Put(5, uint32_t(rng.Range(0, 31)));   // mixlevel
      w.Put(2, 1);                             // roomtyp
    } else {
      w.Put(3, 0);           // compre, langcode, audprodie
    }
  }
  w.Put(2, 0);               // copyrightb, origbs
  if (spec.extras) {
    w.Put(1, 1);
    w.Put(14, 0x1234);       // timecod1
    w.Put(1, 1);
    w.Put(14, 0x2ABC);       // timecod2
    w.Put(1, 1);
    w.Put(6, 4);             // addbsil: 5 bytes follow
    for (int i = 0; i < 5; ++i) w.Put(8, uint32_t(rng.Range(0, 255)));
  } else {
    w.Put(3, 0);             // timecod1e, timecod2e, addbsie
  }

  // Lives across the blocks: a block with strategy 0 sends no exponents and allocates from those
  // left here by an earlier block.
  Chan ch[5];
  // The same params are written to block 0 and passed to ComputeBap, so the bit stream and the
  // allocation computed here agree.
  const ac3::BitAllocParams params{0, 2, 1, 1, 2, 4};
  for (int blk = 0; blk < 6; ++blk) {
    for (int c = 0; c < nch; ++c) w.Put(1, 0);  // blksw
    for (int c = 0; c < nch; ++c) w.Put(1, 0);  // dithflag
    for (int n = 0; n < (spec.acmod == 0 ? 2 : 1); ++n) {
      w.Put(1, spec.extras);                     // dynrnge, dynrng2e
      if (spec.extras) w.Put(8, uint32_t(rng.Range(0, 255)));
    }
    w.Put(1, blk == 0);                          // cplstre
    if (blk == 0) w.Put(1, 0);                   // cplinu
    if (spec.acmod == 2) {
      w.Put(1, blk == 0);                        // rematstr
      if (blk == 0) w.Put(4, 0x5);               // rematrixing in bands 1 and 3
    }
    for (int c = 0; c < nch; ++c) w.Put(2, uint32_t(Strategy(blk, c)));
    for (int c = 0; c < nch; ++c)
      if (Strategy(blk, c)) w.Put(6, kChbwcod);
    for (int c = 0; c < nch; ++c) {
      const int str = Strategy(blk, c);
      if (!str) continue;
      const int repeat = 1 << (str - 1), grpsize = 3 * repeat;
      // Exponent groups after the first, absolute exponent. For 180 bins this gives 60 groups in
      // D15, 30 in D25 and 15 in D45.
      const int ngrps = (kEndmant - 1 + grpsize - 3) / grpsize;
      int prev = rng.Range(8, 14);
      w.Put(4, uint32_t(prev));
      ch[c].exp[0] = uint8_t(prev);
      int pos = 1;
      for (int g = 0; g < ngrps; ++g) {
        int d[3];
        for (int j = 0; j < 3; ++j) {
          d[j] = rng.Range(-2, 2);
          // A step that would leave 6..22 is mirrored, which keeps it within -2..2 and brings the
          // exponent back into range.
          if (prev + d[j] < 6 || prev + d[j] > 22) d[j] = -d[j];
          prev += d[j];
          for (int r = 0; r < repeat; ++r)
            if (pos < 256) ch[c].exp[pos++] = uint8_t(prev);
        }
        // Three steps packed in base 5 after adding 2 to each: 1, -2, 0 gives 3 * 25 + 0 * 5 + 2 =
        // 77. The maximum, 124, fits the 7 bits.
        w.Put(7, uint32_t((d[0] + 2) * 25 + (d[1] + 2) * 5 + (d[2] + 2)));
      }
      w.Put(2, 0);  // gainrng
    }
    w.Put(1, blk == 0);  // baie
    if (blk == 0) {
      w.Put(2, uint32_t(params.sdcycod));
      w.Put(2, uint32_t(params.fdcycod));
      w.Put(2, uint32_t(params.sgaincod));
      w.Put(2, uint32_t(params.dbpbcod));
      w.Put(3, uint32_t(params.floorcod));
    }
    w.Put(1, blk == 0);  // snroffste
    if (blk == 0) {
      w.Put(6, uint32_t(csnroffst));
      for (int c = 0; c < nch; ++c) {
        w.Put(4, uint32_t(3 + c));  // fsnroffst
        w.Put(3, 4);                // fgaincod
      }
    }
    // Delta bit allocation: new segments for every channel in block 0; in block 3 channel 0 drops
    // them and the others get new ones; the other blocks reuse.
    const bool deltbaie = spec.delta && (blk == 0 || blk == 3);
    w.Put(1, deltbaie);
    if (deltbaie) {
      for (int c = 0; c < nch; ++c) ch[c].delta.mode = (blk == 3 && c == 0) ? 2 : 1;
      for (int c = 0; c < nch; ++c) w.Put(2, uint32_t(ch[c].delta.mode));
      for (int c = 0; c < nch; ++c) {
        ac3::DeltaBitAlloc& d = ch[c].delta;
        if (d.mode != 1) continue;
        // nseg holds the number of segments minus one, as the bit stream does, hence the <= in the
        // loops: channel 0 in block 0 gets 1, meaning two segments.
        d.nseg = 1 + (c + blk) % 2;
        for (int s = 0; s <= d.nseg; ++s) {
          d.offst[s] = uint8_t(rng.Range(s == 0 ? 5 : 1, 12));
          d.len[s] = uint8_t(rng.Range(1, 6));
          d.ba[s] = uint8_t(rng.Range(0, 7));
        }
        w.Put(3, uint32_t(d.nseg));
        for (int s = 0; s <= d.nseg; ++s) {
          w.Put(5, d.offst[s]);
          w.Put(4, d.len[s]);
          w.Put(3, d.ba[s]);
        }
      }
    } else if (blk == 0) {
      // Without delta allocation, mode 2 (none) set here stays in force for all six blocks.
      for (int c = 0; c < nch; ++c) ch[c].delta.mode = 2;
    }
    w.Put(1, spec.extras);  // skiple
    if (spec.extras) {
      const int skipl = 1 + blk;
      w.Put(9, uint32_t(skipl));
      for (int i = 0; i < skipl; ++i) w.Put(8, 0xA5);
    }
    for (int c = 0; c < nch; ++c) {
      // A copy, so that switching to reuse for this call leaves the stored mode at 1 for the later
      // blocks.
      ac3::DeltaBitAlloc d = ch[c].delta;
      if (blk != 0 && blk != 3 && d.mode == 1) d.mode = 0;  // reused, same segments
      // Must combine the offsets just as they were written: csnroffst, fsnroffst 3 + c, and fast
      // gain code 4 in the call below. With csnroffst 40 and channel 0 this is ((25 << 4) + 3) <<
      // 2 = 1612.
      const int snr = (((csnroffst - 15) << 4) + 3 + c) << 2;
      if (!ac3::ComputeBap(params, ch[c].exp, 0, kEndmant, ac3::kFastGain[4], snr, 0, 0, d, ch[c].bap))
        return false;
    }
    // Mantissas, with the grouped codes shared across the channels of the block.
    int left1 = 0, left2 = 0, left4 = 0;
    for (int c = 0; c < nch; ++c) {
      for (int bin = 0; bin < kEndmant; ++bin) {
        const int bap = ch[c].bap[bin];
        switch (bap) {
          case 0: break;
          // One code carries three mantissas and is written at the first of them; the next two
          // bins with bap 1 write nothing, even if they belong to the next channel. Three 3-level
          // values give 27 codes, hence 0..26. Bap 2 works the same way with 125 codes, and bap 4
          // with pairs and 121 codes.
          case 1: if (!left1) { w.Put(5, uint32_t(rng.Range(0, 26))); left1 = 3; } --left1; break;
          case 2: if (!left2) { w.Put(7, uint32_t(rng.Range(0, 124))); left2 = 3; } --left2; break;
          case 3: w.Put(3, uint32_t(rng.Range(0, 6))); break;
          case 4: if (!left4) { w.Put(7, uint32_t(rng.Range(0, 120))); left4 = 2; } --left4; break;
          case 5: w.Put(4, uint32_t(rng.Range(0, 14))); break;
          default: {
            const int n = ac3::kMantBits[bap];
            w.Put(n, rng.Next() & ((1u << n) - 1));
            break;
          }
        }
      }
    }
  }
  // The limit is 1534 * 8 - 2 = 12270 bits. The two flag bits stay 0 from the zeroed buffer, and
  // FixCrc writes the last two bytes.
  if (w.Pos() > size_t(kFrameBytes - 2) * 8 - 2) return false;  // auxdatae, crcrsv, crc2
  *out = std::move(w.Data());
  FixCrc(out->data(), kFrameBytes);
  return true;
}

}  // namespace

std::vector<uint8_t> WriteFrame(const FrameSpec& spec) {
  std::vector<uint8_t> frame;
  // Starts from the finest quantisation and stops at the first offset that fits. Each attempt
  // restarts the generator from the seed; out is assigned only on success, so the frame stays
  // empty if none fits.
  for (int csnr = 40; csnr >= 0; --csnr)
    if (Write(spec, csnr, &frame)) break;
  return frame;
}

}  // namespace ac3test
