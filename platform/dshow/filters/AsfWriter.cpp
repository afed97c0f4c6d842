/*
 * Encodes pictures and sound arriving on the input pins and muxes them into one ASF file.
 * Configure builds the pins from a profile, and Pause out of the stopped state calls Open, which
 * prepares an encoder per connected pin and writes the header. Samples then go from a pin's
 * Receive through Write to the encoder, and Drain carries the packets to the muxer. The last
 * stream to end makes StreamEnded call Finish, which completes and closes the file. The muxer, the
 * encoders and their stream states live in one Output, used under m_mux; where m_lock is needed
 * too, it is taken first.
 */
#include "platform/dshow/filters/AsfWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/com/ComMemory.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/win/WinStrings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorWriteFault = 29;

const VIDEOINFOHEADER* VideoInfo(const CMediaType* mt) {
  // The size is checked before the cast, so a caller may read the whole header once the result is
  // not null.
  if (!mt || mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
    return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
}

const WAVEFORMATEX* Wave(const CMediaType* mt) {
  // Two bytes less than the full structure are enough, so a plain PCM block without the trailing
  // cbSize passes. Users of the result must therefore not read cbSize.
  if (!mt || mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX) - 2 || !mt->pbFormat)
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
}

// A failed write of the muxer as the system's code: a full disk or a write fault.
HRESULT WriteFailure(int averror) {
  // EFBIG counts as a full disk; every other error, an encoder's included, becomes a write fault.
  // For example ENOSPC gives 112, hence 0x80070070.
  return HRESULT_FROM_WIN32(averror == AVERROR(ENOSPC) || averror == AVERROR(EFBIG) ? kErrorDiskFull : kErrorWriteFault);
}

}  // namespace

struct CWmAsfWriter::Output {
  struct Stream {
    bool video = false;
    AVCodecContext* enc = nullptr;
    // Belongs to fmt and is freed with it, which is why the destructor leaves it alone.
    AVStream* st = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* frame = nullptr;
    // Two channels are the most this can hold. Both vectors grow and shrink together, so the size
    // of the first speaks for both.
    std::vector<float> pending[2];  // sound not yet encoded, per channel
    int64_t nextPts = 0;             // sound: the next sample's number; picture: the last picture's
    bool started = false, ended = false;
    // Stop time, in 100 ns units, of the last sample that carried times; 0 until one has come.
    LONGLONG lastEnd = 0;
  };
  AVFormatContext* fmt = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<Stream> streams;  // by pin index; enc NULL for a pin not connected
  std::string path;
  bool finished = false;

