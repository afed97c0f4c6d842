// The program's entry point: the application object does everything.
#include <QApplication>

#include <cstdio>

#include "app/CMainApp.h"
#include "app/DisplayCheck.h"

int main(int argc, char** argv) {
  CMainApp theApp;
  // --help and --version answer without a window.
  int done = theApp.ParseCommandLine(argc, argv);
  if (done >= 0) return done;
  std::string why;
  if (!CheckDisplay(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  theApp.InitInstance();
  return theApp.ExitCode();
}
