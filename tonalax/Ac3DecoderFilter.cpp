/*
 * Turns AC-3 byte streams into PCM samples inside a DirectShow transform filter. Receive copies
 * each input sample into a staging buffer, and DecodeStaged runs the decoder over it until no
 * complete frame is left, packing converted frames into output samples that DeliverOutput stamps
 * and sends on. Frames may straddle input samples, so unread bytes stay between read_ and end_ for
 * the next call. Timestamps restart at an input sync point and otherwise advance by the duration
 * of the PCM delivered. Format negotiation settles the output layout and frame duration
 * beforehand, and the decoder exists only between StartStreaming and StopStreaming.
 */
#include "tonalax/Ac3DecoderFilter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinRegistry.h"

namespace {

constexpr char kSettingsKey[] = "Software\\tavolex\\tavolex Decoder\\Filters\\KVI AC3 Audio Decoder";

// a * b / c rounded to the nearest, in 64 bits.
LONGLONG MulDiv64(LONGLONG a, LONGLONG b, LONGLONG c) {
  if (c == 0) return 0;
  const LONGLONG p = a * b;
  // Half the divisor is added with the sign of the product because integer division truncates
  // toward zero. With a positive c, 1536 * 10000000 / 22050 = 696598.6 gives 696599.
  return (p + (p >= 0 ? c / 2 : -c / 2)) / c;
}

// Falls back when the key is null, the value is absent or it needs more than four bytes. A shorter
// value is zero-extended, since the bytes start at zero and are joined lowest first.
DWORD ReadValue(HKEY key, const char* name, DWORD fallback) {
  if (!key) return fallback;
  BYTE bytes[4] = {};
  DWORD type = 0, size = sizeof bytes;
  if (RegQueryValueExA(key, name, nullptr, &type, bytes, &size) != ERROR_SUCCESS) return fallback;
  return DWORD(bytes[0]) | (DWORD(bytes[1]) << 8) | (DWORD(bytes[2]) << 16) | (DWORD(bytes[3]) << 24);
}

const WAVEFORMATEX* InputWave(const BYTE* format) { return reinterpret_cast<const WAVEFORMATEX*>(format); }

}  // namespace

