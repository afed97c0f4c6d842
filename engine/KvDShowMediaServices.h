#pragma once
// The media files' services over DirectShow: the stream detection of the probe (the source's
// splitter and the formats of its output pins), the first-probe render, the duration graph
// with the Video or Audio Renderer, and frame extraction through the frame grabber.
#include "engine/KvMediaServices.h"

class KvDShowMediaServices : public KvMediaServices {
 public:
  bool DetectStreams(const std::string& path, KvDetectedStreams* out) override;
  int RenderFile(const std::string& path) override;
  bool MeasureDuration(const std::string& path, bool video, REFERENCE_TIME* duration) override;
  int ExtractFrame(const std::string& path, double seconds, EngineFrameProc proc, void* user) override;
};

// The process's instance (what start-up installs with SetMediaServices).
KvDShowMediaServices* DShowMediaServices();
