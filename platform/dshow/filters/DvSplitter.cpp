/*
 * Splits an interleaved DV stream into a video stream and a PCM sound stream, one frame at a time.
 * Connecting the input fixes both output types, so the output pins refuse to talk about types
 * until then, and breaking the input takes the outputs down with it. Each received sample goes
 * through DeliverFrame, which copies it whole to the video pin and then has FrameSound demux the
 * same bytes for the audio pin. Frames, end of stream and the end of a flush are serialised by
 * m_csReceive, while the start of a flush passes without that lock.
 */
#include "platform/dshow/filters/DvSplitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/dshow/CPosPassThru.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
constexpr DWORD kNtscFrame = 120000;
constexpr DWORD kPalFrame = 144000;

// The subtypes the input takes; VideoType later carries the accepted one over to the video output
// unchanged.
bool IsDvSubtype(const GUID& g) {
  return g == MEDIASUBTYPE_dvsd || g == MEDIASUBTYPE_dvhd || g == MEDIASUBTYPE_dvsl;
}

// One DV frame through libavformat's DV reader, from memory.
struct FrameBytes {
  // Borrowed from the caller: the bytes must outlive the AVIOContext that reads them. pos stays
  // within 0 to size.
  const BYTE* data;
  size_t size;
  size_t pos;
};
// Read callback for AVIOContext. The end is signalled with AVERROR_EOF rather than a zero count,
// and a short read near the end is normal: asked for 32768 bytes at a time, a 120000-byte frame
// gives three full reads, then 21696 bytes, then the end.
int ReadFrameBytes(void* opaque, uint8_t* buf, int n) {
  auto* f = static_cast<FrameBytes*>(opaque);
  if (f->pos >= f->size) return AVERROR_EOF;
  size_t k = std::min(f->size - f->pos, static_cast<size_t>(n));
  std::memcpy(buf, f->data + f->pos, k);
  f->pos += k;
  return static_cast<int>(k);
}
int64_t SeekFrameBytes(void* opaque, int64_t off, int whence) {
  auto* f = static_cast<FrameBytes*>(opaque);
  // AVSEEK_FORCE is only a hint that may be or'ed into whence; left in, it would make the
  // comparisons below fail.
  whence &= ~AVSEEK_FORCE;
  int64_t p;
  // A size query reports the length and must not move the position.
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(f->size);
  if (whence == SEEK_SET) p = off;
  else if (whence == SEEK_CUR) p = static_cast<int64_t>(f->pos) + off;
  else if (whence == SEEK_END) p = static_cast<int64_t>(f->size) + off;
  else return -1;
  // A target equal to the size is allowed, and the next read then reports the end. With 144000
  // bytes, an offset of -80 from the end gives 143920; anything outside the frame is refused and
  // pos is left alone.
  if (p < 0 || p > static_cast<int64_t>(f->size)) return -1;
  f->pos = static_cast<size_t>(p);
  return p;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Types

CMediaType CDvSplitter::VideoType(const GUID& subtype, DWORD frameBytes) {
  CMediaType mt;
  const bool ntsc = frameBytes == kNtscFrame;
  const LONG w = 720, h = ntsc ? 480 : 576;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
  vih->rcSource = RECT{0, 0, w, h};
  vih->rcTarget = vih->rcSource;
  // Units of 100 ns: 333667 is 29.97 frames a second, 400000 is 25.
  vih->AvgTimePerFrame = ntsc ? 333667 : 400000;
  // Computed in double because the product passes 32 bits: 120000 * 8 * 1e7 is 9.6e12. The results
  // are about 28.77 Mbit/s for NTSC and exactly 28.8 Mbit/s for PAL.
  vih->dwBitRate = static_cast<DWORD>(static_cast<double>(frameBytes) * 8 * 1e7 / vih->AvgTimePerFrame);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = w;
  vih->bmiHeader.biHeight = h;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  // The first field of these subtype GUIDs is the FOURCC itself, so it serves directly as the
  // compression code.
  vih->bmiHeader.biCompression = subtype.Data1;
  vih->bmiHeader.biSizeImage = frameBytes;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.formattype = FORMAT_VideoInfo;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = frameBytes;
  return mt;
}

CMediaType CDvSplitter::AudioType(const BYTE* dvinfo, size_t size, DWORD frameBytes) {
  // The audio source pack's fourth byte: bits 5-3 the sampling frequency (0 48 kHz, 1 44.1 kHz,
  // 2 32 kHz).  A record without it means 48 kHz.
  DWORD rate = 48000;
  // A missing or short record skips this block and leaves the 48 kHz default.
  if (dvinfo && size >= sizeof(DVINFO)) {
    DVINFO info;
    std::memcpy(&info, dvinfo, sizeof info);
    // The fourth byte is bits 24-31 of the little-endian DWORD, so its bit 3 is bit 27 here. A
    // fourth byte of 0x10 gives 2, hence 32000; values other than 1 and 2 fall back to 48000.
    unsigned smp = (info.dwDVAAuxSrc >> 27) & 7;
    rate = smp == 1 ? 44100 : smp == 2 ? 32000 : 48000;
  }
  (void)frameBytes;
  CMediaType mt;
  auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  std::memset(w, 0, sizeof(WAVEFORMATEX));
  w->wFormatTag = WAVE_FORMAT_PCM;
  w->nChannels = 2;
  w->nSamplesPerSec = rate;
  w->wBitsPerSample = 16;
  // Two channels of two bytes make 4 bytes per sample pair, so 32000 Hz comes to 128000 bytes a
  // second.
  w->nBlockAlign = 4;
  w->nAvgBytesPerSec = rate * 4;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = 4;
  return mt;
}

// ---------------------------------------------------------------------------------------------
// Input pin

CDvSplitterInputPin::CDvSplitterInputPin(CDvSplitter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("dv splitter input", filter, lock, phr, u"Input"), m_pSplitter(filter) {}

HRESULT CDvSplitterInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Interleaved || !IsDvSubtype(mt->subtype)) return S_FALSE;
  // A type without a format record is accepted too; CompleteConnect then passes no record to
  // AudioType, which settles on 48 kHz.
  if (mt->formattype != FORMAT_DvInfo && mt->formattype != GUID_NULL && mt->formattype != FORMAT_None) return S_FALSE;
  return S_OK;
}

