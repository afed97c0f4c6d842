/*
 * Interleaves several audio, video and DV inputs into one AVI byte stream. Pause opens the writer
 * and adds a stream for each connected input; Receive then queues timed items per input, and Drain
 * writes the earliest one once every running input has something queued. The writer's bytes leave
 * through WriteBytes as samples on the output pin. When the last connected input ends, Finish
 * writes the rest and closes the file. m_mu guards the queues, the writer and the error, and m_cv
 * wakes inputs held back for running ahead, while m_lock covers the filter's state and its pins.
 */
#include "platform/dshow/filters/AviMux.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/vfw/AviWriter.h"
#include "platform/win/WinMediaTypes.h"

namespace {
const REGPINTYPES kInTypes = {&GUID_NULL, &GUID_NULL};
const REGPINTYPES kOutTypes = {&MEDIATYPE_Stream, &MEDIASUBTYPE_Avi};
// The input is marked as one that may exist many times, since the filter adds pins as they are
// connected.
const AMOVIESETUP_PIN kPins[] = {{u"Input 01", FALSE, FALSE, FALSE, TRUE, &GUID_NULL, nullptr, 1, &kInTypes},
                                 {u"AVI Out", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOutTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_AviDest, u"AVI Mux", MERIT_DO_NOT_USE, 2, kPins};
dshow::BuiltinFilterInstaller g_install(kSetup, &CAviMux::CreateInstance);

// How far one input may run ahead of the slowest before it waits, and before it is written
// regardless.
constexpr REFERENCE_TIME kAhead = UNITS;
// Must stay above kAhead: an input normally waits at one second of queued data, and the order
// between inputs is given up only beyond four.
constexpr REFERENCE_TIME kForce = 4 * UNITS;
constexpr auto kMaxWait = std::chrono::milliseconds(2000);
constexpr LONG kOutBuffer = 1 << 20;
// Caps the empty frames put in for a single sample at 1500, one minute at 25 frames per second, so
// a wild time stamp can't fill the queue without end.
constexpr size_t kMaxGapFrames = 25 * 60;

bool IsVideo(const CMediaType& mt) {
  return mt.majortype == MEDIATYPE_Video && mt.formattype == FORMAT_VideoInfo && mt.pbFormat &&
         mt.cbFormat >= sizeof(VIDEOINFOHEADER);
}
bool IsAudio(const CMediaType& mt) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat ||
      mt.cbFormat < sizeof(WAVEFORMATEX))
    return false;
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
  // Receive divides by the block size and the byte rate, so a zero in either has to be refused at
  // connection.
  return w->nBlockAlign > 0 && w->nAvgBytesPerSec > 0 && w->nSamplesPerSec > 0;
}
bool IsDv(const CMediaType& mt) {
  // OpenWriter copies exactly 32 bytes of this block as the stream format.
  return mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd && mt.formattype == FORMAT_DvInfo &&
         mt.pbFormat && mt.cbFormat >= 32;
}

// Frame duration of a DV stream by its system (the DVINFO's first field word of DV audio
// control tells 50 or 60 fields).
REFERENCE_TIME DvFrameTime(const CMediaType& mt) {
  DWORD aaux = 0;
  std::memcpy(&aaux, mt.pbFormat, 4);
  // Durations are in units of 100 ns: 400000 is 25 frames per second and 333667 is about 29.97.
  return (aaux & (1u << 21)) ? 400000 : 333667;
}

// Never returns zero or less, which matters because Receive divides by the result. A video type
// without a frame time counts as 25 frames per second.
REFERENCE_TIME FrameTime(const CMediaType& mt) {
  if (IsDv(mt)) return DvFrameTime(mt);
  const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
  return v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000;
}

// The stream header's rate and scale for a frame duration: the common broadcast rates exactly,
// else the duration itself over 10^7.
void RateOf(REFERENCE_TIME frame, DWORD* rate, DWORD* scale) {
  static const struct {
    DWORD rate, scale;
  } kRates[] = {{24000, 1001}, {30000, 1001}, {60000, 1001}, {24, 1}, {25, 1}, {30, 1}, {50, 1}, {60, 1},
                {10, 1},       {12, 1},       {15, 1},       {20, 1}, {23, 1}, {48, 1}, {120, 1}};
  for (auto r : kRates) {
    const double d = 1e7 * r.scale / r.rate;
    // The tolerance absorbs the rounding to whole units: 333667 lies within 1 of 10^7 * 1001 /
    // 30000 = 333666.67 and becomes 30000/1001. A duration of 350000 matches no entry and becomes
    // 10000000/350000.
    if (std::fabs(d - static_cast<double>(frame)) < 1.0) {
      *rate = r.rate;
      *scale = r.scale;
      return;
    }
  }
  *rate = 10000000;
  *scale = static_cast<DWORD>(std::max<REFERENCE_TIME>(frame, 1));
}
}  // namespace

