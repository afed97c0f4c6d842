/*
 * Turns a stream of 16-bit PCM samples into a coded audio file, one encoder frame at a time. The
 * parameters are only stored at first; the first sample opens the file and the encoder, whose
 * reported sizes determine the frame buffers. Samples of whatever length are then gathered in
 * pcm_, and each time it fills, the frame is encoded and written. Closing pads and encodes the
 * remainder, then releases the encoder before the file, because that last frame still has to be
 * written.
 */
#include "engine/dshow/AudioEncoderSink.h"

#include <algorithm>
#include <cstring>

#include "libs/l2audenc/l2audenc.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinMediaTypes.h"

AudioEncoderSink::AudioEncoderSink(LPUNKNOWN outer, HRESULT* phr) : EncoderSink("AudioEncoderSink", outer, phr) {}

AudioEncoderSink::~AudioEncoderSink() { CloseNow(); }

// Must be called before the first sample arrives: the values are read when the encoder is opened,
// and later changes to the rate or bit rate have no effect on it.
void AudioEncoderSink::SetParameters(const std::string& path, int bitrateIndex, int mode, int sampleRateIndex,
                                     int layer) {
  path_ = path;
  bitrateIndex_ = bitrateIndex;
  mode_ = mode;
  rateIndex_ = sampleRateIndex;
  layer_ = layer;
}

// Layers count from 1 and select the row: layer 2 with index 8 gives 128. An index or layer out of
// range gives 0, the same as index 0.
int AudioEncoderSink::BitrateKbps(int layer, int index) {
  static const int kTable[3][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
  if (layer < 1 || layer > 3 || index < 0 || index > 14) return 0;
  return kTable[layer - 1][index];
}

HRESULT AudioEncoderSink::CheckType(const CMediaType* mt) {
  if (*mt->FormatType() != FORMAT_WaveFormatEx) return E_INVALIDARG;
  if (*mt->Type() != MEDIATYPE_Audio || *mt->Subtype() != MEDIASUBTYPE_PCM) return E_FAIL;
  return S_OK;
}

HRESULT AudioEncoderSink::TakeType(const CMediaType* mt) {
  // The encoder is opened for 16-bit PCM of one or two channels at one of the three rates.
  if (!mt->Format() || mt->FormatLength() < 16) return E_INVALIDARG;
  WAVEFORMATEX w{};
  std::memcpy(&w, mt->Format(), std::min<size_t>(sizeof w, mt->FormatLength()));
  // The block align test rules out padded layouts, since EncodeSample copies the bytes straight
  // into an array of 16-bit values; stereo must have 4 bytes per frame.
  if (w.wFormatTag != WAVE_FORMAT_PCM || w.wBitsPerSample != 16 || w.nChannels < 1 || w.nChannels > 2 ||
      w.nBlockAlign != w.nChannels * 2)
    return E_INVALIDARG;
  channels_ = w.nChannels;
  return S_OK;
}

// An unknown rate index falls back to 44100. When the encoder refuses the configuration, the file
// is already open and stays so until Close; the handle goes back to its "not open" value, so no
// other method uses it.
bool AudioEncoderSink::OpenEncoder() {
  static const uint32_t kRates[3] = {44100, 48000, 32000};
  MP2ENC_CONFIG cfg{};
  cfg.value[0] = 1;
  cfg.value[1] = 128;
  cfg.value[2] = rateIndex_ >= 0 && rateIndex_ <= 2 ? kRates[rateIndex_] : 44100;
  cfg.value[3] = static_cast<uint32_t>(mode_);
  cfg.value[4] = static_cast<uint32_t>(BitrateKbps(layer_, bitrateIndex_));
  cfg.value[12] = 1;
  file_ = std::fopen(path_.c_str(), "wb");
  if (!file_) return false;
  uint32_t outSize = 0;
  if (kv_MP2EncOpen(&cfg, &samplesPerFrame_, &outSize, &handle_) != 0) {
    handle_ = 0xFFFFFFFFu;
    return false;
  }
  // The count covers the 16-bit values of a whole frame, channels interleaved, which is why the
  // frame's byte size elsewhere is simply twice this number.
  pcm_.assign(samplesPerFrame_, 0);
  out_.assign(outSize, 0);
  fill_ = 0;
  return true;
}

HRESULT AudioEncoderSink::EncodeFrame() {
  uint32_t bytes = 0;
  // A call that yields no bytes is not an error: nothing is written, but the frame is counted and
  // the buffer is free again.
  if (kv_MP2EncEncodeFrame(handle_, samplesPerFrame_, pcm_.data(), out_.data(), &bytes) != 0)
    return Fail("The Layer II encoder failed on a frame of \"" + path_ + "\".");
  if (bytes > 0 && file_ && std::fwrite(out_.data(), 1, bytes, file_) != bytes)
    return Fail("The audio elementary stream \"" + path_ + "\" could not be written (disk full?).");
  ++frames_;
  fill_ = 0;
  return S_OK;
}

HRESULT AudioEncoderSink::EncodeSample(REFERENCE_TIME, REFERENCE_TIME stop, const BYTE* data, LONG length) {
  if (first_) {
    // Cleared before the attempt, so a failed opening is reported once and not repeated; later
    // samples are then accepted and ignored by the handle test below.
    first_ = false;
    if (!OpenEncoder()) return Fail("The Layer II encoder could not be opened for \"" + path_ + "\".");
  }
  if (handle_ == 0xFFFFFFFFu) return S_OK;
  const size_t frameBytes = static_cast<size_t>(samplesPerFrame_) * 2;
  size_t done = 0;
  const size_t n = length > 0 && data ? static_cast<size_t>(length) : 0;
  // Samples need not match frames. With 4608-byte frames and 4000 bytes held, a sample of 6000
  // bytes completes one frame with 608, fills a second and leaves 784 for the next call.
  while (done < n) {
    size_t len = std::min(n - done, frameBytes - fill_);
    std::memcpy(reinterpret_cast<uint8_t*>(pcm_.data()) + fill_, data + done, len);
    fill_ += len;
    done += len;
    if (fill_ == frameBytes) {
      HRESULT hr = EncodeFrame();
      if (FAILED(hr)) return hr;
    }
  }
  Publish(stop);
  return S_OK;
}

void AudioEncoderSink::Close() {
  if (handle_ != 0xFFFFFFFFu) {
    // The last, partly filled frame is completed with silence rather than dropped.
    if (fill_ > 0 && !Failure().size()) {
      const size_t frameBytes = static_cast<size_t>(samplesPerFrame_) * 2;
      std::memset(reinterpret_cast<uint8_t*>(pcm_.data()) + fill_, 0, frameBytes - fill_);
      EncodeFrame();
    }
    kv_MP2EncClose(handle_);
    handle_ = 0xFFFFFFFFu;
  }
  pcm_.clear();
  out_.clear();
  if (file_) {
    // Written bytes may still sit in the stream's buffer, so a full disk can first show at the
    // flush; ferror also catches an earlier write error.
    const bool bad = std::fflush(file_) != 0 || std::ferror(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (bad) Fail("The audio elementary stream \"" + path_ + "\" could not be written (disk full?).");
  }
}
