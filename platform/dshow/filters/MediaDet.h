/*
 * Declares the detector's COM interface and the class that implements it. Clients select a file
 * with put_Filename, optionally a stream with put_CurrentStream, and then query that stream; the
 * class keeps the results in a vector and an index into it.
 */
#pragma once
// The media detector (CLSID_MediaDet, IMediaDet): the streams of a file as its splitter
// offers them, with their media types, lengths and frame rates.  The splitter is the first
// registered filter, by merit, that connects to the file's source.
#include <vector>

#include "platform/dshow/CMediaType.h"
#include "platform/dshow/CUnknown.h"
#include "platform/dshow/GraphInterfaces.h"

inline constexpr GUID CLSID_MediaDet{0x65BD0711, 0x24D2, 0x4FF7, {0x93, 0x24, 0xED, 0x2E, 0x5D, 0x3A, 0xBA, 0xFA}};
// Differs from the class identifier above only in the last digit of the first field, 0 against 1,
// so the two are easily confused.
inline constexpr GUID IID_IMediaDet{0x65BD0710, 0x24D2, 0x4FF7, {0x93, 0x24, 0xED, 0x2E, 0x5D, 0x3A, 0xBA, 0xFA}};

// The order of the methods fixes their vtable slots, which callers compiled against this interface
// rely on; moving or inserting one breaks them.
class IMediaDet : public IUnknown {
 public:
  virtual HRESULT get_Filter(IUnknown** filter) = 0;
  virtual HRESULT put_Filter(IUnknown* filter) = 0;
  virtual HRESULT get_OutputStreams(LONG* count) = 0;
  virtual HRESULT get_CurrentStream(LONG* stream) = 0;
  // Stream numbers start at 0 and stay selected until the next put_Filename, which returns to 0.
  virtual HRESULT put_CurrentStream(LONG stream) = 0;
  virtual HRESULT get_StreamType(GUID* type) = 0;
  virtual HRESULT get_StreamTypeB(BSTR* type) = 0;
  virtual HRESULT get_StreamLength(double* seconds) = 0;
  virtual HRESULT get_Filename(BSTR* name) = 0;
  virtual HRESULT put_Filename(BSTR name) = 0;
  virtual HRESULT GetBitmapBits(double time, LONG* size, char* buffer, LONG width, LONG height) = 0;
  virtual HRESULT WriteBitmapBits(double time, LONG width, LONG height, BSTR file) = 0;
  virtual HRESULT get_StreamMediaType(AM_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetSampleGrabber(IUnknown** grabber) = 0;
  // Meaningful for video only; other streams get VFW_E_INVALIDMEDIATYPE.
  virtual HRESULT get_FrameRate(double* rate) = 0;
  virtual HRESULT EnterBitmapGrabMode(double time) = 0;
};

class CMediaDet final : public CUnknown, public IMediaDet {
 public:
  CMediaDet(LPUNKNOWN outer, HRESULT* phr);
  ~CMediaDet() override;
  // Supplies the IUnknown methods for both bases, so that they share one reference count.
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT get_Filter(IUnknown** filter) override;
  HRESULT put_Filter(IUnknown* filter) override;
  HRESULT get_OutputStreams(LONG* count) override;
  HRESULT get_CurrentStream(LONG* stream) override;
  HRESULT put_CurrentStream(LONG stream) override;
  HRESULT get_StreamType(GUID* type) override;
  HRESULT get_StreamTypeB(BSTR* type) override;
  HRESULT get_StreamLength(double* seconds) override;
  HRESULT get_Filename(BSTR* name) override;
  HRESULT put_Filename(BSTR name) override;
  HRESULT GetBitmapBits(double time, LONG* size, char* buffer, LONG width, LONG height) override;
  HRESULT WriteBitmapBits(double time, LONG width, LONG height, BSTR file) override;
  HRESULT get_StreamMediaType(AM_MEDIA_TYPE* type) override;
  HRESULT GetSampleGrabber(IUnknown** grabber) override;
  HRESULT get_FrameRate(double* rate) override;
  HRESULT EnterBitmapGrabMode(double time) override;

  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

 private:
  // Filled while the graph exists and read after it is gone, so it holds no pin or filter.
  struct Stream {
    CMediaType type;
    // In seconds; 0 also stands for an unknown duration.
    double length = 0;
  };
  void Clear();
  std::u16string m_name;
  std::vector<Stream> m_streams;
  // Either a valid index into m_streams or 0 when that is empty. There is no lock around these
  // fields, so callers on several threads must take turns.
  LONG m_current = 0;
};
