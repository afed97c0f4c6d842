#pragma once
// The engine's own converters to 24-bit bottom-up RGB, created directly and never registered:
// one transform filter over a source format that names its format header, subtype, rows and
// kernel.  CvtColorFilter (32-bit RGB after decoders of DivX and XviD streams) and Yuy2Filter
// (packed YUY2 described by a VIDEOINFOHEADER2) are its two instances.
#include <cstdint>

#include "platform/dshow/CTransformFilter.h"
#include "platform/win/WinMediaTypes.h"

// 32-bit RGB under a VIDEOINFOHEADER, bottom-up or top-down.
struct Rgb32Source {
  using Header = VIDEOINFOHEADER;
  static const GUID& Subtype() { return MEDIASUBTYPE_RGB32; }
  static const GUID& FormatType() { return FORMAT_VideoInfo; }
  static bool HeightOk(LONG h) { return h != 0 && h <= 16384 && h >= -16384; }
  static LONG RowBytes(int w) { return w * 4; }
  static void Convert(const uint8_t* src, uint8_t* dst, int w, int h);
};

// Packed YUY2 under a VIDEOINFOHEADER2, top-down.
struct Yuy2Source {
  using Header = VIDEOINFOHEADER2;
  static const GUID& Subtype() { return MEDIASUBTYPE_YUY2; }
  static const GUID& FormatType() { return FORMAT_VideoInfo2; }
  static bool HeightOk(LONG h) { return h > 0 && h <= 16384; }
  static LONG RowBytes(int w);
  static void Convert(const uint8_t* src, uint8_t* dst, int w, int h);
};

template <class Source>
class Rgb24Converter : public CTransformFilter {
 public:
  explicit Rgb24Converter(const char* name) : CTransformFilter(name, nullptr, GUID_NULL) {}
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

extern template class Rgb24Converter<Rgb32Source>;
extern template class Rgb24Converter<Yuy2Source>;

// What the converters share: the RGB24 type for a picture, with the source and target
// rectangles and frame time of the input format.
namespace colorconv {
CMediaType Rgb24OutputType(const struct BITMAPINFOHEADER& in, const RECT& source, const RECT& target,
                           REFERENCE_TIME frameTime);
HRESULT CheckRgb24Output(const CMediaType* out);
// One output buffer with room for a w x h picture and a margin of 16 on each size.
HRESULT DecideRgb24Buffer(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, int width, int height);
HRESULT CopySampleProperties(IMediaSample* in, IMediaSample* out, CMediaType* outType);
}  // namespace colorconv
