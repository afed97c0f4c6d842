#include "platform/dshow/filters/CDemuxFilter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
constexpr size_t kQueueBytes = 16u << 20;   // per pin
constexpr size_t kQueuePackets = 400;       // per pin
constexpr REFERENCE_TIME kSeekMargin = 15000000;  // 1.5 s before the target: the group before it
constexpr size_t kHeldBytes = 64u << 20;          // read ahead while looking for a key picture

REFERENCE_TIME ToUnits(int64_t ts, AVRational tb) {
  return av_rescale_q(ts, tb, AVRational{1, static_cast<int>(UNITS)});
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Input pin

CDemuxInputPin::CDemuxInputPin(CDemuxFilter* filter, CCritSec* lock, HRESULT* phr)
    : CReaderInputPin("demux input", filter, lock, phr, u"Input"), m_pDemux(filter) {}

HRESULT CDemuxInputPin::CheckMediaType(const CMediaType* mt) { return m_pDemux->CheckInputType(mt); }

HRESULT CDemuxInputPin::OpenReader(IAsyncReader* reader) { return m_pDemux->Open(reader); }

void CDemuxInputPin::CloseReader() { m_pDemux->Close(); }

// ---------------------------------------------------------------------------------------------
// Output pins

CDemuxOutputPin::CDemuxOutputPin(CDemuxFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                                 int streamIndex, const CMediaType& mt, LONG bufferSize)
    : CSeekingOutputPin("demux output", filter, lock, phr, name),
      m_pDemux(filter),
      m_stream(streamIndex),
      m_type(mt),
      m_bufferSize(bufferSize) {}

CDemuxOutputPin::~CDemuxOutputPin() { StopDelivery(); }

HRESULT CDemuxOutputPin::CheckMediaType(const CMediaType* mt) {
  return (mt && *mt == m_type) ? S_OK : S_FALSE;
}

HRESULT CDemuxOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_type;
  return S_OK;
}

HRESULT CDemuxOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (request->cBuffers < 8) request->cBuffers = 8;
  if (request->cbBuffer < m_bufferSize) request->cbBuffer = m_bufferSize;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return (actual.cbBuffer < 1 || actual.cBuffers < 1) ? E_FAIL : S_OK;
}

bool CDemuxOutputPin::Push(Packet&& p) {
  std::unique_lock<std::mutex> l(m_mu);
  m_cv.wait(l, [&] {
    return m_quit || m_done || (m_queue.size() < kQueuePackets && m_queueBytes < kQueueBytes) || p.eos;
  });
  if (m_quit || m_done) return false;
  m_queueBytes += p.data.size();
  m_queue.push_back(std::move(p));
  m_cv.notify_all();
  return true;
}

void CDemuxOutputPin::StartDelivery() {
  StopDelivery();
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_queue.clear();
    m_queueBytes = 0;
    m_quit = false;
    m_done = false;
    m_discontinuity = true;
  }
  m_thread = std::thread([this] { DeliveryLoop(); });
}

void CDemuxOutputPin::StopDelivery() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_quit = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> g(m_mu);
  m_queue.clear();
  m_queueBytes = 0;
}

