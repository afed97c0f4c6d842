#pragma once
// The ASF reader source filter (WM ASF Reader) for Windows Media files (.wmv, .asf, .wma): it
// opens the file named through IFileSourceFilter, answers the header attributes through
// IWMHeaderInfo from our own ASF header reader, and demultiplexes the streams with libavformat
// into one output pin per stream (video in VIDEOINFOHEADER under its FourCC, audio in its wave
// format).  A protected (encrypted) file gets no output pins: its header can be read, its
// streams are never handed on.
#include <string>

#include "platform/dshow/filters/CDemuxFilter.h"
#include "platform/wmf/WmHeaderInfo.h"

class CWMAsfReader : public CDemuxFilter, public IFileSourceFilter, public IWMHeaderInfo {
 public:
  CWMAsfReader(LPUNKNOWN outer, HRESULT* phr);
  ~CWMAsfReader() override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Output pins only: the demultiplexer's input pin is fed from inside.
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  HRESULT CheckInputType(const CMediaType* mt) override;
  BOOL AcceptContainer(const char* formatName) override;
  HRESULT StreamMediaType(const AVStream* st, CMediaType* mt) override;

  // IFileSourceFilter
  HRESULT Load(LPCOLESTR file, const AM_MEDIA_TYPE* mt) override;
  HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) override;

  // IWMHeaderInfo: the attributes of stream 0 ("Seekable", "Is_Protected", "Duration").
  HRESULT GetAttributeCount(WORD streamNum, WORD* attributes) override;
  HRESULT GetAttributeByIndex(WORD index, WORD* streamNum, WCHAR* name, WORD* nameLen, WMT_ATTR_DATATYPE* type,
                              BYTE* value, WORD* length) override;
  HRESULT GetAttributeByName(WORD* streamNum, LPCWSTR name, WMT_ATTR_DATATYPE* type, BYTE* value,
                             WORD* length) override;
  HRESULT SetAttribute(WORD streamNum, LPCWSTR name, WMT_ATTR_DATATYPE type, const BYTE* value, WORD length) override;
  HRESULT GetMarkerCount(WORD* markers) override;
  HRESULT GetMarker(WORD index, WCHAR* name, WORD* nameLen, QWORD* time) override;
  HRESULT AddMarker(WCHAR* name, QWORD time) override;
  HRESULT RemoveMarker(WORD index) override;
  HRESULT GetScriptCount(WORD* scripts) override;
  HRESULT GetScript(WORD index, WCHAR* type, WORD* typeLen, WCHAR* command, WORD* commandLen, QWORD* time) override;
  HRESULT AddScript(WCHAR* type, WCHAR* command, QWORD time) override;
  HRESULT RemoveScript(WORD index) override;

 private:
  wmf::AsfHeaderReader m_header;
  bool m_loaded = false;
  std::u16string m_file;
  IBaseFilter* m_pFileSource = nullptr;  // the File Source (Async) that reads the bytes
};
