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

// What the row work of one picture (or field) reads and writes: its own parameters and buffers,
// so that the rows of the next picture can run while this one is still being coded.
struct RowJob {
  int pict_type = I_TYPE, frame_pred_dct = 1, secondfield = 0, ipflag = 0;
  int sxf = 0, syf = 0, sxb = 0, syb = 0;
  int display_index = 0;
  // Parts per macroblock row, each a task of its own: with many workers a row's latency, not
  // the workers' number, decides when the coding thread has it.
  int parts = 1;
  bool activity = false;  // measure the macroblock activities for the rate control
  uint8_t *oldorg[3] = {}, *neworg[3] = {}, *oldref[3] = {}, *newref[3] = {};
  uint8_t *cur[3] = {}, *curref[3] = {}, *pred[3] = {};
  MacroblockInfo* mbinfo = nullptr;
  int16_t* blocks = nullptr;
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
  void SpatialActivityRow(const RowJob& J, int row, int m0, int m1);

  // Motion estimation.
  // Each macroblock row part covers the macroblocks [m0, m1) of the row.
  void EstimateMotionRow(const RowJob& J, int row, int m0, int m1);
  void EstimateFrameMacroblock(const RowJob& J, uint8_t* const* oldorg, uint8_t* const* neworg, uint8_t* const* oldref,
                               uint8_t* const* newref, uint8_t* cur, int i, int j, int sxf, int syf, int sxb,
                               int syb, MacroblockInfo* mb);
  void EstimateFieldMacroblock(const RowJob& J, uint8_t* const* oldorg, uint8_t* const* neworg, uint8_t* const* oldref,
                               uint8_t* const* newref, uint8_t* cur, uint8_t* curref, int i, int j, int sxf,
                               int syf, int sxb, int syb, MacroblockInfo* mb, int secondField, int ipFlag);
  void ChooseZeroVectorMode(const RowJob& J, const uint8_t* fwd, const uint8_t* bwd, const uint8_t* mb, int i, int j, int var,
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
  void PredictRow(const RowJob& J, int row, int m0, int m1);
  void PredictMacroblock(const RowJob& J, uint8_t* const* fwd, uint8_t* const* bwd, uint8_t* const* cur, int x, int y,
                         int secondField, const MacroblockInfo& mb);
  void PredictComponents(uint8_t* const* src, int srcField, uint8_t* const* dst, int dstField, int lx, int w,
                         int h, int x, int y, int dx, int dy, int average);
  void ClearMacroblock(uint8_t* const* cur, int x, int y);

  // Transform.
  // One macroblock row each: the rows of a picture are independent of one another.
  void ChooseDctTypeRow(const RowJob& J, int row, int m0, int m1);
  void TransformRow(const RowJob& J, int row, int m0, int m1);
  void ReconstructRow(const RowJob& J, int row);  // dequantise, inverse transform
  void BlockPosition(const MacroblockInfo* mbinfo, int k, int n, int* plane, long* offset, int* stride) const;
  // Everything of a part of a row before its coding: task t is part t % J.parts of row
  // t / J.parts.
  void RowWork(const RowJob& J, int task);
  int RowParts() const;

  // Coding.
  void CodePicture();  // inside the rows' ordered run: awaits each row before coding it
  void PutMotionVectors(const MacroblockInfo& mb, int PMV[2][2][2], int s, int hf, int vf);
  void PutMotionVector(int delta, int fcode);
  void PutConcealmentVector(int PMV[2][2][2]);
  void PutIntraBlock(const int16_t* blk, int cc);
  void PutNonIntraBlock(const int16_t* blk);
  void PutAc(int run, int level, int intraTable);
  void PutAddressIncrement(int n);
  // The word writer, the usual output, is called directly; the coding loop writes a few bits at a
  // time and a virtual call each time costs as much as the writing.
  void PutBits(uint32_t v, int n) {
    if (wordWriter_) wordWriter_->PutBitsInline(v, n);
    else sink_->PutBits(v, n);
  }
  uint64_t BitCount() const { return sink_->BitCount(); }
  int QuantiserCode(int scale) const;

  // Picture order.
  struct PicturePlan {
    int pict_type, display_index, gop0, fcodes[4], windows[4], frame_pred_dct;
    bool operator==(const PicturePlan&) const = default;
  };
  // What NextPicture would choose for coding index i, without doing any of it.
  PicturePlan PlanPicture(int i, int tail) const;
  PicturePlan PlanOfCurrent() const;  // the plan of the parameters NextPicture set
  void StartSequence();
  void NextPicture(int tail);
  // Fills a job for the frame picture of the current parameters in job slot `slot`, copying its
  // input frame into its buffer; `anchorAhead` names the buffers that the next anchor will take.
  void FillJob(RowJob& J, int slot, const PicturePlan& p, const uint8_t* frame, bool anchorAhead);
  // Starts the row work of the next picture while this one is coded, when it can be known now.
  void PrepareNextPicture();
  // Waits for the row work started ahead and forgets it.
  void DropPrepared();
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
  WordWriter* wordWriter_ = nullptr;  // sink_ when it is the word writer
  std::string output_;
  char errorText_[260] = {};
  bool open_ = false;
  bool initialisedOnce_ = false;
  bool userIntraFlag_ = false, userNonIntraFlag_ = false;
  uint8_t userIntra_[64] = {}, userNonIntra_[64] = {};

  uint8_t clp_[1024];
  const uint8_t* clip_ = clp_ + 384;
  // The two latest anchors (past and future reference) and a third pair that the next anchor
  // fills while the pictures between the two are still being coded.
  Picture oldorg_, neworg_, spareorg_, oldref_, newref_, spareref_;
  // Two job slots: the picture being coded and the one whose rows start ahead of it.
  Picture auxref_[2], predframe_[2];  // a B picture's reconstruction, the prediction
  std::vector<MacroblockInfo> mbinfo_[2];
  std::vector<int16_t> blocks_[2];
  RowJob jobs_[2];
  RowJob* cj_ = &jobs_[0];  // the picture being coded
  int slot_ = 0;            // its slot
  // The picture whose rows run ahead: its coding index, plan, slot and batch (-1: none).
  int preparedIndex_ = -1, preparedSlot_ = 0, preparedBatch_ = -1, preparedTail_ = 0;
  PicturePlan preparedPlan_{};
  int reconBatch_ = -1;  // reconstruction of the picture being coded
  int rowBatch_ = -1;    // its row work
  int currentTail_ = 0;
  RowPool pool_;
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
