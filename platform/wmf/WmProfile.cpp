#include "platform/wmf/WmProfile.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/dshow/DShowGuids.h"
#include "platform/win/ModuleTable.h"

namespace wmf {
namespace {

// Stream 0 is the sound, stream 1 the picture; a profile without one of them has only the other
// as stream 0.
const SystemProfile kProfiles[] = {
    {u"Windows Media Video 8 for Local Area Network (768 Kbps)", u"Video for local networks, 640 x 480 at 29.97 fps",
     44100, 2, 64000, 640, 480, 30000, 1001, 700000},
    {u"Windows Media Video 8 for Local Area Network (384 Kbps)", u"Video for local networks, 320 x 240 at 29.97 fps",
     44100, 2, 48000, 320, 240, 30000, 1001, 320000},
    {u"Windows Media Video 8 for Broadband (PAL, 700 Kbps)", u"Video for broadband, 384 x 288 at 25 fps", 44100, 2,
     64000, 384, 288, 25, 1, 640000},
    {u"Windows Media Video 8 for Broadband (NTSC, 700 Kbps)", u"Video for broadband, 320 x 240 at 29.97 fps", 44100, 2,
     64000, 320, 240, 30000, 1001, 640000},
    {u"Windows Media Video 8 for Color Pocket PCs (225 Kbps)", u"Video for handheld devices, 208 x 160 at 15 fps", 44100,
     2, 64000, 208, 160, 15, 1, 150000},
    {u"Windows Media Video 8 for Dial-up Modems (56 Kbps)", u"Video for dial-up modems, 160 x 120 at 15 fps", 22050, 1,
     24000, 160, 120, 15, 1, 30000},
    {u"Windows Media Video 8 for Dial-up Modems (No audio, 56 Kbps)", u"Video without sound, 176 x 144 at 15 fps", 0, 0,
     0, 176, 144, 15, 1, 50000},
    {u"Windows Media Audio 8 for Dial-up Modem (Mono, 28.8 Kbps)", u"Sound only, mono", 22050, 1, 24000, 0, 0, 0, 1, 0},
};

size_t Length(const char16_t* s) { return std::char_traits<char16_t>::length(s); }

HRESULT CopyText(const char16_t* text, WCHAR* out, DWORD* length) {
  if (!length) return E_POINTER;
  const DWORD need = static_cast<DWORD>(Length(text) + 1);
  if (!out) {
    *length = need;
    return S_OK;
  }
  if (*length < need) {
    *length = need;
    return E_INVALIDARG;  // the buffer is too small
  }
  std::memcpy(out, text, need * sizeof(WCHAR));
  *length = need;
  return S_OK;
}

template <class... I>
class ComObject : public I... {
 public:
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    const LONG r = --refs_;
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }

 protected:
  virtual ~ComObject() = default;
  std::atomic<LONG> refs_{1};
};

// One stream of a system profile: its configuration and its media properties.
class StreamConfig final : public IWMStreamConfig, public IWMMediaProps {
 public:
  StreamConfig(const SystemProfile* p, bool video, WORD number) : p_(p), video_(video), number_(number) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMStreamConfig) {
      *ppv = static_cast<IWMStreamConfig*>(this);
    } else if (riid == IID_IWMMediaProps) {
      *ppv = static_cast<IWMMediaProps*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    const LONG r = --refs_;
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }

