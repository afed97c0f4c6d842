/*
 * Gives the engine tests a media file and an output target whose answers are set beforehand, with
 * helpers for whole files and folders. The file keeps its duration and rate back until it is
 * probed. The target calls the test's hook and then writes its payload through the same helper the
 * tests use.
 */
#include "TestDoubles.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/KvJoblist.h"

FixedFile::FixedFile(KvJoblist* owner, const std::string& name, double duration, double fps, int width, int height)
    : KvFile(owner), fixedDuration_(duration), fixedFps_(fps) {
  SetName(name);
  video_.biSize = 40;
  video_.biWidth = width;
  video_.biHeight = height;
  video_.biPlanes = 1;
  video_.biBitCount = 24;
  audio_.wFormatTag = WAVE_FORMAT_PCM;
  audio_.nChannels = 2;
  audio_.nSamplesPerSec = 48000;
  audio_.wBitsPerSample = 16;
}

int FixedFile::Probe() {
  ++probes;
  // Repeated calls are counted but do not fill the fields again.
  if (probed_) return 1;
  duration_ = fixedDuration_;
  frameRate_ = fixedFps_;
  hasVideo_ = hasAudio_ = 1;
  bitrate_ = 1150000;
  probed_ = 1;
  return 1;
}

int RecordingTarget::Run() {
  ++runs;
  if (log) log->push_back(tag_);
  // The hook runs before result and payload are read, so it can still change both for this run.
  if (during) during(this);
  std::string work = GetWorkingPath();
  if (!work.empty()) {
    CloseOutput();
    WriteFileText(work, payload);
  }
  done_ = 1;
  return result;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
