#pragma once
// AC-3 (ATSC A/52) decoder: one frame in, 1536 stereo samples of 16-bit little-endian PCM out.
#include <cstdint>
#include <mutex>

#include "tonalax/Ac3Imdct.h"

// The call record of Ac3Decoder::Decode.
struct Ac3InputSpan {
  int produced;            // out: bytes written to output
  int capacity;            // bytes the output can take
  int reserved;            // set to 0 by the caller
  int spare;
  int frameCount;          // frames to decode (1)
  const uint8_t* input;    // in/out: first unread byte
  const uint8_t* inputEnd;
  uint8_t* output;
};

// What Decode did with the span.
enum Ac3DecodeResult : int {
  kAc3Decoded = 0,   // a frame was consumed; produced = 6144 (zeros when the frame failed its checks)
  kAc3NeedMore = 1,  // a sync word was found but the frame runs past inputEnd; input is left on it
  kAc3NoSync = 2,    // no sync word: input advanced past the bytes that cannot start one
  kAc3NoRoom = 3,    // capacity below 6144: nothing read or written
};

// Header facts of the last frame whose sync information was read.
struct Ac3FrameInfo {
  int sampleRate;      // 48000, 44100, 32000; 0 when unknown
  int frameBytes;
  int bitRate;         // kbit/s
  int acmod;
  int lfeon;
  int cmixlev;
  int surmixlev;
  bool good;           // passed every check
  int blockBit[6];     // bit offset from the sync word of each audio block (valid when good)
};

class Ac3Decoder {
 public:
  static constexpr int kFrameOutputBytes = 6144;
  static constexpr int kMaxFrameBytes = 3840;

  explicit Ac3Decoder(void* owner = nullptr);
  ~Ac3Decoder();
  Ac3Decoder(const Ac3Decoder&) = delete;
  Ac3Decoder& operator=(const Ac3Decoder&) = delete;

  // Returns once a decode in progress has finished.
  void Sync();
  // Decodes one frame from span->input (which should sit on a sync word) into span->output.
  int Decode(Ac3InputSpan* span);
  // Clears the overlap of the transforms (after a flush or a discontinuity).
  void Reset();

  // 1+1 streams: which channel (0 or 1) goes to both outputs.
  void SetDualMonoChannel(int channel) { dualMono_ = channel ? 1 : 0; }
  const Ac3FrameInfo& LastFrame() const { return info_; }

  // The CRC-16 of the stream (x^16 + x^15 + x^2 + 1, register from crc, MSB first).
  static uint16_t Crc16(const uint8_t* data, int bytes, uint16_t crc = 0);

 private:
  struct Channel;
  class Bits;
  bool DecodeFrame(const uint8_t* frame, int bytes, uint8_t* out);
  bool DecodeBlock(Bits& bits, int blk, uint8_t* out);
  bool ParseBsi(Bits& bits);
  bool DecodeExponents(Bits& bits, int expstr, int ngrps, int absexp, uint8_t* exp, int first);
  bool Allocate(Channel& c, int start, int end, int fgain, int snr, bool coupling);
  bool UnpackMantissas(Bits& bits, Channel& c, int start, int end, bool dither);
  void ResetGroups();
  float Dither();
  void Output(int blk, uint8_t* out);

  void* owner_;
  std::mutex lock_;
  ac3::Ac3Imdct imdct_;
  Ac3FrameInfo info_{};
  int dualMono_ = 0;

  // Parse state of the current frame.
  int fscod_ = 0, acmod_ = 0, nfchans_ = 0, lfeon_ = 0, cmixlev_ = 0, surmixlev_ = 0;
  int sdcycod_ = 0, fdcycod_ = 0, sgaincod_ = 0, dbpbcod_ = 0, floorcod_ = 0, csnroffst_ = 0;
  int cplinu_ = 0, cplbegf_ = 0, cplendf_ = 0, ncplsubnd_ = 0, ncplbnd_ = 0, phsflginu_ = 0;
  int cplstrtmant_ = 0, cplendmant_ = 0, cplfleak_ = 0, cplsleak_ = 0;
  uint8_t cplbndstrc_[18] = {};
  uint8_t phsflg_[18] = {};
  uint8_t rematflg_[4] = {};
  int nrematbnd_ = 0;

  struct Channel {
    uint8_t exp[256];
    uint8_t bap[256];
    float mant[256];   // dequantised mantissas times 2^-exp (the transform coefficients)
    int endmant;       // bins [start, endmant) carry mantissas
    int expstr;
    int fsnroffst, fgaincod;
    int deltbae, deltnseg;
    uint8_t deltoffst[8], deltlen[8], deltba[8];
    int blksw, dithflag, chincpl, cplcoe;
    float cplco[18];
    bool dirty;        // bit allocation must be recomputed
  };
  Channel ch_[7];      // 0..4 full bandwidth, 5 coupling, 6 LFE
  static constexpr int kCpl = 5, kLfe = 6;

  // Grouped mantissa readers: offset of the current group's values and how many are left.
  int group1_ = 0, group2_ = 0, group4_ = 0;
  int left1_ = 0, left2_ = 0, left4_ = 0;
  bool mantError_ = false;

  uint16_t dither_ = 1;

  // Mixed coefficients of the two outputs, by transform length, and their overlaps.
  float mixLong_[2][256], mixShort_[2][256];
  alignas(16) float x_[512], x1_[512], y_[512];
  float delay_[2][256];
  uint8_t frame_[kMaxFrameBytes + 16];  // the frame being parsed, zero padded
};
