#pragma once
// The interfaces through which output graphs configure compressors and writers: the video
// compressor's quality and key frames (IAMVideoCompression), its configuration state
// (IAMVfwCompressDialogs), the format of an output pin (IAMStreamConfig), and the property-bag
// loading by which a compressor bound from a moniker learns which codec it is
// (IPersistPropertyBag).  Methods in the platform's order.
#include "platform/com/ComBase.h"
#include "platform/dshow/DShowInterfaces.h"
#include "platform/vfw/VideoCompressor.h"

class IPropertyBag;
class IErrorLog;

inline constexpr GUID IID_IAMVideoCompression{0xC6E13343, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID IID_IAMStreamConfig{0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID IID_IAMVfwCompressDialogs{0xD8D715A3, 0x6E5E, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
inline constexpr GUID IID_IPersistPropertyBag{0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

// The AVI Compressor: a video compressor of the video compressor category, bound from its
// moniker (the codec's four-character code comes from the bag's "FccHandler").
inline constexpr GUID CLSID_AVICo{0xD76E2820, 0x1563, 0x11CF, {0xAC, 0x98, 0x00, 0xAA, 0x00, 0x4C, 0x0F, 0xA9}};
// Our audio compressor of the audio compressor category (the bag's "FormatTag" names the wave
// format tag it writes).
inline constexpr GUID CLSID_AcmCompressor{0x3E9A2C41, 0x5B07, 0x4D8E, {0x9C, 0x61, 0x0A, 0x7F, 0x24, 0xD3, 0x85, 0x19}};

enum CompressionCaps : long {
  CompressionCaps_CanQuality = 0x01,
  CompressionCaps_CanCrunch = 0x02,
  CompressionCaps_CanKeyFrame = 0x04,
  CompressionCaps_CanBFrame = 0x08,
  CompressionCaps_CanWindow = 0x10,
};

enum VfwCompressDialogs : int {
  VfwCompressDialog_Config = 0x01,
  VfwCompressDialog_About = 0x02,
  VfwCompressDialog_QueryConfig = 0x04,
  VfwCompressDialog_QueryAbout = 0x08,
};

class IAMVideoCompression : public IUnknown {
 public:
  virtual HRESULT put_KeyFrameRate(long keyFrameRate) = 0;
  virtual HRESULT get_KeyFrameRate(long* keyFrameRate) = 0;
  virtual HRESULT put_PFramesPerKeyFrame(long pFrames) = 0;
  virtual HRESULT get_PFramesPerKeyFrame(long* pFrames) = 0;
  // 0.0 (lowest) to 1.0 (highest); a negative value asks for the default.
  virtual HRESULT put_Quality(double quality) = 0;
  virtual HRESULT get_Quality(double* quality) = 0;
  virtual HRESULT put_WindowSize(DWORDLONG windowSize) = 0;
  virtual HRESULT get_WindowSize(DWORDLONG* windowSize) = 0;
  // Any argument may be NULL; the byte counts are in and out.
  virtual HRESULT GetInfo(WCHAR* version, int* versionBytes, WCHAR* description, int* descriptionBytes,
                          long* defaultKeyFrameRate, long* defaultPFramesPerKey, double* defaultQuality,
                          long* capabilities) = 0;
  virtual HRESULT OverrideKeyFrame(long frameNumber) = 0;
  virtual HRESULT OverrideFrameSize(long frameNumber, long size) = 0;
};

class IAMVfwCompressDialogs : public IUnknown {
 public:
  // With a Query value: S_OK when the dialog exists, S_FALSE when not.
  virtual HRESULT ShowDialog(int dialog, HWND parent) = 0;
  // With state NULL, *size gets the size the state needs.
  virtual HRESULT GetState(LPVOID state, int* size) = 0;
  virtual HRESULT SetState(LPVOID state, int size) = 0;
  virtual HRESULT SendDriverMessage(int message, long param1, long param2) = 0;
};

class IAMStreamConfig : public IUnknown {
 public:
  // Sets the pin's format; a connected pin is reconnected with it.
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
  // The current (or first offered) format, from CoTaskMemAlloc (free with DeleteMediaType).
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;
};

class IPersistPropertyBag : public IPersist {
 public:
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
  virtual HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) = 0;
};