CUnknown* CAviMux::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new CAviMux(outer, phr); }

CAviMux::CAviMux(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("AVI Mux", outer, &m_lock, CLSID_AviDest, phr), m_output(this, phr) {
  // One free input has to exist from the start, or nothing could connect; CompleteConnect adds the
  // later ones.
  AddFreePin();
}

CAviMux::~CAviMux() = default;

HRESULT CAviMux::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Pins are numbered from 1 in order of creation. The version change tells pin enumerators that
// their list is out of date.
void CAviMux::AddFreePin() {
  HRESULT hr = S_OK;
  m_inputs.push_back(std::make_unique<CAviMuxInputPin>(this, static_cast<int>(m_inputs.size()) + 1, &hr));
  IncrementPinVersion();
}

int CAviMux::GetPinCount() {
  CAutoLock lock(&m_lock);
  return static_cast<int>(m_inputs.size()) + 1;
}

// Inputs come first and the output last, so the output's index moves up by one whenever an input
// is added.
CBasePin* CAviMux::GetPin(int n) {
  CAutoLock lock(&m_lock);
  if (n < 0) return nullptr;
  if (n < static_cast<int>(m_inputs.size())) return m_inputs[static_cast<size_t>(n)].get();
  if (n == static_cast<int>(m_inputs.size())) return &m_output;
  return nullptr;
}

// Receives the writer's bytes and cuts them to the size of the output buffers. On failure it
// stores the cause in m_error before returning false, because the writer's own code wouldn't tell
// it.
bool CAviMux::WriteBytes(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    IMediaSample* s = nullptr;
    HRESULT hr = m_output.GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr) || !s) {
      m_error = FAILED(hr) ? hr : E_FAIL;
      return false;
    }
    BYTE* dst = nullptr;
    s->GetPointer(&dst);
    const size_t n = std::min<size_t>(size, static_cast<size_t>(s->GetSize()));
    std::memcpy(dst, p, n);
    s->SetActualDataLength(static_cast<LONG>(n));
    // The stamps carry byte positions, not times. With 1 MiB buffers, 1500000 bytes at offset 0
    // leave as 0 to 1048576 and 1048576 to 1500000.
    REFERENCE_TIME start = static_cast<REFERENCE_TIME>(offset), stop = start + static_cast<REFERENCE_TIME>(n);
    s->SetTime(&start, &stop);
    hr = m_output.Deliver(s);
    s->Release();
    // Any answer but S_OK stops the write. S_FALSE is no failure code, so it is replaced by one
    // that m_error can hold.
    if (hr != S_OK) {
      m_error = FAILED(hr) ? hr : CW_E_FILE_WRITE;
      return false;
    }
    p += n;
    size -= n;
    offset += n;
  }
  return true;
}

