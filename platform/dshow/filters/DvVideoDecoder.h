#pragma once
// The DV video decoder: DV video (dvsd, dvhd, dvsl in VIDEOINFOHEADER) to 24-bit bottom-up RGB
// through libavcodec's dvvideo decoder, with the display-resolution interface IIPDVDec.  Only
// the full resolution is offered; the smaller ones are refused.
#include "platform/dshow/filters/CVideoDecoder.h"


class CDvVideoDecoder : public CVideoDecoder, public IIPDVDec {
 public:
  CDvVideoDecoder(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckInputType(const CMediaType* in) override;
  HRESULT get_IPDisplay(int* displayPix) override;
  HRESULT put_IPDisplay(int displayPix) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

 private:
  int m_display = DVRESOLUTION_FULL;
};
