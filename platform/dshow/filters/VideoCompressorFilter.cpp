#include "platform/dshow/filters/VideoCompressorFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/PropertyBag.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/DeviceMoniker.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/vfw/AviFile.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

namespace {
const REGPINTYPES kInTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24};
const REGPINTYPES kOutTypes = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kInTypes},
                                 {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOutTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_AVICo, u"AVI Compressor", MERIT_DO_NOT_USE, 2, kPins};
dshow::BuiltinFilterInstaller g_install(kSetup, &CVideoCompressor::CreateInstance);

std::string CodeText(FOURCC c) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((c >> (8 * i)) & 0xFF);
  return s;
}

struct DeviceInstaller {
  DeviceInstaller() { RegisterVideoCompressorDevices(); }
} g_devices;
}  // namespace

void RegisterVideoCompressorDevices() {
  for (const vfw::VideoCompressorEntry& e : vfw::AvailableVideoCompressors()) {
    dshow::BuiltinDevice d;
    d.category = CLSID_VideoCompressorCategory;
    d.instance = CodeText(e.code);
    d.properties = {{"FriendlyName", e.friendlyName}, {"CLSID", com::GuidToString(CLSID_AVICo)}, {"FccHandler", d.instance}};
    dshow::RegisterBuiltinDevice(d);
  }
}

CUnknown* CVideoCompressor::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new CVideoCompressor(outer, phr); }

CVideoCompressor::CVideoCompressor(LPUNKNOWN outer, HRESULT* phr) : CTransformFilter("AVI Compressor", outer, CLSID_AVICo, phr) {}

CVideoCompressor::~CVideoCompressor() {
  if (m_hic) ICClose(m_hic);
}

HRESULT CVideoCompressor::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IAMVfwCompressDialogs) return GetInterface(static_cast<IAMVfwCompressDialogs*>(this), ppv);
  if (riid == IID_IPersistPropertyBag) return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(static_cast<IPersistPropertyBag*>(this)), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CVideoCompressor::OpenCompressor(FOURCC code) {
  CAutoLock lock(&m_stateLock);
  HIC h = ICOpen(ICTYPE_VIDEO, code, ICMODE_COMPRESS);
  if (!h) {
    m_error = "There is no video compressor \"" + CodeText(code) + "\".";
    return CW_E_NO_COMPRESSOR;
  }
  if (m_hic) ICClose(m_hic);
  m_hic = h;
  m_code = code;
  return S_OK;
}

std::string CVideoCompressor::LastError() {
  CAutoLock lock(&m_stateLock);
  if (!m_error.empty()) return m_error;
  return ICLastError(m_hic);
}

const BITMAPINFOHEADER* CVideoCompressor::InputHeader() const {
  if (!m_pInput || !m_pInput->IsConnected()) return nullptr;
  const CMediaType& mt = m_pInput->CurrentMediaType();
  return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
}

