#pragma once
// A silent job for the fuzz targets: no texts kept, never stops, temporary files in /tmp.
#include <unistd.h>

#include <string>

#include "mpeg/MpegJob.h"

class FuzzJob : public MpegJob {
 public:
  void Message(const std::string&) override {}
  void Log(const std::string&) override {}
  void Error(const std::string&) override {}
  void LogString(int) override {}
  void ReportProgress(double) override {}
  void SetProgressSubStep(int) override {}
  bool ShouldContinue() override { return true; }
  std::string MakeTempFile(const std::string& base) override {
    return "/tmp/cw-fuzz-" + std::to_string(getpid()) + "-" + base;
  }
  bool DeleteTempFile(const std::string& path) override { return unlink(path.c_str()) == 0; }
};
