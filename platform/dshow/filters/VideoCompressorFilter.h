#pragma once
// The AVI Compressor (CLSID_AVICo): a video compressor of the video compressor category,
// bound from its moniker, whose property bag's "FccHandler" names the installable compressor
// it drives.  Input: 24- or 32-bit RGB in VIDEOINFOHEADER; output: the compressor's format
// under the code's subtype.  The output pin offers IAMVideoCompression and IAMStreamConfig,
// the filter IAMVfwCompressDialogs and IPersistPropertyBag.
#include "platform/dshow/CTransformFilter.h"
#include "platform/dshow/CompressInterfaces.h"
#include "platform/vfw/VideoCompressor.h"

class CVideoCompressor;

class CVideoCompressorOutputPin final : public CTransformOutputPin, public IAMVideoCompression, public IAMStreamConfig {
 public:
  CVideoCompressorOutputPin(CVideoCompressor* filter, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IAMVideoCompression
  HRESULT put_KeyFrameRate(long keyFrameRate) override;
  HRESULT get_KeyFrameRate(long* keyFrameRate) override;
  HRESULT put_PFramesPerKeyFrame(long pFrames) override;
  HRESULT get_PFramesPerKeyFrame(long* pFrames) override;
  HRESULT put_Quality(double quality) override;
  HRESULT get_Quality(double* quality) override;
  HRESULT put_WindowSize(DWORDLONG windowSize) override;
  HRESULT get_WindowSize(DWORDLONG* windowSize) override;
  HRESULT GetInfo(WCHAR* version, int* versionBytes, WCHAR* description, int* descriptionBytes, long* defaultKeyFrameRate,
                  long* defaultPFramesPerKey, double* defaultQuality, long* capabilities) override;
  HRESULT OverrideKeyFrame(long frameNumber) override;
  HRESULT OverrideFrameSize(long frameNumber, long size) override;

  // IAMStreamConfig
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

 private:
  CVideoCompressor* m_comp;
};

class CVideoCompressor final : public CTransformFilter, public IAMVfwCompressDialogs, public IPersistPropertyBag {
  friend class CVideoCompressorOutputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  CVideoCompressor(LPUNKNOWN outer, HRESULT* phr);
  ~CVideoCompressor() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

  // IAMVfwCompressDialogs
  HRESULT ShowDialog(int dialog, HWND parent) override;
  HRESULT GetState(LPVOID state, int* size) override;
  HRESULT SetState(LPVOID state, int size) override;
  HRESULT SendDriverMessage(int message, long param1, long param2) override;

  // IPersistPropertyBag
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT InitNew() override;
  HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
  HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

  // Opens the compressor of a code directly (what Load does with the bag's "FccHandler").
  HRESULT OpenCompressor(FOURCC code);
  // The reason of the last failure (empty when none).
  std::string LastError();

 protected:
  CTransformOutputPin* CreateOutputPin(HRESULT* phr) override { return new CVideoCompressorOutputPin(this, phr); }
  LPCWSTR InputPinName() const override { return u"Input"; }

 private:
  const BITMAPINFOHEADER* InputHeader() const;

  CCritSec m_stateLock;  // the compressor handle and its settings
  HIC m_hic = nullptr;
  FOURCC m_code = 0;
  LONG m_frame = 0;
  long m_keyFrameRate = -1;
  double m_quality = -1;
  std::string m_error;
};

// Registers the video compressor category's entries: one per compressor this process's
// libavcodec offers, under its four-character code.
void RegisterVideoCompressorDevices();