  ~Output() {
    for (Stream& s : streams) {
      avcodec_free_context(&s.enc);
      sws_freeContext(s.sws);
      av_frame_free(&s.frame);
    }
    if (fmt) {
      // The file handle must be closed first, since freeing the format context does not close it.
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
    av_packet_free(&pkt);
  }

  // Writes every packet the encoder has ready.
  int Drain(Stream& s) {
    for (;;) {
      int r = avcodec_receive_packet(s.enc, pkt);
      // EAGAIN means the encoder wants more input, EOF that it has been flushed dry. Both are the
      // normal end of the loop.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      // The muxer may replace the stream's time base when the header is written, so the encoder's
      // stamps have to be converted to the one now in force.
      av_packet_rescale_ts(pkt, s.enc->time_base, s.st->time_base);
      pkt->stream_index = s.st->index;
      // The call takes over the packet's data and leaves pkt blank, so the same packet serves the
      // next round.
      r = av_interleaved_write_frame(fmt, pkt);
      if (r < 0) return r;
      // Output is buffered, so a failed write may show only in the I/O context's error and not in
      // the muxer's return value.
      if (fmt->pb && fmt->pb->error < 0) return fmt->pb->error;
    }
  }

  // Cuts the waiting sound into frames of the encoder's size and keeps the rest for the next call.
  // With n = 2048 and 5000 samples waiting, two frames go out and 904 stay; when last is set,
  // those 904 go out too, followed by 1144 zeros.
  int EncodeSound(Stream& s, bool last) {
    const int n = s.enc->frame_size > 0 ? s.enc->frame_size : 2048;
    const int channels = s.enc->ch_layout.nb_channels;
    while (s.pending[0].size() >= static_cast<size_t>(n) || (last && !s.pending[0].empty())) {
      // The encoder may still hold a reference to the buffer of the frame sent before, which must
      // not be overwritten.
      if (av_frame_make_writable(s.frame) < 0) return AVERROR(ENOMEM);
      s.frame->nb_samples = n;
      const size_t have = std::min(s.pending[0].size(), static_cast<size_t>(n));
      for (int ch = 0; ch < channels; ++ch) {
        auto* out = reinterpret_cast<float*>(s.frame->data[ch]);
        std::copy(s.pending[ch].begin(), s.pending[ch].begin() + static_cast<std::ptrdiff_t>(have), out);
        std::fill(out + have, out + n, 0.0f);  // the last frame is filled up with silence
        s.pending[ch].erase(s.pending[ch].begin(), s.pending[ch].begin() + static_cast<std::ptrdiff_t>(have));
      }
      s.frame->pts = s.nextPts;
      // The sound's time base is one sample, so the stamp advances by the frame's sample count.
      s.nextPts += n;
      int r = avcodec_send_frame(s.enc, s.frame);
      if (r < 0) return r;
      r = Drain(s);
      if (r < 0) return r;
    }
    return 0;
  }
};

CUnknown* CWmAsfWriter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CWmAsfWriter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

CWmAsfWriter::CWmAsfWriter(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("WM ASF Writer", outer, &m_lock, CLSID_WMAsfWriter, phr) {
  DWORD count = 0;
  const wmf::SystemProfile* all = wmf::SystemProfiles(WMT_VER_8_0, &count);
  // Starts on the first system profile, which agrees with m_profileIndex being 0, so the filter
  // has its pins without any configuration call.
  if (count) Configure(&all[0]);
}

// An unfinished file is removed here too. A finished one stays, because Finish has already closed
// its handle and Abandon deletes only a file that is still open.
CWmAsfWriter::~CWmAsfWriter() { Abandon(); }

HRESULT CWmAsfWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSinkFilter || riid == IID_IFileSinkFilter2)
    return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
  if (riid == IID_IConfigAsfWriter) return GetInterface(static_cast<IConfigAsfWriter*>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CWmAsfWriter::GetPinCount() { return static_cast<int>(m_pins.size()); }

// The pointer is borrowed: no reference is added, and the next successful Configure destroys the
// pin behind it.
CBasePin* CWmAsfWriter::GetPin(int n) {
  return n >= 0 && n < static_cast<int>(m_pins.size()) ? m_pins[static_cast<size_t>(n)].get() : nullptr;
}

// Replaces the pins by those the profile asks for. All refusals come before the first change, so a
// refused call leaves the old pins and profile in place.
HRESULT CWmAsfWriter::Configure(const wmf::SystemProfile* profile) {
  CAutoLock lock(&m_lock);
  if (m_State != State_Stopped) return VFW_E_WRONG_STATE;
  // Clearing m_pins destroys the pin objects, which must not happen while another filter's pin is
  // connected to one.
  for (auto& p : m_pins)
    if (p->IsConnected()) return VFW_E_ALREADY_CONNECTED;
  m_pins.clear();
  m_profile = profile;
  HRESULT hr = S_OK;
  // The profile's streams in its order: the sound first when it has one.
  if (profile->sampleRate)
    m_pins.push_back(std::make_unique<CAsfWriterInputPin>(this, &hr, u"Audio Input 01", false, static_cast<int>(m_pins.size())));
  // Each pin's index is the vector's size before it is added, so it equals its place in m_pins and
  // in Output::streams. The picture gets 1 after a sound pin, and 0 when the profile has no sound.
  if (profile->width)
    m_pins.push_back(std::make_unique<CAsfWriterInputPin>(this, &hr, u"Video Input 01", true, static_cast<int>(m_pins.size())));
  // Tells existing pin enumerators that their view of the pins is out of date.
  IncrementPinVersion();
  return hr;
}

// IConfigAsfWriter --------------------------------------------------------------------------

HRESULT CWmAsfWriter::ConfigureFilterUsingProfileId(DWORD profileId) {
  DWORD count = 0;
  const wmf::SystemProfile* all = wmf::SystemProfiles(WMT_VER_8_0, &count);
  if (profileId >= count) return E_INVALIDARG;
  HRESULT hr = Configure(&all[profileId]);
  // Stored only after success, so a refused change does not alter the id that is reported.
  if (SUCCEEDED(hr)) m_profileIndex = profileId;
  return hr;
}

HRESULT CWmAsfWriter::GetCurrentProfileId(DWORD* profileId) {
  if (!profileId) return E_POINTER;
  *profileId = m_profileIndex;
  return S_OK;
}

HRESULT CWmAsfWriter::ConfigureFilterUsingProfileGuid(REFGUID) { return E_NOTIMPL; }
HRESULT CWmAsfWriter::GetCurrentProfileGuid(GUID*) { return E_NOTIMPL; }

HRESULT CWmAsfWriter::ConfigureFilterUsingProfile(IWMProfile* profile) {
  if (!profile) return E_POINTER;
  const wmf::SystemProfile* p = wmf::DescribedProfile(profile);
  if (!p) return E_INVALIDARG;  // only the system profiles can be written
  DWORD count = 0;
  const wmf::SystemProfile* all = wmf::SystemProfiles(WMT_VER_8_0, &count);
  HRESULT hr = Configure(p);
  // The id is the distance from the start of the table: an entry at all + 3 gives 3. The range
  // test comes first because the subtraction only has meaning inside the table.
  if (SUCCEEDED(hr) && all && p >= all && p < all + count) m_profileIndex = static_cast<DWORD>(p - all);
  return hr;
}

HRESULT CWmAsfWriter::GetCurrentProfile(IWMProfile** profile) {
  if (!profile) return E_POINTER;
  *profile = nullptr;
  IWMProfileManager* manager = nullptr;
  HRESULT hr = wmf::WMCreateProfileManager(&manager);
  if (FAILED(hr)) return hr;
  // Loads the profile anew from the stored id. The caller receives its own reference and must
  // release it; the manager is needed only for this call.
  hr = manager->LoadSystemProfile(m_profileIndex, profile);
  manager->Release();
  return hr;
}

HRESULT CWmAsfWriter::SetIndexMode(BOOL indexFile) {
  CAutoLock lock(&m_lock);
  m_index = indexFile ? TRUE : FALSE;
  return S_OK;
}

HRESULT CWmAsfWriter::GetIndexMode(BOOL* indexFile) {
  if (!indexFile) return E_POINTER;
  *indexFile = m_index;
  return S_OK;
}

// IFileSinkFilter2 --------------------------------------------------------------------------

HRESULT CWmAsfWriter::SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE*) {
  if (!file) return E_POINTER;
  CAutoLock lock(&m_lock);
  // Open reads the name when the filter leaves the stopped state, so a change during a run is
  // refused.
  if (m_State != State_Stopped) return VFW_E_WRONG_STATE;
  m_file = file;
  return S_OK;
}

HRESULT CWmAsfWriter::GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) {
  if (!file) return E_POINTER;
  CAutoLock lock(&m_lock);
  *file = nullptr;
  if (m_file.empty()) return E_FAIL;
  // Counts the terminating zero as well: five characters take 12 bytes. The caller frees the block
  // with CoTaskMemFree.
  const size_t bytes = (m_file.size() + 1) * sizeof(OLECHAR);
  *file = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*file) return E_OUTOFMEMORY;
  std::memcpy(*file, m_file.c_str(), bytes);
  if (mt) std::memset(mt, 0, sizeof *mt);
  return S_OK;
}