void CDemuxOutputPin::DeliveryLoop() {
  for (;;) {
    Packet p;
    {
      std::unique_lock<std::mutex> l(m_mu);
      m_cv.wait(l, [&] { return m_quit || !m_queue.empty(); });
      if (m_quit) return;
      p = std::move(m_queue.front());
      m_queue.pop_front();
      m_queueBytes -= p.data.size();
      m_cv.notify_all();
    }
    if (p.eos) {
      DeliverEndOfStream();
      m_done = true;
      m_cv.notify_all();
      continue;  // wait for the end of the run
    }
    // A packet larger than a buffer goes out in pieces; the first carries the times.
    size_t off = 0;
    bool first = true;
    HRESULT hr = S_OK;
    while (off < p.data.size() || (first && p.data.empty())) {
      IMediaSample* s = nullptr;
      hr = GetDeliveryBuffer(&s, nullptr, nullptr, 0);
      if (FAILED(hr) || !s) break;
      BYTE* buf = nullptr;
      s->GetPointer(&buf);
      size_t n = std::min(p.data.size() - off, static_cast<size_t>(std::max<LONG>(s->GetSize(), 0)));
      if (n) std::memcpy(buf, p.data.data() + off, n);
      s->SetActualDataLength(static_cast<LONG>(n));
      if (first && p.hasTime) {
        REFERENCE_TIME st = p.start, en = p.hasStop ? p.stop : p.start + 1;
        s->SetTime(&st, &en);
        s->SetPreroll(st < 0 ? TRUE : FALSE);
      } else {
        s->SetTime(nullptr, nullptr);
      }
      s->SetSyncPoint(first && p.sync ? TRUE : FALSE);
      s->SetDiscontinuity(m_discontinuity ? TRUE : FALSE);
      m_discontinuity = false;
      hr = Deliver(s);
      s->Release();
      off += n;
      first = false;
      if (hr != S_OK) break;
    }
    if (hr != S_OK) {
      {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_quit) return;  // a flush or stop broke the delivery
      }
      if (FAILED(hr)) m_pDemux->NotifyEvent(EC_ERRORABORT, hr, 0);
      // Downstream wants no more: stop pushing on this pin, end its stream.
      DeliverEndOfStream();
      m_done = true;
      m_cv.notify_all();
    }
  }
}

// Seeking: the filter answers for every pin.
REFERENCE_TIME CDemuxOutputPin::SeekDuration() { return m_pDemux->m_rtDuration; }
REFERENCE_TIME CDemuxOutputPin::SeekStart() { return m_pDemux->m_rtStart; }
REFERENCE_TIME CDemuxOutputPin::SeekStop() { return m_pDemux->m_rtStop; }
HRESULT CDemuxOutputPin::SeekTo(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  return m_pDemux->SetPositions(this, current, currentFlags, stop, stopFlags);
}

// ---------------------------------------------------------------------------------------------
// Filter

CDemuxFilter::CDemuxFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(name, outer, &m_csFilter, clsid, phr) {
  m_pInput = std::make_unique<CDemuxInputPin>(this, &m_csFilter, phr);
}

CDemuxFilter::~CDemuxFilter() {
  StopStreaming();
  Close();
}

int CDemuxFilter::GetPinCount() { return 1 + static_cast<int>(m_outputs.size()); }

CBasePin* CDemuxFilter::GetPin(int n) {
  if (n == 0) return m_pInput.get();
  if (n > 0 && n <= static_cast<int>(m_outputs.size())) return m_outputs[static_cast<size_t>(n - 1)].get();
  return nullptr;
}

void CDemuxFilter::PinName(const CMediaType& mt, int n, std::u16string* name) {
  std::u16string base = mt.majortype == MEDIATYPE_Video ? u"Video" : mt.majortype == MEDIATYPE_Audio ? u"Audio" : u"Stream";
  if (n > 0) {
    std::string num = std::to_string(n + 1);
    base += u" ";
    for (char c : num) base += static_cast<char16_t>(c);
  }
  *name = base;
}

int CDemuxFilter::ReadPacket(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<CDemuxFilter*>(opaque);
  if (self->m_readPos >= self->m_length) return AVERROR_EOF;
  LONGLONG left = self->m_length - self->m_readPos;
  LONG n = static_cast<LONG>(std::min<LONGLONG>(left, size));
  if (n <= 0) return AVERROR_EOF;
  HRESULT hr = self->m_pReader->SyncRead(self->m_readPos, n, buf);
  if (FAILED(hr)) return AVERROR(EIO);
  self->m_readPos += n;
  return n;
}