// Starts a new file: resets the run's state, creates the writer on WriteBytes and describes each
// connected input to it. If any step fails the writer is dropped, and Receive then refuses
// samples.
HRESULT CAviMux::OpenWriter() {
  std::lock_guard<std::mutex> g(m_mu);
  m_writer = std::make_unique<vfw::AviWriter>(m_riffLimit);
  m_finished = false;
  m_error = S_OK;
  m_written = 0;
  HRESULT hr = m_writer->CreateOnSink([this](uint64_t off, const void* d, size_t n) { return WriteBytes(off, d, n); });
  for (auto& pin : m_inputs) {
    // Every pin is reset, even an unconnected one or one reached after a failure, so nothing is
    // left from the former run.
    pin->m_queue.clear();
    pin->m_eos = false;
    pin->m_units = 0;
    pin->m_bytes = 0;
    pin->m_queuedEnd = 0;
    if (FAILED(hr) || !pin->IsConnected()) continue;
    const CMediaType& mt = pin->CurrentMediaType();
    AVISTREAMINFOA info{};
    std::vector<uint8_t> format;
    if (IsAudio(mt)) {
      const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
      info.fccType = streamtypeAUDIO;
      // Rate over scale gives blocks per second: for 44100 Hz 16-bit stereo, 176400 / 4 = 44100.
      info.dwScale = w->nBlockAlign;
      info.dwRate = w->nAvgBytesPerSec;
      info.dwSampleSize = w->nBlockAlign;
      info.dwQuality = 0xFFFFFFFF;
      // The extra bytes are limited to what the media type really holds, whatever cbSize claims.
      const size_t size = w->wFormatTag == WAVE_FORMAT_PCM ? sizeof(WAVEFORMATEX)
                                                            : std::min<size_t>(mt.cbFormat, sizeof(WAVEFORMATEX) + w->cbSize);
      format.assign(mt.pbFormat, mt.pbFormat + size);
      if (w->wFormatTag == WAVE_FORMAT_PCM) reinterpret_cast<WAVEFORMATEX*>(format.data())->cbSize = 0;
    } else {
      const REFERENCE_TIME frame = FrameTime(mt);
      RateOf(frame, &info.dwRate, &info.dwScale);
      info.dwQuality = 0xFFFFFFFF;
      if (IsDv(mt)) {
        // DV carries picture and sound in one interleaved stream, so it gets a single entry with
        // the DVINFO block as its format.
        info.fccType = streamtypeINTERLEAVED;
        info.fccHandler = MAKEFOURCC('d', 'v', 's', 'd');
        format.assign(mt.pbFormat, mt.pbFormat + 32);
      } else {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        const BITMAPINFOHEADER& b = v->bmiHeader;
        info.fccType = streamtypeVIDEO;
        info.fccHandler = b.biCompression == BI_RGB ? MAKEFOURCC('D', 'I', 'B', ' ') : b.biCompression;
        // A top-down bitmap has a negative height, while the frame rectangle needs a positive one.
        info.rcFrame = RECT{0, 0, b.biWidth, std::abs(b.biHeight)};
        // Trusts biSize only as far as the format block reaches. With 48 bytes ahead of the bitmap
        // header, cbFormat 98 and biSize 50 give 50; cbFormat 88 with the same biSize gives 40.
        // The lower bound fits because IsVideo required a full VIDEOINFOHEADER.
        const size_t bih = std::max<size_t>(sizeof(BITMAPINFOHEADER),
                                            std::min<size_t>(b.biSize, mt.cbFormat - (sizeof(VIDEOINFOHEADER) - sizeof(BITMAPINFOHEADER))));
        const auto* p = reinterpret_cast<const uint8_t*>(&v->bmiHeader);
        format.assign(p, p + bih);
      }
    }
    size_t index = 0;
    hr = m_writer->AddStream(info, &index);
    if (SUCCEEDED(hr)) hr = m_writer->SetFormat(index, format.data(), static_cast<LONG>(format.size()));
    // WriteItem addresses the stream by this index; it can differ from the pin's number, as
    // unconnected pins get no stream.
    pin->m_stream = index;
  }
  if (SUCCEEDED(hr) && m_writer->StreamCount() == 0) hr = VFW_E_NOT_CONNECTED;
  if (FAILED(hr)) m_writer.reset();
  return hr;
}

// The writer must be open before the base class starts the pins, because samples may arrive from
// then on. Pausing a running filter keeps the open file.
HRESULT CAviMux::Pause() {
  CAutoLock lock(&m_lock);
  if (m_State == State_Stopped) {
    if (!m_output.IsConnected()) return VFW_E_NOT_CONNECTED;
    HRESULT hr = OpenWriter();
    if (FAILED(hr)) return hr;
  }
  return CBaseFilter::Pause();
}

HRESULT CAviMux::Stop() {
  CAutoLock lock(&m_lock);
  {
    std::lock_guard<std::mutex> g(m_mu);
    // Set under m_mu so that an input about to wait can't miss it between testing its condition
    // and going to sleep.
    m_flushing = true;  // wakes waiting inputs
  }
  m_cv.notify_all();
  // Called without m_mu, since a woken Receive has to take it again before it can return.
  HRESULT hr = CBaseFilter::Stop();
  std::lock_guard<std::mutex> g(m_mu);
  m_flushing = false;
  // A writer that never saw the end of its streams is dropped unfinished: the run that
  // stopped it early decides what becomes of the file.
  m_writer.reset();
  for (auto& pin : m_inputs) pin->m_queue.clear();
  return hr;
}

