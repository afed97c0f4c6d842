/*
 * Encodes PCM samples as they arrive and pushes the resulting packets downstream, stamped by
 * counting encoded samples. A format tag must be set first, through Load or SetFormatTag, because
 * CheckInputType refuses every input without one; OfferedFormats then ranks the output formats
 * against the connected input. StartStreaming opens the encoder, Receive feeds it, EndOfStream
 * drains what it still holds and StopStreaming closes it. Changes to the tag, the chosen format,
 * the encoder and the error text are made under m_stateLock, which is let go before packets are
 * delivered. Static objects register the filter and its devices when the program loads.
 */
#include "platform/dshow/filters/AudioCompressorFilter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/com/ComCreate.h"
#include "platform/com/PropertyBag.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/DeviceMoniker.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"

namespace {
const REGPINTYPES kInTypes = {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM};
const REGPINTYPES kOutTypes = {&MEDIATYPE_Audio, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kInTypes},
                                 {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOutTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_AcmCompressor, u"Audio Compressor", MERIT_DO_NOT_USE, 2, kPins};
dshow::BuiltinFilterInstaller g_install(kSetup, &CAudioCompressor::CreateInstance);

// Runs the registration from a static constructor, so no start-up code has to call it. Within this
// file statics are built in order of definition, which puts the filter's own registration before
// that of its devices.
struct DeviceInstaller {
  DeviceInstaller() { RegisterAudioCompressorDevices(); }
} g_devices;

// The result points into the vector, so it is valid only while the vector lives unchanged, and the
// vector must hold at least a whole WAVEFORMATEX.
const WAVEFORMATEX* Wfx(const std::vector<uint8_t>& f) { return reinterpret_cast<const WAVEFORMATEX*>(f.data()); }

// Counts the bytes of a format block worth keeping. PCM has no extra bytes, so its cbSize is
// ignored. For other tags the size is capped by what the caller really has: with an 18-byte
// WAVEFORMATEX, cbSize 12 and 50 bytes available give 30, while 20 available give 20.
size_t FormatBytes(const WAVEFORMATEX* w, size_t available) {
  if (w->wFormatTag == WAVE_FORMAT_PCM) return sizeof(WAVEFORMATEX);
  return std::min<size_t>(available, sizeof(WAVEFORMATEX) + w->cbSize);
}
}  // namespace

void RegisterAudioCompressorDevices() {
  for (const vfw::AudioCompressorEntry& e : vfw::AvailableAudioCompressors()) {
    dshow::BuiltinDevice d;
    d.category = CLSID_AudioCompressorCategory;
    d.instance = std::to_string(e.tag) + e.name;
    // FormatTag is the property Load reads back, so it has to stay a plain decimal number.
    d.properties = {{"FriendlyName", e.name},
                    {"CLSID", com::GuidToString(CLSID_AcmCompressor)},
                    {"FormatTag", std::to_string(e.tag)}};
    dshow::RegisterBuiltinDevice(d);
  }
}

CUnknown* CAudioCompressor::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new CAudioCompressor(outer, phr); }

CAudioCompressor::CAudioCompressor(LPUNKNOWN outer, HRESULT* phr)
    : CTransformFilter("Audio Compressor", outer, CLSID_AcmCompressor, phr) {}

HRESULT CAudioCompressor::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPersistPropertyBag) return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
  // IPersist is a base of both the filter interfaces and IPersistPropertyBag, so a direct cast
  // would be ambiguous; going through IPersistPropertyBag picks one of the two. Either leads to
  // the same GetClassID.
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(static_cast<IPersistPropertyBag*>(this)), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Accepts only a tag that the list of available compressors contains. An unknown tag leaves the
// former tag and chosen format in place and only sets the error text.
HRESULT CAudioCompressor::SetFormatTag(WORD tag) {
  for (const vfw::AudioCompressorEntry& e : vfw::AvailableAudioCompressors())
    if (e.tag == tag) {
      CAutoLock lock(&m_stateLock);
      m_tag = tag;
      // A format chosen earlier belongs to the former tag, and CheckTransform would refuse every
      // type if it stayed.
      m_chosen.clear();
      return S_OK;
    }
  CAutoLock lock(&m_stateLock);
  m_error = "There is no audio compressor for the format tag " + std::to_string(tag) + ".";
  return CW_E_NO_COMPRESSOR;
}

