#pragma once
// The last filter of the MPEG video branch: converts each 24-bit RGB frame into the encoder's
// layout and hands it to the built-in MPEG-1/MPEG-2 video encoder, which writes the video
// elementary stream; it opens the encoder on the first frame, decides an open field order from
// the first two frames, stops after the frame limit plus three tail frames and closes the
// encoder when the graph stops.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/dshow/EncoderSink.h"

class VideoEncoderSink : public EncoderSink {
 public:
  VideoEncoderSink(LPUNKNOWN outer, HRESULT* phr);
  ~VideoEncoderSink() override;

  void SetParameters(const std::string& path, int width, int height, int kind, int frameRateCode, int bitrate,
                     int aspectIndex, int profile, int level, int vbr, int searchChoice, const uint8_t* intra,
                     const uint8_t* inter, int interlace, int topFirst, int deinterlace, int frameLimit);
  // What the encoder was opened with (after the defaults).
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitrateKbps() const { return bitrate_; }
  int VbvSize() const { return vbv_; }
  int AspectIndex() const { return aspect_; }
  int TopFirst() const { return topFirst_; }
  int FrameCount() const { return counter_; }

 protected:
  HRESULT CheckType(const CMediaType* mt) override;
  HRESULT TakeType(const CMediaType* mt) override;
  HRESULT EncodeSample(REFERENCE_TIME start, REFERENCE_TIME stop, const BYTE* data, LONG length) override;
  void Close() override;

 private:
  void ApplyDefaults();
  bool OpenEncoder();
  HRESULT Encode(const uint8_t* frame, int tail, int index);
  size_t FrameBytes() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3; }

  BITMAPINFOHEADER format_{};
  std::string path_;
  int width_ = 0, height_ = 0, kind_ = 0, frameRateCode_ = 0, bitrate_ = 0, aspect_ = 0, profile_ = 0, level_ = 0;
  int vbr_ = 0, search_ = 1, interlace_ = 0, topFirst_ = -1, deinterlace_ = 0, frameLimit_ = 0;
  int videoFormat_ = 0, vbv_ = 0;
  uint8_t intra_[64], inter_[64];
  bool hasIntra_ = false, hasInter_ = false;
  bool first_ = true, opened_ = false, encoderOpen_ = false;
  std::unique_ptr<uint8_t[]> frame_;
  std::unique_ptr<uint8_t[]> probe_[2];
  int counter_ = 0;
};
