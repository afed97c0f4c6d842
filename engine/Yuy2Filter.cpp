/*
 * Converts packed YUY2 samples to 24-bit RGB as a DirectShow transform filter. The type checks
 * accept the two formats, SetMediaType stores the picture size and output type under the lock, and
 * Transform uses them for its size checks, the conversion and the sample properties. The input
 * type must be set before buffers are sized or samples arrive.
 */
#include "engine/Yuy2Filter.h"

#include "engine/ColorConvert.h"
#include "engine/CvtColorFilter.h"
#include "platform/win/WinMediaTypes.h"

Yuy2Filter::Yuy2Filter() : CTransformFilter("Yuy2Filter", nullptr, GUID_NULL) {}

HRESULT Yuy2Filter::CheckInputType(const CMediaType* in) {
  if (!in || in->majortype != MEDIATYPE_Video || in->subtype != MEDIASUBTYPE_YUY2 ||
      in->formattype != FORMAT_VideoInfo2 || in->cbFormat < sizeof(VIDEOINFOHEADER2))
    return E_FAIL;
  const BITMAPINFOHEADER& b = reinterpret_cast<const VIDEOINFOHEADER2*>(in->pbFormat)->bmiHeader;
  // Only positive heights pass, so SetMediaType can store the height without removing a sign.
  return b.biWidth > 0 && b.biWidth <= 16384 && b.biHeight > 0 && b.biHeight <= 16384 ? S_OK : E_FAIL;
}

HRESULT Yuy2Filter::CheckTransform(const CMediaType* in, const CMediaType* out) {
  if (CheckInputType(in) != S_OK) return E_FAIL;
  return colorconv::CheckRgb24Output(out);
}

HRESULT Yuy2Filter::GetMediaType(int position, CMediaType* mt) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  // Only position 0 exists, and its type is derived from the connected input, so there is none to
  // offer before the connection.
  auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(m_pInput->CurrentMediaType().pbFormat);
  *mt = colorconv::Rgb24OutputType(v2->bmiHeader, v2->rcSource, v2->rcTarget, v2->AvgTimePerFrame);
  return S_OK;
}

HRESULT Yuy2Filter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  return colorconv::DecideRgb24Buffer(allocator, request, m_width, m_height);
}

HRESULT Yuy2Filter::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  CAutoLock l(&m_lock);
  if (dir == PINDIR_INPUT) {
    const BITMAPINFOHEADER& b = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->bmiHeader;
    m_width = b.biWidth;
    m_height = b.biHeight;
  } else {
    m_outType = *mt;
  }
  return S_OK;
}

HRESULT Yuy2Filter::Transform(IMediaSample* in, IMediaSample* out) {
  CAutoLock l(&m_lock);
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  if (FAILED(in->GetPointer(&src)) || FAILED(out->GetPointer(&dst))) return E_UNEXPECTED;
  // Output rows are padded to 4 bytes: 6 pixels take 18 bytes, padded to 20.
  const LONG need = static_cast<LONG>(DibStride(m_width, 24)) * m_height;
  // Both buffers are measured before the conversion, which receives only pointers and the picture
  // size.
  if (in->GetActualDataLength() < static_cast<LONG>(colorconv::Yuy2RowBytes(m_width)) * m_height ||
      out->GetSize() < need)
    return E_UNEXPECTED;
  colorconv::ConvertYuy2ToRgb24(src, dst, m_width, m_height);
  REFERENCE_TIME st = 0, en = 0;
  if (SUCCEEDED(in->GetTime(&st, &en))) out->SetTime(&st, &en);
  HRESULT hr = colorconv::CopySampleProperties(in, out, &m_outType);
  if (FAILED(hr)) return hr;
  out->SetActualDataLength(need);
  return S_OK;
}