// The filter's own message comes first; the encoder's is used only while m_error is empty.
std::string CAudioCompressor::LastError() {
  CAutoLock lock(&m_stateLock);
  return m_error.empty() ? m_encoder.LastError() : m_error;
}

// Wraps a wave format block in a media type. The block must hold a full WAVEFORMATEX, since the
// tag and block size are read from it without a check.
CMediaType CAudioCompressor::TypeOf(const std::vector<uint8_t>& wfx) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  const GUID sub = MediaSubtypeFromTag(Wfx(wfx)->wFormatTag);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(wfx.data(), static_cast<ULONG>(wfx.size()));
  // A block size of zero says nothing about sample size, so such a type is marked as variable.
  if (Wfx(wfx)->nBlockAlign > 0) {
    mt.SetSampleSize(Wfx(wfx)->nBlockAlign);
  } else {
    mt.SetVariableSize();
  }
  return mt;
}

// Builds the list that GetMediaType indexes. A chosen format is the only entry, so a connection
// can't settle on another one. Without a connected input or a tag the list is empty, since there
// is nothing to rank against.
std::vector<std::vector<uint8_t>> CAudioCompressor::OfferedFormats() {
  std::vector<std::vector<uint8_t>> out;
  CAutoLock lock(&m_stateLock);
  if (!m_chosen.empty()) {
    out.push_back(m_chosen);
    return out;
  }
  if (!m_pInput || !m_pInput->IsConnected() || m_tag == 0) return out;
  const auto* in = reinterpret_cast<const WAVEFORMATEX*>(m_pInput->CurrentMediaType().pbFormat);
  // PCM to PCM offers the input's own format first. Only the plain WAVEFORMATEX is copied, so
  // cbSize is set to 0 to promise no bytes after it.
  if (m_tag == WAVE_FORMAT_PCM) {
    std::vector<uint8_t> same(sizeof(WAVEFORMATEX));
    std::memcpy(same.data(), in, sizeof(WAVEFORMATEX));
    reinterpret_cast<WAVEFORMATEX*>(same.data())->cbSize = 0;
    out.push_back(same);
  }
  // The formats of the tag, the ones nearest the input first.
  std::vector<std::pair<int, std::vector<uint8_t>>> scored;
  for (const vfw::AudioFormatEntry& e : vfw::AudioFormatsOfTag(m_tag)) {
    const WAVEFORMATEX* w = Wfx(e.format);
    // The weights make a matching rate outrank the other two together. For 44100 Hz 16-bit stereo
    // input, a 44100 Hz mono format with 0 bits per sample scores 8 and goes ahead of a 48000 Hz
    // 16-bit stereo one, which scores 4 + 2 = 6.
    const int score = (w->nSamplesPerSec == in->nSamplesPerSec ? 8 : 0) + (w->nChannels == in->nChannels ? 4 : 0) +
                      (w->wBitsPerSample == in->wBitsPerSample ? 2 : 0);
    scored.emplace_back(score, e.format);
  }
  // A stable sort keeps formats of equal score in the order the list gave them.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

// Checks the type's GUIDs and block length before reading the WAVEFORMATEX, and the missing tag
// last, so that an unusable type and an unset compressor give different error codes.
HRESULT CAudioCompressor::CheckInputType(const CMediaType* in) {
  if (!in || in->majortype != MEDIATYPE_Audio || in->subtype != MEDIASUBTYPE_PCM || in->formattype != FORMAT_WaveFormatEx ||
      !in->pbFormat || in->cbFormat < sizeof(WAVEFORMATEX))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(in->pbFormat);
  // The block size must agree with the other fields: 16-bit stereo needs 2 * 16 / 8 = 4.
  if (w->wFormatTag != WAVE_FORMAT_PCM || (w->wBitsPerSample != 8 && w->wBitsPerSample != 16) || w->nChannels < 1 ||
      w->nChannels > 2 || w->nBlockAlign != w->nChannels * w->wBitsPerSample / 8)
    return VFW_E_TYPE_NOT_ACCEPTED;
  CAutoLock lock(&m_stateLock);
  return m_tag ? S_OK : CW_E_NO_COMPRESSOR;
}

// The list is built anew on each call, so positions hold only as long as the input, the tag and
// the chosen format stay the same.
HRESULT CAudioCompressor::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (!m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  std::vector<std::vector<uint8_t>> formats = OfferedFormats();
  if (position >= static_cast<int>(formats.size())) return VFW_S_NO_MORE_ITEMS;
  *mt = TypeOf(formats[static_cast<size_t>(position)]);
  return S_OK;
}

// The tag in the wave format decides here; the output subtype is not compared.
HRESULT CAudioCompressor::CheckTransform(const CMediaType* in, const CMediaType* out) {
  HRESULT hr = CheckInputType(in);
  if (FAILED(hr)) return hr;
  if (!out || out->majortype != MEDIATYPE_Audio || out->formattype != FORMAT_WaveFormatEx || !out->pbFormat ||
      out->cbFormat < sizeof(WAVEFORMATEX))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(out->pbFormat);
  CAutoLock lock(&m_stateLock);
  if (w->wFormatTag != m_tag || !vfw::IsOfferedAudioFormat(w, out->cbFormat)) return VFW_E_TYPE_NOT_ACCEPTED;
  // A chosen format must match byte for byte over its stored length. A longer block still passes
  // if it begins with those bytes.
  if (!m_chosen.empty() &&
      (out->cbFormat < m_chosen.size() || std::memcmp(out->pbFormat, m_chosen.data(), m_chosen.size()) != 0))
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// Asks for at least four buffers, each holding a second of output or 65536 bytes, whichever is
// more: 16000 bytes per second gives 65536, 176400 gives 176400. An allocator that grants smaller
// buffers than requested is refused.
HRESULT CAudioCompressor::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(m_pOutput->CurrentMediaType().pbFormat);
  request->cBuffers = std::max<LONG>(request->cBuffers, 4);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, static_cast<LONG>(std::max<DWORD>(w->nAvgBytesPerSec, 65536)));
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

// Open reports a refusal as text and success as an empty string. The text is kept for LastError,
// and the clock is reset only once the encoder is open.
HRESULT CAudioCompressor::StartStreaming() {
  if (!m_pInput->IsConnected() || !m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  const CMediaType& in = m_pInput->CurrentMediaType();
  const CMediaType& out = m_pOutput->CurrentMediaType();
  CAutoLock lock(&m_stateLock);
  const std::string why = m_encoder.Open(reinterpret_cast<const WAVEFORMATEX*>(in.pbFormat),
                                         reinterpret_cast<const WAVEFORMATEX*>(out.pbFormat), out.cbFormat);
  if (!why.empty()) {
    m_error = why;
    return CW_E_FORMAT_REFUSED;
  }
  m_error.clear();
  m_open = true;
  // The time base is taken from the first sample of this run, so a restart doesn't carry on from
  // the former one.
  m_haveBase = false;
  m_base = 0;
  m_outSamples = 0;
  return S_OK;
}

HRESULT CAudioCompressor::StopStreaming() {
  CAutoLock lock(&m_stateLock);
  m_encoder.Close();
  m_open = false;
  return S_OK;
}

// Copies each packet into as many output samples as it needs. Runs without m_stateLock, so a
// downstream filter that blocks doesn't hold up LastError or StopStreaming. On failure it returns
// at once and leaves the packets uncleared.
HRESULT CAudioCompressor::Deliver(std::vector<vfw::AudioEncoder::Packet>& packets) {
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(m_pOutput->CurrentMediaType().pbFormat);
  const WORD align = std::max<WORD>(w->nBlockAlign, 1);
  for (auto& p : packets) {
    size_t off = 0;
    const int64_t frames = p.samples;
    const int64_t first = m_outSamples;
    while (off < p.data.size()) {
      IMediaSample* s = nullptr;
      HRESULT hr = m_pOutput->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
      if (FAILED(hr)) return hr;
      BYTE* dst = nullptr;
      s->GetPointer(&dst);
      size_t room = static_cast<size_t>(s->GetSize());
      // Cut to whole blocks, so a split never divides one between two samples.
      room -= room % align;
      const size_t n = std::min(p.data.size() - off, room);
      // A buffer too small for a single block would make this loop run forever.
      if (n == 0) {
        s->Release();
        return E_FAIL;
      }
      std::memcpy(dst, p.data.data() + off, n);
      s->SetActualDataLength(static_cast<LONG>(n));
      // A packet split for its size (PCM) shares its time by bytes.
      const int64_t a = first + static_cast<int64_t>(static_cast<double>(frames) * off / p.data.size());
      const int64_t b = first + static_cast<int64_t>(static_cast<double>(frames) * (off + n) / p.data.size());
      // Times come from the running frame total and not from adding up durations, so rounding
      // errors don't accumulate.
      REFERENCE_TIME start = m_base + a * UNITS / w->nSamplesPerSec, stop = m_base + b * UNITS / w->nSamplesPerSec;
      s->SetTime(&start, &stop);
      s->SetSyncPoint(TRUE);
      hr = m_pOutput->Deliver(s);
      s->Release();
      // S_FALSE also ends delivery, since it means that downstream wants no more data.
      if (hr != S_OK) return hr;
      off += n;
    }
    // Counted after the whole packet has gone out, because the pieces above are placed relative to
    // its first frame.
    m_outSamples += frames;
  }
  packets.clear();
  return S_OK;
}

// Only the first sample's start time is used, or 0 if it has none; after that the output time
// follows the encoded frames. An empty sample can still set the base.
HRESULT CAudioCompressor::Receive(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data))) return E_POINTER;
  const LONG len = sample->GetActualDataLength();
  if (!m_haveBase) {
    REFERENCE_TIME st = 0, en = 0;
    m_base = SUCCEEDED(sample->GetTime(&st, &en)) ? st : 0;
    m_haveBase = true;
  }
  if (len <= 0) return S_OK;
  std::vector<vfw::AudioEncoder::Packet> packets;
  {
    CAutoLock lock(&m_stateLock);
    // Streaming may have stopped since the sample was sent, and a closed encoder must not be
    // written to.
    if (!m_open) return VFW_E_WRONG_STATE;
    if (!m_encoder.Write(data, static_cast<size_t>(len), &packets)) {
      m_error = m_encoder.LastError();
      return CW_E_COMPRESS_FAILED;
    }
  }
  return Deliver(packets);
}

