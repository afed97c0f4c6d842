#pragma once
// The application object: the whole life of the program.
#include <string>

class CMainApp {
 public:
  // Prepares the resources, starts the engine, runs the main dialog modally, stops the engine.
  // Returns false (the program ends when the dialog has closed).
  bool InitInstance();
  // What the process should end with: 0, or 1 when the program could not start.
  int ExitCode() const { return exitCode_; }

 private:
  static void ReportMissingBundle(const std::string& name);
  int exitCode_ = 0;
};
