/*
 * Splits an AVI file, read through the upstream pin's IAsyncReader, into output pins and sends
 * each stream's chunks downstream as timed samples. When the input pin gets a reader, Open parses
 * the file and makes a pin for each stream whose format StreamMediaType can describe; Close takes
 * pins and parser down again. Pausing from the stopped state starts one delivery thread per
 * connected pin. The threads share the parsed chunk lists and take turns at the file in ReadChunk,
 * so they must be joined before the reader goes. Where both locks are needed, the seek lock is
 * taken before the filter lock.
 */
#include "platform/dshow/filters/AviSplitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/vfw/AviFile.h"

namespace {

constexpr FOURCC kVids = MAKEFOURCC('v', 'i', 'd', 's');
constexpr FOURCC kAuds = MAKEFOURCC('a', 'u', 'd', 's');
constexpr FOURCC kIavs = MAKEFOURCC('i', 'a', 'v', 's');

// Bytes of the file, through the upstream pin's reader.
class ReaderSource final : public vfw::ByteSource {
 public:
  // Takes its own reference, given back in the destructor, so the upstream reader stays alive as
  // long as this source does.
  ReaderSource(IAsyncReader* reader, uint64_t size) : reader_(reader), size_(size) { reader_->AddRef(); }
  ~ReaderSource() override { reader_->Release(); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t off, void* buf, size_t n) override {
    // Written as a subtraction so that off + n cannot wrap. With size 100 and off 90, a read of 20
    // fails because 20 > 10; the first test keeps the subtraction from going below zero.
    if (off > size_ || n > size_ - off) return false;
    auto* p = static_cast<BYTE*>(buf);
    while (n > 0) {
      // SyncRead takes a signed 32-bit length, so large reads go in parts of at most 1 GiB: 2.5
      // GiB takes three calls.
      LONG part = static_cast<LONG>(std::min<size_t>(n, 1u << 30));
      // S_FALSE is a failure here too, since SyncRead uses it for a read cut short by the end of
      // the file.
      if (reader_->SyncRead(static_cast<LONGLONG>(off), part, p) != S_OK) return false;
      off += static_cast<uint64_t>(part);
      p += part;
      n -= static_cast<size_t>(part);
    }
    return true;
  }

 private:
  IAsyncReader* reader_;
  uint64_t size_;
};

// Uncompressed video is told apart by bit depth alone; a depth not listed gives GUID_NULL, which
// makes StreamMediaType reject the stream.
GUID VideoSubtype(const BITMAPINFOHEADER& b) {
  if (b.biCompression == BI_RGB) {
    switch (b.biBitCount) {
      case 8: return MEDIASUBTYPE_RGB8;
      case 16: return MEDIASUBTYPE_RGB555;
      case 24: return MEDIASUBTYPE_RGB24;
      case 32: return MEDIASUBTYPE_RGB32;
      default: return GUID_NULL;
    }
  }
  return MediaSubtypeFromTag(b.biCompression);
}

// Lower-case DV handlers name their subtypes: "DVSD" is the same stream as "dvsd".
FOURCC LowerFourcc(FOURCC f) {
  // Works byte by byte and changes A to Z only, so digits and spaces in a code survive: 'DV25'
  // becomes 'dv25'.
  FOURCC r = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned c = (f >> (8 * i)) & 0xFF;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    r |= c << (8 * i);
  }
  return r;
}

