#include "CBaseAllocator.h"

#include <cstdlib>
#include <cstring>

CBaseAllocator::CBaseAllocator(const char* name, LPUNKNOWN outer, HRESULT* phr, BOOL, BOOL)
    : CUnknown(name, outer, phr) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard<std::mutex> g(m_mu);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  if (m_lAllocated != static_cast<LONG>(m_lFree.size())) return VFW_E_BUFFERS_OUTSTANDING;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
  *actual = *request;
  m_lSize = request->cbBuffer;
  m_lCount = request->cBuffers;
  m_lAlignment = request->cbAlign;
  m_lPrefix = request->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  std::lock_guard<std::mutex> g(m_mu);
  props->cBuffers = m_lCount;
  props->cbBuffer = m_lSize;
  props->cbAlign = m_lAlignment;
  props->cbPrefix = m_lPrefix;
  return S_OK;
}

HRESULT CBaseAllocator::Commit() {
  std::lock_guard<std::mutex> g(m_mu);
  if (m_bCommitted) return S_OK;
  if (m_bDecommitInProgress) {  // buffers still out: take the decommit back
    m_bDecommitInProgress = FALSE;
    m_bCommitted = TRUE;
    return S_OK;
  }
  if (m_lSize <= 0 || m_lCount <= 0) return VFW_E_SIZENOTSET;
  HRESULT hr = Alloc();
  if (FAILED(hr)) return hr;
  m_bCommitted = TRUE;
  return S_OK;
}

HRESULT CBaseAllocator::Decommit() {
  {
    std::lock_guard<std::mutex> g(m_mu);
    if (!m_bCommitted) return S_OK;
    m_bCommitted = FALSE;
    if (static_cast<LONG>(m_lFree.size()) < m_lAllocated) {
      m_bDecommitInProgress = TRUE;
    } else {
      Free();
    }
  }
  m_cvFree.notify_all();
  return S_OK;
}

HRESULT CBaseAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CMediaSample* s = nullptr;
  {
    std::unique_lock<std::mutex> l(m_mu);
    for (;;) {
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (!m_lFree.empty()) {
        s = m_lFree.back();
        m_lFree.pop_back();
        break;
      }
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      m_cvFree.wait(l);
    }
    s->m_cRef = 1;
    s->m_dwFlags = 0;
    s->m_lActual = s->m_cbBuffer;
  }
  NonDelegatingAddRef();  // one reference for each sample that is out
  if (start) s->SetTime(start, end);
  *out = s;
  return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_lFree.push_back(static_cast<CMediaSample*>(sample));
    if (m_bDecommitInProgress && static_cast<LONG>(m_lFree.size()) == m_lAllocated) {
      m_bDecommitInProgress = FALSE;
      Free();
    }
  }
  m_cvFree.notify_one();
  NonDelegatingRelease();  // may delete the allocator and its samples
  return S_OK;
}

LONG CBaseAllocator::FreeCount() {
  std::lock_guard<std::mutex> g(m_mu);
  return static_cast<LONG>(m_lFree.size());
}

HRESULT CBaseAllocator::Alloc() { return m_bChanged || m_lAllocated == 0 ? S_OK : S_FALSE; }

CMemAllocator::CMemAllocator(const char* name, LPUNKNOWN outer, HRESULT* phr)
    : CBaseAllocator(name ? name : "CMemAllocator", outer, phr) {}

CMemAllocator::~CMemAllocator() {
  Decommit();
  std::lock_guard<std::mutex> g(m_mu);
  ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  return new CMemAllocator("CMemAllocator", outer, phr);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  if (request->cbAlign <= 0 || (request->cbAlign & (request->cbAlign - 1)) != 0) return VFW_E_BADALIGN;
  if (request->cbBuffer < 0 || request->cbPrefix < 0 || request->cBuffers < 0 ||
      static_cast<int64_t>(request->cbBuffer) + request->cbPrefix + request->cbAlign > 0x7FFFFFFF)
    return E_INVALIDARG;
  ALLOCATOR_PROPERTIES adjusted = *request;
  LONG size = request->cbBuffer + request->cbPrefix;
  LONG rem = size % request->cbAlign;
  if (rem) size += request->cbAlign - rem;
  adjusted.cbBuffer = size - request->cbPrefix;
  return CBaseAllocator::SetProperties(&adjusted, actual);
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (hr == S_FALSE && m_pBuffer) return S_OK;  // the buffers of the last commit still fit
  if (m_lAllocated != static_cast<LONG>(m_lFree.size())) return VFW_E_BUFFERS_OUTSTANDING;
  ReallyFree();
  const LONG align = m_lAlignment > 0 ? m_lAlignment : 1;
  const int64_t stride = static_cast<int64_t>(m_lSize) + m_lPrefix;  // a multiple of align
  const int64_t total = stride * m_lCount;
  if (total > 0x7FFFFFFF) return E_OUTOFMEMORY;
  const size_t bytes = static_cast<size_t>(total) + static_cast<size_t>(align) + static_cast<size_t>(m_lPrefix);
  m_pBuffer = static_cast<BYTE*>(std::malloc(bytes));
  if (!m_pBuffer) return E_OUTOFMEMORY;
  std::memset(m_pBuffer, 0, bytes);
  uintptr_t base = reinterpret_cast<uintptr_t>(m_pBuffer);
  uintptr_t first = (base + static_cast<uintptr_t>(m_lPrefix) + align - 1) / align * align;
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT shr = S_OK;
    BYTE* p = reinterpret_cast<BYTE*>(first + static_cast<uintptr_t>(stride) * i);
    auto* s = new CMediaSample("Default memory media sample", this, &shr, p, m_lSize);
    m_lFree.push_back(s);
  }
  m_lAllocated = m_lCount;
  m_bChanged = FALSE;
  return S_OK;
}

void CMemAllocator::Free() {
  // The memory stays until the properties change or the allocator goes.
}

void CMemAllocator::ReallyFree() {
  for (CMediaSample* s : m_lFree) delete s;
  m_lFree.clear();
  m_lAllocated = 0;
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
}