HRESULT CWmAsfWriter::SetMode(DWORD flags) {
  // Overwrite is the one flag known here; any other bit refuses the call and leaves the mode
  // unchanged. The mode is looked at only in Open, so a change during a run counts from the next
  // start.
  if (flags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  m_mode = flags;
  return S_OK;
}

HRESULT CWmAsfWriter::GetMode(DWORD* flags) {
  if (!flags) return E_POINTER;
  *flags = m_mode;
  return S_OK;
}

// Streaming ---------------------------------------------------------------------------------

HRESULT CWmAsfWriter::Pause() {
  CAutoLock lock(&m_lock);
  if (m_State == State_Stopped) {
    // The file is opened before the base class changes state, so a failure leaves the filter
    // stopped. Going from running to paused skips this and keeps the file going.
    HRESULT hr = Open();
    if (FAILED(hr)) return hr;
  }
  return CBaseFilter::Pause();
}

HRESULT CWmAsfWriter::Stop() {
  CAutoLock lock(&m_lock);
  HRESULT hr = CBaseFilter::Stop();
  // Waits for a Write or StreamEnded still at work on another thread before the output is taken
  // away.
  std::lock_guard<std::recursive_mutex> g(m_mux);
  // A file whose streams have not all ended is not a good file.
  if (m_out && !m_out->finished) Abandon();
  m_out.reset();
  return hr;
}

// Builds the whole output in a local object and hands it to m_out only at the end. On an early
// return the destructor of Output frees what was made so far, and m_out stays empty, so Write
// refuses samples.
HRESULT CWmAsfWriter::Open() {
  std::lock_guard<std::recursive_mutex> g(m_mux);
  m_out.reset();
  m_written = 0;
  m_failed = false;
  if (m_file.empty() || !m_profile) return VFW_E_WRONG_STATE;
  bool any = false;
  for (auto& p : m_pins) any = any || p->IsConnected();
  if (!any) return VFW_E_NOT_CONNECTED;
  auto out = std::make_unique<Output>();
  out->path = win::WideToUtf8(m_file);
  struct stat st {};
  // Without the overwrite flag a file that has content is refused, while an empty one may be
  // replaced. The check precedes avio_open, which would truncate the file.
  if (!(m_mode & AM_FILE_OVERWRITE) && ::stat(out->path.c_str(), &st) == 0 && st.st_size > 0)
    return HRESULT_FROM_WIN32(kErrorFileExists);
  if (avformat_alloc_output_context2(&out->fmt, nullptr, "asf", out->path.c_str()) < 0 || !out->fmt) return E_OUTOFMEMORY;
  out->pkt = av_packet_alloc();
  if (!out->pkt) return E_OUTOFMEMORY;
  const wmf::SystemProfile& p = *m_profile;
  // One entry per pin, connected or not, so that a pin's index can be used directly. Entries
  // skipped below keep a null enc.
  out->streams.resize(m_pins.size());
  for (size_t i = 0; i < m_pins.size(); ++i) {
    CAsfWriterInputPin* pin = m_pins[i].get();
    if (!pin->IsConnected()) continue;
    Output::Stream& s = out->streams[i];
    s.video = pin->IsVideo();
    const AVCodec* codec = avcodec_find_encoder(s.video ? AV_CODEC_ID_WMV2 : AV_CODEC_ID_WMAV2);
    if (!codec) return VFW_E_NO_ACCEPTABLE_TYPES;
    s.enc = avcodec_alloc_context3(codec);
    s.frame = av_frame_alloc();
    if (!s.enc || !s.frame) return E_OUTOFMEMORY;
    s.enc->thread_count = 1;
    if (s.video) {
      s.enc->width = static_cast<int>(p.width);
      s.enc->height = static_cast<int>(p.height);
      s.enc->pix_fmt = AV_PIX_FMT_YUV420P;
      // The time base is one picture, the inverse of the rate, so picture stamps are plain picture
      // numbers.
      s.enc->time_base = AVRational{static_cast<int>(p.rateDen), static_cast<int>(p.rateNum)};
      s.enc->framerate = AVRational{static_cast<int>(p.rateNum), static_cast<int>(p.rateDen)};
      s.enc->bit_rate = p.videoBitrate;
      // A key picture at least every three seconds: 30000/1001 pictures a second times 3 is 89.91,
      // rounded to 90.
      s.enc->gop_size = static_cast<int>(std::lround(static_cast<double>(p.rateNum) / p.rateDen * 3));
    } else {
      s.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
      s.enc->sample_rate = static_cast<int>(p.sampleRate);
      av_channel_layout_default(&s.enc->ch_layout, p.channels);
      s.enc->bit_rate = p.audioBitrate;
      s.enc->time_base = AVRational{1, static_cast<int>(p.sampleRate)};
    }
    // Such a container keeps the codec's setup data in its own header. The flag has to be set
    // before the encoder is opened.
    if (out->fmt->oformat->flags & AVFMT_GLOBALHEADER) s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(s.enc, codec, nullptr) < 0) return VFW_E_NO_ACCEPTABLE_TYPES;
    s.st = avformat_new_stream(out->fmt, nullptr);
    if (!s.st) return E_OUTOFMEMORY;
    // Must follow avcodec_open2, since opening the encoder fills in setup data that the header
    // needs.
    avcodec_parameters_from_context(s.st->codecpar, s.enc);
    s.st->time_base = s.enc->time_base;
    if (s.video) {
      s.frame->format = s.enc->pix_fmt;
      s.frame->width = s.enc->width;
      s.frame->height = s.enc->height;
      // Size stays the same on both sides; only the pixel format changes, from 24-bit BGR to
      // planar YUV.
      s.sws = sws_getContext(s.enc->width, s.enc->height, AV_PIX_FMT_BGR24, s.enc->width, s.enc->height, s.enc->pix_fmt,
                             SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
      if (!s.sws) return E_OUTOFMEMORY;
    } else {
      s.frame->format = s.enc->sample_fmt;
      s.frame->nb_samples = s.enc->frame_size > 0 ? s.enc->frame_size : 2048;
      av_channel_layout_copy(&s.frame->ch_layout, &s.enc->ch_layout);
      s.frame->sample_rate = s.enc->sample_rate;
    }
    // Allocates from the format and dimensions just set, so those have to come first.
    if (av_frame_get_buffer(s.frame, 0) < 0) return E_OUTOFMEMORY;
  }
  // The file is created only after every encoder has opened, so a refused format leaves nothing on
  // disk.
  int r = avio_open(&out->fmt->pb, out->path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return HRESULT_FROM_WIN32(r == AVERROR(ENOENT) ? 3u : 5u);
  r = avformat_write_header(out->fmt, nullptr);
  if (r < 0 || out->fmt->pb->error < 0) {
    avio_closep(&out->fmt->pb);
    ::unlink(out->path.c_str());
    return WriteFailure(r < 0 ? r : out->fmt->pb->error);
  }
  m_out = std::move(out);
  return S_OK;
}

// Only the first failure removes the file and sends the event; later calls just return their code.
// The output is gone afterwards, so a caller must return at once and not touch its Stream
// reference again.
HRESULT CWmAsfWriter::Fail(HRESULT hr) {
  std::lock_guard<std::recursive_mutex> g(m_mux);
  if (!m_failed.exchange(true)) {
    Abandon();
    NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
  }
  return hr;
}

void CWmAsfWriter::Abandon() {
  std::lock_guard<std::recursive_mutex> g(m_mux);
  if (!m_out) return;
  // Path and open state are saved first because the reset destroys the object holding them. The
  // reset also closes the file, which is then deleted.
  std::string path = m_out->path;
  const bool opened = m_out->fmt && m_out->fmt->pb;
  m_out.reset();
  if (opened) ::unlink(path.c_str());
}

// Encodes one sample and moves the reported position. The lock is held throughout, so samples from
// different pins take turns at the muxer.
HRESULT CWmAsfWriter::Write(CAsfWriterInputPin* pin, IMediaSample* sample) {
  std::lock_guard<std::recursive_mutex> g(m_mux);
  if (m_failed) return E_FAIL;
  if (!m_out) return VFW_E_WRONG_STATE;
  Output::Stream& s = m_out->streams[static_cast<size_t>(pin->Index())];
  if (!s.enc || s.ended) return VFW_E_WRONG_STATE;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG len = sample->GetActualDataLength();
  if (!data || len < 0) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  // Only S_OK means that both times are valid; a sample with a start time alone is treated as
  // untimed.
  const bool timed = sample->GetTime(&start, &stop) == S_OK;
  int r = 0;
  if (s.video) {
    const VIDEOINFOHEADER* vih = VideoInfo(&pin->CurrentMediaType());
    const int w = s.enc->width, h = s.enc->height;
    const LONG stride = static_cast<LONG>(DibStride(w, 24));
    // Guards the scaler, which reads h full rows from the sample.
    if (!vih || len < stride * h) return E_INVALIDARG;
    const bool bottomUp = vih->bmiHeader.biHeight > 0;
    // A positive height means the bottom row is stored first. Reading then starts at the last row
    // and steps backwards: with a stride of 960 and 240 rows, at byte 229440 with a step of -960.
    const uint8_t* planes[1] = {bottomUp ? data + static_cast<size_t>(stride) * static_cast<size_t>(h - 1) : data};
    const int strides[1] = {bottomUp ? -stride : stride};
    if (av_frame_make_writable(s.frame) < 0) return Fail(E_OUTOFMEMORY);
    sws_scale(s.sws, planes, strides, 0, h, s.frame->data, s.frame->linesize);
    // Turns 100 ns units into a picture number: at 30 pictures a second, 10000000 becomes 30. An
    // untimed picture takes the number after the last one.
    int64_t pts = timed ? av_rescale_q(start, AVRational{1, 10000000}, s.enc->time_base) : s.nextPts + 1;
    // The encoder needs rising stamps. Two pictures that both round to 30 are numbered 30 and 31.
    if (s.started && pts <= s.nextPts) pts = s.nextPts + 1;
    s.nextPts = pts;
    s.started = true;
    s.frame->pts = pts;
    r = avcodec_send_frame(s.enc, s.frame);
    if (r >= 0) r = m_out->Drain(s);
  } else {
    const int channels = s.enc->ch_layout.nb_channels;
    if (!s.started) {
      // Only the first sample's time places the sound. From then on samples are counted, so later
      // stamps do not move it.
      s.nextPts = timed ? av_rescale_q(start, AVRational{1, 10000000}, s.enc->time_base) : 0;
      s.started = true;
      // Decoders give nothing for the first frame of a WMA stream: it is one of silence, stamped
      // one frame early, so the sound plays from its first sample at its time (the muxer moves
      // every stream later by that frame rather than write a negative time).
      const int lead = s.enc->frame_size > 0 ? s.enc->frame_size : 2048;
      for (int ch = 0; ch < channels; ++ch) s.pending[ch].assign(static_cast<size_t>(lead), 0.0f);
      // With a start at one second, 44100 samples a second and a lead of 2048, the silence is
      // stamped 42052 and the real sound begins at 44100. A start at 0 gives a negative stamp.
      s.nextPts -= lead;
    }
    const auto* pcm = reinterpret_cast<const int16_t*>(data);
    // Counts whole sample groups, 4 bytes each in stereo; leftover bytes at the end are dropped.
    const LONG frames = len / (2 * channels);
    // Splits the interleaved samples into one list per channel and scales them to the range from
    // -1.0 to just under 1.0.
    for (LONG i = 0; i < frames; ++i)
      for (int ch = 0; ch < channels; ++ch) s.pending[ch].push_back(pcm[i * channels + ch] / 32768.0f);
    r = m_out->EncodeSound(s, false);
  }
  if (r < 0) return Fail(WriteFailure(r));
  if (timed) s.lastEnd = stop;
  // Written up to where the stream furthest behind has come.
  LONGLONG least = -1;
  // Streams that have ended are passed over so they do not hold the position back. With the
  // picture at 5 s and the sound at 4.2 s, the result is 42000000; a connected stream without a
  // timed sample holds it at 0.
  for (const Output::Stream& o : m_out->streams)
    if (o.enc && !o.ended) least = least < 0 ? o.lastEnd : std::min(least, o.lastEnd);
  if (least >= 0) m_written = least;
  return S_OK;
}

// Flushes one stream. S_OK means that this was the last one and the file is complete; S_FALSE
// means that others are still open or that this stream had already ended.
HRESULT CWmAsfWriter::StreamEnded(CAsfWriterInputPin* pin) {
  std::lock_guard<std::recursive_mutex> g(m_mux);
  if (m_failed || !m_out) return E_FAIL;
  Output::Stream& s = m_out->streams[static_cast<size_t>(pin->Index())];
  if (!s.enc || s.ended) return S_FALSE;
  // Sound left over from the last full frame has to be encoded before the encoder is flushed;
  // pictures are never held back here.
  int r = s.video ? 0 : m_out->EncodeSound(s, true);
  // A null frame puts the encoder into flushing, and Drain then collects what it still holds.
  if (r >= 0 && avcodec_send_frame(s.enc, nullptr) >= 0) r = m_out->Drain(s);
  if (r < 0) return Fail(WriteFailure(r));
  s.ended = true;
  for (const Output::Stream& o : m_out->streams)
    if (o.enc && !o.ended) return S_FALSE;  // the others are still coming
  return Finish();
}

// Runs with m_mux held by StreamEnded, once no connected stream is open.
HRESULT CWmAsfWriter::Finish() {
  LONGLONG last = 0;
  // Now the longest stream decides the final position, not the one furthest behind as in Write.
  for (const Output::Stream& o : m_out->streams)
    if (o.enc) last = std::max(last, o.lastEnd);
  int r = av_write_trailer(m_out->fmt);
  // An error can surface in the trailer, in the flush of the buffer or on closing. Each step is
  // checked, and the first error found is kept.
  if (r >= 0 && m_out->fmt->pb->error < 0) r = m_out->fmt->pb->error;
  if (r >= 0) {
    avio_flush(m_out->fmt->pb);
    r = m_out->fmt->pb->error < 0 ? m_out->fmt->pb->error : 0;
  }
  int closed = avio_closep(&m_out->fmt->pb);
  if (r >= 0 && closed < 0) r = closed;
  if (r < 0) {
    ::unlink(m_out->path.c_str());
    // The file had to be deleted just before this: its handle is already closed, so Abandon,
    // called by Fail, would leave it on disk.
    return Fail(WriteFailure(r));
  }
  m_out->finished = true;
  m_written = last;
  return S_OK;
}

// IMediaSeeking -----------------------------------------------------------------------------

HRESULT CWmAsfWriter::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  *caps = AM_SEEKING_CanGetCurrentPos;
  return S_OK;
}
HRESULT CWmAsfWriter::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  const DWORD want = *caps;
  *caps &= AM_SEEKING_CanGetCurrentPos;
  // All wanted bits present gives S_OK, some S_FALSE, none E_FAIL. Asking for nothing gives S_OK.
  return *caps == want ? S_OK : (*caps ? S_FALSE : E_FAIL);
}
HRESULT CWmAsfWriter::IsFormatSupported(const GUID* format) {
  return format && *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
HRESULT CWmAsfWriter::QueryPreferredFormat(GUID* format) { return GetTimeFormat(format); }
HRESULT CWmAsfWriter::GetTimeFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
HRESULT CWmAsfWriter::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }
// S_FALSE would pass for success with a caller using SUCCEEDED, so an unsupported format is turned
// into an error.
HRESULT CWmAsfWriter::SetTimeFormat(const GUID* format) { return IsFormatSupported(format) == S_OK ? S_OK : E_INVALIDARG; }
HRESULT CWmAsfWriter::GetDuration(LONGLONG*) { return E_NOTIMPL; }
HRESULT CWmAsfWriter::GetStopPosition(LONGLONG*) { return E_NOTIMPL; }
HRESULT CWmAsfWriter::GetCurrentPosition(LONGLONG* current) {
  // Read from an atomic without taking m_mux, so polling for progress does not wait for an encoder
  // at work.
  if (!current) return E_POINTER;
  *current = m_written.load();
  return S_OK;
}
HRESULT CWmAsfWriter::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  // A null format stands for the current one, which can only be media time, so an accepted
  // conversion copies the value.
  if ((targetFormat && *targetFormat != TIME_FORMAT_MEDIA_TIME) || (sourceFormat && *sourceFormat != TIME_FORMAT_MEDIA_TIME))
    return E_INVALIDARG;
  *target = source;
  return S_OK;
}
HRESULT CWmAsfWriter::SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) { return E_NOTIMPL; }
HRESULT CWmAsfWriter::GetPositions(LONGLONG* current, LONGLONG* stop) {
  // The current position is filled in even when the call then fails because a stop position was
  // asked for too.
  if (current) *current = m_written.load();
  if (stop) return E_NOTIMPL;
  return S_OK;
}
HRESULT CWmAsfWriter::GetAvailable(LONGLONG*, LONGLONG*) { return E_NOTIMPL; }
HRESULT CWmAsfWriter::SetRate(double rate) { return rate == 1.0 ? S_OK : E_INVALIDARG; }
HRESULT CWmAsfWriter::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}
HRESULT CWmAsfWriter::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

