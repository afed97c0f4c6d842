/*
 * Collects the encoder's settings first and acts on them only when a sample arrives. The first
 * sample runs ApplyDefaults, which overwrites size, bitrate and aspect in place, and then
 * OpenEncoder; buffers are sized from the overwritten values, so that order matters. With
 * interlaced video and topFirst_ at -1, two frames are held back, the encoder is closed and opened
 * again with the field order chosen, and the held frames go in first. After that each sample is
 * converted into frame_ and encoded, with counter_ deciding when the tail begins. Close ends the
 * stream and drops the buffers.
 */
#include "engine/dshow/VideoEncoderSink.h"

#include <cstdlib>
#include <cstring>

#include "mpeg/venc/VideoEncoder.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinMediaTypes.h"

namespace {

// DIB rows are padded to 4 bytes: a width of 350 gives 1050 bytes of pixels and a stride of 1052.
int64_t DibStride24(int width) { return (static_cast<int64_t>(width) * 3 + 3) & ~int64_t{3}; }

}  // namespace

VideoEncoderSink::VideoEncoderSink(LPUNKNOWN outer, HRESULT* phr) : EncoderSink("VideoEncoderSink", outer, phr) {
  std::memset(intra_, 0, sizeof intra_);
  std::memset(inter_, 0, sizeof inter_);
}

// Has to happen in this destructor: once the base destructor runs, virtual calls no longer reach
// this class's Close() and its members are gone.
VideoEncoderSink::~VideoEncoderSink() { CloseNow(); }

// Call before the first sample, which turns these values into the encoder's; later changes would
// miss the defaults step. The matrices are copied, 64 bytes each, so the caller may free them;
// null means none is passed to the encoder.
void VideoEncoderSink::SetParameters(const std::string& path, int width, int height, int kind, int frameRateCode,
                                     int bitrate, int aspectIndex, int profile, int level, int vbr, int searchChoice,
                                     const uint8_t* intra, const uint8_t* inter, int interlace, int topFirst,
                                     int deinterlace, int frameLimit) {
  path_ = path;
  width_ = width;
  height_ = height;
  kind_ = kind;
  frameRateCode_ = frameRateCode;
  bitrate_ = bitrate;
  aspect_ = aspectIndex;
  profile_ = profile;
  level_ = level;
  vbr_ = vbr;
  // The encoder's scale runs the other way: choices 0, 1, 2 become 2, 1, 0. Any other choice
  // leaves search_ as it was.
  if (searchChoice == 0) search_ = 2;
  else if (searchChoice == 1) search_ = 1;
  else if (searchChoice == 2) search_ = 0;
  hasIntra_ = intra != nullptr;
  if (intra) std::memcpy(intra_, intra, 64);
  hasInter_ = inter != nullptr;
  if (inter) std::memcpy(inter_, inter, 64);
  interlace_ = interlace;
  topFirst_ = topFirst;
  deinterlace_ = deinterlace;
  frameLimit_ = frameLimit;
}

HRESULT VideoEncoderSink::CheckType(const CMediaType* mt) {
  if (*mt->Type() != MEDIATYPE_Video || *mt->Subtype() != MEDIASUBTYPE_RGB24 || *mt->FormatType() != FORMAT_VideoInfo)
    return E_INVALIDARG;
  return S_OK;
}

HRESULT VideoEncoderSink::TakeType(const CMediaType* mt) {
  // The header is used to read every frame: it must describe 24-bit pictures of a sane size.
  if (!mt->Format() || mt->FormatLength() < sizeof(VIDEOINFOHEADER)) return E_INVALIDARG;
  const BITMAPINFOHEADER& h = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format())->bmiHeader;
  // A negative height is let through and its sign kept in format_; code that needs the row count
  // takes the absolute value.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biBitCount != 24 || h.biWidth <= 0 || h.biHeight == 0 ||
      h.biWidth > 16384 || std::abs(h.biHeight) > 16384)
    return E_INVALIDARG;
  format_ = h;
  return S_OK;
}