int64_t CDemuxFilter::SeekStream(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<CDemuxFilter*>(opaque);
  whence &= ~AVSEEK_FORCE;
  int64_t pos;
  switch (whence) {
    case AVSEEK_SIZE: return self->m_length;
    case SEEK_SET: pos = offset; break;
    case SEEK_CUR: pos = self->m_readPos + offset; break;
    case SEEK_END: pos = self->m_length + offset; break;
    default: return -1;
  }
  if (pos < 0 || pos > self->m_length) return -1;
  self->m_readPos = pos;
  return pos;
}

HRESULT CDemuxFilter::Open(IAsyncReader* reader) {
  Close();
  LONGLONG total = 0, avail = 0;
  if (FAILED(reader->Length(&total, &avail)) || total <= 0) return VFW_E_INVALID_FILE_FORMAT;
  m_pReader = reader;
  m_pReader->AddRef();
  m_length = total;
  m_readPos = 0;
  const int ioSize = 64 * 1024;
  auto* ioBuf = static_cast<unsigned char*>(av_malloc(ioSize));
  if (!ioBuf) {
    Close();
    return E_OUTOFMEMORY;
  }
  m_io = avio_alloc_context(ioBuf, ioSize, 0, this, &ReadPacket, nullptr, &SeekStream);
  if (!m_io) {
    av_free(ioBuf);
    Close();
    return E_OUTOFMEMORY;
  }
  m_fmt = avformat_alloc_context();
  if (!m_fmt) {
    Close();
    return E_OUTOFMEMORY;
  }
  m_fmt->pb = m_io;
  m_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Bounded probing: bad input fails fast.
  m_fmt->probesize = 4 << 20;
  m_fmt->max_analyze_duration = 5 * AV_TIME_BASE;
  if (avformat_open_input(&m_fmt, nullptr, nullptr, nullptr) < 0) {
    m_fmt = nullptr;  // freed by the failed open
    Close();
    return VFW_E_INVALID_FILE_FORMAT;
  }
  if (!AcceptContainer(m_fmt->iformat->name) || avformat_find_stream_info(m_fmt, nullptr) < 0) {
    Close();
    return VFW_E_INVALID_FILE_FORMAT;
  }
  m_rtOrigin = m_fmt->start_time != AV_NOPTS_VALUE ? ToUnits(m_fmt->start_time, AV_TIME_BASE_Q) : 0;
  m_rtDuration = m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0 ? ToUnits(m_fmt->duration, AV_TIME_BASE_Q) : 0;
  m_elementary = m_fmt->iformat->name && std::strcmp(m_fmt->iformat->name, "mpegvideo") == 0 && m_fmt->nb_streams == 1;
  if (m_elementary) IndexElementary();
  else if (m_fmt->iformat->name && std::strcmp(m_fmt->iformat->name, "mpeg") == 0) MeasureVideoEnd();
  m_rtStart = 0;
  m_rtStop = MAX_TIME;
  int videos = 0, audios = 0, others = 0;
  for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
    AVStream* st = m_fmt->streams[i];
    CMediaType mt;
    if (FAILED(StreamMediaType(st, &mt))) {
      st->discard = AVDISCARD_ALL;
      continue;
    }
    int& n = mt.majortype == MEDIATYPE_Video ? videos : mt.majortype == MEDIATYPE_Audio ? audios : others;
    std::u16string name;
    PinName(mt, n++, &name);
    HRESULT hr = S_OK;
    LONG bufSize = mt.majortype == MEDIATYPE_Video ? (1 << 20) : (256 << 10);
    m_outputs.push_back(std::make_unique<CDemuxOutputPin>(this, &m_csFilter, &hr,
                                                          reinterpret_cast<LPCWSTR>(name.c_str()),
                                                          static_cast<int>(i), mt, bufSize));
  }
  IncrementPinVersion();
  if (m_outputs.empty()) {
    Close();
    return VFW_E_UNSUPPORTED_STREAM;
  }
  return S_OK;
}

