#include "platform/wmf/WMAsfReader.h"

#include <cstring>
#include <new>

#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/SourceChooser.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/DemuxMediaTypes.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/wmf/WmGuids.h"
#include "platform/win/WinStrings.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
const char* const kAttributes[] = {"Seekable", "Is_Protected", "Duration"};
}

CWMAsfReader::CWMAsfReader(LPUNKNOWN outer, HRESULT* phr)
    : CDemuxFilter("WM ASF Reader", outer, CLSID_WMAsfReader, phr) {}

CWMAsfReader::~CWMAsfReader() {
  Close();
  if (m_pFileSource) m_pFileSource->Release();
}

CUnknown* CWMAsfReader::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CWMAsfReader(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CWMAsfReader::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  if (riid == IID_IWMHeaderInfo) {
    if (!m_loaded) return E_NOINTERFACE;  // nothing to answer before a file is loaded
    return GetInterface(static_cast<IWMHeaderInfo*>(this), ppv);
  }
  return CDemuxFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CWMAsfReader::GetPinCount() { return CDemuxFilter::GetPinCount() - 1; }
CBasePin* CWMAsfReader::GetPin(int n) { return n < 0 ? nullptr : CDemuxFilter::GetPin(n + 1); }

HRESULT CWMAsfReader::CheckInputType(const CMediaType*) { return S_FALSE; }  // fed from inside only

BOOL CWMAsfReader::AcceptContainer(const char* name) { return name && std::strcmp(name, "asf") == 0 ? TRUE : FALSE; }

HRESULT CWMAsfReader::StreamMediaType(const AVStream* st, CMediaType* mt) {
  // Encrypted streams are never handed on.
  for (const wmf::AsfStream& s : m_header.Streams())
    if (s.number == st->id && s.encrypted) return E_FAIL;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return demuxtypes::VideoInfo(st, mt);
    case AVMEDIA_TYPE_AUDIO: return demuxtypes::RiffAudio(st, mt);
    default: return E_FAIL;
  }
}

HRESULT CWMAsfReader::Load(LPCOLESTR file, const AM_MEDIA_TYPE*) {
  if (!file) return E_POINTER;
  CAutoLock l(m_pLock);
  if (m_loaded) return E_UNEXPECTED;
  std::string path = win::WideToUtf8(file);
  if (FAILED(m_header.ReadFile(path.c_str()))) return VFW_E_INVALID_FILE_FORMAT;
  m_file = reinterpret_cast<const char16_t*>(file);
  m_loaded = true;
  // A protected file: the header answers, the streams stay closed.
  if (m_header.IsProtected()) return S_OK;
  HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&m_pFileSource));
  if (FAILED(hr)) return hr;
  IFileSourceFilter* fs = nullptr;
  hr = m_pFileSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&fs));
  if (FAILED(hr)) return hr;
  hr = fs->Load(file, nullptr);
  fs->Release();
  if (FAILED(hr)) return hr;
  IEnumPins* e = nullptr;
  IPin* pin = nullptr;
  if (FAILED(m_pFileSource->EnumPins(&e))) return E_FAIL;
  ULONG got = 0;
  hr = e->Next(1, &pin, &got);
  e->Release();
  if (hr != S_OK || !pin) return E_FAIL;
  IAsyncReader* reader = nullptr;
  hr = pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader));
  pin->Release();
  if (FAILED(hr)) return hr;
  hr = Open(reader);
  reader->Release();
  return hr;
}

HRESULT CWMAsfReader::GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) {
  if (!file) return E_POINTER;
  *file = nullptr;
  if (!m_loaded) return E_FAIL;
  size_t bytes = (m_file.size() + 1) * sizeof(char16_t);
  auto* out = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, m_file.c_str(), bytes);
  *file = reinterpret_cast<LPOLESTR>(out);
  if (mt) {
    std::memset(mt, 0, sizeof(AM_MEDIA_TYPE));
    mt->majortype = MEDIATYPE_Stream;
    mt->subtype = MEDIASUBTYPE_Asf;
  }
  return S_OK;
}

HRESULT CWMAsfReader::GetAttributeCount(WORD streamNum, WORD* attributes) {
  if (!attributes) return E_POINTER;
  *attributes = streamNum == 0 ? 3 : 0;
  return S_OK;
}

HRESULT CWMAsfReader::GetAttributeByIndex(WORD index, WORD* streamNum, WCHAR* name, WORD* nameLen,
                                          WMT_ATTR_DATATYPE* type, BYTE* value, WORD* length) {
  if (!streamNum || !nameLen) return E_INVALIDARG;
  if (*streamNum != 0 || index >= 3) return ASF_E_NOTFOUND;
  std::u16string n = win::Utf8ToWide(kAttributes[index]);
  WORD need = static_cast<WORD>(n.size() + 1);
  if (name) {
    if (*nameLen < need) {
      *nameLen = need;
      return ASF_E_BUFFERTOOSMALL;
    }
    std::memcpy(name, n.c_str(), need * sizeof(char16_t));
  }
  *nameLen = need;
  return m_header.GetAttributeByName(streamNum, reinterpret_cast<LPCWSTR>(n.c_str()), type, value, length);
}

HRESULT CWMAsfReader::GetAttributeByName(WORD* streamNum, LPCWSTR name, WMT_ATTR_DATATYPE* type, BYTE* value,
                                         WORD* length) {
  return m_header.GetAttributeByName(streamNum, name, type, value, length);
}

// The reader is read-only and keeps no markers or scripts.
HRESULT CWMAsfReader::SetAttribute(WORD, LPCWSTR, WMT_ATTR_DATATYPE, const BYTE*, WORD) { return E_NOTIMPL; }
HRESULT CWMAsfReader::GetMarkerCount(WORD*) { return E_NOTIMPL; }
HRESULT CWMAsfReader::GetMarker(WORD, WCHAR*, WORD*, QWORD*) { return E_NOTIMPL; }
HRESULT CWMAsfReader::AddMarker(WCHAR*, QWORD) { return E_NOTIMPL; }
HRESULT CWMAsfReader::RemoveMarker(WORD) { return E_NOTIMPL; }
HRESULT CWMAsfReader::GetScriptCount(WORD*) { return E_NOTIMPL; }
HRESULT CWMAsfReader::GetScript(WORD, WCHAR*, WORD*, WCHAR*, WORD*, QWORD*) { return E_NOTIMPL; }
HRESULT CWMAsfReader::AddScript(WCHAR*, WCHAR*, QWORD) { return E_NOTIMPL; }
HRESULT CWMAsfReader::RemoveScript(WORD) { return E_NOTIMPL; }

namespace {
const REGPINTYPES kAsfOut[] = {{&MEDIATYPE_Video, nullptr}, {&MEDIATYPE_Audio, nullptr}};
const AMOVIESETUP_PIN kAsfPins[] = {{u"Raw Video 0", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 2, kAsfOut}};
const AMOVIESETUP_FILTER kAsfSetup{&CLSID_WMAsfReader, u"WM ASF Reader", MERIT_UNLIKELY, 1, kAsfPins};
const dshow::BuiltinFilterInstaller g_asfReader(kAsfSetup, &CWMAsfReader::CreateInstance);
// Windows Media files open through the reader.
const bool g_extensions = [] {
  for (const char* ext : {".wmv", ".asf", ".wma"})
    dshow::RegisterSourceExtension(ext, CLSID_WMAsfReader, MEDIATYPE_Stream, MEDIASUBTYPE_Asf);
  return true;
}();
}  // namespace
