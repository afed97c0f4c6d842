#pragma once
// An output pin that answers IMediaSeeking for its filter: a pull-mode splitter's pins all
// show one seeking object in media time at rate 1, read from the filter's positions, and
// hand a seek to the filter (which decides which of its pins moves every stream).
#include "platform/dshow/CBaseOutputPin.h"
#include "platform/dshow/DShowInterfaces.h"

class CSeekingOutputPin : public CBaseOutputPin, public IMediaSeeking {
 public:
  using CBaseOutputPin::CBaseOutputPin;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  // The pin does not know where playback is: E_NOTIMPL.
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

 protected:
  // What the filter knows, asked from any thread: the length, the start of the current
  // segment and its stop (MAX_TIME: to the end).
  virtual REFERENCE_TIME SeekDuration() = 0;
  virtual REFERENCE_TIME SeekStart() = 0;
  virtual REFERENCE_TIME SeekStop() = 0;
  // A seek through this pin, handed to the filter.
  virtual HRESULT SeekTo(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) = 0;

 private:
  LONGLONG StopOrDuration();
};