// Derives both output types from the agreed input type. The output pins compare against and offer
// these stored types, so they must be set before either output can connect.
HRESULT CDvSplitterInputPin::CompleteConnect(IPin* receivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  const CMediaType& mt = CurrentMediaType();
  // Only an exact 120000 selects NTSC; any other sample size, zero included, is treated as PAL.
  DWORD frame = mt.lSampleSize == kNtscFrame ? kNtscFrame : kPalFrame;
  m_pSplitter->m_videoType = CDvSplitter::VideoType(mt.subtype, frame);
  m_pSplitter->m_audioType = CDvSplitter::AudioType(mt.formattype == FORMAT_DvInfo ? mt.pbFormat : nullptr,
                                                   mt.formattype == FORMAT_DvInfo ? mt.cbFormat : 0, frame);
  return S_OK;
}

// The output types were derived from this connection, so the outputs must not stay connected once
// it goes.
HRESULT CDvSplitterInputPin::BreakConnect() {
  for (CDvSplitterOutputPin* p : {m_pSplitter->m_pVideo.get(), m_pSplitter->m_pAudio.get()})
    if (p->IsConnected()) {
      // The peer is disconnected first, because our own Disconnect drops the pointer to it.
      p->GetConnected()->Disconnect();
      p->Disconnect();
    }
  return CBaseInputPin::BreakConnect();
}

HRESULT CDvSplitterInputPin::Receive(IMediaSample* sample) {
  // Held for the whole delivery, so that EndOfStream and EndFlush wait for a frame in progress. It
  // also guards the filter's m_pcm scratch buffer.
  CAutoLock l(&m_pSplitter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE, as during a flush, must go back upstream as it is, without delivering the frame.
  if (hr != S_OK) return hr;
  return m_pSplitter->DeliverFrame(sample);
}

HRESULT CDvSplitterInputPin::EndOfStream() {
  // Waiting for the lock keeps the end of stream behind the last frame on both outputs.
  CAutoLock l(&m_pSplitter->m_csReceive);
  for (CDvSplitterOutputPin* p : {m_pSplitter->m_pVideo.get(), m_pSplitter->m_pAudio.get()})
    if (p->IsConnected()) p->DeliverEndOfStream();
  return S_OK;
}

// Takes no m_csReceive: a Receive blocked downstream may be holding it, and this call is what
// releases that block. The base call comes first so that new samples are turned away before the
// flush travels on.
HRESULT CDvSplitterInputPin::BeginFlush() {
  CBaseInputPin::BeginFlush();
  for (CDvSplitterOutputPin* p : {m_pSplitter->m_pVideo.get(), m_pSplitter->m_pAudio.get()})
    if (p->IsConnected()) p->DeliverBeginFlush();
  return S_OK;
}

HRESULT CDvSplitterInputPin::EndFlush() {
  // Waits for any Receive still unwinding, so no old frame is delivered after the flush has ended
  // downstream.
  CAutoLock l(&m_pSplitter->m_csReceive);
  for (CDvSplitterOutputPin* p : {m_pSplitter->m_pVideo.get(), m_pSplitter->m_pAudio.get()})
    if (p->IsConnected()) p->DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

HRESULT CDvSplitterInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  for (CDvSplitterOutputPin* p : {m_pSplitter->m_pVideo.get(), m_pSplitter->m_pAudio.get()})
    if (p->IsConnected()) p->DeliverNewSegment(start, stop, rate);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Output pins

CDvSplitterOutputPin::CDvSplitterOutputPin(CDvSplitter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                                           bool video)
    : CBaseOutputPin("dv splitter output", filter, lock, phr, name), m_pSplitter(filter), m_video(video) {}

CDvSplitterOutputPin::~CDvSplitterOutputPin() = default;

HRESULT CDvSplitterOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Seeking interfaces are answered by a pass-through object tied to the input pin, which hands
  // requests upstream; the rest goes to the base class.
  if (CPosPassThruHolder::Answers(riid))
    return m_position.Query(m_pLock, riid, ppv, "Pass through", GetOwner(), m_pSplitter->m_pInput.get());
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDvSplitterOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!m_pSplitter->m_pInput->IsConnected() || !mt) return E_UNEXPECTED;
  // The whole type must match the stored one, so a peer cannot negotiate a different rate, size or
  // subtype.
  return *mt == (m_video ? m_pSplitter->m_videoType : m_pSplitter->m_audioType) ? S_OK : S_FALSE;
}

