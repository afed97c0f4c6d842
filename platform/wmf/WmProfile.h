#pragma once
// The Windows Media profiles: the profile manager that WMCreateProfileManager of "wmvcore.dll"
// makes, its system profiles (a table of our own: names, picture sizes and rates, sound rates,
// channels and bit rates; stream 0 is the sound and stream 1 the picture, as the profile dialog
// and the ASF writer read them) and the profile, stream and media-property interfaces.
#include <cstdint>

#include "platform/com/ComBase.h"
#include "platform/win/WinMediaTypes.h"

using WMT_VERSION = DWORD;
inline constexpr WMT_VERSION WMT_VER_4_0 = 0x00040000;
inline constexpr WMT_VERSION WMT_VER_7_0 = 0x00070000;
inline constexpr WMT_VERSION WMT_VER_8_0 = 0x00080000;
inline constexpr WMT_VERSION WMT_VER_9_0 = 0x00090000;

// A media type as the Windows Media interfaces hand it out: the same layout as AM_MEDIA_TYPE;
// a type handed out through GetMediaType keeps its format block in the same buffer behind it.
using WM_MEDIA_TYPE = AM_MEDIA_TYPE;

inline constexpr GUID IID_IWMProfileManager{0xD16679F2, 0x6CA0, 0x472D, {0x8D, 0x31, 0x2F, 0x5D, 0x55, 0xAE, 0xE1, 0x55}};
inline constexpr GUID IID_IWMProfileManager2{0x7A924E51, 0x73C1, 0x494D, {0x80, 0x19, 0x23, 0xD3, 0x7E, 0xD9, 0xB8, 0x9A}};
inline constexpr GUID IID_IWMProfile{0x96406BDB, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMStreamConfig{0x96406BDC, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMMediaProps{0x96406BCE, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID WMMEDIATYPE_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIATYPE_Audio{0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

class IWMStreamConfig : public IUnknown {
 public:
  virtual HRESULT GetStreamType(GUID* type) = 0;
  virtual HRESULT GetStreamNumber(WORD* number) = 0;
  virtual HRESULT SetStreamNumber(WORD number) = 0;
  virtual HRESULT GetStreamName(WCHAR* name, WORD* length) = 0;
  virtual HRESULT SetStreamName(const WCHAR* name) = 0;
  virtual HRESULT GetConnectionName(WCHAR* name, WORD* length) = 0;
  virtual HRESULT SetConnectionName(const WCHAR* name) = 0;
  virtual HRESULT GetBitrate(DWORD* bitrate) = 0;
  virtual HRESULT SetBitrate(DWORD bitrate) = 0;
  virtual HRESULT GetBufferWindow(DWORD* msBufferWindow) = 0;
  virtual HRESULT SetBufferWindow(DWORD msBufferWindow) = 0;
};

class IWMMediaProps : public IUnknown {
 public:
  virtual HRESULT GetType(GUID* type) = 0;
  // With type NULL, *size gets the bytes the type needs (the structure and its format block).
  virtual HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) = 0;
  virtual HRESULT SetMediaType(WM_MEDIA_TYPE* type) = 0;
};

class IWMProfile : public IUnknown {
 public:
  virtual HRESULT GetVersion(WMT_VERSION* version) = 0;
  // Lengths in characters with the terminator; with name NULL, *length gets the length needed.
  virtual HRESULT GetName(WCHAR* name, DWORD* length) = 0;
  virtual HRESULT SetName(const WCHAR* name) = 0;
  virtual HRESULT GetDescription(WCHAR* description, DWORD* length) = 0;
  virtual HRESULT SetDescription(const WCHAR* description) = 0;
  virtual HRESULT GetStreamCount(DWORD* count) = 0;
  virtual HRESULT GetStream(DWORD index, IWMStreamConfig** config) = 0;
  virtual HRESULT GetStreamByNumber(WORD number, IWMStreamConfig** config) = 0;
};

class IWMProfileManager : public IUnknown {
 public:
  virtual HRESULT CreateEmptyProfile(WMT_VERSION version, IWMProfile** profile) = 0;
  virtual HRESULT LoadProfileByID(REFGUID id, IWMProfile** profile) = 0;
  virtual HRESULT LoadProfileByData(const WCHAR* data, IWMProfile** profile) = 0;
  virtual HRESULT SaveProfile(IWMProfile* profile, WCHAR* data, DWORD* length) = 0;
  virtual HRESULT GetSystemProfileCount(DWORD* count) = 0;
  virtual HRESULT LoadSystemProfile(DWORD index, IWMProfile** profile) = 0;
};

class IWMProfileManager2 : public IWMProfileManager {
 public:
  virtual HRESULT GetSystemProfileVersion(WMT_VERSION* version) = 0;
  virtual HRESULT SetSystemProfileVersion(WMT_VERSION version) = 0;
};

namespace wmf {

// One system profile: its sound (rate 0: none) and its picture (width 0: none).
struct SystemProfile {
  const char16_t* name;
  const char16_t* description;
  DWORD sampleRate;
  WORD channels;
  DWORD audioBitrate;  // bit/s
  LONG width, height;
  DWORD rateNum, rateDen;  // frames per second as a fraction
  DWORD videoBitrate;      // bit/s
};

// The system profiles of a version (only 8.0 has any).
const SystemProfile* SystemProfiles(WMT_VERSION version, DWORD* count);
// What a profile object describes (NULL for a profile not made by this layer).
const SystemProfile* DescribedProfile(IWMProfile* profile);
// The exported function of "wmvcore.dll".
HRESULT WMCreateProfileManager(IWMProfileManager** manager);

}  // namespace wmf