// Keeps the first error, as later ones tend to follow from it, reports it to the graph and wakes
// waiting inputs so they can return it. Expects m_mu to be held.
HRESULT CAviMux::Failed(HRESULT hr) {
  if (SUCCEEDED(m_error)) m_error = hr;
  NotifyEvent(EC_ERRORABORT, m_error, 0);
  m_cv.notify_all();
  return m_error;
}

// Writes and removes the front item of a pin. The queue must not be empty and the writer must be
// open; Drain sees to both.
HRESULT CAviMux::WriteItem(CAviMuxInputPin* pin) {
  CAviMuxInputPin::Item& it = pin->m_queue.front();
  HRESULT hr = m_writer->Write(pin->m_stream, it.samples, it.data.data(), static_cast<LONG>(it.data.size()),
                               it.key ? AVIIF_KEYFRAME : 0);
  if (FAILED(hr)) {
    // The writer's own codes say less than the downstream failure that caused them.
    if (hr == AVIERR_UNSUPPORTED) return Failed(CW_E_FILE_TOO_LARGE);
    return Failed(FAILED(m_error) ? m_error : CW_E_FILE_WRITE);
  }
  // Inputs advance unevenly, so the maximum keeps the reported position from going back. It is
  // read before pop_front, which destroys the item.
  m_written = std::max(m_written, it.end);
  pin->m_queue.pop_front();
  return S_OK;
}

// Writes queued items in order of time across all inputs. With all set, empty inputs no longer
// hold the others back, which Finish uses to empty the queues. Needs m_mu.
HRESULT CAviMux::Drain(bool all) {
  if (!m_writer) return VFW_E_WRONG_STATE;
  if (FAILED(m_error)) return m_error;
  for (;;) {
    CAviMuxInputPin* earliest = nullptr;
    bool blocked = false;
    for (auto& pin : m_inputs) {
      if (!pin->IsConnected()) continue;
      if (pin->m_queue.empty()) {
        // An earlier item could still arrive on this input, so writing on might break the time
        // order. An input that has ended can't send one.
        if (!pin->m_eos && !all) blocked = true;
        continue;
      }
      // On equal times the pin that comes first in the list wins.
      if (!earliest || pin->m_queue.front().time < earliest->m_queue.front().time) earliest = pin.get();
    }
    if (!earliest) break;
    if (blocked) {
      // An input still running has nothing queued: write only what runs far ahead of it.
      bool force = false;
      for (auto& pin : m_inputs)
        if (!pin->m_queue.empty() && pin->m_queuedEnd - pin->m_queue.front().time > kForce) force = true;
      if (!force) break;
    }
    HRESULT hr = WriteItem(earliest);
    if (FAILED(hr)) return hr;
  }
  // Shorter queues may let inputs waiting in Receive go on.
  m_cv.notify_all();
  return S_OK;
}

// Further calls do nothing. The flag is set ahead of Close, so a failed close isn't tried again
// and Receive takes no more samples.
HRESULT CAviMux::Finish() {
  if (m_finished || !m_writer) return S_OK;
  HRESULT hr = Drain(true);
  if (FAILED(hr)) return hr;
  m_finished = true;
  hr = m_writer->Close();
  if (FAILED(hr)) return Failed(FAILED(m_error) ? m_error : CW_E_FILE_WRITE);
  return S_OK;
}

