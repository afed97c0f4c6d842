#pragma once
// A COM object that aggregates a filter graph manager and puts a condition in front of every
// change of its position, stop time, preroll or rate: every interface of the graph is handed out
// unchanged except IMediaSeeking and IMediaPosition, which come from a Seeker that asks the
// wrapper's veto callback first and forwards to the graph when it is not vetoed.
#include <atomic>

#include "platform/dshow/CPosPassThru.h"
#include "platform/dshow/DShowInterfaces.h"

// Non-zero vetoes the change.
using SeekVetoProc = int (*)(void* user);

class SeekWrapper final : public IUnknown {
 public:
  // Creates the object of `clsid` (the filter graph manager) with the wrapper as its outer
  // unknown; when it cannot be made the wrapper has no inner object.
  explicit SeekWrapper(REFCLSID clsid);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  void SetVeto(SeekVetoProc proc, void* user) {
    veto_ = proc;
    user_ = user;
  }
  // Asked anew for every change.
  bool Vetoes() const { return veto_ && veto_(user_) != 0; }
  IUnknown* Inner() const { return inner_; }

 private:
  ~SeekWrapper();

  std::atomic<LONG> ref_{0};
  SeekVetoProc veto_ = nullptr;
  void* user_ = nullptr;
  IUnknown* inner_ = nullptr;
};

class Seeker final : public CMediaPosition, public IMediaSeeking {
 public:
  explicit Seeker(SeekWrapper* wrapper);
  ~Seeker() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMediaSeeking
  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

  // IMediaPosition
  HRESULT get_Duration(REFTIME* length) override;
  HRESULT put_CurrentPosition(REFTIME time) override;
  HRESULT get_CurrentPosition(REFTIME* time) override;
  HRESULT get_StopTime(REFTIME* time) override;
  HRESULT put_StopTime(REFTIME time) override;
  HRESULT get_PrerollTime(REFTIME* time) override;
  HRESULT put_PrerollTime(REFTIME time) override;
  HRESULT put_Rate(double rate) override;
  HRESULT get_Rate(double* rate) override;
  HRESULT CanSeekForward(LONG* can) override;
  HRESULT CanSeekBackward(LONG* can) override;

 private:
  SeekWrapper* wrapper_;  // not counted: the graph interfaces below keep it alive
  IMediaSeeking* seeking_ = nullptr;
  IMediaPosition* position_ = nullptr;
};