CUnknown* Ac3DecoderFilter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* filter = new (std::nothrow) Ac3DecoderFilter(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

// All three staging pointers start at the same address, which is the empty state: read_ == end_
// means nothing is unread.
Ac3DecoderFilter::Ac3DecoderFilter(LPUNKNOWN outer, HRESULT* phr)
    : CTransformFilter("MPEG Audio Codec Filter", outer, CLSID_TonalaxDecoder),
      staging_(stagingBuffer_),
      read_(stagingBuffer_),
      end_(stagingBuffer_) {
  (void)phr;
  ReadDecoderSetting();
}

Ac3DecoderFilter::~Ac3DecoderFilter() = default;

void Ac3DecoderFilter::ReadDecoderSetting() {
  HKEY key = nullptr;
  // A null key makes each ReadValue below return its default, so a missing settings key needs no
  // separate path.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) key = nullptr;
  // Every value is clamped to the range it can mean: a divider of 0 would divide by zero.
  freqDivider_ = int(std::clamp<LONG>(LONG(ReadValue(key, "AudioFreqDivider", 1)), 1, 4));
  // The cast to LONG comes before the clamp, so a stored 0xFFFFFFFF counts as -1 and becomes 1,
  // not 2.
  channelLimit_ = int(std::clamp<LONG>(LONG(ReadValue(key, "AudioChannels", 2)), 1, 2));
  quality_ = int(ReadValue(key, "AudioQuality", 0));
  quarterRate_ = ReadValue(key, "AudioQuarterInt", 0) ? 1 : 0;
  sampleBits_ = ReadValue(key, "AudioBits", 16) == 8 ? 8 : 16;
  if (key) RegCloseKey(key);
  // This must follow the divider's own read, because the quarter-rate switch overrides whatever
  // was stored there.
  if (quarterRate_) freqDivider_ = 4;
}

HRESULT Ac3DecoderFilter::CheckInputType(const CMediaType* in) {
  if (!in) return E_POINTER;
  if (*in->FormatType() != FORMAT_WaveFormatEx) return E_INVALIDARG;
  const GUID& major = *in->Type();
  if (major != MEDIATYPE_Audio && major != MEDIATYPE_MPEG2_PES && major != MEDIATYPE_DVD_ENCRYPTED_PACK)
    return E_INVALIDARG;
  if (*in->Subtype() != MEDIASUBTYPE_DOLBY_AC3) return E_INVALIDARG;
  const ULONG length = in->FormatLength();
  // Either a bare WAVEFORMATEX of 18 bytes or one followed by 5 extra bytes is accepted; the
  // length also bounds the copy below.
  if ((length != 18 && length != 23) || !in->Format()) return E_INVALIDARG;
  const WAVEFORMATEX* wfx = InputWave(in->Format());
  if (wfx->wFormatTag != WAVE_FORMAT_DOLBY_AC3 && wfx->wFormatTag != 0) return E_INVALIDARG;
  // The rate enters the frame duration and the output format; the channel count the output.
  if (wfx->nSamplesPerSec == 0 || wfx->nChannels == 0) return E_INVALIDARG;
  // The copy is kept because SetMediaType later takes the sample rate from it to compute the frame
  // duration.
  std::memcpy(inputFormat_, in->Format(), length);
  inputFormatBytes_ = int(length);
  return S_OK;
}

// Requires a connected input whose format block holds a WAVEFORMATEX; GetMediaType checks both
// first. Six input channels with a limit of 2 give 2, and a mono input stays at 1.
int Ac3DecoderFilter::OutputChannels() const {
  const CMediaType& in = m_pInput->CurrentMediaType();
  const WAVEFORMATEX* wfx = InputWave(in.Format());
  return std::min<int>(std::min<int>(wfx->nChannels, channelLimit_), 2);
}

HRESULT Ac3DecoderFilter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (!mt) return E_POINTER;
  if (!m_pInput || !m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  const CMediaType& in = m_pInput->CurrentMediaType();
  if (!in.Format() || in.FormatLength() < sizeof(WAVEFORMATEX)) return E_UNEXPECTED;
  int bits;
  // With the 8-bit setting only one type is offered; otherwise position 0 is 16-bit and position 1
  // is 8-bit, so the preferred depth is listed first.
  if (sampleBits_ == 8) {
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    bits = 8;
  } else {
    if (position > 1) return VFW_S_NO_MORE_ITEMS;
    bits = position == 0 ? 16 : 8;
  }
  const WAVEFORMATEX* src = InputWave(in.Format());
  const int channels = OutputChannels();
  // The decoder always produces the input rate: the divider settings are not offered.
  const DWORD rate = src->nSamplesPerSec;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetTemporalCompression(FALSE);
  BYTE* block = mt->AllocFormatBuffer(sizeof(WAVEFORMATEX));
  if (!block) return E_OUTOFMEMORY;
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = WORD(channels);
  wfx.nSamplesPerSec = rate;
  wfx.nBlockAlign = WORD(bits * channels / 8);
  wfx.nAvgBytesPerSec = wfx.nBlockAlign * rate;
  wfx.wBitsPerSample = WORD(bits);
  wfx.cbSize = 0;
  std::memcpy(block, &wfx, sizeof wfx);
  frameDuration_ = MulDiv64(1536, 10000000, rate);
  const int perFrame = 1536 * bits / 8 * channels;
  // The sample size covers two frames, for example 2 * 6144 = 12288 bytes for 16-bit stereo.
  // DecideBufferSize uses it as the buffer size.
  mt->SetSampleSize(ULONG(2 * perFrame));
  return S_OK;
}

HRESULT Ac3DecoderFilter::CheckTransform(const CMediaType* in, const CMediaType* out) {
  if (!in || !out) return E_POINTER;
  for (int i = 0;; ++i) {
    CMediaType offered;
    // The comparison is with S_OK rather than a success test because VFW_S_NO_MORE_ITEMS is itself
    // a success code; SUCCEEDED would never end this loop.
    if (GetMediaType(i, &offered) != S_OK) break;
    if (offered == *out) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT Ac3DecoderFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  // Only the output direction carries anything to record here; the input format was already saved
  // by CheckInputType.
  if (dir != PINDIR_OUTPUT || !mt || !mt->Format() || mt->FormatLength() < sizeof(WAVEFORMATEX)) return S_OK;
  const WAVEFORMATEX* wfx = InputWave(mt->Format());
  outBits_ = wfx->wBitsPerSample == 8 ? 8 : 16;
  outChannels_ = wfx->nChannels == 1 ? 1 : 2;
  // Flags the design keeps for the decoder (which does not read them).
  if (quarterRate_) {
    decoderFlags_ = 0x80800;
  } else if (freqDivider_ == 1) {
    decoderFlags_ = 0x2000;
  } else if (freqDivider_ == 2) {
    decoderFlags_ = 0x1000;
  } else if (freqDivider_ == 4) {
    decoderFlags_ = 0x800;
  }
  decoderFlags_ |= outBits_ == 8 ? 0x20000 : 0x10000;
  if (quality_ == 0x4000 || quality_ == 0x8000) decoderFlags_ |= DWORD(quality_);
  decoderFlags_ |= outChannels_ == 1 ? 1 : 2;
  const DWORD rate = inputFormatBytes_ ? InputWave(inputFormat_)->nSamplesPerSec : 48000;
  // One frame is 1536 samples per channel, in 100 ns units: 320000 (32 ms) at 48000 Hz.
  frameDuration_ = MulDiv64(1536, 10000000, rate ? rate : 48000);
  outputBytesPerFrame_ = 1536 * outBits_ / 8 * outChannels_;
  return S_OK;
}

HRESULT Ac3DecoderFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!allocator || !request) return E_POINTER;
  const LONG size = LONG(m_pOutput->CurrentMediaType().GetSampleSize());
  request->cBuffers = 8;
  request->cbBuffer = size > 0 ? size : 2 * outputBytesPerFrame_;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed yet grant less than was asked, so the granted values are checked too.
  if (actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer) return E_INVALIDARG;
  return S_OK;
}

