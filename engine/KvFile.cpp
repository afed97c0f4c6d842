/*
 * Learns a media file's formats, rate and duration on demand: the format and duration getters call
 * Probe first, then return whatever the members hold. Probe asks the installed media services and
 * sets probed_ only when all its steps succeed, so after a failure the next getter tries again.
 * Single frames go straight to the services without a probe. The property string is built from the
 * probed values once and then kept.
 */
#include "engine/KvFile.h"

#include <cmath>

#include "engine/KvInfoWindows.h"
#include "engine/KvMediaServices.h"
#include "engine/OnThumbnail.h"
#include "engine/PropertyText.h"
#include "platform/win/NumberText.h"
#include "platform/win/WinFile.h"

namespace {
std::atomic<KvMediaServices*> g_services{nullptr};
}

void SetMediaServices(KvMediaServices* services) { g_services.store(services); }
KvMediaServices* GetMediaServices() { return g_services.load(); }

std::atomic<int>& KvFile::FirstProbeFlag() {
  static std::atomic<int> flag{1};
  return flag;
}

KvFile::KvFile(KvJoblist* owner) : owner_(owner) {}

int KvFile::SetFile(const std::string& path) {
  // The name is stored before the open, so GetFileName answers it even when this returns 0.
  fileName_ = path;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) return 0;
  LARGE_INTEGER zero{0}, end{0};
  if (SetFilePointerEx(h, zero, &end, FILE_END)) fileSize_ = end.QuadPart;
  else fileSize_ = -1;
  CloseHandle(h);
  return 1;
}

int KvFile::Probe() {
  if (probed_) return 1;
  KvMediaServices* ms = GetMediaServices();
  // A known width means an earlier attempt already found the picture, so a retry goes straight on
  // to the later steps.
  if (video_.biWidth == 0) {
    // The rate that stands when detection fails or reports none.
    frameRate_ = 29.97;
    KvDetectedStreams found;
    if (ms && ms->DetectStreams(fileName_, &found)) {
      if (found.frameRate > 0) frameRate_ = found.frameRate;
      if (found.hasVideo) {
        video_ = found.video;
        hasVideo_ = 1;
      }
      if (found.hasAudio) {
        audio_ = found.audio;
        hasAudio_ = 1;
      }
    }
  }
  if (!ms) return 0;
  // While the flag is set a probe also renders the file: a negative result fails this probe, 0
  // leaves the flag set for the next file, and a positive result clears it for the whole process.
  if (FirstProbeFlag().load()) {
    int r = ms->RenderFile(fileName_);
    if (r < 0) return 0;
    if (r > 0) FirstProbeFlag().store(0);
  }
  if (!hasVideo_ && !hasAudio_) return 0;
  REFERENCE_TIME d = 0;
  if (!ms->MeasureDuration(fileName_, hasVideo_ != 0, &d)) return 0;
  // REFERENCE_TIME counts 100-nanosecond units: 50000000 becomes 5.0 seconds.
  duration_ = static_cast<double>(d) * 1e-7;
  probed_ = 1;
  return 1;
}

int KvFile::ExtractFrame(double seconds, EngineFrameProc proc, void* user, intptr_t, intptr_t) {
  KvMediaServices* ms = GetMediaServices();
  if (!ms || !proc) return 0;
  try {
    int r = ms->ExtractFrame(fileName_, seconds, proc, user);
    return r < 0 ? 0 : r;
  } catch (...) {
    return 0;  // nothing thrown inside the grabber reaches the caller
  }
}

std::string KvFile::GetFileName() { return fileName_; }
int64_t KvFile::GetFileSize() { return fileSize_; }

