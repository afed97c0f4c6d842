#pragma once
// The File Writer (CLSID_FileWriter): one input pin "in" whose samples are written at the byte
// offsets their start times give (a sample without times goes after the furthest byte written),
// IFileSinkFilter2 for the file name and the mode.  The file is opened when the filter leaves
// Stopped and closed when it stops.  Without AM_FILE_OVERWRITE an existing non-empty file is
// refused (Pause fails with ERROR_FILE_EXISTS) rather than written over.
#include <string>

#include "platform/dshow/CRenderedInputPin.h"
#include "platform/dshow/GraphInterfaces.h"

class FileWriter;

class FileWriterInputPin final : public CRenderedInputPin {
 public:
  FileWriterInputPin(FileWriter* writer, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;

 private:
  FileWriter* m_writer;
};

class FileWriter final : public CBaseFilter, public IFileSinkFilter2 {
  friend class FileWriterInputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  FileWriter(LPUNKNOWN outer, HRESULT* phr);
  ~FileWriter() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // IFileSinkFilter2
  HRESULT SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* mt) override;
  HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) override;
  HRESULT SetMode(DWORD flags) override;
  HRESULT GetMode(DWORD* flags) override;

 private:
  HRESULT Write(IMediaSample* sample);

  CCritSec m_lock;
  CCritSec m_receiveLock;
  FileWriterInputPin m_pin;
  std::u16string m_file;
  CMediaType m_fileType;
  DWORD m_mode = 0;
  int m_fd = -1;
  LONGLONG m_end = 0;
};
