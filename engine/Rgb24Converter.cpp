/*
 * Turns 32-bit RGB or packed YUY2 samples into 24-bit RGB ones inside a DirectShow transform
 * filter. The template does the type checks, buffer sizing and per-sample work; the source struct
 * supplies the header type, row size and pixel kernel, and the colorconv functions hold what does
 * not depend on the source. SetMediaType for the input must come before DecideBufferSize and
 * Transform, since both work from the width and height it stores. The type stored for the output
 * is attached to the samples Transform fills.
 */
#include "engine/Rgb24Converter.h"

#include "engine/ColorConvert.h"

void Rgb32Source::Convert(const uint8_t* src, uint8_t* dst, int w, int h) { colorconv::ConvertRgb32ToRgb24(src, dst, w, h); }
LONG Yuy2Source::RowBytes(int w) { return static_cast<LONG>(colorconv::Yuy2RowBytes(w)); }
void Yuy2Source::Convert(const uint8_t* src, uint8_t* dst, int w, int h) { colorconv::ConvertYuy2ToRgb24(src, dst, w, h); }

namespace colorconv {

CMediaType Rgb24OutputType(const BITMAPINFOHEADER& in, const RECT& source, const RECT& target,
                           REFERENCE_TIME frameTime) {
  CMediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB24;
  mt.formattype = FORMAT_VideoInfo;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  // Without memory the type goes back with its GUIDs set but no header filled in.
  if (!vih) return mt;
  vih->rcSource = source;
  vih->rcTarget = target;
  vih->AvgTimePerFrame = frameTime;
  vih->bmiHeader = in;
  // The copied header still describes the input pixels, so the fields that depend on the pixel
  // format are set anew; the width is kept.
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biCompression = BI_RGB;
  // A positive height marks a bottom-up DIB: -480 and 480 both give 480.
  vih->bmiHeader.biHeight = in.biHeight < 0 ? -in.biHeight : in.biHeight;
  // The size of what Transform writes: DIB rows.
  vih->bmiHeader.biSizeImage = DibStride(in.biWidth, 24) * static_cast<DWORD>(vih->bmiHeader.biHeight);
  vih->bmiHeader.biXPelsPerMeter = 0;
  vih->bmiHeader.biYPelsPerMeter = 0;
  vih->bmiHeader.biClrUsed = 0;
  vih->bmiHeader.biClrImportant = 0;
  mt.SetSampleSize(vih->bmiHeader.biSizeImage);
  mt.bTemporalCompression = FALSE;
  return mt;
}

HRESULT CheckRgb24Output(const CMediaType* out) {
  if (!out || out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_RGB24 ||
      out->formattype != FORMAT_VideoInfo || out->cbFormat < sizeof(VIDEOINFOHEADER))
    return E_FAIL;
  return reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat)->bmiHeader.biBitCount == 24 ? S_OK : E_FAIL;
}

HRESULT DecideRgb24Buffer(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request, int width, int height) {
  request->cBuffers = 1;
  // The margin also covers row padding, at most 3 bytes a row. For 640 x 480 this asks for 496 *
  // 656 * 3 = 976128 bytes, against the 921600 that Transform needs.
  request->cbBuffer = (height + 16) * (width + 16) * 3;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed with less than was asked for, so the actual values decide.
  return actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CopySampleProperties(IMediaSample* in, IMediaSample* out, CMediaType* outType) {
  LONGLONG ms = 0, me = 0;
  if (in->GetMediaTime(&ms, &me) == S_OK) out->SetMediaTime(&ms, &me);
  // These queries answer S_OK for yes and S_FALSE for no. Another code ends the copy, and the
  // properties set so far stay on the output sample.
  HRESULT hr = in->IsSyncPoint();
  if (hr != S_OK && hr != S_FALSE) return E_UNEXPECTED;
  out->SetSyncPoint(hr == S_OK ? TRUE : FALSE);
  out->SetMediaType(outType);
  hr = in->IsPreroll();
  if (hr != S_OK && hr != S_FALSE) return E_UNEXPECTED;
  out->SetPreroll(hr == S_OK ? TRUE : FALSE);
  hr = in->IsDiscontinuity();
  if (hr != S_OK && hr != S_FALSE) return E_UNEXPECTED;
  out->SetDiscontinuity(hr == S_OK ? TRUE : FALSE);
  return S_OK;
}

}  // namespace colorconv

