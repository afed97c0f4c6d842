#pragma once
// Sample allocators.  GetBuffer waits while every buffer is out, and fails with
// VFW_E_NOT_COMMITTED before Commit and after Decommit (which also wakes the waiters); memory
// goes back when the last outstanding sample returns after a decommit.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/dshow/CMediaSample.h"
#include "platform/dshow/CUnknown.h"

class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(const char* name, LPUNKNOWN outer, HRESULT* phr, BOOL event = TRUE, BOOL releaseCallback = FALSE);
  ~CBaseAllocator() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Commit() override;
  HRESULT Decommit() override;
  HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) override;
  HRESULT ReleaseBuffer(IMediaSample* sample) override;

  // Buffers not handed out now.
  LONG FreeCount();

 protected:
  // Called under the allocator's lock: make m_lCount buffers of m_lSize (S_FALSE: kept the old).
  virtual HRESULT Alloc();
  // Called under the lock when every buffer is back after a decommit.
  virtual void Free() = 0;

  std::mutex m_mu;
  std::condition_variable m_cvFree;
  std::vector<CMediaSample*> m_lFree;
  LONG m_lAllocated = 0;
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  BOOL m_bChanged = FALSE;
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;
};

class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(const char* name, LPUNKNOWN outer, HRESULT* phr);
  ~CMemAllocator() override;
  // Alignment must be a power of two (VFW_E_BADALIGN); the size is rounded up to it.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  BYTE* m_pBuffer = nullptr;
};
