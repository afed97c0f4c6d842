#pragma once
// The MPEG-1/MPEG-2 video encoder: one object holds the whole encoder state. The process-wide
// C interface (VideoEncoder.h) is a thin face over one instance of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/VideoAccessUnit.h"
#include "mpeg/venc/BitWriter.h"
#include "mpeg/venc/EncoderKernels.h"
#include "mpeg/venc/EncoderProfile.h"
#include "mpeg/venc/EncoderSettings.h"
#include "mpeg/venc/RowPool.h"
#include "platform/win/WinTypes.h"

namespace venc {

struct MacroblockInfo {
  int32_t macroblock_type;
  int32_t motion_type;
  int32_t dct_type;
  int32_t quantiser_scale;
  int32_t coded_block_pattern;
  int32_t skipped;
  int32_t motion_vectors[2][2][2];
  int32_t motion_vertical_field_select[2][2];
  int32_t dmvector[2];
  double activity;
  int32_t variance;
};
static_assert(sizeof(MacroblockInfo) == 96);

enum MbFlags { MB_INTRA = 1, MB_PATTERN = 2, MB_BACKWARD = 4, MB_FORWARD = 8, MB_QUANT = 16 };
enum PictureType { I_TYPE = 1, P_TYPE = 2, B_TYPE = 3 };
enum PictureStructure { TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3 };
enum MotionType { MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3 };

// Three planes of one picture in a single allocation.
struct Picture {
  std::unique_ptr<uint8_t[]> data;
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
};

class VideoEncoderCore {
 public:
  VideoEncoderCore();
  ~VideoEncoderCore();

  // The build this encoder belongs to; set before the first open.
  void SetProfile(const EncoderProfile& profile) {
    profile_ = &profile;
    pool_.SetThreads(profile.threads);
  }
  const EncoderProfile& Profile() const { return *profile_; }
  // The in-memory output of a build whose profile codes to memory.
  CodedWordBuffer& CodedWords() { return coded_; }
  // Codes the frames still held for pictures to come, as if the last frame had been pushed three
  // more times at the end of the stream. 0, or -1 when the output failed.
  int Flush();
  int64_t FramesPushed() const { return framesPushed_; }
  // The settings block; tests and later builds may change fields before an open.
  EncoderSettings& Settings() { return block_; }
  int SetParameters(int type, int profile, int level, int N, int M, int rateControlled, double bitRateKbps,
                    int vbvSize, int searchMode, int width, int height, int videoFormat, int frameRateM1,
                    int aspectM1, int frameLimit, int intraFlag, const uint8_t* intra, int nonIntraFlag,
                    const uint8_t* nonIntra, int repeatSequenceHeader, int interlace, int topFieldFirst);
  int Open(const char* output, int type, int profile, int level, int N, int M, int rateControlled,
           double bitRateKbps, int vbvSize, int searchMode, int width, int height, int videoFormat,
           int frameRateM1, int aspectM1, int frameLimit, int intraFlag, const uint8_t* intra,
           int nonIntraFlag, const uint8_t* nonIntra, int repeatSequenceHeader, int interlace,
           int topFieldFirst, const char* indexPath);
  // 0, or -1 once the output could not be written.
  int EncodeFrame(const uint8_t* frame, int tail, int tailIndex);
  // 0, or -1 when the stream or the index could not be written completely.
  int Close(uint8_t* summary, int* count);
  bool IsOpen() const { return open_; }
  // Threads for the independent rows of a picture: 0 one per processor, 1 the caller alone. The
  // coded stream is the same at every count.
  void SetThreads(int n) { pool_.SetThreads(n); }
  int Threads() const { return pool_.Threads(); }
  const char* ErrorText() const { return errorText_; }

  // Frame input conversion.
  bool SetupConversion();
  void FreeConversion();
  void ConvertDibToEncoderFrame(const BITMAPINFOHEADER* header, const uint8_t* bits, uint8_t* frame,
                                int deinterlace);
  // Bytes of one encoder frame (coded width x height x 3/2).
  size_t FrameBytes() const { return frameBytes_; }
  int CodedWidth() const { return width; }
  int CodedHeight() const { return height; }