// Input pins --------------------------------------------------------------------------------

CAsfWriterInputPin::CAsfWriterInputPin(CWmAsfWriter* writer, HRESULT* phr, LPCWSTR name, bool video, int index)
    : CRenderedInputPin("ASF Writer input", writer, &writer->m_lock, phr, name), m_writer(writer), m_video(video), m_index(index) {}

// Accepts only what Write can take without conversion: the exact size, rate and channel count of
// the profile. Write relies on this and does not check them again.
HRESULT CAsfWriterInputPin::CheckMediaType(const CMediaType* mt) {
  const wmf::SystemProfile* p = m_writer->m_profile;
  if (!p || !mt) return VFW_E_TYPE_NOT_ACCEPTED;
  if (m_video) {
    const VIDEOINFOHEADER* vih = VideoInfo(mt);
    if (!vih || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_RGB24) return VFW_E_TYPE_NOT_ACCEPTED;
    // Either sign of the height passes; Write reads the sign to find the row order.
    return vih->bmiHeader.biWidth == p->width && std::abs(vih->bmiHeader.biHeight) == p->height &&
                   vih->bmiHeader.biBitCount == 24 && vih->bmiHeader.biCompression == BI_RGB
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  const WAVEFORMATEX* w = Wave(mt);
  if (!w || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  // A block must be two bytes per channel, 4 in stereo, since Write steps through the data on that
  // basis.
  return w->wFormatTag == WAVE_FORMAT_PCM && w->wBitsPerSample == 16 && w->nChannels == p->channels &&
                 w->nSamplesPerSec == p->sampleRate && w->nBlockAlign == 2 * p->channels
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAsfWriterInputPin::GetMediaType(int position, CMediaType*) {
  // No types are offered, so the connecting output pin has to propose one that CheckMediaType
  // accepts.
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CAsfWriterInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // Anything but S_OK, such as S_FALSE during a flush, goes back to the sender and the sample is
  // not written.
  if (hr != S_OK) return hr;
  return m_writer->Write(this, sample);
}

HRESULT CAsfWriterInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // The file is complete before the graph hears that this stream has ended.
  // The graph hears of the end once, when the last stream has ended.
  hr = m_writer->StreamEnded(this);
  // S_FALSE from StreamEnded is no error for the sender, so it becomes S_OK and the base class,
  // which reports completion, is not called yet.
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  return CRenderedInputPin::EndOfStream();
}

namespace {
// The pin table below refers to these entries by position, so their order must not change on its
// own.
const REGPINTYPES kTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {{u"Audio Input 01", TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, &kTypes[1]},
                                 {u"Video Input 01", TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, &kTypes[0]}};
// This merit keeps automatic graph building from choosing the writer; it has to be added on
// purpose.
const AMOVIESETUP_FILTER kSetup{&CLSID_WMAsfWriter, u"WM ASF Writer", MERIT_DO_NOT_USE, 2, kPins};
// Constructed during static initialisation, after the tables it refers to, which stay valid for
// the life of the program.
const dshow::BuiltinFilterInstaller g_asfWriter(kSetup, &CWmAsfWriter::CreateInstance);
}  // namespace