// IMediaSeeking.
HRESULT CAviMux::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  *caps = AM_SEEKING_CanGetCurrentPos;
  return S_OK;
}
HRESULT CAviMux::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  const DWORD want = *caps;
  *caps &= AM_SEEKING_CanGetCurrentPos;
  // Returns S_OK if everything asked for is supported, S_FALSE if only part of it is, and E_FAIL
  // if none is; an empty request counts as met.
  return *caps == want ? S_OK : (*caps ? S_FALSE : E_FAIL);
}
HRESULT CAviMux::IsFormatSupported(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
HRESULT CAviMux::QueryPreferredFormat(GUID* f) {
  if (!f) return E_POINTER;
  *f = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
HRESULT CAviMux::GetTimeFormat(GUID* f) { return QueryPreferredFormat(f); }
HRESULT CAviMux::IsUsingTimeFormat(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
HRESULT CAviMux::SetTimeFormat(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
HRESULT CAviMux::GetDuration(LONGLONG*) { return E_NOTIMPL; }
HRESULT CAviMux::GetStopPosition(LONGLONG*) { return E_NOTIMPL; }
// Reports how far the written data reaches, in media time, which lets a caller show progress. It
// takes m_mu because the streaming threads update the value.
HRESULT CAviMux::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  std::lock_guard<std::mutex> g(m_mu);
  *current = m_written;
  return S_OK;
}
HRESULT CAviMux::ConvertTimeFormat(LONGLONG* target, const GUID* tf, LONGLONG source, const GUID* sf) {
  if (!target) return E_POINTER;
  if ((tf && *tf != TIME_FORMAT_MEDIA_TIME) || (sf && *sf != TIME_FORMAT_MEDIA_TIME)) return E_INVALIDARG;
  *target = source;
  return S_OK;
}
HRESULT CAviMux::SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) { return E_NOTIMPL; }
HRESULT CAviMux::GetPositions(LONGLONG* current, LONGLONG* stop) {
  if (stop) *stop = 0;
  return current ? GetCurrentPosition(current) : S_OK;
}
// What has been written so far is also the latest position available.
HRESULT CAviMux::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest) *earliest = 0;
  return latest ? GetCurrentPosition(latest) : S_OK;
}
HRESULT CAviMux::SetRate(double rate) { return rate == 1.0 ? S_OK : E_INVALIDARG; }
HRESULT CAviMux::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}
HRESULT CAviMux::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

// Input pins.

namespace {
// Fills in the two digits, so pin 7 is "Input 07". Only the last two digits of larger numbers
// appear: 100 gives "Input 00".
std::u16string PinName(int n) {
  std::u16string s = u"Input 00";
  s[6] = static_cast<char16_t>(u'0' + (n / 10) % 10);
  s[7] = static_cast<char16_t>(u'0' + n % 10);
  return s;
}
}  // namespace

CAviMuxInputPin::CAviMuxInputPin(CAviMux* mux, int number, HRESULT* phr)
    : CBaseInputPin("AVI Mux input", mux, &mux->m_lock, phr, PinName(number).c_str()), m_mux(mux) {}

HRESULT CAviMuxInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (IsAudio(*mt) || IsDv(*mt)) return S_OK;
  if (IsVideo(*mt)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    // A negative height is accepted, since it only marks a top-down bitmap.
    if (v->bmiHeader.biWidth <= 0 || v->bmiHeader.biHeight == 0) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAviMuxInputPin::CompleteConnect(IPin* receivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  bool free = false;
  for (auto& p : m_mux->m_inputs) free = free || !p->IsConnected();
  // Keeps a free input available after each connection. Growing the list doesn't move the pins
  // themselves, as it holds them by pointer, so this one stays valid.
  if (!free || m_mux->m_inputs.back().get() == this) m_mux->AddFreePin();
  return S_OK;
}

HRESULT CAviMuxInputPin::BreakConnect() { return CBaseInputPin::BreakConnect(); }

HRESULT CAviMuxInputPin::Active() {
  return CBaseInputPin::Active();
}

// Turns a sample into queued items, lets Drain write what it can and then holds the caller back if
// this input is too far ahead. The data is copied, so the sample can go back to its allocator at
// once.
HRESULT CAviMuxInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data))) return E_POINTER;
  const LONG len = sample->GetActualDataLength();
  if (len < 0) return E_INVALIDARG;
  const CMediaType& mt = CurrentMediaType();
  std::unique_lock<std::mutex> g(m_mux->m_mu);
  // There is no writer once the filter has stopped, and a finished file takes no more data.
  if (!m_mux->m_writer || m_mux->m_finished) return VFW_E_WRONG_STATE;
  if (FAILED(m_mux->m_error)) return m_mux->m_error;
  if (m_eos) return VFW_E_SAMPLE_REJECTED_EOS;
  if (IsAudio(mt)) {
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    // Only whole blocks are queued; the bytes of a partial block at the end are dropped.
    const LONG whole = len - len % w->nBlockAlign;
    if (whole <= 0) return S_OK;
    Item it;
    it.data.assign(data, data + whole);
    it.samples = whole / w->nBlockAlign;
    // Audio time follows from the bytes received, not from the sample's stamps. At 176400 bytes
    // per second, an item after 88200 bytes starts at 5000000, half a second. Using the running
    // total keeps rounding from adding up.
    it.time = static_cast<REFERENCE_TIME>(static_cast<double>(m_bytes) * UNITS / w->nAvgBytesPerSec);
    m_bytes += whole;
    it.end = static_cast<REFERENCE_TIME>(static_cast<double>(m_bytes) * UNITS / w->nAvgBytesPerSec);
    m_queuedEnd = it.end;
    m_queue.push_back(std::move(it));
  } else {
    const REFERENCE_TIME frame = FrameTime(mt);
    // A frame stamped later than the next one due leaves a gap: empty chunks keep the time.
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop)) && start >= 0) {
      // Rounds to the nearest frame: with 400000 per frame, a start of 1210000 gives 1410000 /
      // 400000 = 3. If frame 1 is due next, empty frames fill 1 and 2 and this one becomes 3. A
      // frame stamped early or twice simply takes the next place.
      const int64_t index = (start + frame / 2) / frame;
      for (size_t gap = 0; index > m_units && gap < kMaxGapFrames; ++gap) {
        Item empty;
        empty.key = false;
        empty.time = m_units * frame;
        empty.end = empty.time + frame;
        ++m_units;
        m_queuedEnd = empty.end;
        m_queue.push_back(std::move(empty));
      }
    }
    Item it;
    it.data.assign(data, data + len);
    it.key = sample->IsSyncPoint() == S_OK;
    it.time = m_units * frame;
    it.end = it.time + frame;
    ++m_units;
    m_queuedEnd = it.end;
    m_queue.push_back(std::move(it));
  }
  hr = m_mux->Drain(false);
  if (FAILED(hr)) return hr;
  // Back-pressure: wait while this input runs well ahead of what is written.
  const auto until = std::chrono::steady_clock::now() + kMaxWait;
  // Waiting releases m_mu, so other inputs can deliver and drain this queue. After two seconds the
  // call returns anyway, which keeps a source that feeds several inputs from one thread from
  // blocking itself for good.
  m_mux->m_cv.wait_until(g, until, [&] {
    return m_mux->m_flushing || FAILED(m_mux->m_error) || m_queue.empty() ||
           m_queuedEnd - m_queue.front().time <= kAhead;
  });
  return FAILED(m_mux->m_error) ? m_mux->m_error : S_OK;
}

