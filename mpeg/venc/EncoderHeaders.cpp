// Sequence, group and picture layer headers.
#include <cmath>

#include "mpeg/venc/VideoEncoderCore.h"
#include "mpeg/venc/VlcTables.h"

namespace venc {

// Writes the MPEG-1 and MPEG-2 sequence, group and picture headers from the encoder's parameter
// fields. Each Put method first aligns the sink, because a start code must begin on a byte
// boundary, then sends its 32-bit code and the fields in the fixed order of the syntax. In MPEG-2
// the sequence and picture headers hold only part of the values, and the extensions that must
// follow them in the stream carry the rest.
void VideoEncoderCore::PutSequenceHeader() {
  sink_->AlignBits();
  IndexSequenceHeader();
  PutBits(0x1B3, 32);
  PutBits(static_cast<uint32_t>(horizontal_size & 0xFFF), 12);
  PutBits(static_cast<uint32_t>(vertical_size & 0xFFF), 12);
  PutBits(static_cast<uint32_t>(aspectratio), 4);
  PutBits(static_cast<uint32_t>(frame_rate_code), 4);
  uint32_t br;
  // Counted in units of 400 bit/s, rounded up: 4,000,000 gives 10000. MPEG-1 without rate control
  // sends 18 one bits, the standard's mark for variable rate.
  if (rateControlled || !mpeg1) br = static_cast<uint32_t>(std::ceil(bit_rate / 400.0));
  else br = 0x3FFFF;
  PutBits(br & 0x3FFFF, 18);
  PutBits(1, 1);
  PutBits(static_cast<uint32_t>(vbv_buffer_size & 0x3FF), 10);
  PutBits(static_cast<uint32_t>(constrparms), 1);
  PutBits(static_cast<uint32_t>(load_iquant), 1);
  if (load_iquant)
    for (int k = 0; k < 64; ++k) PutBits(intra_q[kZigZag[k]], 8);
  PutBits(static_cast<uint32_t>(load_niquant), 1);
  if (load_niquant)
    for (int k = 0; k < 64; ++k) PutBits(inter_q[kZigZag[k]], 8);
}

// Carries the upper bits that do not fit the sequence header: a width of 5000 goes out as 904
// there and 1 here. The bit rate is rounded exactly as there, so that its two parts join into one
// number.
void VideoEncoderCore::PutSequenceExtension() {
  sink_->AlignBits();
  uint32_t br = static_cast<uint32_t>(std::ceil(bit_rate / 400.0));
  PutBits(0x1B5, 32);
  PutBits(1, 4);
  PutBits(static_cast<uint32_t>((profile << 4) | level), 8);
  PutBits(static_cast<uint32_t>(prog_seq), 1);
  PutBits(static_cast<uint32_t>(chroma_format), 2);
  PutBits(static_cast<uint32_t>(horizontal_size >> 12), 2);
  PutBits(static_cast<uint32_t>(vertical_size >> 12), 2);
  PutBits((br >> 18) & 0xFFF, 12);
  PutBits(1, 1);
  PutBits(static_cast<uint32_t>(vbv_buffer_size >> 10), 8);
  PutBits(0, 1);
  PutBits(0, 2);
  PutBits(0, 5);
}

void VideoEncoderCore::PutSequenceDisplayExtension() {
  sink_->AlignBits();
  PutBits(0x1B5, 32);
  PutBits(2, 4);
  PutBits(static_cast<uint32_t>(video_format), 3);
  PutBits(1, 1);
  PutBits(static_cast<uint32_t>(color_primaries), 8);
  PutBits(static_cast<uint32_t>(transfer_characteristics), 8);
  PutBits(static_cast<uint32_t>(matrix_coefficients), 8);
  PutBits(static_cast<uint32_t>(display_horizontal_size), 14);
  PutBits(1, 1);
  PutBits(static_cast<uint32_t>(display_vertical_size), 14);
}

// The terminating zero is not sent. As the text itself holds no zero byte, it cannot imitate a
// start code.
void VideoEncoderCore::PutUserData(const char* text) {
  sink_->AlignBits();
  PutBits(0x1B2, 32);
  for (const char* p = text; *p; ++p) PutBits(static_cast<uint8_t>(*p), 8);
}

// Packs hours, minutes, a marker bit, seconds and pictures. The rate is rounded to a whole number,
// at least 1 to keep the divisions valid. At 25 pictures per second, n = 1510 is minute 1, second
// 0, picture 10.
uint32_t VideoEncoderCore::TimeCode(int n) const {
  int r = static_cast<int>(frame_rate + 0.5);
  if (r < 1) r = 1;
  int pictures = n % r;
  int seconds = (n / r) % 60;
  int minutes = (n / r / 60) % 60;
  int hours = (n / r / 3600) % 24;
  return (static_cast<uint32_t>(hours) << 19) | (static_cast<uint32_t>(minutes) << 13) | (1u << 12) |
         (static_cast<uint32_t>(seconds) << 6) | static_cast<uint32_t>(pictures);
}

void VideoEncoderCore::PutGopHeader(int frame, int closed) {
  sink_->AlignBits();
  IndexGopHeader();
  PutBits(0x1B8, 32);
  PutBits(TimeCode(frame + tc0), 25);
  PutBits(static_cast<uint32_t>(closed), 1);
  PutBits(0, 1);
}

void VideoEncoderCore::PutPictureHeader() {
  sink_->AlignBits();
  IndexPictureHeader();
  // Must come before vbv_delay is written below.
  ComputeVbvDelay();
  PutBits(0x100, 32);
  PutBits(static_cast<uint32_t>(temp_ref & 0x3FF), 10);
  PutBits(static_cast<uint32_t>(pict_type), 3);
  PutBits(static_cast<uint32_t>(vbv_delay), 16);
  if (pict_type == P_TYPE || pict_type == B_TYPE) {
    PutBits(0, 1);
    // MPEG-2 puts the fixed value 7 here, since its real ranges travel in the picture coding
    // extension.
    PutBits(mpeg1 ? static_cast<uint32_t>(forw_hor_f_code) : 7u, 3);
  }
  if (pict_type == B_TYPE) {
    PutBits(0, 1);
    PutBits(mpeg1 ? static_cast<uint32_t>(back_hor_f_code) : 7u, 3);
  }
  PutBits(0, 1);
}

void VideoEncoderCore::PutPictureCodingExtension() {
  sink_->AlignBits();
  PutBits(0x1B5, 32);
  PutBits(8, 4);
  PutBits(static_cast<uint32_t>(forw_hor_f_code), 4);
  PutBits(static_cast<uint32_t>(forw_vert_f_code), 4);
  PutBits(static_cast<uint32_t>(back_hor_f_code), 4);
  PutBits(static_cast<uint32_t>(back_vert_f_code), 4);
  PutBits(static_cast<uint32_t>(dc_prec), 2);
  PutBits(static_cast<uint32_t>(pict_struct), 2);
  // The syntax requires zero here for field pictures.
  PutBits(pict_struct == FRAME_PICTURE ? static_cast<uint32_t>(topfirst) : 0u, 1);
  PutBits(static_cast<uint32_t>(frame_pred_dct), 1);
  PutBits(static_cast<uint32_t>(conceal), 1);
  PutBits(static_cast<uint32_t>(q_scale_type), 1);
  PutBits(static_cast<uint32_t>(intravlc), 1);
  PutBits(static_cast<uint32_t>(altscan), 1);
  PutBits(static_cast<uint32_t>(repeatfirst), 1);
  // For 4:2:0 this bit has to equal prog_frame; for other chroma formats it has to be zero.
  PutBits(chroma_format == 1 ? static_cast<uint32_t>(prog_frame) : 0u, 1);
  PutBits(static_cast<uint32_t>(prog_frame), 1);
  PutBits(0, 1);
}

void VideoEncoderCore::PutSequenceEnd() {
  sink_->AlignBits();
  PutBits(0x1B7, 32);
  IndexSequenceEnd();
}

}  // namespace venc