template <class Source>
HRESULT Rgb24Converter<Source>::CheckInputType(const CMediaType* in) {
  using Header = typename Source::Header;
  // The format size is checked before the cast below, which reads a whole Header.
  if (!in || in->majortype != MEDIATYPE_Video || in->subtype != Source::Subtype() ||
      in->formattype != Source::FormatType() || in->cbFormat < sizeof(Header))
    return E_FAIL;
  const BITMAPINFOHEADER& b = reinterpret_cast<const Header*>(in->pbFormat)->bmiHeader;
  // The 16384 limit keeps the size arithmetic within a LONG: the largest RGB32 picture takes 16384
  // * 4 * 16384 = 1073741824 bytes.
  return b.biWidth > 0 && b.biWidth <= 16384 && Source::HeightOk(b.biHeight) ? S_OK : E_FAIL;
}

template <class Source>
HRESULT Rgb24Converter<Source>::CheckTransform(const CMediaType* in, const CMediaType* out) {
  if (CheckInputType(in) != S_OK) return E_FAIL;
  return colorconv::CheckRgb24Output(out);
}

template <class Source>
HRESULT Rgb24Converter<Source>::GetMediaType(int position, CMediaType* mt) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  // The cast relies on the connected type having passed CheckInputType.
  auto* h = reinterpret_cast<const typename Source::Header*>(m_pInput->CurrentMediaType().pbFormat);
  *mt = colorconv::Rgb24OutputType(h->bmiHeader, h->rcSource, h->rcTarget, h->AvgTimePerFrame);
  return S_OK;
}

template <class Source>
HRESULT Rgb24Converter<Source>::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  return colorconv::DecideRgb24Buffer(allocator, request, m_width, m_height);
}

template <class Source>
HRESULT Rgb24Converter<Source>::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  CAutoLock l(&m_lock);
  if (dir == PINDIR_INPUT) {
    const BITMAPINFOHEADER& b = reinterpret_cast<const typename Source::Header*>(mt->pbFormat)->bmiHeader;
    m_width = b.biWidth;
    m_height = b.biHeight < 0 ? -b.biHeight : b.biHeight;
  } else {
    m_outType = *mt;
  }
  return S_OK;
}

template <class Source>
HRESULT Rgb24Converter<Source>::Transform(IMediaSample* in, IMediaSample* out) {
  CAutoLock l(&m_lock);
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  if (FAILED(in->GetPointer(&src)) || FAILED(out->GetPointer(&dst))) return E_UNEXPECTED;
  // DIB rows are padded to a multiple of 4 bytes: a width of 5 takes 15 bytes, padded to 16.
  const LONG need = static_cast<LONG>(DibStride(m_width, 24)) * m_height;
  if (in->GetActualDataLength() < Source::RowBytes(m_width) * m_height || out->GetSize() < need) return E_UNEXPECTED;
  Source::Convert(src, dst, m_width, m_height);
  REFERENCE_TIME st = 0, en = 0;
  if (SUCCEEDED(in->GetTime(&st, &en))) out->SetTime(&st, &en);
  HRESULT hr = colorconv::CopySampleProperties(in, out, &m_outType);
  if (FAILED(hr)) return hr;
  out->SetActualDataLength(need);
  return S_OK;
}

// The member templates are defined in this file and the header declares these instances extern, so
// a further source needs its own line both here and there.
template class Rgb24Converter<Rgb32Source>;
template class Rgb24Converter<Yuy2Source>;
