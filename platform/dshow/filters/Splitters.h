#pragma once
// The splitters and parsers over the demultiplexer base: the MPEG-1 splitter, the MPEG-2
// program-stream splitter, the WAVE parser, the QuickTime movie parser and the parser of raw DV
// files.
#include "platform/dshow/filters/CDemuxFilter.h"

class CMpeg1Splitter : public CDemuxFilter {
 public:
  CMpeg1Splitter(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckInputType(const CMediaType* mt) override;
  BOOL AcceptContainer(const char* formatName) override;
  HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
};

class CMpeg2PsSplitter : public CDemuxFilter {
 public:
  CMpeg2PsSplitter(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckInputType(const CMediaType* mt) override;
  BOOL AcceptContainer(const char* formatName) override;
  HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) override;
  int PacketHeaderBytes(const AVStream* st) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
};

class CWaveParser : public CDemuxFilter {
 public:
  CWaveParser(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckInputType(const CMediaType* mt) override;
  BOOL AcceptContainer(const char* formatName) override;
  HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) override;
  void PinName(const CMediaType& mt, int n, std::u16string* name) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
};

class CQtMovieParser : public CDemuxFilter {
 public:
  CQtMovieParser(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckInputType(const CMediaType* mt) override;
  BOOL AcceptContainer(const char* formatName) override;
  HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
};

// Raw DV files (DIF frames one after another, the sound inside them): DV video as the DV
// splitter gives it, and the frames' sound as PCM.
class CDvStreamParser : public CDemuxFilter {
 public:
  CDvStreamParser(LPUNKNOWN outer, HRESULT* phr);
  HRESULT CheckInputType(const CMediaType* mt) override;
  BOOL AcceptContainer(const char* formatName) override;
  HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
};