HRESULT Ac3DecoderFilter::StartStreaming() {
  CAutoLock lock(&m_csFilter);
  decoder_.reset(new (std::nothrow) Ac3Decoder(this));
  if (!decoder_) return E_OUTOFMEMORY;
  ResetStaging();
  return S_OK;
}

HRESULT Ac3DecoderFilter::StopStreaming() {
  CAutoLock lock(&m_csFilter);
  // Taking the receive lock waits for a Receive in progress, so the decoder is not destroyed while
  // it is decoding.
  CAutoLock lock2(&m_csReceive);
  decoder_.reset();
  return S_OK;
}

void Ac3DecoderFilter::ResetStaging() {
  // The decoder is null while the filter is stopped, yet a flush can still arrive then; the
  // pointers and times are reset regardless.
  if (decoder_) {
    decoder_->Sync();
    decoder_->Reset();  // the overlap of the transforms belongs to the dropped data
  }
  staging_ = read_ = end_ = stagingBuffer_;
  startTime_ = 0;
  timeOffset_ = 0;
}

// Moves the unread bytes to the front, then appends as much of the source as fits, advancing src
// and left by that amount. The caller loops until left reaches zero.
void Ac3DecoderFilter::Fill(const BYTE** src, long* left) {
  const long unread = long(end_ - read_);
  // The old and new positions can overlap, so memmove is required.
  if (read_ != staging_) std::memmove(staging_, read_, size_t(unread));
  const long take = std::min(*left, long(kStagingBytes) - unread);
  if (take > 0) std::memcpy(staging_ + unread, *src, size_t(take));
  *src += take;
  *left -= take;
  read_ = staging_;
  end_ = staging_ + unread + take;
}

// Must run before Fill, while staging still holds only bytes from earlier samples. If the sample
// has no time, the running clock simply continues.
void Ac3DecoderFilter::SetStartTime(IMediaSample* sample, const BYTE* src, long bytes) {
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return;
  startTime_ = start;
  timeOffset_ = 0;
  // A frame that began in earlier data comes first: its time lies one frame before.
  bool waiting = false;
  for (const BYTE* p = read_; p + 1 < end_; ++p)
    if (p[0] == 0x0B && p[1] == 0x77) { waiting = true; break; }
  // The sync word itself can be split, with 0x0B as the last staged byte and 0x77 as the first new
  // one.
  if (!waiting && end_ > read_ && end_[-1] == 0x0B && bytes > 0 && src[0] == 0x77) waiting = true;
  // At 48000 Hz a sample stamped 1000000 gives 680000 for the frame already under way, so the
  // first frame starting in the new data lands on 1000000.
  if (waiting) startTime_ -= frameDuration_;
}

void Ac3DecoderFilter::Convert(const uint8_t* pcm, BYTE* dst) const {
  // The decoder's own layout is already 16-bit stereo, so the frame is copied whole.
  if (outBits_ == 16 && outChannels_ == 2) {
    std::memcpy(dst, pcm, Ac3Decoder::kFrameOutputBytes);
    return;
  }
  for (int i = 0; i < 1536; ++i) {
    const int l = int16_t(uint16_t(pcm[4 * i] | (pcm[4 * i + 1] << 8)));
    const int r = int16_t(uint16_t(pcm[4 * i + 2] | (pcm[4 * i + 3] << 8)));
    if (outChannels_ == 1) {
      // The sum is formed in int, so two full-scale channels cannot overflow before halving.
      const int m = (l + r) >> 1;
      if (outBits_ == 16) {
        dst[2 * i] = BYTE(m & 0xff);
        dst[2 * i + 1] = BYTE((m >> 8) & 0xff);
      } else {
        // 8-bit PCM is unsigned with silence at 128: -32768 maps to 0, 0 to 128 and 32767 to 255.
        dst[i] = BYTE((m >> 8) + 128);
      }
    } else {
      dst[2 * i] = BYTE((l >> 8) + 128);
      dst[2 * i + 1] = BYTE((r >> 8) + 128);
    }
  }
}