  // Called by SetParameters after it has written the block and before the block is applied.
  std::function<void(EncoderSettings&)> settingsHook;
  // Observers for tests and tools.
  std::function<void(const uint8_t* const* planes, int width, int height, int displayIndex, int type)>
      onReconstructed;
  // Called after a picture (a frame, or each field) is coded, with its final macroblock records.
  std::function<void(const MacroblockInfo* mbs, int count, int type, int structure)> onPictureCoded;
  bool UsingSimd() const { return simd_; }
  int QuantiserFloorNow() const { return QuantiserFloor; }
  int GopReencodes() const { return gopReencodes_; }
  int MaxQuantiserFloor() const { return maxFloor_; }

 // Stores an error text (at most 259 bytes) and answers 0.
  int SetError(const char* text);

 private:
  int ReadEncoderSettings(const EncoderSettings& b, int interlace, int topFieldFirst);
  int CheckEncoderRanges();
  int CheckProfileLevel();
  void LoadQuantiserMatrices();
  int InitEncoder();
  int ApplyEncoderSettings(int interlace, int topFieldFirst);
  void FreeEncoder();
  bool AllocPicture(Picture* p);

  // Headers and index.
  void PutSequenceHeader();
  void PutSequenceExtension();
  void PutSequenceDisplayExtension();
  void PutUserData(const char* text);
  void PutGopHeader(int frame, int closed);
  void PutPictureHeader();
  void PutPictureCodingExtension();
  void PutSequenceEnd();
  uint32_t TimeCode(int n) const;
  void IndexSequenceHeader();
  void IndexGopHeader();
  void IndexPictureHeader();
  void IndexSequenceEnd();
  void IndexScanInfo();
  void WriteIndexRecord();

  // Rate control.
  void RateControlInitSequence();
  void RateControlInitGop(int np, int nb);
  bool ReferenceRateControl() const;
  // Without rate control a file output is coded group by group and a group over its budget is
  // coded again with a coarser quantiser.
  bool GroupReencode() const {
    return !rateControlled && profile_->output == CodedOutput::File && !ReferenceRateControl();
  }
  void RateControlInitPicture();
  void ReferencePictureTarget();
  void BoundedPictureTarget();
  int RateControlStartMacroblock();
  int RateControlMacroblockQuantiser(int k);
  void RateControlNoteQuantiser(int q);
  void RateControlUpdatePicture();
  void ComputeVbvDelay();
  void SpatialActivityRow(int row, const uint8_t* plane);

  // Motion estimation.
  void EstimateMotionRow(int row, uint8_t* const* oldorg, uint8_t* const* neworg, uint8_t* const* oldref,
                         uint8_t* const* newref, uint8_t* const* cur, uint8_t* const* curref, int secondField,
                         int ipFlag);
  void EstimateFrameMacroblock(uint8_t* const* oldorg, uint8_t* const* neworg, uint8_t* const* oldref,
                               uint8_t* const* newref, uint8_t* cur, int i, int j, int sxf, int syf, int sxb,
                               int syb, MacroblockInfo* mb);
  void EstimateFieldMacroblock(uint8_t* const* oldorg, uint8_t* const* neworg, uint8_t* const* oldref,
                               uint8_t* const* newref, uint8_t* cur, uint8_t* curref, int i, int j, int sxf,
                               int syf, int sxb, int syb, MacroblockInfo* mb, int secondField, int ipFlag);
  void ChooseZeroVectorMode(const uint8_t* fwd, const uint8_t* bwd, const uint8_t* mb, int i, int j, int var,
                            MacroblockInfo& r);
  int Search(const uint8_t* org, const uint8_t* ref, const uint8_t* blk, int lx, int i0, int j0, int sx,
             int sy, int h, int xmax, int ymax, int* iminp, int* jminp);
  int SearchFull(const uint8_t* org, const uint8_t* ref, const uint8_t* blk, int lx, int i0, int j0, int sx,
                 int sy, int h, int xmax, int ymax, int* iminp, int* jminp);
  int SearchLogarithmic(const uint8_t* org, const uint8_t* ref, const uint8_t* blk, int lx, int i0, int j0,
                        int sx, int sy, int h, int xmax, int ymax, int* iminp, int* jminp);
  int HalfRefine(const uint8_t* ref, const uint8_t* blk, int lx, int ib, int jb, int h, int xmax, int ymax,
                 int* iminp, int* jminp);
  void SearchFrameAndFields(const uint8_t* org, const uint8_t* ref, const uint8_t* mb, int i, int j, int sx,
                            int sy, int* iminp, int* jminp, int* imintp, int* jmintp, int* iminbp, int* jminbp,
                            int* dframep, int* dfieldp, int* tselp, int* bselp, int imins[2][2],
                            int jmins[2][2]);
  void SearchFieldPicture(const uint8_t* toporg, const uint8_t* topref, const uint8_t* botorg,
                          const uint8_t* botref, const uint8_t* mb, int i, int j, int sx, int sy, int ipFlag,
                          int* iminp, int* jminp, int* imin8up, int* jmin8up, int* imin8lp, int* jmin8lp,
                          int* dfieldp, int* d8p, int* selp, int* sel8up, int* sel8lp, int* iminsp,
                          int* jminsp, int* dsp);
  void DualPrimeFrameSearch(const uint8_t* ref, const uint8_t* mb, int i, int j, int imins[2][2],
                            int jmins[2][2], int* imindmvp, int* jmindmvp, int* dmcp, int* vmcp);
  void DualPrimeFieldSearch(const uint8_t* same, const uint8_t* opp, const uint8_t* mb, int i, int j, int imins, int jmins,
                            int* imindmvp, int* jmindmvp, int* dmcp, int* vmcp);
  void DualPrimeVectors(const int* dmvector, const int* mvp, int (*dmv)[2]) const;

