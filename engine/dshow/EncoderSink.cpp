/*
 * Joins an outer COM object, a filter with one pin and that input pin into a renderer whose
 * derived class does the encoding. The pin passes media types to CheckType and TakeType, and
 * samples through Receive to EncodeSample under the receive lock. Stop waits for that lock while
 * it holds the filter lock, so a sample in progress is finished before Close runs; code that runs
 * under the receive lock must not wait for the filter lock. After the first Fail the pin refuses
 * samples.
 */
#include "engine/dshow/EncoderSink.h"

#include <new>

#include "platform/win/WinErrors.h"
#include "platform/win/WinMediaTypes.h"

EncoderSinkFilter::EncoderSinkFilter(EncoderSink* sink, LPUNKNOWN outer, CCritSec* lock, HRESULT* phr)
    : CBaseFilter("EncoderSinkFilter", outer, lock, GUID_NULL, phr), sink_(sink) {}

CBasePin* EncoderSinkFilter::GetPin(int n) { return n == 0 ? sink_->pin_ : nullptr; }

HRESULT EncoderSinkFilter::Stop() {
  CAutoLock l(&sink_->filterLock_);
  {
    CAutoLock r(&sink_->receiveLock_);
    sink_->Close();
  }
  return CBaseFilter::Stop();
}

HRESULT EncoderSinkFilter::Pause() {
  CAutoLock l(&sink_->filterLock_);
  return CBaseFilter::Pause();
}

HRESULT EncoderSinkFilter::Run(REFERENCE_TIME start) {
  CAutoLock l(&sink_->filterLock_);
  return CBaseFilter::Run(start);
}

EncoderSinkPin::EncoderSinkPin(EncoderSink* sink, CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("EncoderSinkPin", filter, lock, phr, u"Input"), sink_(sink) {}

HRESULT EncoderSinkPin::CheckMediaType(const CMediaType* mt) { return mt ? sink_->CheckType(mt) : E_POINTER; }

HRESULT EncoderSinkPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CRenderedInputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return sink_->TakeType(mt);
}

HRESULT EncoderSinkPin::Receive(IMediaSample* sample) {
  CAutoLock r(&sink_->receiveLock_);
  HRESULT hr = CRenderedInputPin::Receive(sample);
  // Anything but S_OK from the base class ends the call here, S_FALSE included, so a sample it
  // turned away never reaches the encoder.
  if (hr != S_OK) return hr;
  if (sink_->failed_.load()) return E_FAIL;
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  return sink_->EncodeSample(start, stop, data, sample->GetActualDataLength());
}

HRESULT EncoderSinkPin::EndOfStream() {
  CAutoLock r(&sink_->receiveLock_);
  return CRenderedInputPin::EndOfStream();
}

EncoderSink::EncoderSink(const char* name, LPUNKNOWN outer, HRESULT* phr) : CUnknown(name, outer, phr) {
  HRESULT hr = S_OK;
  filter_ = new (std::nothrow) EncoderSinkFilter(this, GetOwner(), &filterLock_, &hr);
  if (filter_) pin_ = new (std::nothrow) EncoderSinkPin(this, filter_, &filterLock_, &hr);
  if ((!filter_ || !pin_) && phr) *phr = E_OUTOFMEMORY;
}

EncoderSink::~EncoderSink() {
  // The position object was made with pin_, and the pin with filter_, so they go in the reverse
  // order of that dependence.
  position_.Reset();
  delete pin_;
  delete filter_;
}

void EncoderSink::CloseNow() {
  CAutoLock r(&receiveLock_);
  Close();
}

HRESULT EncoderSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  CAutoLock l(&filterLock_);
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
    return filter_->NonDelegatingQueryInterface(riid, ppv);
  if (CPosPassThruHolder::Answers(riid))
    return position_.Query(&filterLock_, riid, ppv, "EncoderSink position", GetOwner(), pin_);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

std::string EncoderSink::Failure() const { return failed_.load() ? failure_ : std::string(); }

HRESULT EncoderSink::Fail(const std::string& text) {
  if (!failed_.load()) {
    // The text is written before the flag is raised, because Failure reads the text only once it
    // sees the flag. Later failures leave the first text alone and still answer E_FAIL.
    failure_ = text;
    failed_.store(true);
    if (errorSink_) errorSink_(text);
    filter_->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  }
  return E_FAIL;
}