HRESULT CDvSplitterOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (!m_pSplitter->m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_video ? m_pSplitter->m_videoType : m_pSplitter->m_audioType;
  return S_OK;
}

HRESULT CDvSplitterOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  // Video: one DV frame; sound: the most one frame carries (1944 stereo samples at 48 kHz).
  LONG need = m_video ? static_cast<LONG>(kPalFrame) : 2000 * 4;
  if (request->cBuffers < 4) request->cBuffers = 4;
  if (request->cbBuffer < need) request->cbBuffer = need;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant less than was asked for, and a buffer below need could not hold a full
  // frame's data.
  return actual.cbBuffer < need ? E_FAIL : S_OK;
}

// ---------------------------------------------------------------------------------------------
// Filter

CDvSplitter::CDvSplitter(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("DV Splitter", outer, &m_csFilter, CLSID_DVSplitter, phr) {
  // All three pins share m_csFilter for state and connection changes; m_csReceive is kept apart
  // for streaming.
  m_pInput = std::make_unique<CDvSplitterInputPin>(this, &m_csFilter, phr);
  m_pVideo = std::make_unique<CDvSplitterOutputPin>(this, &m_csFilter, phr, u"DVVidOut0", true);
  m_pAudio = std::make_unique<CDvSplitterOutputPin>(this, &m_csFilter, phr, u"AudOut00", false);
}

CDvSplitter::~CDvSplitter() = default;

CUnknown* CDvSplitter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDvSplitter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

int CDvSplitter::GetPinCount() { return 3; }

// Index order matches the registered pin table: input, video, sound. Valid indexes are 0 to 2, in
// step with GetPinCount.
CBasePin* CDvSplitter::GetPin(int n) {
  switch (n) {
    case 0: return m_pInput.get();
    case 1: return m_pVideo.get();
    case 2: return m_pAudio.get();
    default: return nullptr;
  }
}

// Opens a fresh in-memory demuxer for each frame, so nothing carries over between frames. Returns
// true once at least one audio packet has been taken; pcm is emptied first, so on failure the
// caller sees no stale sound.
bool CDvSplitter::FrameSound(const BYTE* frame, size_t size, std::vector<BYTE>* pcm) {
  pcm->clear();
  const AVInputFormat* dv = av_find_input_format("dv");
  if (!dv) return false;
  FrameBytes fb{frame, size, 0};
  const int ioSize = 32 * 1024;
  auto* ioBuf = static_cast<unsigned char*>(av_malloc(ioSize));
  if (!ioBuf) return false;
  AVIOContext* io = avio_alloc_context(ioBuf, ioSize, 0, &fb, &ReadFrameBytes, nullptr, &SeekFrameBytes);
  if (!io) {
    // The buffer belongs to the AVIOContext only once that exists; until then it has to be freed
    // here.
    av_free(ioBuf);
    return false;
  }
  AVFormatContext* fmt = avformat_alloc_context();
  bool ok = false;
  if (fmt) {
    fmt->pb = io;
    // Marks pb as ours, so avformat_close_input leaves it alone and it can be released below.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&fmt, nullptr, dv, nullptr) >= 0) {
      AVPacket* pkt = av_packet_alloc();
      int audioStream = -1;
      while (pkt && av_read_frame(fmt, pkt) >= 0) {
        AVStream* st = fmt->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            (audioStream < 0 || audioStream == pkt->stream_index)) {
          audioStream = pkt->stream_index;
          pcm->insert(pcm->end(), pkt->data, pkt->data + pkt->size);
          ok = true;
        }
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      avformat_close_input(&fmt);
    } else {
      // avformat_open_input has already freed the context when it fails, so there is nothing left
      // to close.
      fmt = nullptr;
    }
  }
  // Freed through io rather than ioBuf, since libavformat may have replaced the buffer meanwhile;
  // avio_context_free does not free it.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return ok;
}

