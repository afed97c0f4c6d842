#pragma once
// The engine's own converter from 32-bit to 24-bit RGB (after decoders of DivX and XviD
// streams), created directly and never registered.
#include "platform/dshow/CTransformFilter.h"

class CvtColorFilter : public CTransformFilter {
 public:
  CvtColorFilter();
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

// Shared by both converter filters: the RGB24 type for a w x h picture, with the source and
// target rectangles and frame time of the input format.
namespace colorconv {
CMediaType Rgb24OutputType(const struct BITMAPINFOHEADER& in, const RECT& source, const RECT& target,
                           REFERENCE_TIME frameTime);
HRESULT CheckRgb24Output(const CMediaType* out);
// One output buffer with room for a w x h picture and a margin of 16 on each size.
HRESULT DecideRgb24Buffer(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, int width, int height);
HRESULT CopySampleProperties(IMediaSample* in, IMediaSample* out, CMediaType* outType);
}  // namespace colorconv
