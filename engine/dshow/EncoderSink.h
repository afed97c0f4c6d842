#pragma once
// What the two encoder sinks share: a file-writing renderer made of an outer object, one filter
// and one input pin "Input", a filter lock and a receive lock; Stop closes the encoder under the
// filter lock and then the receive lock.  A failure to open, encode or write is reported once
// through the error sink (with the text) and by EC_ERRORABORT, and every later sample is refused.
#include <atomic>
#include <functional>
#include <string>

#include "platform/dshow/CBaseFilter.h"
#include "platform/dshow/CPosPassThru.h"
#include "platform/dshow/CRenderedInputPin.h"

class EncoderSink;

class EncoderSinkFilter : public CBaseFilter {
 public:
  EncoderSinkFilter(EncoderSink* sink, LPUNKNOWN outer, CCritSec* lock, HRESULT* phr);
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;

 private:
  EncoderSink* sink_;
};

class EncoderSinkPin : public CRenderedInputPin {
 public:
  EncoderSinkPin(EncoderSink* sink, CBaseFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;

 private:
  EncoderSink* sink_;
};

class EncoderSink : public CUnknown {
  friend class EncoderSinkFilter;
  friend class EncoderSinkPin;

 public:
  EncoderSink(const char* name, LPUNKNOWN outer, HRESULT* phr);
  ~EncoderSink() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  IBaseFilter* Filter() { return filter_; }
  IPin* InputPin() { return pin_; }
  void SetTimeCell(std::atomic<REFERENCE_TIME>* cell) { cell_ = cell; }
  void SetErrorSink(std::function<void(const std::string&)> sink) { errorSink_ = std::move(sink); }
  // Non-empty after a failure.
  std::string Failure() const;

 protected:
  virtual HRESULT CheckType(const CMediaType* mt) = 0;
  virtual HRESULT TakeType(const CMediaType* mt) = 0;
  virtual HRESULT EncodeSample(REFERENCE_TIME start, REFERENCE_TIME stop, const BYTE* data, LONG length) = 0;
  virtual void Close() = 0;
  // Records the failure (the first one), reports it and answers E_FAIL.
  HRESULT Fail(const std::string& text);
  void Publish(REFERENCE_TIME stop) {
    if (cell_) cell_->store(stop);
  }
  // Closing, for the destructors of the sinks (before their members go).
  void CloseNow();

  CCritSec filterLock_;
  CCritSec receiveLock_;

 private:
  EncoderSinkFilter* filter_ = nullptr;
  EncoderSinkPin* pin_ = nullptr;
  CPosPassThruHolder position_;
  std::atomic<REFERENCE_TIME>* cell_ = nullptr;
  std::function<void(const std::string&)> errorSink_;
  std::string failure_;
  std::atomic<bool> failed_{false};
};