// Must run exactly once: it takes bitrate_ in bits per second and leaves it in kilobits, so a
// second run would divide again. Reopening after the probe therefore calls OpenEncoder alone.
void VideoEncoderSink::ApplyDefaults() {
  switch (kind_) {
    case 0: vbv_ = 20; break;
    case 1: bitrate_ = 1150000; vbv_ = 20; break;
    case 2:
    case 4: vbv_ = 112; break;
    case 3:
      if (bitrate_ > 2600000) bitrate_ = 2600000;
      vbv_ = 112;
      break;
    default: break;
  }
  // Kinds 1, 3 and 4 get a fixed picture size here, whatever the caller asked for; kinds 0 and 2
  // keep theirs. Code 2 and codes 6 to 8 leave the size alone for every kind.
  switch (frameRateCode_) {
    case 2:
      videoFormat_ = 0;
      aspect_ = kind_ <= 1 ? 0 : 1;
      break;
    case 3:
      videoFormat_ = 1;
      if (kind_ == 0) aspect_ = 0;
      else if (kind_ == 1) { width_ = 352; height_ = 288; aspect_ = 7; }
      else if (kind_ == 2) aspect_ = 1;
      else if (kind_ == 3) { width_ = 480; height_ = 576; aspect_ = 1; }
      else if (kind_ == 4) { width_ = 720; height_ = 576; aspect_ = 1; }
      break;
    case 1:
    case 4:
    case 5:
      videoFormat_ = 2;
      if (kind_ == 0) aspect_ = 0;
      else if (kind_ == 1) { width_ = 352; height_ = 240; aspect_ = 11; }
      else if (kind_ == 2) aspect_ = 1;
      else if (kind_ == 3) { width_ = 480; height_ = 480; aspect_ = 1; }
      else if (kind_ == 4) { width_ = 720; height_ = 480; aspect_ = 1; }
      break;
    // 50 fps is a 625-line rate, 59.94 and 60 are 525-line rates.
    case 6: videoFormat_ = 1; break;
    case 7:
    case 8: videoFormat_ = 2; break;
    default: break;
  }
  // The unsigned cast turns a negative rate into a huge one, so it is replaced along with zero and
  // oversized rates. The substitute scales with the picture area, which is why the sizes are
  // settled first: 720 x 480 gives 4704545, cut to a multiple of 400 as 4704400, and finally 4704.
  const uint32_t rate = static_cast<uint32_t>(bitrate_);
  if (rate == 0 || rate >= 104857200u) {
    double v = (width_ / 352.0) * (height_ / 240.0) * 1150000.0;
    int64_t r = static_cast<int64_t>(v);
    bitrate_ = static_cast<int>(r - r % 400);
  }
  bitrate_ /= 1000;
}

bool VideoEncoderSink::OpenEncoder() {
  int r = VideoEncoderOpen(path_.c_str(), kind_, profile_, level_, 12, 3, vbr_ == 0 ? 1 : 0, bitrate_, vbv_, search_,
                           width_, height_, videoFormat_, frameRateCode_ - 1, aspect_, frameLimit_, hasIntra_ ? 1 : 0,
                           hasIntra_ ? intra_ : nullptr, hasInter_ ? 1 : 0, hasInter_ ? inter_ : nullptr, 0,
                           interlace_, topFirst_, "");
  if (r < 0) return false;
  encoderOpen_ = true;
  // The encoder is open at this point, so encoderOpen_ is already set and Close() will shut it,
  // but frame_ stays null until the second opening.
  if (interlace_ && topFirst_ == -1) return true;  // probe mode: the field order is decided first
  opened_ = true;
  frame_.reset(new uint8_t[FrameBytes()]());
  return true;
}

HRESULT VideoEncoderSink::Encode(const uint8_t* frame, int tail, int index) {
  if (VideoEncoderEncodeFrame(frame, tail, index) < 0) {
    const char* why = VideoEncoderErrorText();
    return Fail(std::string("The video encoder could not write \"") + path_ + "\"" +
                (why && *why ? std::string(": ") + why : std::string(".")));
  }
  return S_OK;
}

