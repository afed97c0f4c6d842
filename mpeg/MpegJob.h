#pragma once
// What the MPEG code asks of the job that runs it: texts, progress, stop requests and
// temporary files. The engine's job list implements it; tests use doubles.
#include <string>

class MpegJob {
public:
    virtual ~MpegJob() = default;
    // A plain message (notify code 1, 11 while running).
    virtual void Message(const std::string& text) = 0;
    // A log line (code 2/12) and an error line (code 3/13).
    virtual void Log(const std::string& text) = 0;
    virtual void Error(const std::string& text) = 0;
    // A log line with the engine resource library's string `id`.
    virtual void LogString(int id) = 0;
    // Progress of the current step in percent.
    virtual void ReportProgress(double percent) = 0;
    // Moves to sub-step `index` of the current progress step.
    virtual void SetProgressSubStep(int index) = 0;
    // False once the job was asked to stop.
    virtual bool ShouldContinue() = 0;
    // A new temporary file name from `base` in the job's folder (empty on failure).
    virtual std::string MakeTempFile(const std::string& base) = 0;
    // Deletes a temporary file made by MakeTempFile (after asking the notify callback).
    virtual bool DeleteTempFile(const std::string& path) = 0;
};

// printf-style formatting into a std::string (C locale for numbers).
std::string MpegFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
