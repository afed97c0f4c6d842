// The program's entry point: the application object does everything.
#include <QApplication>

#include "app/CMainApp.h"

int main(int argc, char** argv) {
  CMainApp theApp;
  // --help and --version answer without a window.
  int done = theApp.ParseCommandLine(argc, argv);
  if (done >= 0) return done;
  QApplication app(argc, argv);
  theApp.InitInstance();
  return 0;
}