// Sends video first, then sound, both with the input's times and flags. A failure on the video pin
// returns at once, so that frame's sound is not sent; a success code other than S_OK is remembered
// and returned after the sound has gone out.
HRESULT CDvSplitter::DeliverFrame(IMediaSample* in) {
  BYTE* src = nullptr;
  in->GetPointer(&src);
  LONG len = in->GetActualDataLength();
  // An empty sample is swallowed as a success, so the stream goes on.
  if (!src || len <= 0) return S_OK;
  REFERENCE_TIME start = 0, end = 0;
  HRESULT th = in->GetTime(&start, &end);
  const bool timed = SUCCEEDED(th);
  // Only the start is known here, so the shortest possible duration, 100 ns, stands in for the
  // stop time.
  if (th == VFW_S_NO_STOP_TIME) end = start + 1;
  HRESULT result = S_OK;
  if (m_pVideo->IsConnected()) {
    IMediaSample* out = nullptr;
    HRESULT hr = m_pVideo->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    LONG n = std::min(len, out->GetSize());
    std::memcpy(dst, src, static_cast<size_t>(n));
    out->SetActualDataLength(n);
    if (timed) out->SetTime(&start, &end);
    out->SetSyncPoint(TRUE);
    out->SetPreroll(in->IsPreroll() == S_OK ? TRUE : FALSE);
    out->SetDiscontinuity(in->IsDiscontinuity() == S_OK ? TRUE : FALSE);
    hr = m_pVideo->Deliver(out);
    out->Release();
    if (FAILED(hr)) return hr;
    if (hr != S_OK) result = hr;
  }
  if (m_pAudio->IsConnected()) {
    // A frame without readable sound sends nothing on the audio pin and is not an error.
    if (FrameSound(src, static_cast<size_t>(len), &m_pcm) && !m_pcm.empty()) {
      IMediaSample* out = nullptr;
      HRESULT hr = m_pAudio->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr)) return hr;
      BYTE* dst = nullptr;
      out->GetPointer(&dst);
      LONG n = std::min(static_cast<LONG>(m_pcm.size()), out->GetSize());
      // Trims to whole stereo pairs of 4 bytes, so a cut never splits a sample: 7682 bytes would
      // become 7680.
      n -= n % 4;
      std::memcpy(dst, m_pcm.data(), static_cast<size_t>(n));
      out->SetActualDataLength(n);
      if (timed) out->SetTime(&start, &end);
      out->SetSyncPoint(TRUE);
      out->SetPreroll(in->IsPreroll() == S_OK ? TRUE : FALSE);
      out->SetDiscontinuity(in->IsDiscontinuity() == S_OK ? TRUE : FALSE);
      hr = m_pAudio->Deliver(out);
      out->Release();
      if (FAILED(hr)) return hr;
    }
  }
  return result;
}

namespace {
const REGPINTYPES kDvIn[] = {{&MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd},
                             {&MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvhd},
                             {&MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsl}};
const REGPINTYPES kDvVideoOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd}};
const REGPINTYPES kDvAudioOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The four flags are rendered, output, zero instances allowed and many instances allowed. Only the
// sound pin may have zero instances.
const AMOVIESETUP_PIN kDvPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 3, kDvIn},
                                   {u"DVVidOut0", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kDvVideoOut},
                                   {u"AudOut00", FALSE, TRUE, TRUE, FALSE, nullptr, nullptr, 1, kDvAudioOut}};
const AMOVIESETUP_FILTER kDvSetup{&CLSID_DVSplitter, u"DV Splitter", MERIT_NORMAL, 3, kDvPins};
// A namespace-scope object, so its constructor receives the setup record and the creation function
// during static initialisation, without an explicit call here.
const dshow::BuiltinFilterInstaller g_dvSplitter(kDvSetup, &CDvSplitter::CreateInstance);
}  // namespace