HRESULT CVideoCompressor::CheckInputType(const CMediaType* in) {
  if (!in || in->majortype != MEDIATYPE_Video || in->formattype != FORMAT_VideoInfo || !in->pbFormat ||
      in->cbFormat < sizeof(VIDEOINFOHEADER))
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (in->subtype != MEDIASUBTYPE_RGB24 && in->subtype != MEDIASUBTYPE_RGB32) return VFW_E_TYPE_NOT_ACCEPTED;
  CAutoLock lock(&m_stateLock);
  if (!m_hic) return CW_E_NO_COMPRESSOR;
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(in->pbFormat);
  if (ICCompressQuery(m_hic, &vih->bmiHeader, nullptr) != ICERR_OK) {
    m_error = ICLastError(m_hic);
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  m_error.clear();
  return S_OK;
}

HRESULT CVideoCompressor::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  const BITMAPINFOHEADER* in = InputHeader();
  if (!in) return VFW_E_NOT_CONNECTED;
  CAutoLock lock(&m_stateLock);
  if (!m_hic) return CW_E_NO_COMPRESSOR;
  const LRESULT bytes = ICCompressGetFormat(m_hic, in, nullptr);
  if (bytes < static_cast<LRESULT>(sizeof(BITMAPINFOHEADER))) return VFW_E_TYPE_NOT_ACCEPTED;
  std::vector<uint8_t> fmt(sizeof(VIDEOINFOHEADER) - sizeof(BITMAPINFOHEADER) + static_cast<size_t>(bytes));
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(fmt.data());
  const auto* inVih = reinterpret_cast<const VIDEOINFOHEADER*>(m_pInput->CurrentMediaType().pbFormat);
  vih->rcSource = inVih->rcSource;
  vih->rcTarget = inVih->rcTarget;
  vih->AvgTimePerFrame = inVih->AvgTimePerFrame;
  if (ICCompressGetFormat(m_hic, in, &vih->bmiHeader) != ICERR_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  const GUID sub = MediaSubtypeFromTag(m_code);
  mt->SetSubtype(&sub);
  mt->SetFormatType(&FORMAT_VideoInfo);
  mt->SetTemporalCompression(TRUE);
  mt->SetVariableSize();
  if (!mt->SetFormat(fmt.data(), static_cast<ULONG>(fmt.size()))) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT CVideoCompressor::CheckTransform(const CMediaType* in, const CMediaType* out) {
  HRESULT hr = CheckInputType(in);
  if (FAILED(hr)) return hr;
  if (!out || out->majortype != MEDIATYPE_Video || out->formattype != FORMAT_VideoInfo || !out->pbFormat ||
      out->cbFormat < sizeof(VIDEOINFOHEADER))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* ov = reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat);
  const auto* iv = reinterpret_cast<const VIDEOINFOHEADER*>(in->pbFormat);
  CAutoLock lock(&m_stateLock);
  return ICCompressQuery(m_hic, &iv->bmiHeader, &ov->bmiHeader) == ICERR_OK ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoCompressor::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  const BITMAPINFOHEADER* in = InputHeader();
  if (!in) return VFW_E_NOT_CONNECTED;
  LRESULT size = 0;
  {
    CAutoLock lock(&m_stateLock);
    size = ICCompressGetSize(m_hic, in, nullptr);
  }
  request->cBuffers = std::max<LONG>(request->cBuffers, 1);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, static_cast<LONG>(size));
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CVideoCompressor::StartStreaming() {
  const BITMAPINFOHEADER* in = InputHeader();
  if (!in || !m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  CAutoLock lock(&m_stateLock);
  if (!m_hic) return CW_E_NO_COMPRESSOR;
  const CMediaType& omt = m_pOutput->CurrentMediaType();
  const auto* out = &reinterpret_cast<const VIDEOINFOHEADER*>(omt.pbFormat)->bmiHeader;
  if (ICCompressBegin(m_hic, in, out) != ICERR_OK) {
    m_error = ICLastError(m_hic);
    return CW_E_FORMAT_REFUSED;
  }
  m_frame = 0;
  return S_OK;
}

HRESULT CVideoCompressor::StopStreaming() {
  CAutoLock lock(&m_stateLock);
  if (m_hic) ICCompressEnd(m_hic);
  return S_OK;
}

HRESULT CVideoCompressor::Transform(IMediaSample* in, IMediaSample* out) {
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  if (FAILED(in->GetPointer(&src)) || FAILED(out->GetPointer(&dst))) return E_POINTER;
  const BITMAPINFOHEADER* ih = InputHeader();
  if (!ih) return VFW_E_NOT_CONNECTED;
  const LONG need = static_cast<LONG>(DibStride(ih->biWidth, ih->biBitCount) * static_cast<DWORD>(std::abs(ih->biHeight)));
  if (in->GetActualDataLength() < need) return VFW_E_BUFFER_UNDERFLOW;
  CAutoLock lock(&m_stateLock);
  BITMAPINFOHEADER oh = reinterpret_cast<const VIDEOINFOHEADER*>(m_pOutput->CurrentMediaType().pbFormat)->bmiHeader;
  oh.biSizeImage = static_cast<DWORD>(out->GetSize());
  DWORD flags = 0, ckid = 0;
  if (ICCompress(m_hic, m_frame == 0 ? ICCOMPRESS_KEYFRAME : 0, &oh, dst, ih, src, &ckid, &flags, m_frame, 0, 0, nullptr,
                 nullptr) != ICERR_OK) {
    m_error = ICLastError(m_hic);
    return CW_E_COMPRESS_FAILED;
  }
  ++m_frame;
  out->SetActualDataLength(static_cast<LONG>(oh.biSizeImage));
  out->SetSyncPoint((flags & AVIIF_KEYFRAME) ? TRUE : FALSE);
  return S_OK;
}

HRESULT CVideoCompressor::ShowDialog(int dialog, HWND parent) {
  CAutoLock lock(&m_stateLock);
  if (!m_hic) return E_FAIL;
  switch (dialog) {
    case VfwCompressDialog_QueryConfig: return ICQueryConfigure(m_hic) == ICERR_OK ? S_OK : S_FALSE;
    case VfwCompressDialog_QueryAbout: return S_FALSE;
    case VfwCompressDialog_Config:
      if (!IsStopped()) return VFW_E_NOT_STOPPED;
      return ICConfigure(m_hic, parent) == ICERR_OK ? S_OK : S_FALSE;
    default: return E_INVALIDARG;
  }
}

HRESULT CVideoCompressor::GetState(LPVOID state, int* size) {
  if (!size) return E_POINTER;
  CAutoLock lock(&m_stateLock);
  if (!m_hic) return E_FAIL;
  if (!state) {
    *size = static_cast<int>(ICGetStateSize(m_hic));
    return S_OK;
  }
  if (*size <= 0) return E_INVALIDARG;
  *size = static_cast<int>(ICGetState(m_hic, state, static_cast<DWORD>(*size)));
  return S_OK;
}

HRESULT CVideoCompressor::SetState(LPVOID state, int size) {
  if (!state || size <= 0) return E_POINTER;
  CAutoLock lock(&m_stateLock);
  if (!m_hic) return E_FAIL;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return ICSetState(m_hic, state, static_cast<DWORD>(size)) > 0 ? S_OK : E_INVALIDARG;
}

HRESULT CVideoCompressor::SendDriverMessage(int, long, long) { return E_NOTIMPL; }

HRESULT CVideoCompressor::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_AVICo;
  return S_OK;
}

HRESULT CVideoCompressor::InitNew() { return S_OK; }

HRESULT CVideoCompressor::Load(IPropertyBag* bag, IErrorLog*) {
  if (!bag) return E_POINTER;
  std::string code;
  HRESULT hr = com::ReadPropertyString(bag, u"FccHandler", &code);
  if (FAILED(hr)) return hr;
  if (code.size() != 4) return E_INVALIDARG;
  return OpenCompressor(MAKEFOURCC(code[0], code[1], code[2], code[3]));
}

HRESULT CVideoCompressor::Save(IPropertyBag*, BOOL, BOOL) { return E_NOTIMPL; }

// The output pin.

CVideoCompressorOutputPin::CVideoCompressorOutputPin(CVideoCompressor* filter, HRESULT* phr)
    : CTransformOutputPin("Compressor output", filter, phr, u"Output"), m_comp(filter) {}

HRESULT CVideoCompressorOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IAMVideoCompression) return GetInterface(static_cast<IAMVideoCompression*>(this), ppv);
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
  return CTransformOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CVideoCompressorOutputPin::put_KeyFrameRate(long rate) {
  CAutoLock lock(&m_comp->m_stateLock);
  if (!m_comp->m_hic) return E_FAIL;
  if (rate < 0) rate = vfw::kDefaultKeyFrameRate;
  if (ICSetQuality(m_comp->m_hic, -1, rate) != ICERR_OK) return E_INVALIDARG;
  m_comp->m_keyFrameRate = rate;
  return S_OK;
}

