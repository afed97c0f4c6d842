#pragma once
// The base of every filter: state, clock, graph membership, events and pin enumeration.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/dshow/CCritSec.h"
#include "platform/dshow/CUnknown.h"
#include "platform/dshow/DShowInterfaces.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  CBaseFilter(const char* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid);
  CBaseFilter(const char* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid, HRESULT* phr);
  ~CBaseFilter() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPersist
  HRESULT GetClassID(CLSID* clsid) override;
  // IMediaFilter: Stop makes connected pins inactive, Pause makes them active, Run pauses first
  // when stopped and then runs every connected pin.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT GetState(DWORD msTimeout, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  HRESULT EnumPins(IEnumPins** e) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* info) override;
  // Keeps the graph and its event sink without references (the graph holds the filter).
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT QueryVendorInfo(LPWSTR* info) override;

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;
  // Pins added or removed: running pin enumerators become out of sync.
  virtual LONG GetPinVersion() { return m_PinVersion; }
  void IncrementPinVersion() { ++m_PinVersion; }

  // Reports an event to the graph's event sink; EC_COMPLETE carries this filter when param2 is 0.
  HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
  IFilterGraph* GetFilterGraph() { return m_pGraph; }
  BOOL IsActive();
  BOOL IsStopped();
  FILTER_STATE State();
  // The stream time now (clock time minus the run's start), VFW_E_NO_CLOCK without a clock.
  virtual HRESULT StreamTime(REFERENCE_TIME* time);
  REFERENCE_TIME StartTime();
  const std::u16string& FilterName() const { return m_name; }

 protected:
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;
  std::atomic<REFERENCE_TIME> m_tStart{0};
  CLSID m_clsid;
  CCritSec* m_pLock;
  std::u16string m_name;
  std::atomic<IFilterGraph*> m_pGraph{nullptr};
  std::atomic<IMediaEventSink*> m_pSink{nullptr};
  std::mutex m_clockMu;  // guards m_pClock: streaming threads read it without the filter lock
  std::atomic<LONG> m_PinVersion{1};
};

class CEnumPins final : public IEnumPins {
 public:
  CEnumPins(CBaseFilter* filter, CEnumPins* copyOf);
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumPins** out) override;

 private:
  ~CEnumPins();
  BOOL AreWeOutOfSync() { return m_pFilter->GetPinVersion() != m_Version ? TRUE : FALSE; }
  int m_Position = 0;
  int m_PinCount;
  CBaseFilter* m_pFilter;
  LONG m_Version;
  std::atomic<LONG> m_cRef{1};
};
