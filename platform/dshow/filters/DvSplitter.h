#pragma once
// The DV splitter: takes whole interleaved DV frames (MEDIATYPE_Interleaved, dvsd/dvhd/dvsl,
// the DV format record) and sends each frame on as DV video (VIDEOINFOHEADER) and its sound as
// 16-bit PCM.  The sound's sample rate comes from the format record's audio source pack; the
// frames' own sound is taken out by libavformat's DV reader, one frame at a time.  Seeking is
// passed upstream.
#include <memory>
#include <vector>

#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"
#include "platform/dshow/CPosPassThru.h"
#include "platform/dshow/filters/FilterGuids.h"


class CDvSplitter;

class CDvSplitterInputPin : public CBaseInputPin {
 public:
  CDvSplitterInputPin(CDvSplitter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  CDvSplitter* m_pSplitter;
};

class CDvSplitterOutputPin : public CBaseOutputPin {
 public:
  CDvSplitterOutputPin(CDvSplitter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool video);
  ~CDvSplitterOutputPin() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

 private:
  CDvSplitter* m_pSplitter;
  bool m_video;
  CPosPassThruHolder m_position;
};

class CDvSplitter : public CBaseFilter {
  friend class CDvSplitterInputPin;
  friend class CDvSplitterOutputPin;

 public:
  CDvSplitter(LPUNKNOWN outer, HRESULT* phr);
  ~CDvSplitter() override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  // The output types for an input DV format record and frame size (the frame size tells
  // NTSC from PAL: 120000 bytes per frame or 144000).
  static CMediaType VideoType(const GUID& subtype, DWORD frameBytes);
  static CMediaType AudioType(const BYTE* dvinfo, size_t size, DWORD frameBytes);

 private:
  HRESULT DeliverFrame(IMediaSample* in);
  // The PCM of one DV frame (16-bit interleaved, the first stereo pair).
  bool FrameSound(const BYTE* frame, size_t size, std::vector<BYTE>* pcm);

  CCritSec m_csFilter;
  CCritSec m_csReceive;
  std::unique_ptr<CDvSplitterInputPin> m_pInput;
  std::unique_ptr<CDvSplitterOutputPin> m_pVideo;
  std::unique_ptr<CDvSplitterOutputPin> m_pAudio;
  CMediaType m_videoType, m_audioType;
  std::vector<BYTE> m_pcm;
};
