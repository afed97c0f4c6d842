#pragma once
// The engine's own converter from packed YUY2 (described by a VIDEOINFOHEADER2) to 24-bit
// bottom-up RGB, created directly and never registered.
#include "platform/dshow/CTransformFilter.h"

class Yuy2Filter : public CTransformFilter {
 public:
  Yuy2Filter();
  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

 private:
  CCritSec m_lock;
  CMediaType m_outType;
  int m_width = 0, m_height = 0;
};