HRESULT CVideoCompressorOutputPin::get_KeyFrameRate(long* rate) {
  if (!rate) return E_POINTER;
  CAutoLock lock(&m_comp->m_stateLock);
  if (!m_comp->m_hic) return E_FAIL;
  vfw::VideoCompressorState s{};
  ICGetState(m_comp->m_hic, &s, sizeof s);
  *rate = s.keyFrameRate;
  return S_OK;
}

HRESULT CVideoCompressorOutputPin::put_PFramesPerKeyFrame(long) { return E_NOTIMPL; }
HRESULT CVideoCompressorOutputPin::get_PFramesPerKeyFrame(long*) { return E_NOTIMPL; }

HRESULT CVideoCompressorOutputPin::put_Quality(double quality) {
  CAutoLock lock(&m_comp->m_stateLock);
  if (!m_comp->m_hic) return E_FAIL;
  if (quality > 1.0) return E_INVALIDARG;
  const LONG q = quality < 0 ? vfw::kDefaultQuality : static_cast<LONG>(std::lround(quality * 10000));
  ICSetQuality(m_comp->m_hic, q, -1);
  m_comp->m_quality = quality;
  return S_OK;
}

HRESULT CVideoCompressorOutputPin::get_Quality(double* quality) {
  if (!quality) return E_POINTER;
  CAutoLock lock(&m_comp->m_stateLock);
  if (!m_comp->m_hic) return E_FAIL;
  vfw::VideoCompressorState s{};
  ICGetState(m_comp->m_hic, &s, sizeof s);
  *quality = s.quality / 10000.0;
  return S_OK;
}