// Marks this input as ended, which may unblock Drain for the others. The last connected one to end
// finishes the file instead.
HRESULT CAviMuxInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  std::unique_lock<std::mutex> g(m_mux->m_mu);
  m_eos = true;
  bool all = true;
  for (auto& p : m_mux->m_inputs)
    if (p->IsConnected() && !p->m_eos) all = false;
  if (!m_mux->m_writer) return S_OK;
  hr = all ? m_mux->Finish() : m_mux->Drain(false);
  // The lock is let go before calling downstream, so the end of the stream is delivered without
  // blocking the other users of m_mu.
  g.unlock();
  // Sent only if the file was finished; a failure was already recorded in m_error.
  if (all && SUCCEEDED(hr)) m_mux->m_output.DeliverEndOfStream();
  return S_OK;
}

HRESULT CAviMuxInputPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  {
    std::lock_guard<std::mutex> g(m_mux->m_mu);
    // The flag is shared by all inputs, so a flush on one of them releases every waiting Receive.
    m_mux->m_flushing = true;
  }
  m_mux->m_cv.notify_all();
  return hr;
}

HRESULT CAviMuxInputPin::EndFlush() {
  {
    std::lock_guard<std::mutex> g(m_mux->m_mu);
    // Cleared before the base class lets samples in again; otherwise the first ones would skip the
    // back-pressure.
    m_mux->m_flushing = false;
  }
  return CBaseInputPin::EndFlush();
}

// Output pin.

CAviMuxOutputPin::CAviMuxOutputPin(CAviMux* mux, HRESULT* phr)
    : CBaseOutputPin("AVI Mux output", mux, &mux->m_lock, phr, u"AVI Out") {}

HRESULT CAviMuxOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  // An unset subtype is accepted too, so a downstream pin that only asks for a byte stream can
  // connect.
  return mt->majortype == MEDIATYPE_Stream && (mt->subtype == MEDIASUBTYPE_Avi || mt->subtype == GUID_NULL)
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAviMuxOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Stream);
  mt->SetSubtype(&MEDIASUBTYPE_Avi);
  return S_OK;
}

HRESULT CAviMuxOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  request->cBuffers = std::max<LONG>(request->cBuffers, 4);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, kOutBuffer);
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // Smaller buffers than requested are fine, because WriteBytes splits its data to fit; only those
  // under 4096 bytes are refused.
  return actual.cbBuffer < 4096 ? E_FAIL : S_OK;
}
