/*
 * Forwards every MpegJob call to the KvJoblist given at construction, with flags that come back as
 * numbers compared with 0 to make a bool.
 */
#pragma once
// The job list as the MPEG code (splitter, multiplexer) sees it.
#include <string>

#include "engine/KvJoblist.h"
#include "mpeg/MpegJob.h"

class JoblistMpegJob : public MpegJob {
 public:
  explicit JoblistMpegJob(KvJoblist* j) : j_(j) {}
  // The text travels as an argument of "%s", so a percent sign in it is not read as a format
  // directive.
  void Message(const std::string& t) override { j_->Message("%s", t.c_str()); }
  void Log(const std::string& t) override { j_->Log("%s", t.c_str()); }
  void Error(const std::string& t) override { j_->Error("%s", t.c_str()); }
  void LogString(int id) override { j_->LogResource(static_cast<uint32_t>(id)); }
  void ReportProgress(double p) override { j_->ReportProgress(p); }
  void SetProgressSubStep(int i) override { j_->SetProgressSubStep(i); }
  bool ShouldContinue() override { return j_->ShouldContinue() != 0; }
  std::string MakeTempFile(const std::string& base) override { return j_->MakeTempFile(base); }
  bool DeleteTempFile(const std::string& path) override { return j_->DeleteTempFile(path) != 0; }

 private:
  // Borrowed: the job list must outlive this object.
  KvJoblist* j_;
};