// 100 ns units from a computed time, kept within what the times can hold.
REFERENCE_TIME ToTime(double units) {
  // The negated test also catches NaN, which fails every comparison and so ends up as 0.
  if (!(units > 0)) return 0;
  // The cap lies well under the 64-bit maximum of about 9.2e18, so the cast is defined and small
  // additions to the result cannot overflow.
  if (units > 4.0e18) return static_cast<REFERENCE_TIME>(4.0e18);
  // Adding a half rounds to the nearest unit: 333666.67 becomes 333667.
  return static_cast<REFERENCE_TIME>(units + 0.5);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Media types and times of the file's streams

HRESULT CAviSplitter::StreamMediaType(const vfw::AviReader& reader, size_t i, CMediaType* mt) {
  // Any failure returned from here, running out of memory included, makes Open pass over this
  // stream and go on with the next.
  const vfw::AviStream& s = reader.Stream(i);
  const vfw::AviStreamHeader& h = s.header;
  mt->InitMediaType();
  if (h.fccType == kVids) {
    if (s.format.size() < sizeof(BITMAPINFOHEADER)) return E_FAIL;
    BITMAPINFOHEADER b;
    // Copied out rather than cast, so the stored bytes need no particular alignment.
    std::memcpy(&b, s.format.data(), sizeof b);
    // A negative height means a top-down picture and is allowed. The bounds keep later sums within
    // 32 bits: 16384 x 16384 at 4 bytes a pixel is 2^30. They also make negating the height well
    // defined.
    if (b.biWidth <= 0 || b.biWidth > 16384 || b.biHeight == 0 || b.biHeight > 16384 || b.biHeight < -16384)
      return E_FAIL;
    GUID sub = VideoSubtype(b);
    if (sub == GUID_NULL) return E_FAIL;
    // The header's own size stays 40: what follows it in 'strf' is the codec's extra data.
    const size_t extra = s.format.size() - sizeof(BITMAPINFOHEADER);
    // The codec's extra bytes go straight behind the fixed structure: a 'strf' of 50 bytes leaves
    // 10 after the 40-byte header.
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(static_cast<ULONG>(sizeof(VIDEOINFOHEADER) + extra)));
    if (!vih) return E_OUTOFMEMORY;
    // Only the fixed part needs clearing; the copy of the extra bytes fills all the rest.
    std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
    vih->bmiHeader = b;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    if (extra) std::memcpy(reinterpret_cast<BYTE*>(vih) + sizeof(VIDEOINFOHEADER), s.format.data() + sizeof b, extra);
    LONG absH = b.biHeight < 0 ? -b.biHeight : b.biHeight;
    vih->rcSource = RECT{0, 0, b.biWidth, absH};
    vih->rcTarget = vih->rcSource;
    // Rate over scale is frames per second: 30000 / 1001 gives 333667 units a frame. If either is
    // zero, the main header's microseconds are used, times 10 for 100 ns units.
    if (h.dwRate && h.dwScale)
      vih->AvgTimePerFrame = ToTime(static_cast<double>(h.dwScale) * 1e7 / h.dwRate);
    else
      vih->AvgTimePerFrame = ToTime(reader.MainHeader().dwMicroSecPerFrame * 10.0);
    // Bits per second from the frame size: 100,000 bytes every 400,000 units make 20,000,000. The
    // cap of 4e9 keeps the value inside a DWORD.
    if (vih->AvgTimePerFrame > 0 && b.biSizeImage)
      vih->dwBitRate = static_cast<DWORD>(std::min<double>(8.0 * b.biSizeImage * 1e7 / static_cast<double>(vih->AvgTimePerFrame), 4e9));
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = sub;
    // DV handlers come in either case; the subtype is the lower-case one decoders know.
    if (IsFourccSubtype(sub)) {
      FOURCC low = LowerFourcc(b.biCompression);
      if (low == MAKEFOURCC('d', 'v', 's', 'd') || low == MAKEFOURCC('d', 'v', 'h', 'd') ||
          low == MAKEFOURCC('d', 'v', 's', 'l'))
        mt->subtype = MediaSubtypeFromTag(low);
    }
    mt->formattype = FORMAT_VideoInfo;
    mt->bTemporalCompression = b.biCompression != BI_RGB ? TRUE : FALSE;
    mt->bFixedSizeSamples = b.biCompression == BI_RGB ? TRUE : FALSE;
    mt->lSampleSize = b.biCompression == BI_RGB ? static_cast<ULONG>(DibStride(b.biWidth, b.biBitCount) * static_cast<DWORD>(absH)) : 0;
    return S_OK;
  }
  if (h.fccType == kAuds) {
    // A PCM 'strf' may be the 16-byte WAVEFORMAT: completed with a zero cbSize.
    if (s.format.size() < 16) return E_FAIL;
    // Works on a copy, because the format may have to grow and have its cbSize corrected while the
    // parsed stream stays as it is.
    std::vector<BYTE> f(s.format.begin(), s.format.end());
    if (f.size() < sizeof(WAVEFORMATEX)) f.resize(sizeof(WAVEFORMATEX), 0);
    auto* w = reinterpret_cast<WAVEFORMATEX*>(f.data());
    // cbSize must not promise more than is there: a 20-byte format that claims 22 extra bytes is
    // cut to 2, as the structure itself takes 18.
    if (w->cbSize > f.size() - sizeof(WAVEFORMATEX)) w->cbSize = static_cast<WORD>(f.size() - sizeof(WAVEFORMATEX));
    if (w->nChannels == 0 || w->nSamplesPerSec == 0) return E_FAIL;
    BYTE* dst = mt->AllocFormatBuffer(static_cast<ULONG>(f.size()));
    if (!dst) return E_OUTOFMEMORY;
    std::memcpy(dst, f.data(), f.size());
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = MediaSubtypeFromTag(w->wFormatTag);
    mt->formattype = FORMAT_WaveFormatEx;
    // Only PCM is declared fixed-size, with one block as the sample size; other formats get 0.
    mt->bFixedSizeSamples = w->wFormatTag == WAVE_FORMAT_PCM ? TRUE : FALSE;
    mt->lSampleSize = w->wFormatTag == WAVE_FORMAT_PCM ? w->nBlockAlign : 0;
    return S_OK;
  }
  if (h.fccType == kIavs) {
    if (s.format.size() < sizeof(DVINFO)) return E_FAIL;
    BYTE* dst = mt->AllocFormatBuffer(sizeof(DVINFO));
    if (!dst) return E_OUTOFMEMORY;
    std::memcpy(dst, s.format.data(), sizeof(DVINFO));
    // The handler picks the subtype regardless of case; whatever is neither 'dvhd' nor 'dvsl' is
    // offered as 'dvsd'.
    FOURCC handler = LowerFourcc(h.fccHandler);
    if (handler != MAKEFOURCC('d', 'v', 'h', 'd') && handler != MAKEFOURCC('d', 'v', 's', 'l'))
      handler = MAKEFOURCC('d', 'v', 's', 'd');
    mt->majortype = MEDIATYPE_Interleaved;
    mt->subtype = MediaSubtypeFromTag(handler);
    mt->formattype = FORMAT_DvInfo;
    mt->bFixedSizeSamples = TRUE;
    // The first chunk stands for the size of them all; a stream with no chunks gets 0.
    mt->lSampleSize = s.chunks.empty() ? 0 : s.chunks.front().size;
    return S_OK;
  }
  return E_FAIL;
}

