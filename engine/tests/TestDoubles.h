#pragma once
// Test doubles: a media file with a fixed format and duration, and a target that records what
// it is asked and writes its working file as a real writer would.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/KvFile.h"
#include "engine/KvTarget.h"

class FixedFile : public KvFile {
 public:
  FixedFile(KvJoblist* owner, const std::string& name, double duration, double fps = 25.0, int width = 352,
            int height = 288);
  int Probe() override;
  void SetSize(int64_t size) { fileSize_ = size; }
  int probes = 0;

 private:
  double fixedDuration_;
  double fixedFps_;
};

class RecordingTarget : public KvTarget {
 public:
  explicit RecordingTarget(KvJoblist* owner, std::string tag = {}) : KvTarget(owner), tag_(std::move(tag)) {}
  int Run() override;

  // What Run does: answers `result`, writes `payload` into the working file when one is open.
  int result = 1;
  std::string payload = "new output";
  std::function<void(RecordingTarget*)> during;  // called inside Run
  std::vector<std::string>* log = nullptr;       // receives the tag of each run
  int runs = 0;

 private:
  std::string tag_;
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);
