#pragma once
// The application object: the whole life of the program.
#include <QStringList>
#include <string>

class CMainApp {
 public:
  // Reads the command line: media files to add to the input list, --help and --version.
  // Returns -1 when the program should start, else the exit code (the text already printed).
  int ParseCommandLine(int argc, char** argv);
  // Prepares the resources, starts the engine, runs the main dialog modally, stops the engine.
  // Returns false (the program ends when the dialog has closed).
  bool InitInstance();
  QStringList startupFiles;
  // What the process should end with: 0, or 1 when the program could not start.
  int ExitCode() const { return exitCode_; }

 private:
  static void ReportMissingBundle(const std::string& name);
  int exitCode_ = 0;
};
