#pragma once
// The DV video decoder: DV video (dvsd, dvhd, dvsl in VIDEOINFOHEADER) to 24-bit bottom-up RGB
// through libavcodec's dvvideo decoder, with the display-resolution interface IIPDVDec.  Only
// the full resolution is offered; the smaller ones are refused.
#include "platform/dshow/filters/CVideoDecoder.h"

inline constexpr GUID CLSID_DVVideoCodec{0xB1B77C00, 0xC3E4, 0x11CF, {0xAF, 0x79, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};
inline constexpr GUID IID_IIPDVDec{0xB8E8BD60, 0x0BFE, 0x11D0, {0xAF, 0x91, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};

enum DVRESOLUTION { DVRESOLUTION_FULL = 1000, DVRESOLUTION_HALF = 1001, DVRESOLUTION_QUARTER = 1002, DVRESOLUTION_DC = 1003 };

class IIPDVDec : public IUnknown {
 public:
  virtual HRESULT get_IPDisplay(int* displayPix) = 0;
  virtual HRESULT put_IPDisplay(int displayPix) = 0;
};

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
