// Picture index of the rate-controlled mode (records in coding order and a summary).
#include <cmath>
#include <cstring>

#include "mpeg/venc/PictureIndex.h"
#include "mpeg/venc/VideoEncoderCore.h"

namespace venc {

// Builds one record per coded picture, and a summary, from bit positions sampled at each header.
// Sequence and GOP headers open a unit through nextStart and nextFlags, and the following picture
// header claims both. A record's length is known only at the next picture header or the sequence
// end, so it stays open in idx_ until then and IndexScanInfo can still add to it.
static uint32_t BytesUp(int64_t bits) { return static_cast<uint32_t>((bits + 7) / 8); }

void VideoEncoderCore::IndexSequenceHeader() {
  if (!idx_) return;
  IndexState& x = *idx_;
  // Picture size, rate and buffer fields are taken once; repeated sequence headers only raise the
  // count and flag the next unit.
  if (x.firstSequence) {
    x.firstSequence = false;
    x.summary = VideoIndexSummary{};
    x.earliestPts = 8589934591.0 * 300.0;
    x.peakWindow = static_cast<int>(std::ceil(frame_rate));
    x.summary.horizontalSize = static_cast<uint32_t>(horizontal_size);
    x.summary.verticalSize = static_cast<uint32_t>(vertical_size);
    x.summary.aspectCode = static_cast<uint32_t>(aspectratio);
    x.summary.frameRateCode = static_cast<uint32_t>(frame_rate_code);
    x.summary.bitRateField = static_cast<uint32_t>(std::ceil(bit_rate / 400.0)) & 0x3FFFF;
    x.summary.vbvBufferSize = static_cast<uint32_t>(vbv_buffer_size);
    x.summary.constrainedParameters = static_cast<uint32_t>(constrparms);
  }
  ++x.summary.sequenceHeaders;
  if (x.nextStart < 0) x.nextStart = static_cast<int64_t>(BitCount());
  x.nextFlags |= kUnitSequenceHeader;
}

void VideoEncoderCore::IndexGopHeader() {
  if (!idx_) return;
  IndexState& x = *idx_;
  ++x.summary.gops;
  if (x.summary.gops == 1) x.summary.firstGopPosition = BytesUp(static_cast<int64_t>(BitCount()));
  // A sequence header just before has already set the start, and the unit must begin there.
  if (x.nextStart < 0) x.nextStart = static_cast<int64_t>(BitCount());
  x.nextFlags |= kUnitGopHeader;
  x.gopIndex = 0;
}

void VideoEncoderCore::WriteIndexRecord() {
  if (index_ == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  if (!WriteFile(index_, &idx_->rec, sizeof idx_->rec, &done, nullptr) || done != sizeof idx_->rec)
    indexFailed_ = true;
}

void VideoEncoderCore::IndexPictureHeader() {
  if (!idx_) return;
  IndexState& x = *idx_;
  int64_t now = static_cast<int64_t>(BitCount());
  if (x.nextStart < 0) x.nextStart = now;
  if (++x.sinceMark > x.peakWindow) {
    double cand = static_cast<double>(now - x.markBits);
    if (cand > x.peak) x.peak = cand;
    x.markBits = now;
    x.sinceMark = 0;
  }
  // The previous unit ends where this one starts, headers included, so nextStart must be settled
  // first. The length is added because IndexScanInfo may have preset it.
  if (x.havePrev) {
    uint32_t len = BytesUp(x.nextStart - x.prevStart);
    x.rec.length += len;
    x.typeBytes[(x.rec.pictureType - 1) & 3] += len;
    WriteIndexRecord();
  }
  double s = 1.0 / frame_rate;
  x.rec = VideoAccessUnit{};
  x.rec.pictureType = static_cast<uint16_t>(pict_type);
  x.rec.flags = x.nextFlags;
  x.rec.pictureOffset = static_cast<uint16_t>(BytesUp(now - x.nextStart));
  if (x.gopIndex == 0) x.rec.gopTrefTicks = static_cast<uint32_t>(temp_ref * std::floor(27000000.0 * s));
  bool m2 = !mpeg1;
  MpegClockFromDouble(x.decodingIndex * s * 27000000.0, x.rec.dts, m2);
  // The first coded picture with temp_ref 2 gets pts 3 and dts 0, in picture periods; a second
  // with temp_ref 0 gets 1 for both.
  double pts = (temp_ref - x.gopIndex + x.decodingIndex + 1) * s * 27000000.0;
  MpegClockFromDouble(pts, x.rec.pts, m2);
  if (pts < x.earliestPts) x.earliestPts = pts;
  if (pts > x.latestPts) x.latestPts = pts;
  ++x.summary.pictures;
  ++x.summary.picturesOfType[(pict_type - 1) & 3];
  x.prevStart = x.nextStart;
  x.nextStart = -1;
  x.nextFlags = 0;
  x.pictureBits = now;
  x.havePrev = true;
  ++x.gopIndex;
  ++x.decodingIndex;
}

void VideoEncoderCore::IndexScanInfo() {
  if (!idx_) return;
  IndexState& x = *idx_;
  x.rec.length = 18;
  x.rec.svcdInsert = static_cast<uint16_t>(BytesUp(static_cast<int64_t>(BitCount()) - x.pictureBits));
}

void VideoEncoderCore::IndexSequenceEnd() {
  if (!idx_) return;
  IndexState& x = *idx_;
  int64_t now = static_cast<int64_t>(BitCount());
  // No later header will close the last picture; clearing havePrev prevents a second write.
  if (x.havePrev) {
    uint32_t len = BytesUp(now - x.prevStart);
    x.rec.length += len;
    x.typeBytes[(x.rec.pictureType - 1) & 3] += len;
    WriteIndexRecord();
    x.havePrev = false;
  }
  ++x.summary.sequenceEnds;
  x.summary.streamLength = static_cast<uint32_t>(now / 8);
  for (int t = 0; t < 4; ++t)
    x.summary.averageSizeOfType[t] =
        x.summary.picturesOfType[t] ? static_cast<uint32_t>(x.typeBytes[t] / x.summary.picturesOfType[t]) : 0;
  x.summary.peakBitRate = static_cast<uint32_t>(std::ceil(x.peak * 0.0025));
  // Converts to units of 400 bit/s, rounded up to a multiple of 25: 5990 bytes per picture at 25
  // pictures/s gives 119.8, then 120, then 3000.
  if (x.summary.pictures)
    x.summary.averageBitRate = static_cast<uint32_t>(
        std::ceil(x.summary.streamLength / static_cast<double>(x.summary.pictures) * frame_rate * 0.0008) * 25);
  MpegClockFromDouble(x.latestPts, x.summary.latestPts, !mpeg1);
}

}  // namespace venc