HRESULT CVideoCompressorOutputPin::put_WindowSize(DWORDLONG) { return E_NOTIMPL; }
HRESULT CVideoCompressorOutputPin::get_WindowSize(DWORDLONG*) { return E_NOTIMPL; }

HRESULT CVideoCompressorOutputPin::GetInfo(WCHAR* version, int* versionBytes, WCHAR* description, int* descriptionBytes,
                                           long* defaultKeyFrameRate, long* defaultPFramesPerKey, double* defaultQuality,
                                           long* capabilities) {
  CAutoLock lock(&m_comp->m_stateLock);
  if (!m_comp->m_hic) return E_FAIL;
  ICINFO info{};
  ICGetInfo(m_comp->m_hic, &info, sizeof info);
  auto put = [](const WCHAR* text, WCHAR* out, int* bytes) {
    if (!bytes) return;
    size_t n = 0;
    while (text[n]) ++n;
    if (out && *bytes >= 2) {
      const size_t room = static_cast<size_t>(*bytes) / 2 - 1;
      const size_t k = std::min(n, room);
      std::memcpy(out, text, k * sizeof(WCHAR));
      out[k] = 0;
    }
    *bytes = static_cast<int>((n + 1) * sizeof(WCHAR));
  };
  put(info.szName, version, versionBytes);
  put(info.szDescription, description, descriptionBytes);
  if (defaultKeyFrameRate) *defaultKeyFrameRate = (info.dwFlags & VIDCF_TEMPORAL) ? vfw::kDefaultKeyFrameRate : 0;
  if (defaultPFramesPerKey) *defaultPFramesPerKey = 0;
  if (defaultQuality) *defaultQuality = vfw::kDefaultQuality / 10000.0;
  if (capabilities)
    *capabilities = static_cast<long>(CompressionCaps_CanQuality) | (((info.dwFlags & VIDCF_TEMPORAL) ? static_cast<long>(CompressionCaps_CanKeyFrame) : 0L));
  return S_OK;
}

HRESULT CVideoCompressorOutputPin::OverrideKeyFrame(long) { return E_NOTIMPL; }
HRESULT CVideoCompressorOutputPin::OverrideFrameSize(long, long) { return E_NOTIMPL; }

HRESULT CVideoCompressorOutputPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CMediaType offered;
  if (m_comp->GetMediaType(0, &offered) != S_OK) return VFW_E_NOT_CONNECTED;
  // The compressor's format follows from its input; only that one is taken.
  const CMediaType want(*mt);
  return want == offered ? S_OK : VFW_E_INVALIDMEDIATYPE;
}

HRESULT CVideoCompressorOutputPin::GetFormat(AM_MEDIA_TYPE** mt) { return CurrentOrOfferedType(mt); }

HRESULT CVideoCompressorOutputPin::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  *count = 0;
  *size = 0;
  return S_OK;
}

HRESULT CVideoCompressorOutputPin::GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) { return S_FALSE; }
