#pragma once
// What the engine's media files ask of the platform's media layer: the media detector and the
// graphs of the probe and the frame grabber.  The DirectShow layer
// installs its implementation at start-up; without one, probes and frame extraction fail
// (they never pretend to succeed).
#include <string>

#include "engine/EngineCallbacks.h"
#include "platform/win/WinTypes.h"

class KvFile;

// What the media detector learns of a file's streams.
struct KvDetectedStreams {
  int hasVideo = 0;                // a video stream with a video-information format
  BITMAPINFOHEADER video{};        // its header
  double frameRate = 0;            // its frame rate; 0 when the detector gives none
  int hasAudio = 0;                // an audio stream with a wave format
  WAVEFORMATEX audio{};            // the first 18 bytes of its WAVEFORMATEX
};

class KvMediaServices {
 public:
  virtual ~KvMediaServices() = default;
  // The media detector over a file; false when no detector can be made.
  virtual bool DetectStreams(const std::string& path, KvDetectedStreams* out) = 0;
  // Renders the whole file in a graph of its own: -1 when the graph or the file's source
  // cannot be made, 0 when the render fails, 1 when it succeeds.
  virtual int RenderFile(const std::string& path) = 0;
  // Builds the decoding chain from the file's source to the video (or audio) renderer and asks
  // the graph for the duration in 100 ns units; false when the chain or the answer is missing.
  virtual bool MeasureDuration(const std::string& path, bool video, REFERENCE_TIME* duration) = 0;
  // The frame grabber: hands the frame at `seconds` to the callback.  -1 when the grabber
  // cannot be opened; otherwise the grabber's answer.
  virtual int ExtractFrame(const std::string& path, double seconds, EngineFrameProc proc, void* user) = 0;
};

// The process's media services (NULL until installed).  The caller keeps ownership.
void SetMediaServices(KvMediaServices* services);
KvMediaServices* GetMediaServices();
