#pragma once
// A media file: its name and size, its video and audio formats, duration and frame rate learnt
// by probing it once, single frames, an information window and its property string.  The plain
// KvFile serves audio files and the engine's placeholder; the MPEG, Windows Media and AVI files
// derive from it.
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/EngineCallbacks.h"
#include "engine/KvObject.h"
#include "platform/win/WinBitmap.h"
#include "platform/win/WinTypes.h"

class KvJoblist;

class KvFile : public KvObject {
 public:
  explicit KvFile(KvJoblist* owner);
  ~KvFile() override = default;

  virtual int SetFile(const std::string& path);
  virtual int Probe();
  virtual int ExtractFrame(double seconds, EngineFrameProc proc, void* user, intptr_t a, intptr_t b);
  virtual std::string GetFileName();
  virtual int64_t GetFileSize();
  virtual int GetWidth();
  virtual int GetHeight();
  virtual double GetDuration();
  virtual int GetFrameCount();
  virtual double GetFrameRate();
  virtual int GetBitrate();
  virtual BITMAPINFOHEADER* GetVideoFormat();
  virtual WAVEFORMATEX* GetAudioFormat();
  virtual int HasVideo();
  virtual int HasAudio();
  virtual void* ShowInfo(void* parent, void* window);
  virtual int SecondsToFrames(double seconds);
  virtual int IsCompatible(KvFile* other, int compareVideo, int compareAudio);
  // With an empty key the whole property string, else that key's value (or empty).
  virtual std::string GetProperty(const char* key);
  virtual int ReadsThroughInstance() { return 1; }

  // The frame at `seconds` as a bitmap (through the thumbnail callback); the caller owns it.
  HBITMAP GetFrameBitmap(double seconds);
  // The frame rate rounded to hundredths: "25", "29.97".
  std::string FormatFrameRate();

  KvJoblist* GetOwner() const { return owner_; }
  // Names the file without opening it (stream addresses).
  void SetName(const std::string& name) { fileName_ = name; }
  int IsProbed() const { return probed_; }

  // Set until one file has been rendered in full in this process (shared with the Windows
  // Media file's probe).
  static std::atomic<int>& FirstProbeFlag();

 protected:
  // The video and audio parts of a property string, lower case (shared with the targets).
  static std::string FormatParts(const BITMAPINFOHEADER& video, double frameRate, int bitrate,
                                 const WAVEFORMATEX& audio);
  // Builds the property string; subclasses add their own pairs.
  virtual std::string BuildProperties();

  KvJoblist* owner_;
  std::string fileName_;
  double duration_ = 0;
  double frameRate_ = 0;
  int bitrate_ = 0;
  BITMAPINFOHEADER video_{};
  WAVEFORMATEX audio_{};
  int64_t fileSize_ = 0;
  int hasVideo_ = 0;
  int hasAudio_ = 0;
  int probed_ = 0;
  std::string properties_;

  friend class KvTarget;
};