// The caller keeps its reference to the sample and releases it after this returns.
HRESULT Ac3DecoderFilter::DeliverOutput(IMediaSample* out, long produced, REFERENCE_TIME duration) {
  out->SetSyncPoint(TRUE);
  out->SetActualDataLength(produced);
  REFERENCE_TIME start = startTime_ + timeOffset_;
  if (start < 0) return S_OK;  // before the stream's start: not delivered
  // The next buffer starts where this one stops: two frames at 48000 Hz move the offset on by
  // 640000.
  timeOffset_ += duration;
  REFERENCE_TIME stop = start + duration;
  out->SetTime(&start, &stop);
  return m_pOutput->Deliver(out);
}

HRESULT Ac3DecoderFilter::DecodeStaged() {
  IMediaSample* out = nullptr;
  BYTE* base = nullptr;
  long capacity = 0, produced = 0;
  REFERENCE_TIME duration = 0;
  HRESULT hr = S_OK;
  for (;;) {
    span_ = Ac3InputSpan{};
    span_.capacity = Ac3Decoder::kFrameOutputBytes;
    span_.frameCount = 1;
    span_.input = read_;
    span_.inputEnd = end_;
    span_.output = pcm_;
    const int result = decoder_->Decode(&span_);
    // Taken over even when no frame came out, because the decoder may have skipped bytes that
    // cannot start one.
    read_ = const_cast<BYTE*>(span_.input);
    if (result != kAc3Decoded) break;  // needs more data, or no sync word in what is staged
    // The output sample is fetched only once a frame has been decoded, so input that completes no
    // frame never takes a buffer from the allocator.
    if (!out) {
      hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr)) return hr;
      hr = out->GetPointer(&base);
      if (FAILED(hr)) {
        out->Release();
        return hr;
      }
      capacity = out->GetSize();
      produced = 0;
      duration = 0;
      if (capacity < outputBytesPerFrame_) {
        out->Release();
        return E_UNEXPECTED;
      }
    }
    Convert(pcm_, base + produced);
    produced += outputBytesPerFrame_;
    duration += frameDuration_;
    // Sends the buffer once another frame would not fit. With 12288 bytes and 6144 per frame, the
    // first frame leaves room (12288 is not above 12288) and the second triggers delivery.
    if (produced + outputBytesPerFrame_ > capacity) {
      hr = DeliverOutput(out, produced, duration);
      out->Release();
      out = nullptr;
      if (FAILED(hr)) return hr;
    }
  }
  // A partly filled buffer goes out now, so no output sample is held between calls.
  if (out) {
    hr = DeliverOutput(out, produced, duration);
    out->Release();
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT Ac3DecoderFilter::Receive(IMediaSample* sample) {
  if (!decoder_) return E_UNEXPECTED;
  // The reset comes before the time is read, since it zeroes the clock and drops the bytes
  // SetStartTime would search.
  if (sample->IsDiscontinuity() == S_OK) ResetStaging();
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  const BYTE* src = data;
  long left = std::clamp<long>(sample->GetActualDataLength(), 0, std::max<long>(0, sample->GetSize()));
  if (sample->IsSyncPoint() == S_OK) SetStartTime(sample, src, left);
  do {
    const long before = left;
    Fill(&src, &left);
    hr = DecodeStaged();
    if (FAILED(hr)) return hr;
    if (left == before) break;  // nothing more fits (cannot happen: a frame is below half the buffer)
  } while (left > 0);
  return S_OK;
}

HRESULT Ac3DecoderFilter::EndOfStream() {
  CAutoLock lock(&m_csReceive);
  if (!decoder_) return VFW_E_WRONG_STATE;
  // Complete frames still staged are decoded first; an incomplete tail is dropped.
  HRESULT hr = DecodeStaged();
  // Staging is cleared before end of stream is passed on, and that is passed on even if the last
  // decode failed; the decode error takes precedence in the result.
  ResetStaging();
  HRESULT eos = CTransformFilter::EndOfStream();
  return FAILED(hr) ? hr : eos;
}

HRESULT Ac3DecoderFilter::EndFlush() {
  // Holding the receive lock keeps Receive from using the staging buffer while it is emptied.
  CAutoLock lock(&m_csReceive);
  ResetStaging();
  return CTransformFilter::EndFlush();
}