  HRESULT GetStreamType(GUID* type) override { return GetType(type); }
  HRESULT GetStreamNumber(WORD* number) override {
    if (!number) return E_POINTER;
    *number = number_;
    return S_OK;
  }
  HRESULT SetStreamNumber(WORD) override { return E_NOTIMPL; }
  HRESULT GetStreamName(WCHAR* name, WORD* length) override { return Name(video_ ? u"Video" : u"Audio", name, length); }
  HRESULT SetStreamName(const WCHAR*) override { return E_NOTIMPL; }
  HRESULT GetConnectionName(WCHAR* name, WORD* length) override {
    return Name(video_ ? u"Video1" : u"Audio1", name, length);
  }
  HRESULT SetConnectionName(const WCHAR*) override { return E_NOTIMPL; }
  HRESULT GetBitrate(DWORD* bitrate) override {
    if (!bitrate) return E_POINTER;
    *bitrate = video_ ? p_->videoBitrate : p_->audioBitrate;
    return S_OK;
  }
  HRESULT SetBitrate(DWORD) override { return E_NOTIMPL; }
  HRESULT GetBufferWindow(DWORD* ms) override {
    if (!ms) return E_POINTER;
    *ms = 3000;
    return S_OK;
  }
  HRESULT SetBufferWindow(DWORD) override { return E_NOTIMPL; }

  HRESULT GetType(GUID* type) override {
    if (!type) return E_POINTER;
    *type = video_ ? WMMEDIATYPE_Video : WMMEDIATYPE_Audio;
    return S_OK;
  }
  HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) override {
    if (!size) return E_POINTER;
    const DWORD format = video_ ? sizeof(VIDEOINFOHEADER) : sizeof(WAVEFORMATEX);
    const DWORD need = static_cast<DWORD>(sizeof(WM_MEDIA_TYPE)) + format;
    if (!type) {
      *size = need;
      return S_OK;
    }
    if (*size < need) {
      *size = need;
      return E_INVALIDARG;
    }
    std::memset(type, 0, need);
    BYTE* block = reinterpret_cast<BYTE*>(type) + sizeof(WM_MEDIA_TYPE);
    if (video_) {
      type->majortype = WMMEDIATYPE_Video;
      type->subtype = GUID{0x32564D57, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};  // WMV2
      type->formattype = FORMAT_VideoInfo;
      type->bTemporalCompression = TRUE;
      auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(block);
      vih->rcSource = RECT{0, 0, p_->width, p_->height};
      vih->rcTarget = vih->rcSource;
      vih->dwBitRate = p_->videoBitrate;
      vih->AvgTimePerFrame = static_cast<REFERENCE_TIME>(10000000.0 * p_->rateDen / p_->rateNum + 0.5);
      vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      vih->bmiHeader.biWidth = p_->width;
      vih->bmiHeader.biHeight = p_->height;
      vih->bmiHeader.biPlanes = 1;
      vih->bmiHeader.biBitCount = 24;
      vih->bmiHeader.biCompression = 0x32564D57;
    } else {
      type->majortype = WMMEDIATYPE_Audio;
      type->subtype = GUID{0x0161, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};  // WMA 2
      type->formattype = FORMAT_WaveFormatEx;
      type->bFixedSizeSamples = TRUE;
      auto* w = reinterpret_cast<WAVEFORMATEX*>(block);
      w->wFormatTag = 0x0161;
      w->nChannels = p_->channels;
      w->nSamplesPerSec = p_->sampleRate;
      w->nAvgBytesPerSec = p_->audioBitrate / 8;
      w->nBlockAlign = 1;
      w->wBitsPerSample = 16;
    }
    type->cbFormat = format;
    type->pbFormat = block;
    *size = need;
    return S_OK;
  }
  HRESULT SetMediaType(WM_MEDIA_TYPE*) override { return E_NOTIMPL; }

 private:
  ~StreamConfig() = default;
  static HRESULT Name(const char16_t* text, WCHAR* out, WORD* length) {
    if (!length) return E_POINTER;
    DWORD n = *length;
    HRESULT hr = CopyText(text, out, &n);
    *length = static_cast<WORD>(n);
    return hr;
  }
  const SystemProfile* p_;
  bool video_;
  WORD number_;
  std::atomic<LONG> refs_{1};
};

