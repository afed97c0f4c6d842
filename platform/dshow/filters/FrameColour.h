#pragma once
// The converter of a decoded picture into the pixels a consumer asks for, told the picture's own
// range and matrix.  libswscale assumes studio range and the BT.601 matrix unless it is told
// otherwise: a picture coded in full range (the "J" formats of JPEG pictures, or any picture
// marked full range) or with another matrix (BT.709, as HD MPEG-2 marks it) would come out with
// its colours shifted.  The "J" formats are handed over as their plain forms with the range
// said separately, which is how libswscale wants them (and a cached context then stays valid
// from picture to picture).  Header only: the decoders of several libraries share it.
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace dshow {

// The plain pixel format of a "J" (full-range) format, or the format itself; *full is set when
// the picture is full range, by its format or its mark.
inline AVPixelFormat PlainFormatOf(const AVFrame* f, bool* full) {
  *full = f->color_range == AVCOL_RANGE_JPEG;
  switch (static_cast<AVPixelFormat>(f->format)) {
    case AV_PIX_FMT_YUVJ420P: *full = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *full = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *full = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *full = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *full = true; return AV_PIX_FMT_YUV411P;
    default: return static_cast<AVPixelFormat>(f->format);
  }
}

// libswscale's matrix for the picture's mark; BT.601 when it has none.
inline int SwsMatrixOf(const AVFrame* f) {
  switch (f->colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// A converter (the cached one when it still fits) from picture f to w x h of `dst`, told the
// picture's range and matrix; nullptr when libswscale cannot convert.  An RGB destination gets
// full-range RGB; a YUV destination is studio range and keeps the picture's matrix (the samples
// are only repacked).
inline SwsContext* FrameConverter(SwsContext* cached, const AVFrame* f, int w, int h, AVPixelFormat dst, int flags) {
  bool full = false;
  const AVPixelFormat src = PlainFormatOf(f, &full);
  SwsContext* c = sws_getCachedContext(cached, f->width, f->height, src, w, h, dst, flags, nullptr, nullptr, nullptr);
  if (!c) return nullptr;
  const AVPixFmtDescriptor* sd = av_pix_fmt_desc_get(src);
  const AVPixFmtDescriptor* dd = av_pix_fmt_desc_get(dst);
  if (!sd || !dd || (sd->flags & AV_PIX_FMT_FLAG_RGB)) return c;  // an RGB source has no matrix
  const int* want = sws_getCoefficients(SwsMatrixOf(f));
  const bool rgbOut = (dd->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  const int* dstTable = rgbOut ? sws_getCoefficients(SWS_CS_ITU601) : want;
  int *inv = nullptr, *table = nullptr, srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(c, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) < 0)
    return c;
  // Set once per context: the tables are built again on every change.
  if (std::memcmp(inv, want, 4 * sizeof(int)) == 0 && std::memcmp(table, dstTable, 4 * sizeof(int)) == 0 &&
      srcRange == (full ? 1 : 0) && dstRange == 0)
    return c;
  sws_setColorspaceDetails(c, want, full ? 1 : 0, dstTable, 0, brightness, contrast, saturation);
  return c;
}

}  // namespace dshow