// Sends the packets the encoder was still holding before passing the end on. The end goes
// downstream even if draining or delivery fails, so the graph isn't left waiting for it.
HRESULT CAudioCompressor::EndOfStream() {
  std::vector<vfw::AudioEncoder::Packet> packets;
  {
    CAutoLock lock(&m_stateLock);
    if (m_open && !m_encoder.Finish(&packets)) m_error = m_encoder.LastError();
  }
  if (!packets.empty() && m_pOutput->IsConnected()) Deliver(packets);
  return CTransformFilter::EndOfStream();
}

HRESULT CAudioCompressor::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_AcmCompressor;
  return S_OK;
}

HRESULT CAudioCompressor::InitNew() { return S_OK; }

HRESULT CAudioCompressor::Load(IPropertyBag* bag, IErrorLog*) {
  if (!bag) return E_POINTER;
  std::string text;
  HRESULT hr = com::ReadPropertyString(bag, u"FormatTag", &text);
  if (FAILED(hr)) return hr;
  // Text that doesn't start with a number parses as 0 and is refused below, as is anything that
  // doesn't fit the 16 bits of a WORD.
  const long tag = std::strtol(text.c_str(), nullptr, 10);
  if (tag <= 0 || tag > 0xFFFF) return E_INVALIDARG;
  return SetFormatTag(static_cast<WORD>(tag));
}

