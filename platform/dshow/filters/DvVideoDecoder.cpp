/*
 * Narrows the shared CVideoDecoder to three DV subtypes and adds the display-resolution setting;
 * decoding itself stays in the base class. A static installer pairs the registration tables with
 * CreateInstance, which builds the filter. From then on CheckInputType screens each proposed type
 * before the base sees it.
 */
#include "platform/dshow/filters/DvVideoDecoder.h"

#include <new>

#include "platform/dshow/filters/BuiltinFilters.h"

CDvVideoDecoder::CDvVideoDecoder(LPUNKNOWN outer, HRESULT* phr)
    : CVideoDecoder(Kind::Avi, "DV Video Decoder", outer, CLSID_DVVideoCodec, phr) {}

CUnknown* CDvVideoDecoder::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  // With nothrow, a failed allocation yields null and E_OUTOFMEMORY in *phr instead of an
  // exception; phr itself may be null.
  auto* f = new (std::nothrow) CDvVideoDecoder(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CDvVideoDecoder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // The cast selects the IIPDVDec base subobject, whose address differs from the CVideoDecoder
  // one.
  if (riid == IID_IIPDVDec) return GetInterface(static_cast<IIPDVDec*>(this), ppv);
  return CVideoDecoder::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDvVideoDecoder::CheckInputType(const CMediaType* in) {
  if (!in || in->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (in->subtype != MEDIASUBTYPE_dvsd && in->subtype != MEDIASUBTYPE_dvhd && in->subtype != MEDIASUBTYPE_dvsl)
    return VFW_E_TYPE_NOT_ACCEPTED;
  // A matching subtype is not enough: the base class still has the final say on the type.
  return CVideoDecoder::CheckInputType(in);
}

HRESULT CDvVideoDecoder::get_IPDisplay(int* displayPix) {
  if (!displayPix) return E_POINTER;
  *displayPix = m_display;
  return S_OK;
}

HRESULT CDvVideoDecoder::put_IPDisplay(int displayPix) {
  // 1000 (full) is accepted, while 1001 (half) gets E_NOTIMPL and leaves m_display unchanged.
  if (displayPix != DVRESOLUTION_FULL) return E_NOTIMPL;
  m_display = displayPix;
  return S_OK;
}

namespace {
const REGPINTYPES kDvVideoIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd},
                                  {&MEDIATYPE_Video, &MEDIASUBTYPE_dvhd},
                                  {&MEDIATYPE_Video, &MEDIASUBTYPE_dvsl}};
const REGPINTYPES kRgbOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const AMOVIESETUP_PIN kPins[] = {{u"XForm In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 3, kDvVideoIn},
                                 {u"XForm Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kRgbOut}};
// Above the AVI Decompressor, which would take DV too.
const AMOVIESETUP_FILTER kSetup{&CLSID_DVVideoCodec, u"DV Video Decoder", MERIT_PREFERRED, 2, kPins};
const dshow::BuiltinFilterInstaller g_dvVideoDecoder(kSetup, &CDvVideoDecoder::CreateInstance);
}  // namespace
