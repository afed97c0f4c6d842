#include "mpeg/venc/EncoderProfile.h"

namespace venc {

const EncoderProfile kCutweaveEncoderProfile = {
    "cutweave", nullptr, 4, ChromaSubsampling::ReferenceFilters, GroupBudgetStart::Reset, CodedOutput::File, 0,
    MotionChoice::Search, RateControlScheme::BufferBounded, BPictureReconstruction::Reconstruct,
    SvcdScanInformation::Write};

// One thread: the library has no threads of its own.
const EncoderProfile kVcdforgeEncoderProfile = {
    "vcdforge", "tavolex MPEG Encoder 3.0", 2, ChromaSubsampling::BoxAverage, GroupBudgetStart::KeepDeficit,
    CodedOutput::Memory, 1, MotionChoice::Search, RateControlScheme::BufferBounded,
    BPictureReconstruction::Reconstruct, SvcdScanInformation::Omit};

// Made for speed: no motion search, the reference rate control, B pictures not decoded again,
// one thread (the library's encoder thread).
const EncoderProfile kVcdpressEncoderProfile = {
    "vcdpress", "tavolex MPEG-1/2 Real Time Encoder", 2, ChromaSubsampling::BoxAverage,
    GroupBudgetStart::Carry, CodedOutput::File, 1, MotionChoice::ZeroVector, RateControlScheme::Reference,
    BPictureReconstruction::Skip, SvcdScanInformation::Omit};

}  // namespace venc