int KvFile::GetWidth() {
  Probe();
  return video_.biWidth;
}
int KvFile::GetHeight() {
  Probe();
  return video_.biHeight;
}
double KvFile::GetDuration() {
  Probe();
  return duration_;
}
int KvFile::GetFrameCount() {
  Probe();
  // Adding 0.5 rounds to the nearest frame: 10 s at 29.97 gives 300.2, so 300. The negated test
  // below also catches NaN, which answers 0.
  double n = duration_ * frameRate_ + 0.5;
  if (!(n >= 0) || n > 2147483647.0) return n > 0 ? 2147483647 : 0;
  return static_cast<int>(n);
}
double KvFile::GetFrameRate() {
  Probe();
  return frameRate_;
}
int KvFile::GetBitrate() {
  Probe();
  return bitrate_;
}
BITMAPINFOHEADER* KvFile::GetVideoFormat() {
  Probe();
  return &video_;
}
WAVEFORMATEX* KvFile::GetAudioFormat() {
  Probe();
  return &audio_;
}
int KvFile::HasVideo() {
  Probe();
  return hasVideo_;
}
int KvFile::HasAudio() {
  Probe();
  return hasAudio_;
}

void* KvFile::ShowInfo(void* parent, void* window) { return kvinfo::Show(this, kvinfo::kFileInfo, parent, window); }

int KvFile::SecondsToFrames(double seconds) {
  // Uses the rate held so far and does not probe; before a probe the rate is 0 and so is the
  // result.
  double n = seconds * frameRate_ + 0.5;
  if (!(n > -2147483648.0) || n > 2147483647.0) return n > 0 ? 2147483647 : 0;
  return static_cast<int>(n);
}

int KvFile::IsCompatible(KvFile*, int, int) { return 1; }

std::string KvFile::FormatParts(const BITMAPINFOHEADER& v, double frameRate, int bitrate, const WAVEFORMATEX& a) {
  std::string s;
  s += "width=" + win::FormatInt(v.biWidth) + ";";
  s += "height=" + win::FormatInt(v.biHeight) + ";";
  s += "color=" + win::FormatInt(v.biBitCount) + ";";
  s += "framerate=" + win::FormatFixed(frameRate, 6) + ";";
  s += "bitrate=" + win::FormatInt(bitrate) + ";";
  s += "samplerate=" + win::FormatInt(a.nSamplesPerSec) + ";";
  s += "channel=" + win::FormatInt(a.nChannels) + ";";
  return s;
}

std::string KvFile::BuildProperties() {
  Probe();
  std::string s = FormatParts(video_, frameRate_, bitrate_, audio_);
  uint64_t size = static_cast<uint64_t>(fileSize_);
  // The size goes out as two 32-bit halves, high first: 5368709120 bytes become "1:1073741824".
  s += "filesize=" + win::FormatInt(static_cast<int64_t>(size >> 32)) + ":" +
       win::FormatInt(static_cast<int64_t>(size & 0xFFFFFFFFu)) + ";";
  s += "duration=" + win::FormatFixed(duration_, 6) + ";";
  return s;
}

std::string KvFile::GetProperty(const char* key) {
  // Upper-casing covers the values as well as the keys. The string is kept, so values that change
  // after the first call do not show in it.
  if (properties_.empty()) properties_ = proptext::Upper(BuildProperties());
  if (!key || !*key) return properties_;
  return proptext::FindValue(properties_, key);
}

HBITMAP KvFile::GetFrameBitmap(double seconds) {
  HBITMAP bmp = nullptr;
  ExtractFrame(seconds, OnThumbnail, &bmp, 0, 0);
  return bmp;
}

std::string KvFile::FormatFrameRate() {
  // Works in whole hundredths: 29.97 gives 2997, split into 29 and 97.
  double r = std::floor(frameRate_ * 100.0 + 0.5);
  if (!(r >= 0) || r > 1e12) r = 0;
  int64_t h = static_cast<int64_t>(r);
  int64_t whole = h / 100, frac = h % 100;
  if (frac == 0) return win::FormatInt(whole);
  std::string f = win::FormatInt(frac);
  // Keeps the leading zero: 25.05 leaves a fraction of 5, which must read "25.05" and not "25.5".
  if (f.size() < 2) f = "0" + f;
  return win::FormatInt(whole) + "." + f;
}
