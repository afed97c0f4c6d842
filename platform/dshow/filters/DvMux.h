#pragma once
// The DV Mux (CLSID_DVMux): DV video frames on "Stream 0" and 16-bit stereo PCM at 48 or 32 kHz
// on "Stream 1" become one interleaved DV stream (MEDIATYPE_Interleaved, dvsd, the DV format
// record) on "Output": each frame's sound is written into its audio DIF blocks with the audio
// packs the standard asks for.  A frame goes out once the sound for it has come (or the sound
// has ended: the rest is silence); sound past the last frame is dropped.  Either input holds
// back when it runs far ahead of the other.  The output's type follows the inputs: connected
// before them, it is connected again when a video or sound input changes it.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"
#include "platform/dshow/filters/FilterGuids.h"

class CDvMux;

class CDvMuxInputPin final : public CBaseInputPin {
 public:
  CDvMuxInputPin(CDvMux* mux, HRESULT* phr, LPCWSTR name, bool video);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 private:
  CDvMux* m_mux;
  bool m_video;
};

class CDvMuxOutputPin final : public CBaseOutputPin {
 public:
  CDvMuxOutputPin(CDvMux* mux, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

 private:
  CDvMux* m_mux;
};

class CDvMux final : public CBaseFilter {
  friend class CDvMuxInputPin;
  friend class CDvMuxOutputPin;

 public:
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  CDvMux(LPUNKNOWN outer, HRESULT* phr);
  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // The interleaved type of a standard and sound rate.
  static CMediaType OutputType(bool ntsc, DWORD rate);
  // Samples of sound in DV frame `frame` of a standard at a rate.
  static int SamplesInFrame(bool ntsc, DWORD rate, int64_t frame);
  // Writes the sound (interleaved stereo, `samples` pairs) of frame `frame` into a DV frame.
  static bool WriteSound(uint8_t* dv, size_t size, const int16_t* pcm, int samples, DWORD rate, int64_t frame);

 private:
  bool Ntsc();
  DWORD Rate();
  void UpdateOutputType();
  bool ReadyLocked();
  HRESULT Emit();
  void MaybeEndLocked(bool* sendEos);
  void ResetLocked();

  CCritSec m_lock;
  CDvMuxInputPin m_videoIn;
  CDvMuxInputPin m_audioIn;
  CDvMuxOutputPin m_output;

  std::mutex m_deliverMu;  // taken before m_mu
  std::mutex m_mu;
  std::condition_variable m_cv;
  struct Frame {
    std::vector<uint8_t> data;
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = false;
  };
  std::deque<Frame> m_frames;
  std::vector<int16_t> m_pcm;  // interleaved stereo not yet written
  int64_t m_framesOut = 0;
  bool m_videoEnded = false, m_audioEnded = false, m_eosSent = false;
  bool m_stopping = false, m_flushing = false;
  HRESULT m_failure = S_OK;
};
