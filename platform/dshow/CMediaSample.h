/*
 * Declares the object that carries one media buffer and its properties through IMediaSample.
 * Optional properties are tracked as bits of one flags word beside the fields that hold their
 * values, so a zero time alone does not tell whether a time was set. CBaseAllocator reaches this
 * protected state directly as a friend.
 */
#pragma once
// A buffer of an allocator with its times and flags.  Its last Release hands it back to the
// allocator, which keeps one reference on itself for each sample that is out.
#include <atomic>

#include "platform/dshow/DShowInterfaces.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample {
 public:
  CMediaSample(const char* name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr, LONG length = 0);
  virtual ~CMediaSample();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT SetPointer(BYTE* buffer, LONG length);
  HRESULT GetPointer(BYTE** buffer) override;
  LONG GetSize() override;
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  // By the IMediaSample contract the yes-or-no getters answer S_OK or S_FALSE. Both are success
  // codes, so compare with S_OK instead of using SUCCEEDED.
  HRESULT IsSyncPoint() override;
  HRESULT SetSyncPoint(BOOL sync) override;
  HRESULT IsPreroll() override;
  HRESULT SetPreroll(BOOL preroll) override;
  LONG GetActualDataLength() override;
  HRESULT SetActualDataLength(LONG length) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override;
  HRESULT SetMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL discontinuity) override;
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override;

 protected:
  friend class CBaseAllocator;
  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_StopValid = 0x100,
  };
  DWORD m_dwFlags = 0;
  // The buffer pointer, both lengths and the allocator have no initializer here, so a constructor
  // must set them.
  BYTE* m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator* m_pAllocator;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONGLONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  // Starts at zero, not at the usual one of a new COM object; atomic because references may be
  // counted from several threads.
  std::atomic<LONG> m_cRef{0};
};