HRESULT VideoEncoderSink::EncodeSample(REFERENCE_TIME, REFERENCE_TIME stop, const BYTE* data, LONG length) {
  // Cleared before the attempt, so a failed opening is not tried again by this block on the next
  // sample.
  if (first_) {
    first_ = false;
    ApplyDefaults();
    if (!OpenEncoder()) {
      const char* why = VideoEncoderErrorText();
      return Fail(std::string("The video encoder could not be opened for \"") + path_ + "\"" +
                  (why && *why ? std::string(": ") + why : std::string(".")));
    }
  }
  // Checked before converting, which reads whole rows: 720 x 480 needs 2160 * 480 = 1036800 bytes.
  const int64_t need = DibStride24(format_.biWidth) * std::abs(format_.biHeight);
  if (!data || length < need) return Fail("A video frame is shorter than its format says.");
  if (interlace_ && topFirst_ == -1 && counter_ < 2) {
    probe_[counter_].reset(new uint8_t[FrameBytes()]());
    ConvertDibToEncoderFrame(&format_, data, probe_[counter_].get(), 0);
    if (counter_ == 1) {
      const uint8_t* p0 = probe_[0].get();
      const uint8_t* p1 = probe_[1].get();
      int64_t s1 = 0, s2 = 0;
      // Lines are taken in pairs, so the last line of an odd height is left out.
      for (int k = 0; 2 * k + 1 < height_; ++k)
        for (int x = 0; x < width_; ++x) {
          const int a = p0[static_cast<size_t>(2 * k) * width_ + x];
          const int b = p0[static_cast<size_t>(2 * k + 1) * width_ + x];
          const int c = p1[static_cast<size_t>(2 * k) * width_ + x];
          s1 += std::abs(a - b);
          s2 += std::abs(c - b);
        }
      topFirst_ = s1 <= s2 ? 1 : 0;
      uint8_t summary[372];
      int count = 0;
      // The field order is handed over when the encoder is opened, so it has to be closed and
      // opened anew. The flag is cleared at once; should the opening fail, Close() will not close
      // the encoder a second time.
      VideoEncoderClose(summary, &count);
      encoderOpen_ = false;
      if (!OpenEncoder()) return Fail("The video encoder could not be opened again after the field-order probe.");
      // Both probing frames are part of the picture: they are encoded whether or not a frame
      // limit is set.
      for (auto& p : probe_) {
        HRESULT hr = Encode(p.get(), 0, 0);
        if (FAILED(hr)) return hr;
        p.reset();
      }
    }
    // The held frames count too, so normal encoding continues from 2 and the frame limit includes
    // them.
    ++counter_;
    Publish(stop);
    return S_OK;
  }
  // frame_ is missing when the encoder was never fully opened or has been closed; the sample is
  // then dropped without an error.
  if (!frame_) return S_OK;
  ConvertDibToEncoderFrame(&format_, data, frame_.get(), deinterlace_);
  HRESULT hr;
  // With a limit of 100, counts 0 to 99 are ordinary frames, 100 to 102 go in as tail frames with
  // index 0 to 2, and from 103 on samples are accepted but ignored. A limit of 0 or less means no
  // limit.
  if (frameLimit_ > 0 && counter_ >= frameLimit_) {
    if (counter_ >= frameLimit_ + 3) return S_OK;
    hr = Encode(frame_.get(), 1, counter_ - frameLimit_);
  } else {
    hr = Encode(frame_.get(), 0, 0);
  }
  if (FAILED(hr)) return hr;
  ++counter_;
  Publish(stop);
  return S_OK;
}

// May be called repeatedly: encoderOpen_ lets the encoder be closed once per opening. A failure
// shows up only here when the encoder cannot finish the stream, so its result is reported through
// Fail.
void VideoEncoderSink::Close() {
  probe_[0].reset();
  probe_[1].reset();
  if (encoderOpen_) {
    uint8_t summary[372];
    int count = 0;
    const int r = VideoEncoderClose(summary, &count);
    encoderOpen_ = false;
    opened_ = false;
    frame_.reset();
    if (r < 0) Fail(std::string("The video elementary stream \"") + path_ + "\" could not be completed (disk full?).");
  }
}