// firstUnit counts bytes when dwSampleSize is set, otherwise it is used as a sample count. With
// 4-byte samples at 44100 a second, byte 176400 is sample 44100, so one second or 10,000,000
// units. Video chunk 50 at 25 a second starts at 20,000,000.
bool CAviSplitter::ChunkTime(const vfw::AviStream& s, const vfw::AviMainHeader& main, size_t c, REFERENCE_TIME* t) {
  const vfw::AviStreamHeader& h = s.header;
  double units;  // samples from the stream's start
  if (h.dwSampleSize) units = static_cast<double>(s.chunks[c].firstUnit) / h.dwSampleSize;
  else units = static_cast<double>(s.chunks[c].firstUnit);
  // dwStart delays the whole stream, counted in the same samples.
  units += h.dwStart;
  if (h.dwRate && h.dwScale) {
    *t = ToTime(units * h.dwScale * 1e7 / h.dwRate);
    return true;
  }
  // Without a rate: the audio format's byte rate, the main header's frame time for video.
  if (h.fccType == kAuds && s.format.size() >= 16) {
    // Zeroed first, because only 16 of the structure's 18 bytes are copied.
    WAVEFORMATEX w{};
    std::memcpy(&w, s.format.data(), 16);
    if (w.nAvgBytesPerSec) {
      *t = ToTime(static_cast<double>(s.chunks[c].firstUnit) * 1e7 / w.nAvgBytesPerSec);
      return true;
    }
    // With no rate at all, the caller gets false and DeliveryLoop sends the data without times.
    return false;
  }
  if (main.dwMicroSecPerFrame) {
    *t = ToTime(units * main.dwMicroSecPerFrame * 10.0);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Input pin

CAviSplitterInputPin::CAviSplitterInputPin(CAviSplitter* filter, CCritSec* lock, HRESULT* phr)
    : CReaderInputPin("avi splitter input", filter, lock, phr, u"input pin"), m_pSplitter(filter) {}

HRESULT CAviSplitterInputPin::CheckMediaType(const CMediaType* mt) {
  // An upstream filter that does not know what its bytes are offers a null subtype; that is let
  // in, and parsing in Open decides.
  return mt && mt->majortype == MEDIATYPE_Stream && (mt->subtype == MEDIASUBTYPE_Avi || mt->subtype == GUID_NULL)
             ? S_OK
             : S_FALSE;
}

HRESULT CAviSplitterInputPin::OpenReader(IAsyncReader* reader) { return m_pSplitter->Open(reader); }

void CAviSplitterInputPin::CloseReader() { m_pSplitter->Close(); }

// ---------------------------------------------------------------------------------------------
// Output pins

CAviSplitterOutputPin::CAviSplitterOutputPin(CAviSplitter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                                             size_t stream, const CMediaType& mt, LONG bufferSize)
    : CSeekingOutputPin("avi splitter output", filter, lock, phr, name),
      m_pSplitter(filter),
      m_stream(stream),
      m_type(mt),
      m_bufferSize(bufferSize) {}

// The thread uses this pin's members, and destroying a std::thread that is still joinable ends the
// program, so it is joined first.
CAviSplitterOutputPin::~CAviSplitterOutputPin() { StopDelivery(); }

// Only the exact type made in Open is accepted; there is no conversion here.
HRESULT CAviSplitterOutputPin::CheckMediaType(const CMediaType* mt) { return (mt && *mt == m_type) ? S_OK : S_FALSE; }

HRESULT CAviSplitterOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_type;
  return S_OK;
}

// Raises the downstream pin's requests but never lowers them. The allocator may grant something
// other than what was asked, so the result is checked against the size this pin needs.
HRESULT CAviSplitterOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (request->cBuffers < 4) request->cBuffers = 4;
  if (request->cbBuffer < m_bufferSize) request->cbBuffer = m_bufferSize;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < m_bufferSize || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

void CAviSplitterOutputPin::StartDelivery(REFERENCE_TIME start, REFERENCE_TIME stop) {
  // Must come first: assigning to a std::thread that is still joinable ends the program. It also
  // sets m_quit, so the flag is cleared after it and before the new thread starts.
  StopDelivery();
  m_quit = false;
  m_thread = std::thread([this, start, stop] { DeliveryLoop(start, stop); });
}

void CAviSplitterOutputPin::StopDelivery() {
  // The thread looks at the flag only between samples. One blocked downstream needs the flush that
  // StopStreaming sends first, or the join would wait for it.
  m_quit = true;
  if (m_thread.joinable()) m_thread.join();
}

void CAviSplitterOutputPin::DeliveryLoop(REFERENCE_TIME segStart, REFERENCE_TIME segStop) {
  // These references are held without a lock for the life of the thread, so m_reader must not
  // change until the thread is joined.
  const vfw::AviReader& r = *m_pSplitter->m_reader;
  const vfw::AviStream& s = r.Stream(m_stream);
  const size_t n = s.chunks.size();
  // The first chunk to send: for a seek, the last key chunk at or before the target.
  size_t first = 0;
  // With key chunks 0 and 100 at 25 frames a second, a start at 5 s is chunk 125, so sending
  // begins at chunk 100. A stream without known times is sent from its first chunk.
  if (segStart > 0) {
    for (size_t c = 0; c < n; ++c) {
      REFERENCE_TIME t = 0;
      if (!CAviSplitter::ChunkTime(s, r.MainHeader(), c, &t) || t > segStart) break;
      if (s.chunks[c].key) first = c;
    }
  }
  std::vector<BYTE> data;
  bool discontinuity = true;
  HRESULT hr = S_OK;
  for (size_t c = first; c < n && !m_quit; ++c) {
    REFERENCE_TIME t = 0, next = 0;
    bool timed = CAviSplitter::ChunkTime(s, r.MainHeader(), c, &t);
    // Reaching the stop time leaves hr at S_OK, so the end of stream still goes out below.
    // MAX_TIME stands for no stop.
    if (timed && segStop != MAX_TIME && t >= segStop) break;
    if (s.chunks[c].size == 0) continue;  // a dropped frame: nothing to send
    if (!m_pSplitter->ReadChunk(m_stream, c, &data)) {
      m_pSplitter->NotifyEvent(EC_ERRORABORT, VFW_E_INVALID_FILE_FORMAT, 0);
      hr = E_FAIL;
      break;
    }
    bool nextTimed = false;
    // A sample ends where the next chunk starts, so the times join without gaps.
    if (c + 1 < n) nextTimed = CAviSplitter::ChunkTime(s, r.MainHeader(), c + 1, &next);
    if (!nextTimed && timed) {
      // The last chunk: its length from the stream's length.
      next = t + 1;
      // The single unit stays only when the header has no rate. Otherwise it is one frame, or the
      // chunk's own samples: 17640 bytes at 4 each and 44100 a second last 1,000,000 units.
      if (s.header.dwSampleSize == 0 && s.header.dwRate && s.header.dwScale)
        next = t + ToTime(static_cast<double>(s.header.dwScale) * 1e7 / s.header.dwRate);
      else if (s.header.dwSampleSize && s.header.dwRate && s.header.dwScale)
        next = t + ToTime(static_cast<double>(s.chunks[c].size) / s.header.dwSampleSize * s.header.dwScale * 1e7 /
                          s.header.dwRate);
    }
    size_t off = 0;
    bool firstPiece = true;
    // A chunk larger than a buffer goes out in pieces: 40 MiB through 16 MiB buffers makes 16, 16
    // and 8.
    while (off < data.size() && !m_quit) {
      IMediaSample* sample = nullptr;
      // Waits until a buffer is free. A flush or stop downstream makes it fail, which ends the
      // loop.
      hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr) || !sample) break;
      BYTE* buf = nullptr;
      sample->GetPointer(&buf);
      size_t part = std::min(data.size() - off, static_cast<size_t>(std::max<LONG>(sample->GetSize(), 0)));
      std::memcpy(buf, data.data() + off, part);
      sample->SetActualDataLength(static_cast<LONG>(part));
      // Times are relative to the segment start. In the seek to 5 s above, chunk 100 belongs at 4
      // s and gets -1 s, so it is preroll: decoded but not shown. Later pieces of a chunk carry no
      // time.
      if (firstPiece && timed) {
        REFERENCE_TIME st = t - segStart, en = next - segStart;
        sample->SetTime(&st, &en);
        sample->SetPreroll(st < 0 ? TRUE : FALSE);
      } else {
        sample->SetTime(nullptr, nullptr);
      }
      // Decoding can start only at the beginning of a key chunk, so later pieces are not sync
      // points.
      sample->SetSyncPoint(firstPiece && s.chunks[c].key ? TRUE : FALSE);
      sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
      discontinuity = false;
      hr = Deliver(sample);
      sample->Release();
      off += part;
      firstPiece = false;
      // S_FALSE means downstream wants no more. It stops the loop as an error does, but raises no
      // error event below.
      if (hr != S_OK) break;
    }
    if (hr != S_OK) break;
  }
  if (m_quit) return;  // stopped or flushed: no end of stream
  if (FAILED(hr)) m_pSplitter->NotifyEvent(EC_ERRORABORT, hr, 0);
  DeliverEndOfStream();
}