class Profile final : public ComObject<IWMProfile> {
 public:
  explicit Profile(const SystemProfile* p) : p_(p) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMProfile) {
      *ppv = static_cast<IWMProfile*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetVersion(WMT_VERSION* v) override {
    if (!v) return E_POINTER;
    *v = WMT_VER_8_0;
    return S_OK;
  }
  HRESULT GetName(WCHAR* name, DWORD* length) override { return CopyText(p_->name, name, length); }
  HRESULT SetName(const WCHAR*) override { return E_NOTIMPL; }
  HRESULT GetDescription(WCHAR* d, DWORD* length) override { return CopyText(p_->description, d, length); }
  HRESULT SetDescription(const WCHAR*) override { return E_NOTIMPL; }
  HRESULT GetStreamCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = (p_->sampleRate ? 1u : 0u) + (p_->width ? 1u : 0u);
    return S_OK;
  }
  HRESULT GetStream(DWORD index, IWMStreamConfig** config) override {
    if (!config) return E_POINTER;
    *config = nullptr;
    DWORD count = 0;
    GetStreamCount(&count);
    if (index >= count) return E_INVALIDARG;
    const bool video = !p_->sampleRate || index == 1;
    *config = new (std::nothrow) StreamConfig(p_, video, static_cast<WORD>(index + 1));
    return *config ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetStreamByNumber(WORD number, IWMStreamConfig** config) override {
    return number == 0 ? E_INVALIDARG : GetStream(static_cast<DWORD>(number - 1), config);
  }
  const SystemProfile* Described() const { return p_; }

 private:
  const SystemProfile* p_;
};

class ProfileManager final : public ComObject<IWMProfileManager2> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMProfileManager || riid == IID_IWMProfileManager2) {
      *ppv = static_cast<IWMProfileManager2*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT CreateEmptyProfile(WMT_VERSION, IWMProfile**) override { return E_NOTIMPL; }
  HRESULT LoadProfileByID(REFGUID, IWMProfile**) override { return E_NOTIMPL; }
  HRESULT LoadProfileByData(const WCHAR*, IWMProfile**) override { return E_NOTIMPL; }
  HRESULT SaveProfile(IWMProfile*, WCHAR*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetSystemProfileCount(DWORD* count) override {
    if (!count) return E_POINTER;
    SystemProfiles(version_, count);
    return S_OK;
  }
  HRESULT LoadSystemProfile(DWORD index, IWMProfile** profile) override {
    if (!profile) return E_POINTER;
    *profile = nullptr;
    DWORD count = 0;
    const SystemProfile* all = SystemProfiles(version_, &count);
    if (index >= count) return E_INVALIDARG;
    *profile = new (std::nothrow) Profile(&all[index]);
    return *profile ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetSystemProfileVersion(WMT_VERSION* v) override {
    if (!v) return E_POINTER;
    *v = version_;
    return S_OK;
  }
  HRESULT SetSystemProfileVersion(WMT_VERSION v) override {
    if (v != WMT_VER_4_0 && v != WMT_VER_7_0 && v != WMT_VER_8_0 && v != WMT_VER_9_0) return E_INVALIDARG;
    version_ = v;
    return S_OK;
  }

 private:
  WMT_VERSION version_ = WMT_VER_8_0;
};

struct ModuleInstaller {
  ModuleInstaller() {
    win::RegisterBuiltinModule("wmvcore.dll",
                               {{"WMCreateProfileManager", reinterpret_cast<FARPROC>(&WMCreateProfileManager)}});
  }
} g_module;

}  // namespace

const SystemProfile* SystemProfiles(WMT_VERSION version, DWORD* count) {
  if (version != WMT_VER_8_0) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = static_cast<DWORD>(sizeof kProfiles / sizeof kProfiles[0]);
  return kProfiles;
}

const SystemProfile* DescribedProfile(IWMProfile* profile) {
  auto* p = dynamic_cast<Profile*>(profile);
  return p ? p->Described() : nullptr;
}

HRESULT WMCreateProfileManager(IWMProfileManager** manager) {
  if (!manager) return E_POINTER;
  *manager = new (std::nothrow) ProfileManager;
  return *manager ? S_OK : E_OUTOFMEMORY;
}

}  // namespace wmf
