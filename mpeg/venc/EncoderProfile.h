#pragma once
// What makes one build of the video encoder differ from another: data and strategies chosen when
// the build's encoder object is made. Every build's row lives in EncoderProfile.cpp.
#include <cstdint>

namespace venc {

// How the 4:4:4 chroma of a converted frame becomes 4:2:0.
enum class ChromaSubsampling {
  ReferenceFilters,  // the MPEG reference encoder's FIR filters
  BoxAverage,        // the average of each 2 x 2 block, (a + b + c + d + 2) >> 2
};

// What the rate control does with the budget left over at the start of a group.
enum class GroupBudgetStart {
  Reset,        // the budget starts again from the group's share
  KeepDeficit,  // a surplus is dropped, an overspend is carried into the group
  Carry,        // a surplus and an overspend both carry into the group
};

// Which rate control codes the pictures.
enum class RateControlScheme {
  // Test Model 5 held inside the VBV buffer: picture targets bounded by the buffer, stuffing of
  // small pictures, and without rate control the group re-encode to the budget.
  BufferBounded,
  // The reference Test Model 5: its own start values, targets no smaller than an eighth of a
  // picture's share, no stuffing; without rate control one fixed quantiser and no vbv_delay.
  Reference,
};

// Whether the B pictures, which no picture predicts from, are decoded again after coding.
enum class BPictureReconstruction {
  Reconstruct,
  Skip,
};

// Where the coded words go.
enum class CodedOutput {
  File,    // the output file named at open
  Memory,  // a CodedWordBuffer that the caller empties after every frame
};

// How predicted macroblocks find their reference.
enum class MotionChoice {
  Search,      // motion search with the settings' search widths
  ZeroVector,  // no search: only the prediction direction is chosen, every vector is zero
};

// Whether the I pictures of a Super VideoCD stream carry the scan-information user data that the
// multiplexer fills in (the multiplexer inserts it where it is missing).
enum class SvcdScanInformation {
  Write,
  Omit,
};

struct EncoderProfile {
  const char* build;           // for tests and messages
  const char* identification;  // user data after the sequence header; NULL keeps the block's text
  int smallestLinearScale;     // lowest linear quantiser_scale the rate control picks
  ChromaSubsampling chroma;
  GroupBudgetStart groupBudget;
  CodedOutput output;
  int threads;                 // row threads by default: 0 one per processor, 1 the caller's alone
  MotionChoice motion;
  RateControlScheme rateControl;
  BPictureReconstruction bReconstruction;
  SvcdScanInformation scanInformation;
};

// The main program's build, the conversion library's build and the real-time build of the
// dialog conversion library.
extern const EncoderProfile kCutweaveEncoderProfile;
extern const EncoderProfile kVcdforgeEncoderProfile;
extern const EncoderProfile kVcdpressEncoderProfile;

}  // namespace venc