void CDemuxFilter::Close() {
  for (auto& p : m_outputs) {
    if (p->IsConnected()) {
      IPin* other = p->GetConnected();
      other->Disconnect();
      p->Disconnect();
    }
  }
  if (!m_outputs.empty()) {
    m_outputs.clear();
    IncrementPinVersion();
  }
  if (m_fmt) avformat_close_input(&m_fmt);
  if (m_io) {
    av_freep(&m_io->buffer);
    avio_context_free(&m_io);
  }
  if (m_pReader) {
    m_pReader->Release();
    m_pReader = nullptr;
  }
  m_rtDuration = 0;
  m_elementary = false;
  m_esGroups.clear();
}

namespace {
// The temporal reference of the first picture header in a packet of MPEG video, or -1 without
// one; *group tells whether a group of pictures header comes before it.
int PictureTemporalReference(const uint8_t* d, int n, bool* group) {
  for (int i = 0; i + 5 < n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (d[i + 3] == 0xB8) *group = true;
      if (d[i + 3] == 0) return (d[i + 4] << 2) | (d[i + 5] >> 6);
    }
  return -1;
}
}  // namespace

void CDemuxFilter::IndexElementary() {
  AVStream* st = m_fmt->streams[0];
  AVRational r = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  m_esFrameTime = r.num > 0 && r.den > 0 ? av_rescale(UNITS, r.den, r.num) : 400000;
  // One pass over the pictures (the parser's packets, no decoding): libavformat's duration of
  // such a stream is a guess from its bit rate, and its seeks land on guessed times.
  m_esGroups.clear();
  int64_t pictures = 0;
  AVPacket* pkt = av_packet_alloc();
  if (pkt && avformat_seek_file(m_fmt, -1, INT64_MIN, 0, INT64_MAX, AVSEEK_FLAG_BYTE) >= 0) {
    while (av_read_frame(m_fmt, pkt) >= 0) {
      if (pkt->stream_index == 0) {
        // A group's pictures all follow those of the group before in display order; its key
        // picture comes first in decoding order and shows at the temporal reference.
        bool group = false;
        if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= 0)
          m_esGroups.push_back({pkt->pos, pictures + std::max(0, PictureTemporalReference(pkt->data, pkt->size, &group))});
        ++pictures;
      }
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  if (pictures > 0) m_rtDuration = pictures * m_esFrameTime;
}

void CDemuxFilter::MeasureVideoEnd() {
  // libavformat measures a program stream from the last time stamps it meets. A packet stamps
  // only the first picture that starts in it, so where pictures are small (B pictures, a still
  // picture) the pictures after the last stamp are not counted, and a clip of the whole file
  // would lose them. The tail is read once more and the last group of pictures placed in time:
  // a stamped picture gives the time of the group's first picture in display order (its
  // temporal reference says how far it shows after that one), a group without a stamp follows
  // the group before, and the group ends after its highest temporal reference.
  int v = -1;
  for (unsigned i = 0; i < m_fmt->nb_streams && v < 0; ++i)
    if (m_fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) v = static_cast<int>(i);
  if (v < 0) return;
  AVStream* st = m_fmt->streams[v];
  const AVCodecID codec = st->codecpar->codec_id;
  if (codec != AV_CODEC_ID_MPEG1VIDEO && codec != AV_CODEC_ID_MPEG2VIDEO) return;
  const AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return;
  const int64_t frame = av_rescale_q(1, av_inv_q(rate), st->time_base);
  if (frame <= 0) return;
  AVPacket* pkt = av_packet_alloc();
  int64_t end = AV_NOPTS_VALUE;
  for (int64_t tail = 1 << 20; pkt; tail *= 4) {
    const int64_t from = std::max<int64_t>(0, m_length - tail);
    if (avformat_seek_file(m_fmt, -1, INT64_MIN, from, INT64_MAX, AVSEEK_FLAG_BYTE) < 0) break;
    int64_t lastPts = AV_NOPTS_VALUE, groupStart = AV_NOPTS_VALUE;
    int highest = -1;
    while (av_read_frame(m_fmt, pkt) >= 0) {
      if (pkt->stream_index == v) {
        bool group = false;
        const int ref = PictureTemporalReference(pkt->data, pkt->size, &group);
        if (group) {
          if (groupStart != AV_NOPTS_VALUE) groupStart += (highest + 1) * frame;
          highest = -1;
        }
        if (ref >= 0) {
          highest = std::max(highest, ref);
          if (pkt->pts != AV_NOPTS_VALUE) {
            groupStart = pkt->pts - ref * frame;
            if (lastPts == AV_NOPTS_VALUE || pkt->pts > lastPts) lastPts = pkt->pts;
          }
        }
      }
      av_packet_unref(pkt);
    }
    if (lastPts != AV_NOPTS_VALUE) {
      end = lastPts + frame;
      if (groupStart != AV_NOPTS_VALUE) end = std::max(end, groupStart + (highest + 1) * frame);
      break;
    }
    if (from == 0) break;
  }
  av_packet_free(&pkt);
  if (end == AV_NOPTS_VALUE) return;
  const REFERENCE_TIME d = ToUnits(end, st->time_base) - m_rtOrigin;
  // Only the pictures past the last stamp are added: a few, never more than a group's worth.
  if (d > m_rtDuration && d - m_rtDuration <= 2 * UNITS) m_rtDuration = d;
}

int CDemuxFilter::KeyStream() const {
  for (const auto& p : m_outputs)
    if (p->IsConnected() && m_fmt->streams[p->StreamIndex()]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      return p->StreamIndex();
  return -1;
}

void CDemuxFilter::SeekForSegment(REFERENCE_TIME segStart, std::vector<AVPacket*>* held) {
  auto rewind = [&] {
    // From the beginning: back to the first byte, before the first headers.  ASF keeps its
    // header in front of the data packets: a byte rewind lands in the header and costs the
    // reader the first data packet; the DV reader counts its frames and only a seek by time
    // starts the count again.  Those seek by time like any later start.
    const char* name = m_fmt->iformat->name ? m_fmt->iformat->name : "";
    const bool byTime = std::strcmp(name, "asf") == 0 || std::strcmp(name, "dv") == 0;
    if (!byTime && !(m_fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
        avformat_seek_file(m_fmt, -1, INT64_MIN, 0, INT64_MAX, AVSEEK_FLAG_BYTE) >= 0)
      return;
    int64_t t = av_rescale_q(m_rtOrigin, AVRational{1, static_cast<int>(UNITS)}, AV_TIME_BASE_Q);
    avformat_seek_file(m_fmt, -1, INT64_MIN, t, t, AVSEEK_FLAG_BACKWARD);
  };
  if (m_elementary) {
    // From the last group whose key picture shows at or before the first picture wanted; the
    // pictures of a group that show before its key picture need the group before.
    const int64_t want = m_esFrameTime > 0 ? (segStart + m_esFrameTime - 1) / m_esFrameTime : 0;
    const EsGroup* from = nullptr;
    for (const EsGroup& g : m_esGroups)
      if (g.picture <= want) from = &g;
    m_esStart = from ? from->picture * m_esFrameTime : 0;
    if (!from || from == &m_esGroups.front() ||
        avformat_seek_file(m_fmt, -1, INT64_MIN, from->pos, from->pos, AVSEEK_FLAG_BYTE) < 0) {
      m_esStart = m_esGroups.empty() ? 0 : m_esGroups.front().picture * m_esFrameTime;
      rewind();
    }
    return;
  }
  const int key = KeyStream();
  // Reading starts a little before the target; with video it must start at a key picture not
  // after the target (a decoder shows nothing before one): further back until one is found.
  for (REFERENCE_TIME margin = kSeekMargin;; margin *= 2) {
    if (segStart - margin <= 0) {
      rewind();
      return;
    }
    int64_t target = av_rescale_q(segStart - margin + m_rtOrigin, AVRational{1, static_cast<int>(UNITS)}, AV_TIME_BASE_Q);
    if (avformat_seek_file(m_fmt, -1, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD) < 0) {
      rewind();
      return;
    }
    if (key < 0) return;
    bool found = false, passed = false;
    size_t heldBytes = 0;
    while (!found && !passed && !m_quitReader) {
      if (heldBytes > kHeldBytes) break;  // a very long group: from the beginning
      AVPacket* pkt = av_packet_alloc();
      if (!pkt || av_read_frame(m_fmt, pkt) < 0) {
        av_packet_free(&pkt);
        break;
      }
      if (pkt->stream_index == key) {
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        const REFERENCE_TIME t =
            ts == AV_NOPTS_VALUE ? MAX_TIME : ToUnits(ts, m_fmt->streams[key]->time_base) - m_rtOrigin;
        if (pkt->flags & AV_PKT_FLAG_KEY) {
          if (t <= segStart) found = true;
          else passed = true;
        } else if (t != MAX_TIME && t > segStart) {
          passed = true;
        }
      }
      heldBytes += static_cast<size_t>(pkt->size);
      held->push_back(pkt);
    }
    if (found || m_quitReader) return;
    for (AVPacket* p : *held) av_packet_free(&p);
    held->clear();
    if (heldBytes > kHeldBytes) margin = segStart;  // the next round rewinds
  }
}

HRESULT CDemuxFilter::Pause() {
  CAutoLock seek(&m_csSeek);
  CAutoLock l(&m_csFilter);
  bool wasStopped = m_State == State_Stopped;
  HRESULT hr = CBaseFilter::Pause();
  if (SUCCEEDED(hr) && wasStopped) StartStreaming();
  return hr;
}

HRESULT CDemuxFilter::Stop() {
  CAutoLock seek(&m_csSeek);
  CAutoLock l(&m_csFilter);
  StopStreaming();
  return CBaseFilter::Stop();
}

void CDemuxFilter::StartStreaming() {
  if (!m_fmt) return;
  for (auto& p : m_outputs)
    if (p->IsConnected()) {
      p->DeliverNewSegment(m_rtStart, m_rtStop, m_dRate);
      p->StartDelivery();
    }
  m_quitReader = false;
  m_reader = std::thread([this] { ReaderLoop(); });
  m_streaming = true;
}

void CDemuxFilter::StopStreaming() {
  if (!m_streaming) return;
  m_quitReader = true;
  for (auto& p : m_outputs) {
    {
      std::lock_guard<std::mutex> g(p->m_mu);
      p->m_quit = true;
    }
    p->m_cv.notify_all();
  }
  // Releases downstream filters that hold our samples, so the threads can end.
  for (auto& p : m_outputs)
    if (p->IsConnected()) p->DeliverBeginFlush();
  if (m_reader.joinable()) m_reader.join();
  for (auto& p : m_outputs) p->StopDelivery();
  for (auto& p : m_outputs)
    if (p->IsConnected()) p->DeliverEndFlush();
  m_streaming = false;
}

bool CDemuxFilter::IsSeekingPin(CDemuxOutputPin* pin) {
  for (auto& p : m_outputs)
    if (p->IsConnected()) return p.get() == pin;
  return false;
}

HRESULT CDemuxFilter::SetPositions(CDemuxOutputPin* pin, LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                   DWORD stopFlags) {
  CAutoLock seek(&m_csSeek);
  if (!IsSeekingPin(pin)) return S_OK;  // the seeking pin moves every stream
  DWORD cpos = currentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD spos = stopFlags & AM_SEEKING_PositioningBitsMask;
  REFERENCE_TIME start = m_rtStart, end = m_rtStop;
  if (cpos != AM_SEEKING_NoPositioning) {
    if (!current) return E_POINTER;
    start = cpos == AM_SEEKING_RelativePositioning ? start + *current : *current;
    if (start < 0) start = 0;
  }
  if (spos != AM_SEEKING_NoPositioning) {
    if (!stop) return E_POINTER;
    end = spos == AM_SEEKING_RelativePositioning ? (end == MAX_TIME ? m_rtDuration.load() : end) + *stop : *stop;
  }
  bool restart = cpos != AM_SEEKING_NoPositioning;
  CAutoLock l(&m_csFilter);
  m_rtStart = start;
  m_rtStop = end;
  if (restart && m_State != State_Stopped) {
    StopStreaming();
    StartStreaming();
  }
  return S_OK;
}

void CDemuxFilter::ReaderLoop() {
  const REFERENCE_TIME segStart = m_rtStart;
  const REFERENCE_TIME segStop = m_rtStop;
  std::vector<AVPacket*> held;
  SeekForSegment(segStart, &held);
  std::reverse(held.begin(), held.end());  // taken from the back
  const bool elementary = m_elementary;
  std::vector<CDemuxOutputPin*> byStream(m_fmt->nb_streams, nullptr);
  std::vector<int> headerBytes(m_fmt->nb_streams, 0);
  for (auto& p : m_outputs)
    if (p->IsConnected()) {
      byStream[static_cast<size_t>(p->StreamIndex())] = p.get();
      headerBytes[static_cast<size_t>(p->StreamIndex())] = PacketHeaderBytes(m_fmt->streams[p->StreamIndex()]);
    }
  std::vector<bool> ended(m_fmt->nb_streams, false);
  std::vector<bool> stamped(m_fmt->nb_streams, false);
  AVPacket* pkt = av_packet_alloc();
  while (pkt && !m_quitReader) {
    if (!held.empty()) {
      av_packet_move_ref(pkt, held.back());
      av_packet_free(&held.back());
      held.pop_back();
    } else if (av_read_frame(m_fmt, pkt) < 0) {
      break;
    }
    size_t si = static_cast<size_t>(pkt->stream_index);
    CDemuxOutputPin* pin = si < byStream.size() ? byStream[si] : nullptr;
    if (pin && !ended[si]) {
      AVStream* st = m_fmt->streams[si];
      CDemuxOutputPin::Packet p;
      int skip = std::min(headerBytes[si], pkt->size);
      p.data.assign(pkt->data + skip, pkt->data + pkt->size);
      int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : AV_NOPTS_VALUE;
      if (ts == AV_NOPTS_VALUE && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ts = pkt->dts;
      if (elementary && !stamped[si] && !(pkt->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(pkt);  // not decodable before the first key picture
        continue;
      }
      if (elementary) {
        // The first picture sent carries the time of its place; the decoder counts on from it.
        p.hasTime = !stamped[si];
        p.start = m_esStart - segStart;
        stamped[si] = true;
        ts = AV_NOPTS_VALUE;
      }
      if (ts != AV_NOPTS_VALUE) {
        p.hasTime = true;
        p.start = ToUnits(ts, st->time_base) - m_rtOrigin - segStart;
        if (pkt->duration > 0) {
          p.hasStop = true;
          p.stop = p.start + ToUnits(pkt->duration, st->time_base);
        }
        if (segStop != MAX_TIME && p.start + segStart >= segStop) {
          ended[si] = true;
          CDemuxOutputPin::Packet eos;
          eos.eos = true;
          pin->Push(std::move(eos));
          av_packet_unref(pkt);
          continue;
        }
      }
      p.sync = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      if (!pin->Push(std::move(p))) ended[si] = true;
    }
    av_packet_unref(pkt);
    bool any = false;
    for (size_t i = 0; i < byStream.size(); ++i)
      if (byStream[i] && !ended[i] && !byStream[i]->m_done) any = true;
    if (!any) break;
  }
  av_packet_free(&pkt);
  for (AVPacket* p : held) av_packet_free(&p);
  if (m_quitReader) return;
  for (size_t i = 0; i < byStream.size(); ++i)
    if (byStream[i] && !ended[i]) {
      CDemuxOutputPin::Packet eos;
      eos.eos = true;
      byStream[i]->Push(std::move(eos));
    }
}
