/*
 * Joins DV video frames and 16-bit stereo PCM into interleaved DV samples. Each input pin's
 * Receive copies its data into a queue, calls Emit to deliver the frames that have enough sound,
 * and then waits if its input has run too far ahead. Emit may run on either input's thread:
 * m_deliverMu keeps the output in order, while m_mu guards the queues and flags and is released
 * during delivery. Stop, flushes, ends of stream and failures set a flag under m_mu and signal
 * m_cv to wake a waiting input. The first failure stays in m_failure until the filter is paused
 * again from the stopped state.
 */
#include "platform/dshow/filters/DvMux.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/DvEncoder.h"

extern "C" {
#include <libavcodec/dv_profile.h>
}

namespace {

// A DIF sequence is 150 blocks of 80 bytes, or 12000 bytes, so an NTSC frame of 120000 bytes has
// ten sequences and a PAL frame of 144000 has twelve.
constexpr size_t kBlock = 80;
constexpr size_t kSequenceBlocks = 150;
// How far one input may run ahead of the other before it waits.
constexpr size_t kMaxFramesAhead = 8;
constexpr DWORD kMaxSecondsOfSoundAhead = 3;

const WAVEFORMATEX* Wave(const CMediaType* mt) {
  // The limit is two bytes below the full structure, so the older PCM format block without cbSize
  // passes too. Code that uses the returned pointer must therefore not read cbSize.
  if (!mt || mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX) - 2 || !mt->pbFormat)
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
}