HRESULT CAudioCompressor::Save(IPropertyBag*, BOOL, BOOL) { return E_NOTIMPL; }

// The output pin.

CAudioCompressorOutputPin::CAudioCompressorOutputPin(CAudioCompressor* filter, HRESULT* phr)
    : CTransformOutputPin("Audio compressor output", filter, phr, u"Output"), m_comp(filter) {}

HRESULT CAudioCompressorOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
  return CTransformOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// Stores the format for later connections and, if the pin is connected, renegotiates. The filter
// must be stopped, because the encoder is opened with the connected type when streaming starts.
HRESULT CAudioCompressorOutputPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype != MEDIATYPE_Audio || mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat ||
      mt->cbFormat < sizeof(WAVEFORMATEX))
    return VFW_E_INVALIDMEDIATYPE;
  const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
  if (!m_comp->IsStopped()) return VFW_E_NOT_STOPPED;
  {
    CAutoLock lock(&m_comp->m_stateLock);
    if (w->wFormatTag != m_comp->m_tag || !vfw::IsOfferedAudioFormat(w, mt->cbFormat)) {
      m_comp->m_error = "The audio compressor does not offer the chosen format.";
      return CW_E_FORMAT_REFUSED;
    }
    const auto* p = static_cast<const uint8_t*>(mt->pbFormat);
    // The block is copied, so the caller keeps ownership of mt. Bytes past the format's real size
    // are left out, as CheckTransform compares everything stored here.
    m_comp->m_chosen.assign(p, p + FormatBytes(w, mt->cbFormat));
    if (w->wFormatTag == WAVE_FORMAT_PCM) reinterpret_cast<WAVEFORMATEX*>(m_comp->m_chosen.data())->cbSize = 0;
  }
  if (!IsConnected()) return S_OK;
  // A connected pin takes the new format at once: it is connected again with it.
  IPin* peer = GetConnected();
  IFilterGraph* graph = m_comp->GetFilterGraph();
  if (!peer || !graph) return VFW_E_NOT_IN_GRAPH;
  // Disconnecting drops the pin's own reference to the peer, so another is held until the
  // reconnection is done.
  peer->AddRef();
  const CMediaType next = CAudioCompressor::TypeOf(m_comp->m_chosen);
  HRESULT hr = peer->QueryAccept(&next);
  if (hr != S_OK) {
    peer->Release();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The graph disconnects one pin at a time, so both ends need a call before they can be joined
  // again.
  graph->Disconnect(peer);
  graph->Disconnect(this);
  hr = graph->ConnectDirect(this, peer, &next);
  peer->Release();
  return hr;
}

HRESULT CAudioCompressorOutputPin::GetFormat(AM_MEDIA_TYPE** mt) { return CurrentOrOfferedType(mt); }

// The size of 0 tells callers that there is no capability block; GetStreamCaps leaves its last
// argument untouched.
HRESULT CAudioCompressorOutputPin::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  CAutoLock lock(&m_comp->m_stateLock);
  *count = static_cast<int>(vfw::AudioFormatsOfTag(m_comp->m_tag).size());
  *size = 0;
  return S_OK;
}

// Indexes the tag's list in its own order, not in the ranked order of GetMediaType, so the same
// number can mean different formats in the two. An index out of range returns S_FALSE with a null
// type; otherwise the caller must free the type.
HRESULT CAudioCompressorOutputPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE*) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  CAutoLock lock(&m_comp->m_stateLock);
  const auto& list = vfw::AudioFormatsOfTag(m_comp->m_tag);
  if (index < 0 || index >= static_cast<int>(list.size())) return S_FALSE;
  CMediaType t = CAudioCompressor::TypeOf(list[static_cast<size_t>(index)].format);
  *mt = CreateMediaType(&t);
  return *mt ? S_OK : E_OUTOFMEMORY;
}
