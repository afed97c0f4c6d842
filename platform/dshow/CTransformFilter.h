#pragma once
// A filter with one input and one output pin that turns each input sample into an output
// sample.  Receiving runs under the receive lock; state changes under the filter lock, and
// Stop takes the filter lock and then the receive lock.  The output pin answers IMediaSeeking
// and IMediaPosition by passing them upstream.
#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"
#include "platform/dshow/CPosPassThru.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR name);
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT CheckStreaming() override;

 protected:
  CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr, LPCWSTR name);
  ~CTransformOutputPin() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT Notify(IBaseFilter* sender, Quality q) override;

 protected:
  // The connected type, or while unconnected the filter's first offer, as a new
  // AM_MEDIA_TYPE the caller frees (what IAMStreamConfig::GetFormat hands out).
  HRESULT CurrentOrOfferedType(AM_MEDIA_TYPE** mt);

  CTransformFilter* m_pTransformFilter;
  CCritSec m_csPosition;        // guards m_position only; never the filter lock
  CPosPassThruHolder m_position;  // made on first request
};

class CTransformFilter : public CBaseFilter {
  friend class CTransformInputPin;
  friend class CTransformOutputPin;

 public:
  CTransformFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid);
  CTransformFilter(const char* name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr);
  ~CTransformFilter() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // What a transform provides.
  virtual HRESULT Transform(IMediaSample* in, IMediaSample* out);
  virtual HRESULT CheckInputType(const CMediaType* in) = 0;
  virtual HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType* mt) = 0;

  // Hooks with defaults.
  virtual HRESULT StartStreaming();
  virtual HRESULT StopStreaming();
  virtual HRESULT AlterQuality(Quality q);
  virtual HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt);
  virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pin);
  virtual HRESULT BreakConnect(PIN_DIRECTION dir);
  virtual HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* receivePin);
  // Receive: a new output sample with the input's times and flags, Transform, Deliver
  // (S_FALSE from Transform drops the sample and reports EC_QUALITY_CHANGE once).
  virtual HRESULT Receive(IMediaSample* sample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  CTransformInputPin* m_pInput = nullptr;
  CTransformOutputPin* m_pOutput = nullptr;

 protected:
  // The pins GetPin makes on first use: a filter whose output pin offers more interfaces
  // makes its own; the input pin's name.
  virtual CTransformOutputPin* CreateOutputPin(HRESULT* phr);
  virtual LPCWSTR InputPinName() const { return u"XForm In"; }
  HRESULT InitializeOutputSample(IMediaSample* sample, IMediaSample** out);

  BOOL m_bEOSDelivered = FALSE;
  BOOL m_bSampleSkipped = FALSE;
  BOOL m_bQualityChanged = FALSE;
  CCritSec m_csFilter;
  CCritSec m_csReceive;
};