  // Prediction.
  void PredictRow(int row, uint8_t* const* fwd, uint8_t* const* bwd, uint8_t* const* cur, int secondField);
  void PredictMacroblock(uint8_t* const* fwd, uint8_t* const* bwd, uint8_t* const* cur, int x, int y,
                         int secondField, const MacroblockInfo& mb);
  void PredictComponents(uint8_t* const* src, int srcField, uint8_t* const* dst, int dstField, int lx, int w,
                         int h, int x, int y, int dx, int dy, int average);
  void ClearMacroblock(uint8_t* const* cur, int x, int y);

  // Transform.
  // One macroblock row each: the rows of a picture are independent of one another.
  void ChooseDctTypeRow(int row, uint8_t* const* pred, uint8_t* const* cur);
  void TransformRow(int row, uint8_t* const* pred, uint8_t* const* cur);
  void ReconstructRow(int row, uint8_t* const* pred, uint8_t* const* cur);  // dequantise, inverse transform
  void BlockPosition(int k, int n, int* plane, long* offset, int* stride) const;

  // Coding.
  void CodePicture();  // inside the rows' ordered run: awaits each row before coding it
  void PutMotionVectors(const MacroblockInfo& mb, int PMV[2][2][2], int s, int hf, int vf);
  void PutMotionVector(int delta, int fcode);
  void PutConcealmentVector(int PMV[2][2][2]);
  void PutIntraBlock(const int16_t* blk, int cc);
  void PutNonIntraBlock(const int16_t* blk);
  void PutAc(int run, int level, int intraTable);
  void PutAddressIncrement(int n);
  void PutBits(uint32_t v, int n) { sink_->PutBits(v, n); }
  uint64_t BitCount() const { return sink_->BitCount(); }
  int QuantiserCode(int scale) const;

  // Picture order.
  void StartSequence();
  void NextPicture(int tail);
  int CodingIndex() const { return display_index + firstFrame; }
  void EncodePicture(const uint8_t* frame);
  void GopCheck();
  void TakeSnapshot();
  void RestoreSnapshot();
  void EndSequence();
  bool FrameFits() const;

 public:
  // Working state after the settings are applied (names follow the syntax elements).
  int rateControlled = 1;
  int type = 0;
  int N = 12, M = 3, mpeg1 = 1, fieldpic = 0;
  int horizontal_size = 352, vertical_size = 240, aspectratio = 2, frame_rate_code = 5;
  double bit_rate = 1150000, frame_rate = 30;
  int vbv_buffer_size = 20, low_delay = 0, constrparms = 0, profile = 4, level = 8, prog_seq = 1;
  int chroma_format = 1, video_format = 2, color_primaries = 4, transfer_characteristics = 4;
  int matrix_coefficients = 5, display_horizontal_size = 352, display_vertical_size = 240;
  int dc_prec = 0, topfirst = 0, repeatfirst = 0, prog_frame = 1;
  int frame_pred_dct_tab[3] = {1, 1, 1}, conceal_tab[3] = {0, 0, 0}, qscale_tab[3] = {0, 0, 0};
  int intravlc_tab[3] = {0, 0, 0}, altscan_tab[3] = {0, 0, 0};
  int searchMode = 0, repeatSeqHeader = 0, firstFrame = 0, nframes = 2147483647, tc0 = 0;
  MotionData motion[4] = {};
  std::string identification;
  uint8_t intra_q[64] = {}, inter_q[64] = {};
  uint16_t i_intra_q[64] = {}, i_inter_q[64] = {};
  int load_iquant = 0, load_niquant = 0;
  int QuantiserFloor = 4;

