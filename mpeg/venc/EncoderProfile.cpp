#include "mpeg/venc/EncoderProfile.h"

namespace venc {

const EncoderProfile kCutweaveEncoderProfile = {
    "cutweave", nullptr, 4, ChromaSubsampling::ReferenceFilters, GroupBudgetStart::Reset, CodedOutput::File, 0};

const EncoderProfile kVcdforgeEncoderProfile = {
    "vcdforge", "tavolex MPEG Encoder 3.0", 2, ChromaSubsampling::BoxAverage, GroupBudgetStart::KeepDeficit,
    CodedOutput::Memory, 1};  // the library has no threads of its own

}  // namespace venc
