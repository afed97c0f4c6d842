#pragma once
// The WM ASF Writer (CLSID_WMAsfWriter): writes a Windows Media file of the configured profile
// through libavformat's asf muxer, the picture with libavcodec's wmv2 encoder and the sound with
// its wmav2 encoder.  One input pin per stream of the profile, in the profile's order, named
// "Audio Input 01" and "Video Input 01"; pictures in 24-bit RGB of the profile's size, sound in
// 16-bit PCM of its rate and channels.  IFileSinkFilter2 names the file, IConfigAsfWriter sets
// the profile (while no pin is connected) and the index mode; IMediaSeeking's current position
// is the time written.  A stream whose pin is not connected is left out of the file.  The file
// is complete when every connected stream has ended; a stop before that, or a failed write,
// removes it, and a failure is reported as EC_ERRORABORT with its code.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/CRenderedInputPin.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/wmf/WmProfile.h"

inline constexpr GUID CLSID_WMAsfWriter{0x7C23220E, 0x55BB, 0x11D3, {0x8B, 0x16, 0x00, 0xC0, 0x4F, 0xB6, 0xBD, 0x3D}};
inline constexpr GUID IID_IConfigAsfWriter{0x45086030, 0xF7E4, 0x486A, {0xB5, 0x04, 0x82, 0x6B, 0xB5, 0x79, 0x2A, 0x3B}};

class IConfigAsfWriter : public IUnknown {
 public:
  virtual HRESULT ConfigureFilterUsingProfileId(DWORD profileId) = 0;
  virtual HRESULT GetCurrentProfileId(DWORD* profileId) = 0;
  virtual HRESULT ConfigureFilterUsingProfileGuid(REFGUID profile) = 0;
  virtual HRESULT GetCurrentProfileGuid(GUID* profile) = 0;
  virtual HRESULT ConfigureFilterUsingProfile(IWMProfile* profile) = 0;
  virtual HRESULT GetCurrentProfile(IWMProfile** profile) = 0;
  virtual HRESULT SetIndexMode(BOOL indexFile) = 0;
  virtual HRESULT GetIndexMode(BOOL* indexFile) = 0;
};

class CWmAsfWriter;
struct AsfStreamState;

class CAsfWriterInputPin final : public CRenderedInputPin {
 public:
  CAsfWriterInputPin(CWmAsfWriter* writer, HRESULT* phr, LPCWSTR name, bool video, int index);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  bool IsVideo() const { return m_video; }
  int Index() const { return m_index; }

 private:
  CWmAsfWriter* m_writer;
  bool m_video;
  int m_index;
};

class CWmAsfWriter final : public CBaseFilter, public IFileSinkFilter2, public IConfigAsfWriter, public IMediaSeeking {
  friend class CAsfWriterInputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  CWmAsfWriter(LPUNKNOWN outer, HRESULT* phr);
  ~CWmAsfWriter() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // IFileSinkFilter2
  HRESULT SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* mt) override;
  HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) override;
  HRESULT SetMode(DWORD flags) override;
  HRESULT GetMode(DWORD* flags) override;

  // IConfigAsfWriter
  HRESULT ConfigureFilterUsingProfileId(DWORD profileId) override;
  HRESULT GetCurrentProfileId(DWORD* profileId) override;
  HRESULT ConfigureFilterUsingProfileGuid(REFGUID profile) override;
  HRESULT GetCurrentProfileGuid(GUID* profile) override;
  HRESULT ConfigureFilterUsingProfile(IWMProfile* profile) override;
  HRESULT GetCurrentProfile(IWMProfile** profile) override;
  HRESULT SetIndexMode(BOOL indexFile) override;
  HRESULT GetIndexMode(BOOL* indexFile) override;

  // IMediaSeeking: only the position written is known.
  HRESULT GetCapabilities(DWORD* caps) override;
  HRESULT CheckCapabilities(DWORD* caps) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

 private:
  HRESULT Configure(const wmf::SystemProfile* profile);
  HRESULT Open();
  HRESULT Write(CAsfWriterInputPin* pin, IMediaSample* sample);
  HRESULT StreamEnded(CAsfWriterInputPin* pin);
  HRESULT Finish();
  void Abandon();
  HRESULT Fail(HRESULT hr);

  CCritSec m_lock;
  std::recursive_mutex m_mux;  // the muxer and every stream's encoder
  std::vector<std::unique_ptr<CAsfWriterInputPin>> m_pins;
  const wmf::SystemProfile* m_profile = nullptr;
  DWORD m_profileIndex = 0;
  std::u16string m_file;
  DWORD m_mode = 0;
  BOOL m_index = TRUE;
  struct Output;
  std::unique_ptr<Output> m_out;
  std::atomic<LONGLONG> m_written{0};
  std::atomic<bool> m_failed{false};
};