  // Geometry.
  int mb_width = 0, mb_height = 0, mb_rows = 0, width = 0, height = 0, chrom_width = 0, chrom_height = 0;
  int width2 = 0, height2 = 0, chrom_width2 = 0, block_count = 6;

  // Per-picture parameters.
  int pict_type = I_TYPE, pict_struct = FRAME_PICTURE, temp_ref = 0, forw_hor_f_code = 15,
      forw_vert_f_code = 15, back_hor_f_code = 15, back_vert_f_code = 15, frame_pred_dct = 1, conceal = 0, q_scale_type = 0,
      intravlc = 0, altscan = 0, secondfield = 0, vbv_delay = 0, display_index = 0, sxf = 0, syf = 0,
      sxb = 0, syb = 0;

 private:
  EncoderSettings block_;
  const EncoderProfile* profile_ = &kCutweaveEncoderProfile;
  const EncoderKernels* k_ = nullptr;
  bool simd_ = false;
  std::unique_ptr<BitSink> ownedSink_;
  BitSink* sink_ = nullptr;
  CodedWordBuffer coded_;
  ByteWriter* byteWriter_ = nullptr;
  std::string output_;
  char errorText_[260] = {};
  bool open_ = false;
  bool initialisedOnce_ = false;
  bool userIntraFlag_ = false, userNonIntraFlag_ = false;
  uint8_t userIntra_[64] = {}, userNonIntra_[64] = {};

  uint8_t clp_[1024];
  const uint8_t* clip_ = clp_ + 384;
  Picture oldorg_, neworg_, oldref_, newref_, auxorg_, auxref_, predframe_;
  std::vector<MacroblockInfo> mbinfo_;
  RowPool pool_;
  std::vector<int16_t> blocks_;
  size_t frameBytes_ = 0;

  // Input ring.
  std::vector<std::unique_ptr<uint8_t[]>> ring_;
  int ringSize_ = 15;
  int64_t framesPushed_ = 0;
  int codingIndex_ = 0;  // pictures coded (i)
  int gop0_ = 0;         // first display index of the current group
  int gopFirstCoding_ = 0;
  bool firstGopWritten_ = false;

  // Budget mode.
  struct Saved {
    ByteWriter::Snapshot writer;
    Picture oldorg, neworg, oldref, newref;
    int codingIndex = 0, gop0 = 0, gopFirstCoding = 0;
    bool firstGopWritten = false;
    uint64_t bits = 0;
    double decode_clock = 0;
    int64_t ip_picture_delay = 0;
  } saved_;
  int64_t gopBudget_ = 0;
  int configuredFloor_ = 4;
  int gopReencodes_ = 0;
  int maxFloor_ = 0;
  bool reencoding_ = false;
  int lastChecked_ = -1;

  // Rate control.
  double rc_r = 0, Xi = 0, Xp = 0, Xb = 0, d0i = 0, d0p = 0, d0b = 0, avg_act = 400, R = 0, T = 0, d = 0;
  double Ki = 0.699999988079071, Kp = 1.0, Kb = 1.399999976158142;
  int Ni = 0, Np = 0, Nb = 0;
  int64_t S = 0;
  double quantiser_sum = 0, activity_sum = 0;
  int last_quantiser = 0;
  double T_max = 999999999, T_low = 0, T_min = 0, full_delay = 0;
  int64_t ip_picture_delay = 0, decode_clock = 0;
  int SearchDivisor = 1;

  // Coding state.
  int dc_dct_pred[3] = {0, 0, 0};

  // Picture index.
  HANDLE index_ = INVALID_HANDLE_VALUE;
  bool indexFailed_ = false;
  struct IndexState;
  std::unique_ptr<IndexState> idx_;

  // Conversion buffers.
  std::vector<uint8_t> cy_, cu_, cv_, c422_, line_;
  bool writeFailed_ = false;
};

}  // namespace venc
