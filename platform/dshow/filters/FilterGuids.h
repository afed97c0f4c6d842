#pragma once
// Class identifiers of the system filters over FFmpeg, the outside filters they stand for, the
// media types only they use, and the MPEG-2 video decoder's configuration interface.
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/DShowInterfaces.h"

inline constexpr GUID CLSID_MPEG1Splitter{0x336475D0, 0x942A, 0x11CE, {0xA8, 0x70, 0x00, 0xAA, 0x00, 0x2F, 0xEA, 0xB5}};
inline constexpr GUID CLSID_CMpegVideoCodec{0xFEB50740, 0x7BEF, 0x11CE, {0x9B, 0xD9, 0x00, 0x00, 0xE2, 0x02, 0x59, 0x9C}};
inline constexpr GUID CLSID_CMpegAudioCodec{0x4A2286E0, 0x7BEF, 0x11CE, {0x9B, 0xD9, 0x00, 0x00, 0xE2, 0x02, 0x59, 0x9C}};
inline constexpr GUID CLSID_AVIDec{0xCF49D4E0, 0x1115, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID CLSID_ACMWrapper{0x6A08CF80, 0x0E18, 0x11CF, {0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};
inline constexpr GUID CLSID_WAVEParser{0xD51BD5A1, 0x7548, 0x11CF, {0xA5, 0x20, 0x00, 0x80, 0xC7, 0x7E, 0xF5, 0x8A}};
inline constexpr GUID CLSID_QTMovieParser{0xD51BD5A0, 0x7548, 0x11CF, {0xA5, 0x20, 0x00, 0x80, 0xC7, 0x7E, 0xF5, 0x8A}};
inline constexpr GUID CLSID_VideoRenderer{0x70E102B0, 0x5556, 0x11CE, {0x97, 0xC0, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID CLSID_AudioRender{0xE30629D1, 0x27E5, 0x11CE, {0x87, 0x5D, 0x00, 0x60, 0x8C, 0xB7, 0x80, 0x66}};
// The outside MPEG-2 filters.
inline constexpr GUID CLSID_Mpeg2PsSplitter{0x0B650C65, 0x8D69, 0x4FD8, {0x9E, 0x6E, 0xF0, 0xD6, 0xAF, 0x3D, 0x8F, 0x02}};
inline constexpr GUID CLSID_Mpeg2VideoDecoder{0x61DC8C73, 0x3303, 0x4A3B, {0x86, 0xDC, 0x20, 0xFB, 0xC2, 0x50, 0xDC, 0xB1}};
inline constexpr GUID CLSID_Mpeg2AudioDecoder{0x71EF0221, 0x05E1, 0x4555, {0x92, 0x43, 0xB1, 0x2F, 0x2D, 0x64, 0xD2, 0xA4}};
inline constexpr GUID CLSID_DvdLpcmDecoder{0xD43A1357, 0xB254, 0x423F, {0xB4, 0x3E, 0xF6, 0x39, 0xAC, 0x48, 0xA6, 0x8A}};
inline constexpr GUID IID_IMpeg2DecoderConfig{0xA29BE5D2, 0x971F, 0x496B, {0xAC, 0x31, 0x47, 0xF6, 0x36, 0x7F, 0x83, 0x48}};

// Audio subtypes and format tags built on the FourCC base.
inline constexpr GUID MediaSubtypeFromTag(DWORD tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
inline bool IsFourccSubtype(const GUID& g) {
  return g.Data2 == 0 && g.Data3 == 0x0010 && g.Data4[0] == 0x80 && g.Data4[1] == 0 && g.Data4[2] == 0 &&
         g.Data4[3] == 0xAA && g.Data4[4] == 0 && g.Data4[5] == 0x38 && g.Data4[6] == 0x9B && g.Data4[7] == 0x71;
}

// The configuration interface of the MPEG-2 video decoder: its three methods in order.
class IMpeg2DecoderConfig : public IUnknown {
 public:
  // Non-zero: pictures that nothing refers to (B pictures) are skipped; 0 decodes every picture.
  virtual HRESULT SetSkipPictures(LONG skip) = 0;
  // Non-zero: 24-bit RGB is offered before YUY2 on the output pin; 0 offers YUY2 only.
  virtual HRESULT SetRgbOutput(LONG rgb) = 0;
  // Non-zero: bit-exact decoding; 0 lets the decoder take its fast shortcuts (previews).
  virtual HRESULT SetAccurateDecoding(LONG accurate) = 0;
};

// The AVI and DV filters.
inline constexpr GUID CLSID_AviSplitter{0x1B544C20, 0xFD0B, 0x11CE, {0x8C, 0x63, 0x00, 0xAA, 0x00, 0x44, 0xB5, 0x1E}};
inline constexpr GUID CLSID_DVSplitter{0x4EB31670, 0x9FC6, 0x11CF, {0xAF, 0x6E, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};
// Our parser of raw DV files (the platform has none).
inline constexpr GUID CLSID_DvStreamParser{0x5C4B39E2, 0x7A1D, 0x4E0B, {0x9F, 0x35, 0x2D, 0x8C, 0x61, 0xB0, 0x4A, 0x17}};
inline constexpr GUID CLSID_DVVideoCodec{0xB1B77C00, 0xC3E4, 0x11CF, {0xAF, 0x79, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};
inline constexpr GUID IID_IIPDVDec{0xB8E8BD60, 0x0BFE, 0x11D0, {0xAF, 0x91, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};

// The DV decoder's display resolution.
enum DVRESOLUTION { DVRESOLUTION_FULL = 1000, DVRESOLUTION_HALF = 1001, DVRESOLUTION_QUARTER = 1002, DVRESOLUTION_DC = 1003 };

class IIPDVDec : public IUnknown {
 public:
  virtual HRESULT get_IPDisplay(int* displayPix) = 0;
  virtual HRESULT put_IPDisplay(int displayPix) = 0;
};

// The DV writing filters: the DV Video Encoder with its format interface, and the DV Mux.
inline constexpr GUID CLSID_DVVidEnc{0x13AA3650, 0xBB6F, 0x11D0, {0xAF, 0xB9, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};
inline constexpr GUID IID_IDVEnc{0xD18E17A0, 0xAABB, 0x11D0, {0xAF, 0xB9, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};
inline constexpr GUID CLSID_DVMux{0x129D7E40, 0xC10D, 0x11D0, {0xAF, 0xB9, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42}};

enum DVENCODERVIDEOFORMAT { DVENCODERVIDEOFORMAT_NTSC = 2000, DVENCODERVIDEOFORMAT_PAL = 2001 };
enum DVENCODERFORMAT { DVENCODERFORMAT_DVSD = 2007, DVENCODERFORMAT_DVHD = 2008, DVENCODERFORMAT_DVSL = 2009 };
// The size of the pictures the encoder takes; it always writes full-size DV.
enum DVENCODERRESOLUTION {
  DVENCODERRESOLUTION_720x480 = 2012,
  DVENCODERRESOLUTION_360x240 = 2013,
  DVENCODERRESOLUTION_180x120 = 2014,
  DVENCODERRESOLUTION_88x60 = 2015
};

class IDVEnc : public IUnknown {
 public:
  virtual HRESULT get_IFormatResolution(int* videoFormat, int* dvFormat, int* resolution, BYTE fDVInfo,
                                        DVINFO* dvInfo) = 0;
  virtual HRESULT put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE fDVInfo,
                                        DVINFO* dvInfo) = 0;
};