const VIDEOINFOHEADER* VideoInfo(const CMediaType* mt) {
  if (!mt || mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
    return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
}

// The sampling frequency code of the audio source pack: 0 48 kHz, 1 44.1 kHz, 2 32 kHz.
int RateCode(DWORD rate) { return rate == 32000 ? 2 : rate == 44100 ? 1 : 0; }

// The four data bytes of an audio pack: source (0x50) or source control (0x51); `second` marks
// the second half of the frame's DIF sequences, which carries the right channel.
void SoundPack(uint8_t id, bool ntsc, DWORD rate, int samples, bool second, uint8_t out[4]) {
  if (id == 0x50) {
    // The pack has only six bits for the number of samples, so it stores the excess over the least
    // number allowed for the standard and rate. For PAL at 48 kHz, 1920 - 1896 = 24 is stored; for
    // an NTSC frame of 1601 samples it is 21.
    const int minimum = ntsc ? (rate == 32000 ? 1053 : rate == 44100 ? 1452 : 1580)
                             : (rate == 32000 ? 1264 : rate == 44100 ? 1742 : 1896);
    out[0] = static_cast<uint8_t>(0x80 | 0x40 | ((samples - minimum) & 0x3F));  // unlocked, frame size
    out[1] = static_cast<uint8_t>(second ? 0x01 : 0x00);  // one channel per block set, stereo pair
    out[2] = static_cast<uint8_t>(0x80 | 0x40 | (ntsc ? 0 : 0x20));  // 50 or 60 fields, 2-channel mode
    out[3] = static_cast<uint8_t>(0x80 | (RateCode(rate) << 3));    // no emphasis, 16-bit linear
  } else {
    out[0] = 0x1C;  // copy free, digital source, no compression information
    out[1] = 0xCF;  // no start or end point, original recording
    out[2] = static_cast<uint8_t>(0x80 | (ntsc ? 0x78 : 0x64));  // forward at normal speed
    out[3] = 0xFF;
  }
}

// Which pack each of the nine audio blocks of a DIF sequence carries (even and odd sequences).
constexpr uint8_t kPackOrder[2][9] = {{0xFF, 0xFF, 0xFF, 0x50, 0x51, 0x52, 0x53, 0xFF, 0xFF},
                                      {0x50, 0x51, 0x52, 0x53, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Puts the first pack byte in the lowest bits of the DWORD. The PAL 48 kHz source pack D8 00 E0 80
// becomes 0x80E000D8.
uint32_t Le32(const uint8_t b[4]) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

int CDvMux::SamplesInFrame(bool ntsc, DWORD rate, int64_t frame) {
  // At 25 frames per second the accepted rates divide evenly, for example 48000 / 25 = 1920
  // samples in every frame.
  if (!ntsc) return static_cast<int>(rate / 25);
  // 29.97 frames per second: the share of frame n is what the running count gives it.
  const auto upTo = [rate](int64_t n) { return n * static_cast<int64_t>(rate) * 1001 / 30000; };
  // Taking the difference of two running totals keeps rounding errors from adding up. At 48 kHz
  // frames 0 to 4 get 1601, 1602, 1601, 1602 and 1602 samples, 8008 together, which is exactly
  // five frames' worth. The result depends on the frame number, so a frame must be sized and
  // written under the same number.
  return static_cast<int>(upTo(frame + 1) - upTo(frame));
}

// Overwrites the audio blocks and time code of a finished DV frame in place and leaves the video
// blocks alone. The pcm array must hold samples x 2 interleaved values. Returns false, with
// nothing written, if the data is not a single-channel DV frame of exactly the given size.
bool CDvMux::WriteSound(uint8_t* dv, size_t size, const int16_t* pcm, int samples, DWORD rate, int64_t frame) {
  const AVDVProfile* sys = av_dv_frame_profile(nullptr, dv, static_cast<unsigned>(size));
  if (!sys || static_cast<size_t>(sys->frame_size) != size || sys->n_difchan != 1 || !sys->audio_shuffle) return false;
  const bool ntsc = sys->dsf == 0;
  const size_t words = static_cast<size_t>(samples) * 2;
  // The frame's time code (hours, minutes, seconds, frames at the nominal 25 or 30 frames a
  // second, counted without dropped frames), in every sync block of the subcode.
  const int64_t perSecond = ntsc ? 30 : 25;
  // Packs a number below 100 as two decimal digits, so 29 becomes 0x29. NTSC frame 1825 is one
  // minute and 25 frames, which gives frames 0x25, seconds 0x80, minutes 0x81 and hours 0xC0 with
  // the marker bits included.
  const auto bcd = [](int64_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); };
  const uint8_t timecode[5] = {0x13, bcd(frame % perSecond), static_cast<uint8_t>(0x80 | bcd(frame / perSecond % 60)),
                               static_cast<uint8_t>(0x80 | bcd(frame / perSecond / 60 % 60)),
                               static_cast<uint8_t>(0xC0 | bcd(frame / perSecond / 3600 % 24))};
  for (int seq = 0; seq < sys->difseg_size; ++seq) {
    uint8_t* base = dv + static_cast<size_t>(seq) * kSequenceBlocks * kBlock;
    const bool second = seq >= sys->difseg_size / 2;
    // Blocks 1 and 2 of a sequence hold the subcode. Each has six sync blocks of eight bytes after
    // its 3-byte block ID, and the five time code bytes come after the three ID bytes of a sync
    // block, hence the offset of 6.
    for (size_t b = 1; b <= 2; ++b)
      for (size_t k = 0; k < 6; ++k) std::memcpy(base + b * kBlock + 6 + k * 8, timecode, sizeof timecode);
    for (int j = 0; j < 9; ++j) {
      // The first audio block follows six header, subcode and auxiliary blocks. Fifteen video
      // blocks lie between one audio block and the next, which makes the step 16.
      uint8_t* blk = base + (6 + static_cast<size_t>(j) * 16) * kBlock;
      const uint8_t id = kPackOrder[seq & 1][j];
      blk[3] = id;
      if (id == 0x50 || id == 0x51) {
        SoundPack(id, ntsc, rate, samples, second, blk + 4);
      } else {
        // A payload of all ones means that the pack carries no information, so packs 0x52 and 0x53
        // are present but empty.
        std::memset(blk + 4, 0xFF, 4);
      }
      for (int d = 8; d < 80; d += 2) {
        // DV scatters neighbouring samples over the frame so that damage to one block does not
        // wipe out a continuous stretch of sound. The profile's shuffle table gives the first
        // index for this block and the stride leads to the next ones. Both index the interleaved
        // left and right values.
        const size_t of = sys->audio_shuffle[seq][j] + static_cast<size_t>((d - 8) / 2) * sys->audio_stride;
        // A frame has room for more samples than it carries: NTSC has 10 x 9 x 36 = 3240 values,
        // while 1602 stereo samples fill 3204. The places left over get silence, and pcm is not
        // read past its end.
        int v = of < words ? pcm[of] : 0;
        if (v == -32768) v = -32767;  // 0x8000 marks a lost sample
        // DV stores samples with the high byte first, so the bytes are written one by one and not
        // copied from memory.
        blk[d] = static_cast<uint8_t>((v >> 8) & 0xFF);
        blk[d + 1] = static_cast<uint8_t>(v & 0xFF);
      }
    }
  }
  return true;
}

// Builds the single output type for a standard and sound rate. UpdateOutputType and the output pin
// compare against it as a whole, so the result must depend on nothing but these two arguments.
CMediaType CDvMux::OutputType(bool ntsc, DWORD rate) {
  CMediaType mt;
  mt.majortype = MEDIATYPE_Interleaved;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_DvInfo;
  auto* info = reinterpret_cast<DVINFO*>(mt.AllocFormatBuffer(sizeof(DVINFO)));
  // Frame 0 stands for the whole stream in the format block. In NTSC later frames can have one
  // sample more, and WriteSound records the true number in each frame.
  const int n = SamplesInFrame(ntsc, rate, 0);
  uint8_t p[4];
  SoundPack(0x50, ntsc, rate, n, false, p);
  info->dwDVAAuxSrc = Le32(p);
  SoundPack(0x51, ntsc, rate, n, false, p);
  info->dwDVAAuxCtl = Le32(p);
  SoundPack(0x50, ntsc, rate, n, true, p);
  info->dwDVAAuxSrc1 = Le32(p);
  SoundPack(0x51, ntsc, rate, n, true, p);
  info->dwDVAAuxCtl1 = Le32(p);
  // Video source (colour, 525 or 625 lines, standard definition) and control (copy free, 4:3).
  const uint8_t vs[4] = {0xFF, 0xFF, static_cast<uint8_t>(0xC0 | (ntsc ? 0 : 0x20)), 0xFF};
  const uint8_t vc[4] = {0x3F, 0xC8, 0xFC, 0xFF};
  info->dwDVVAuxSrc = Le32(vs);
  info->dwDVVAuxCtl = Le32(vc);
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = CDvVideoEncoder::FrameBytes(ntsc);
  mt.bTemporalCompression = FALSE;
  return mt;
}

CUnknown* CDvMux::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDvMux(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

CDvMux::CDvMux(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("DV Mux", outer, &m_lock, CLSID_DVMux, phr),
      m_videoIn(this, phr, u"Stream 0", true),
      m_audioIn(this, phr, u"Stream 1", false),
      m_output(this, phr) {}

// Graph builders count pins from 0 until they get null, so the numbers must run without a gap.
CBasePin* CDvMux::GetPin(int n) {
  switch (n) {
    case 0: return &m_videoIn;
    case 1: return &m_audioIn;
    case 2: return &m_output;
    default: return nullptr;
  }
}

// An unconnected video input counts as PAL, so the output pin can offer a type before any input is
// connected.
bool CDvMux::Ntsc() {
  if (!m_videoIn.IsConnected()) return false;
  const VIDEOINFOHEADER* vih = VideoInfo(&m_videoIn.CurrentMediaType());
  return vih && std::abs(vih->bmiHeader.biHeight) == 480;
}

DWORD CDvMux::Rate() {
  // 48 kHz is assumed while there is no sound input; the output type needs some rate even for a
  // graph without sound.
  if (!m_audioIn.IsConnected()) return 48000;
  const WAVEFORMATEX* w = Wave(&m_audioIn.CurrentMediaType());
  return w ? w->nSamplesPerSec : 48000;
}

// Connects the output again when the inputs now ask for another type than it has.
void CDvMux::UpdateOutputType() {
  if (!m_output.IsConnected()) return;
  CMediaType want = OutputType(Ntsc(), Rate());
  if (m_output.CurrentMediaType() == want) return;
  IPin* peer = m_output.GetConnected();
  if (!peer) return;
  // Disconnecting releases the references the pins hold on each other, so this extra one keeps the
  // peer alive until it has been connected again.
  peer->AddRef();
  m_output.Disconnect();
  peer->Disconnect();
  m_output.Connect(peer, &want);
  peer->Release();
}

// Has to be called with m_mu held. It also clears m_failure and m_stopping, which otherwise would
// keep the next run from delivering anything.
void CDvMux::ResetLocked() {
  m_frames.clear();
  m_pcm.clear();
  m_framesOut = 0;
  m_videoEnded = m_audioEnded = m_eosSent = false;
  m_stopping = m_flushing = false;
  m_failure = S_OK;
}

HRESULT CDvMux::Pause() {
  CAutoLock lock(&m_lock);
  // Queues and counters start afresh only when coming from the stopped state. Pausing a running
  // graph must keep the queued frames and the frame number.
  if (m_State == State_Stopped) {
    std::lock_guard<std::mutex> g(m_mu);
    ResetLocked();
  }
  return CBaseFilter::Pause();
}

HRESULT CDvMux::Stop() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    // The flag is set and waiting inputs are woken before the base class stops the pins, because
    // an upstream thread could otherwise still be asleep inside Receive while its filter tries to
    // stop.
    m_stopping = true;
  }
  m_cv.notify_all();
  return CBaseFilter::Stop();
}

// Says whether the oldest picture can go out. The sound needed is that of the next frame number,
// for example 1601 stereo samples or 3202 values for NTSC frame 0 at 48 kHz. With the sound ended
// or not connected, a picture alone is enough.
bool CDvMux::ReadyLocked() {
  if (m_frames.empty() || m_stopping || m_flushing) return false;
  if (m_audioEnded || !m_audioIn.IsConnected()) return true;
  const int need = SamplesInFrame(Ntsc(), Rate(), m_framesOut);
  return m_pcm.size() >= static_cast<size_t>(need) * 2;
}

void CDvMux::MaybeEndLocked(bool* sendEos) {
  const bool videoDone = m_videoEnded || !m_videoIn.IsConnected();
  // The video alone decides the end. Sound left after the last picture has no frame to go into and
  // is dropped, and m_eosSent makes sure that the end is reported once.
  if (videoDone && m_frames.empty() && !m_eosSent && !m_stopping && !m_flushing) {
    m_eosSent = true;
    m_pcm.clear();
    *sendEos = true;
  }
}

HRESULT CDvMux::Emit() {
  // Held across the whole loop, so two input threads cannot take frames 5 and 6 and deliver them
  // in the wrong order. It is taken before m_mu, and that order must be kept to avoid a deadlock.
  std::lock_guard<std::mutex> d(m_deliverMu);
  const bool ntsc = Ntsc();
  const DWORD rate = Rate();
  for (;;) {
    Frame f;
    std::vector<int16_t> sound;
    int64_t number = 0;
    bool sendEos = false;
    {
      std::lock_guard<std::mutex> g(m_mu);
      if (FAILED(m_failure)) return m_failure;
      if (!ReadyLocked()) {
        MaybeEndLocked(&sendEos);
        if (!sendEos) break;
      } else {
        f = std::move(m_frames.front());
        m_frames.pop_front();
        // The number rises for every frame taken, with or without sound, and gives both the sample
        // count and the substitute time stamp.
        number = m_framesOut++;
        const size_t want = static_cast<size_t>(SamplesInFrame(ntsc, rate, number)) * 2;
        const size_t take = std::min(want, m_pcm.size());
        sound.assign(m_pcm.begin(), m_pcm.begin() + static_cast<std::ptrdiff_t>(take));
        // Only the last frames can come up short, since ReadyLocked waits for the full amount
        // while the sound is still running.
        sound.resize(want, 0);  // the sound ended: silence
        m_pcm.erase(m_pcm.begin(), m_pcm.begin() + static_cast<std::ptrdiff_t>(take));
      }
    }
    // m_mu has been released by now. Delivery can block for a long time, and Stop or BeginFlush
    // must be able to set their flags meanwhile.
    m_cv.notify_all();
    if (sendEos) {
      m_output.DeliverEndOfStream();
      return S_OK;
    }
    HRESULT hr = S_OK;
    // Without a sound input the frame passes through byte for byte, including the audio blocks and
    // time code it came with.
    if (m_audioIn.IsConnected() &&
        !WriteSound(f.data.data(), f.data.size(), sound.data(), static_cast<int>(sound.size() / 2), rate, number))
      hr = E_FAIL;
    IMediaSample* out = nullptr;
    if (SUCCEEDED(hr)) hr = m_output.GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (SUCCEEDED(hr)) {
      BYTE* p = nullptr;
      out->GetPointer(&p);
      if (!p || out->GetSize() < static_cast<LONG>(f.data.size())) {
        hr = E_FAIL;
      } else {
        std::memcpy(p, f.data.data(), f.data.size());
        out->SetActualDataLength(static_cast<LONG>(f.data.size()));
        out->SetSyncPoint(TRUE);
        if (f.timed) {
          out->SetTime(&f.start, &f.stop);
        } else {
          // A picture without time stamps gets its place from the frame number: PAL frame 3 runs
          // from 1200000 to 1600000, that is from 120 to 160 ms.
          REFERENCE_TIME a = number * CDvVideoEncoder::FrameTime(ntsc), b = a + CDvVideoEncoder::FrameTime(ntsc);
          out->SetTime(&a, &b);
        }
        hr = m_output.Deliver(out);
      }
      out->Release();
    }
    if (hr != S_OK) {
      std::lock_guard<std::mutex> g(m_mu);
      // Keeping the result makes both inputs fail from here on, and the signal wakes the one that
      // may be waiting. Results that are neither S_OK nor an error are stored as E_FAIL, since the
      // other checks look only for failure codes.
      m_failure = FAILED(hr) ? hr : E_FAIL;
      m_cv.notify_all();
      return m_failure;
    }
  }
  return S_OK;
}

// Input pins -----------------------------------------------------------------------------------

CDvMuxInputPin::CDvMuxInputPin(CDvMux* mux, HRESULT* phr, LPCWSTR name, bool video)
    : CBaseInputPin("DV Mux input", mux, &mux->m_lock, phr, name), m_mux(mux), m_video(video) {}

HRESULT CDvMuxInputPin::CheckMediaType(const CMediaType* mt) {
  if (m_video) {
    const VIDEOINFOHEADER* vih = VideoInfo(mt);
    // The frame height decides the standard for the whole filter, so only the two DV sizes pass.
    if (!vih || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_dvsd) return VFW_E_TYPE_NOT_ACCEPTED;
    const LONG h = std::abs(vih->bmiHeader.biHeight);
    return vih->bmiHeader.biWidth == 720 && (h == 480 || h == 576) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  const WAVEFORMATEX* w = Wave(mt);
  if (!w || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  if (w->wFormatTag != WAVE_FORMAT_PCM || w->nChannels != 2 || w->wBitsPerSample != 16 || w->nBlockAlign != 4)
    return VFW_E_TYPE_NOT_ACCEPTED;
  // 44.1 kHz is refused here although the pack and sample count functions above can work with it.
  return w->nSamplesPerSec == 48000 || w->nSamplesPerSec == 32000 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDvMuxInputPin::CompleteConnect(IPin* receivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
  // The input's format may change the output type, for example from the assumed PAL to NTSC, so an
  // output that is already connected has to be renegotiated.
  if (SUCCEEDED(hr)) m_mux->UpdateOutputType();
  return hr;
}

HRESULT CDvMuxInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE* p = nullptr;
  sample->GetPointer(&p);
  const LONG len = sample->GetActualDataLength();
  if (!p || len < 0) return E_POINTER;
  {
    std::unique_lock<std::mutex> l(m_mux->m_mu);
    if (FAILED(m_mux->m_failure)) return m_mux->m_failure;
    if (m_video) {
      if (static_cast<DWORD>(len) != CDvVideoEncoder::FrameBytes(m_mux->Ntsc())) return E_INVALIDARG;
      CDvMux::Frame f;
      // The data is copied because the upstream filter may reuse the sample's buffer once Receive
      // has returned.
      f.data.assign(p, p + len);
      f.timed = sample->GetTime(&f.start, &f.stop) == S_OK;
      m_mux->m_frames.push_back(std::move(f));
    } else if (!m_mux->m_videoEnded || !m_mux->m_frames.empty()) {
      const auto* s = reinterpret_cast<const int16_t*>(p);
      m_mux->m_pcm.insert(m_mux->m_pcm.end(), s, s + len / 2);
    }
  }
  hr = m_mux->Emit();
  if (FAILED(hr)) return hr;
  std::unique_lock<std::mutex> l(m_mux->m_mu);
  CDvMux* m = m_mux;
  // Counted in single values, not stereo pairs: at 48 kHz the limit is 48000 x 2 x 3 = 288000.
  const size_t soundLimit = static_cast<size_t>(m->Rate()) * 2 * kMaxSecondsOfSoundAhead;
  // Holds back the input that is ahead. Video waits only with more than eight pictures queued and
  // sound only with none queued, so the two cannot block each other. Sound over its limit still
  // passes while pictures wait, because they may need it. The predicate is tested again after
  // every wake-up, and Stop, a flush or a failure ends the wait.
  m->m_cv.wait(l, [&] {
    if (m->m_stopping || m->m_flushing || FAILED(m->m_failure)) return true;
    if (m_video) return m->m_frames.size() <= kMaxFramesAhead || m->m_audioEnded;
    return m->m_pcm.size() <= soundLimit || !m->m_frames.empty() || m->m_videoEnded;
  });
  return FAILED(m->m_failure) ? m->m_failure : S_OK;
}

HRESULT CDvMuxInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  {
    std::lock_guard<std::mutex> g(m_mux->m_mu);
    (m_video ? m_mux->m_videoEnded : m_mux->m_audioEnded) = true;
  }
  m_mux->m_cv.notify_all();
  // The end of one input can release what the other has queued: once the sound ends, waiting
  // pictures go out padded with silence. If the video has ended and its queue is empty, this call
  // passes the end of stream on.
  m_mux->Emit();
  return S_OK;
}

HRESULT CDvMuxInputPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  {
    std::lock_guard<std::mutex> g(m_mux->m_mu);
    // A flush on either input empties both queues, since sound and pictures are matched by their
    // order alone. While the flag is set, Emit takes no more frames and reports no end of stream.
    m_mux->m_flushing = true;
    m_mux->m_frames.clear();
    m_mux->m_pcm.clear();
  }
  m_mux->m_cv.notify_all();
  // Passed on after m_mu is released, so that a delivery blocked downstream can return and its
  // thread can go on to take the lock.
  m_mux->m_output.DeliverBeginFlush();
  return hr;
}

HRESULT CDvMuxInputPin::EndFlush() {
  {
    std::lock_guard<std::mutex> g(m_mux->m_mu);
    // Cleared before the flush ends downstream and in the base class, so the mux is ready to queue
    // when this pin accepts samples again.
    m_mux->m_flushing = false;
  }
  m_mux->m_output.DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

// Output pin -----------------------------------------------------------------------------------

CDvMuxOutputPin::CDvMuxOutputPin(CDvMux* mux, HRESULT* phr)
    : CBaseOutputPin("DV Mux output", mux, &mux->m_lock, phr, u"Output"), m_mux(mux) {}

HRESULT CDvMuxOutputPin::CheckMediaType(const CMediaType* mt) {
  // The whole type must match, format block included. A type for another sound rate is therefore
  // refused even though its GUIDs are the same.
  return mt && *mt == CDvMux::OutputType(m_mux->Ntsc(), m_mux->Rate()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDvMuxOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = CDvMux::OutputType(m_mux->Ntsc(), m_mux->Rate());
  return S_OK;
}

HRESULT CDvMuxOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  // Buffers are sized for PAL, the larger of the two standards, so 144000 bytes hold an NTSC frame
  // of 120000 as well.
  const LONG size = static_cast<LONG>(CDvVideoEncoder::FrameBytes(false));
  request->cBuffers = request->cBuffers < 4 ? 4 : request->cBuffers;
  request->cbBuffer = request->cbBuffer < size ? size : request->cbBuffer;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant less than was asked for, and Emit would then fail on every frame, so
  // the connection is refused here instead.
  return actual.cbBuffer < size ? E_FAIL : S_OK;
}

namespace {
const REGPINTYPES kVideoIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd}};
const REGPINTYPES kAudioIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const REGPINTYPES kOut[] = {{&MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd}};
// The pins are described in the same order and under the same names as GetPin and the constructor
// use.
const AMOVIESETUP_PIN kPins[] = {{u"Stream 0", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, kVideoIn},
                                 {u"Stream 1", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, kAudioIn},
                                 {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kOut}};
const AMOVIESETUP_FILTER kSetup{&CLSID_DVMux, u"DV Mux", MERIT_DO_NOT_USE, 3, kPins};
const dshow::BuiltinFilterInstaller g_dvMux(kSetup, &CDvMux::CreateInstance);
}  // namespace