// Seeking: the filter answers for every pin.
REFERENCE_TIME CAviSplitterOutputPin::SeekDuration() { return m_pSplitter->m_rtDuration; }
REFERENCE_TIME CAviSplitterOutputPin::SeekStart() { return m_pSplitter->m_rtStart; }
REFERENCE_TIME CAviSplitterOutputPin::SeekStop() { return m_pSplitter->m_rtStop; }
// Passes itself along so the filter can tell which pin is asking.
HRESULT CAviSplitterOutputPin::SeekTo(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  return m_pSplitter->SetPositions(this, current, currentFlags, stop, stopFlags);
}

// ---------------------------------------------------------------------------------------------
// Filter

CAviSplitter::CAviSplitter(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("AVI Splitter", outer, &m_csFilter, CLSID_AviSplitter, phr) {
  m_pInput = std::make_unique<CAviSplitterInputPin>(this, &m_csFilter, phr);
}

CAviSplitter::~CAviSplitter() {
  // The threads must end before Close destroys the pins and the reader they use.
  StopStreaming();
  Close();
}

CUnknown* CAviSplitter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CAviSplitter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

int CAviSplitter::GetPinCount() { return 1 + static_cast<int>(m_outputs.size()); }

// Pin 0 is the input and outputs follow from 1, so n = 2 is m_outputs[1].
CBasePin* CAviSplitter::GetPin(int n) {
  if (n == 0) return m_pInput.get();
  if (n > 0 && n <= static_cast<int>(m_outputs.size())) return m_outputs[static_cast<size_t>(n - 1)].get();
  return nullptr;
}

HRESULT CAviSplitter::Open(IAsyncReader* reader) {
  // Drops the pins and parser of an earlier file, so a failure below leaves the filter with none.
  Close();
  LONGLONG total = 0, avail = 0;
  // A length of zero or less is refused, which also makes the cast to unsigned below harmless.
  if (FAILED(reader->Length(&total, &avail)) || total <= 0) return VFW_E_INVALID_FILE_FORMAT;
  auto r = std::make_unique<vfw::AviReader>();
  if (r->OpenSource(std::make_unique<ReaderSource>(reader, static_cast<uint64_t>(total))) != S_OK)
    return VFW_E_INVALID_FILE_FORMAT;
  m_reader = std::move(r);
  m_rtDuration = 0;
  m_rtStart = 0;
  m_rtStop = MAX_TIME;
  for (size_t i = 0; i < m_reader->StreamCount(); ++i) {
    CMediaType mt;
    // A skipped stream still uses up its number, so a pin's place in m_outputs can differ from its
    // stream index; the pin keeps the index itself.
    if (FAILED(StreamMediaType(*m_reader, i, &mt))) continue;
    const vfw::AviStream& s = m_reader->Stream(i);
    // The stream's duration: the end of its last chunk.
    if (!s.chunks.empty()) {
      const vfw::AviStreamHeader& h = s.header;
      // Counted as in ChunkTime: 250 frames at 25 a second give 100,000,000 units. The filter's
      // duration is that of its longest stream.
      double units = h.dwSampleSize ? static_cast<double>(s.totalBytes) / h.dwSampleSize
                                    : static_cast<double>(s.chunks.size());
      units += h.dwStart;
      REFERENCE_TIME d = 0;
      if (h.dwRate && h.dwScale) d = ToTime(units * h.dwScale * 1e7 / h.dwRate);
      else if (mt.majortype != MEDIATYPE_Audio)
        d = ToTime(units * m_reader->MainHeader().dwMicroSecPerFrame * 10.0);
      m_rtDuration = std::max(m_rtDuration, d);
    }
    std::u16string name = u"Stream ";
    // Pads to two digits: stream 3 is "03", stream 12 is "12".
    std::string num = std::to_string(i).insert(0, i < 10 ? "0" : "");
    for (char c : num) name += static_cast<char16_t>(c);
    uint32_t biggest = 0;
    for (const vfw::AviChunk& c : s.chunks) biggest = std::max(biggest, c.size);
    // Room for the largest chunk, but between 4096 bytes and 16 MiB; DeliveryLoop splits whatever
    // is bigger.
    LONG bufSize = static_cast<LONG>(std::min<uint32_t>(std::max<uint32_t>(biggest, 4096), 16u << 20));
    HRESULT hr = S_OK;
    m_outputs.push_back(std::make_unique<CAviSplitterOutputPin>(this, &m_csFilter, &hr,
                                                                reinterpret_cast<LPCWSTR>(name.c_str()), i, mt, bufSize));
  }
  // Tells pin enumerators that their list is out of date.
  IncrementPinVersion();
  // A file that parses but has no stream to offer is refused, and its reader let go.
  if (m_outputs.empty()) {
    Close();
    return VFW_E_UNSUPPORTED_STREAM;
  }
  return S_OK;
}

void CAviSplitter::Close() {
  for (auto& p : m_outputs) {
    if (p->IsConnected()) {
      // A connection is held at both ends, so both must let go. The other pin goes first, while
      // our own pin still holds the pointer to it.
      IPin* other = p->GetConnected();
      other->Disconnect();
      p->Disconnect();
    }
  }
  if (!m_outputs.empty()) {
    // Destroying a pin joins its thread, so this has to come before the reader is reset.
    m_outputs.clear();
    IncrementPinVersion();
  }
  m_reader.reset();
  m_rtDuration = 0;
}

bool CAviSplitter::ReadChunk(size_t stream, size_t chunk, std::vector<BYTE>* out) {
  // One read at a time, as all pins' threads go through the same reader.
  std::lock_guard<std::mutex> g(m_readMu);
  const vfw::AviChunk& c = m_reader->Stream(stream).chunks[chunk];
  out->resize(c.size);
  return m_reader->ReadChunkBytes(stream, chunk, 0, out->data(), c.size);
}

HRESULT CAviSplitter::Pause() {
  CAutoLock seek(&m_csSeek);
  CAutoLock l(&m_csFilter);
  // Going from running to paused must not start the threads again; they are already delivering or
  // waiting downstream.
  bool wasStopped = m_State == State_Stopped;
  // The base class activates the pins first, because the threads need committed allocators to get
  // buffers.
  HRESULT hr = CBaseFilter::Pause();
  if (SUCCEEDED(hr) && wasStopped) StartStreaming();
  return hr;
}

HRESULT CAviSplitter::Stop() {
  CAutoLock seek(&m_csSeek);
  CAutoLock l(&m_csFilter);
  // Ends the threads while the pins are still active; only then does the base class deactivate
  // them.
  StopStreaming();
  return CBaseFilter::Stop();
}

void CAviSplitter::StartStreaming() {
  if (!m_reader) return;
  for (auto& p : m_outputs)
    if (p->IsConnected()) {
      // The segment must reach downstream before its first sample, so it is sent here, before the
      // thread exists.
      p->DeliverNewSegment(m_rtStart, m_rtStop, 1.0);
      p->StartDelivery(m_rtStart, m_rtStop);
    }
  m_streaming = true;
}

void CAviSplitter::StopStreaming() {
  if (!m_streaming) return;
  // Every flag is set before the first flush, so a thread that the flush releases sees it and
  // leaves instead of sending its next chunk.
  for (auto& p : m_outputs) p->m_quit = true;
  // Releases downstream filters that hold our samples, so the threads can end.
  for (auto& p : m_outputs)
    if (p->IsConnected()) p->DeliverBeginFlush();
  // Joined between begin and end of flush: downstream refuses data for that time, so no old sample
  // can arrive after the flush ends.
  for (auto& p : m_outputs) p->StopDelivery();
  for (auto& p : m_outputs)
    if (p->IsConnected()) p->DeliverEndFlush();
  m_streaming = false;
}

HRESULT CAviSplitter::SetPositions(CAviSplitterOutputPin* pin, LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                   DWORD stopFlags) {
  CAutoLock seek(&m_csSeek);
  bool seekingPin = false;
  for (auto& p : m_outputs)
    if (p->IsConnected()) {
      // Only the first connected pin counts, as the loop stops there. A graph seeks through every
      // renderer's branch; without this rule each of those calls would restart the streams.
      seekingPin = p.get() == pin;
      break;
    }
  if (!seekingPin) return S_OK;  // the seeking pin moves every stream
  DWORD cpos = currentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD spos = stopFlags & AM_SEEKING_PositioningBitsMask;
  REFERENCE_TIME start = m_rtStart, end = m_rtStop;
  if (cpos != AM_SEEKING_NoPositioning) {
    if (!current) return E_POINTER;
    // A relative move counts from the stored segment start: 20,000,000 with -30,000,000 would be
    // negative and becomes 0.
    start = cpos == AM_SEEKING_RelativePositioning ? start + *current : *current;
    if (start < 0) start = 0;
  }
  if (spos != AM_SEEKING_NoPositioning) {
    if (!stop) return E_POINTER;
    // With no stop set, a relative stop counts from the duration, as adding to MAX_TIME could
    // overflow: 100,000,000 with -20,000,000 gives 80,000,000.
    end = spos == AM_SEEKING_RelativePositioning ? (end == MAX_TIME ? m_rtDuration : end) + *stop : *stop;
  }
  // Nothing is stored until both arguments have passed, so an E_POINTER return leaves the old
  // positions in place.
  CAutoLock l(&m_csFilter);
  m_rtStart = start;
  m_rtStop = end;
  // The threads got their times by value when they started, so a new start position needs them
  // stopped, flushed and started again. In the stopped state the stored values wait for the next
  // Pause.
  if (cpos != AM_SEEKING_NoPositioning && m_State != State_Stopped) {
    StopStreaming();
    StartStreaming();
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Registration

namespace {
const REGPINTYPES kAviIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_Avi}};
// A null subtype stands for any subtype of that major type.
const REGPINTYPES kAviOut[] = {{&MEDIATYPE_Video, nullptr}, {&MEDIATYPE_Audio, nullptr}, {&MEDIATYPE_Interleaved, nullptr}};
// The flags are, in order: rendered, output, may be absent, may occur more than once. The counts 1
// and 3 must match the type arrays, as the 2 in the filter record must match this one.
const AMOVIESETUP_PIN kAviPins[] = {{u"input pin", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, kAviIn},
                                    {u"Stream", FALSE, TRUE, TRUE, TRUE, nullptr, nullptr, 3, kAviOut}};
const AMOVIESETUP_FILTER kAviSetup{&CLSID_AviSplitter, u"AVI Splitter", MERIT_NORMAL, 2, kAviPins};
// A namespace-scope object, so the setup record and the factory are handed over during static
// initialisation.
const dshow::BuiltinFilterInstaller g_aviSplitter(kAviSetup, &CAviSplitter::CreateInstance);
}  // namespace
