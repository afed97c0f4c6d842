#pragma once
// The audio compressor of the audio compressor category (CLSID_AcmCompressor), bound from its
// moniker, whose property bag's "FormatTag" names the wave format it writes.  Input: 8- or
// 16-bit PCM; output: one of the formats the Audio Compression Manager lists for the tag
// (PCM: any rate and channel count), the one closest to the input unless IAMStreamConfig on
// the output pin chose another.  Setting a format on a connected output reconnects it.
#include <vector>

#include "platform/dshow/CTransformFilter.h"
#include "platform/dshow/CompressInterfaces.h"
#include "platform/vfw/AudioCompression.h"

class CAudioCompressor;

class CAudioCompressorOutputPin final : public CTransformOutputPin, public IAMStreamConfig {
 public:
  CAudioCompressorOutputPin(CAudioCompressor* filter, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

 private:
  CAudioCompressor* m_comp;
};

class CAudioCompressor final : public CTransformFilter, public IPersistPropertyBag {
  friend class CAudioCompressorOutputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  CAudioCompressor(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;

  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT InitNew() override;
  HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
  HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

  // Chooses the format tag directly (what Load does with the bag's "FormatTag").
  HRESULT SetFormatTag(WORD tag);
  std::string LastError();

 protected:
  CTransformOutputPin* CreateOutputPin(HRESULT* phr) override { return new CAudioCompressorOutputPin(this, phr); }
  LPCWSTR InputPinName() const override { return u"Input"; }

 private:
  // The output formats in the order they are offered for the connected input.
  std::vector<std::vector<uint8_t>> OfferedFormats();
  HRESULT Deliver(std::vector<vfw::AudioEncoder::Packet>& packets);
  static CMediaType TypeOf(const std::vector<uint8_t>& wfx);

  CCritSec m_stateLock;
  WORD m_tag = 0;
  std::vector<uint8_t> m_chosen;  // set through IAMStreamConfig
  vfw::AudioEncoder m_encoder;
  bool m_open = false;
  REFERENCE_TIME m_base = 0;
  bool m_haveBase = false;
  int64_t m_outSamples = 0;
  std::string m_error;
};

// Registers the audio compressor category's entries: "PCM" and one per compressor this
// process's libavcodec offers, each under its decimal format tag followed by its name.
void RegisterAudioCompressorDevices();
