#pragma once
// The common timeline object: a stretch [start, end] of the output timeline in seconds, a frame
// rate, an enabled flag and a thumbnail made on first request.
#include <cstdint>

#include "engine/EngineCallbacks.h"
#include "engine/KvObject.h"
#include "platform/win/WinBitmap.h"

class KvFile;

class KvEditObj : public KvObject {
 public:
  KvEditObj(double start, double end, double frameRate) : start_(start), end_(end), frameRate_(frameRate) {}
  ~KvEditObj() override;

  // The kept thumbnail; made once through ExtractFrame and the thumbnail callback.
  virtual HBITMAP GetThumbnail();
  virtual int ExtractFrame(EngineFrameProc proc, void* user, intptr_t a, intptr_t b);
  virtual void* ShowInfo(void* parent, void* window);
  virtual KvFile* GetSource();
  virtual double GetFrameRate();

  double GetStart() const { return start_; }
  double GetEnd() const { return end_; }
  int IsEnabled() const { return enabled_; }
  void DropThumbnail();

 protected:
  HBITMAP thumb_ = nullptr;
  double start_;
  double end_;
  double frameRate_;
  int enabled_ = 1;
};
