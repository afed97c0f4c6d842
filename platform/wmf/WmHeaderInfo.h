#pragma once
// The Windows Media header interface (IWMHeaderInfo) as the readers of ASF files offer it, and
// the class identifier of the ASF reader source filter.  The interface identifier lives in
// WmGuids.h.
#include "platform/dshow/DShowInterfaces.h"
#include "platform/wmf/AsfHeaderReader.h"

using QWORD = uint64_t;

inline constexpr GUID CLSID_WMAsfReader{0x187463A0, 0x5BB7, 0x11D3, {0xAC, 0xBE, 0x00, 0x80, 0xC7, 0x5E, 0x24, 0x6E}};

class IWMHeaderInfo : public IUnknown {
 public:
  virtual HRESULT GetAttributeCount(WORD streamNum, WORD* attributes) = 0;
  virtual HRESULT GetAttributeByIndex(WORD index, WORD* streamNum, WCHAR* name, WORD* nameLen,
                                      WMT_ATTR_DATATYPE* type, BYTE* value, WORD* length) = 0;
  virtual HRESULT GetAttributeByName(WORD* streamNum, LPCWSTR name, WMT_ATTR_DATATYPE* type, BYTE* value,
                                     WORD* length) = 0;
  virtual HRESULT SetAttribute(WORD streamNum, LPCWSTR name, WMT_ATTR_DATATYPE type, const BYTE* value,
                               WORD length) = 0;
  virtual HRESULT GetMarkerCount(WORD* markers) = 0;
  virtual HRESULT GetMarker(WORD index, WCHAR* name, WORD* nameLen, QWORD* time) = 0;
  virtual HRESULT AddMarker(WCHAR* name, QWORD time) = 0;
  virtual HRESULT RemoveMarker(WORD index) = 0;
  virtual HRESULT GetScriptCount(WORD* scripts) = 0;
  virtual HRESULT GetScript(WORD index, WCHAR* type, WORD* typeLen, WCHAR* command, WORD* commandLen,
                            QWORD* time) = 0;
  virtual HRESULT AddScript(WCHAR* type, WCHAR* command, QWORD time) = 0;
  virtual HRESULT RemoveScript(WORD index) = 0;
};
