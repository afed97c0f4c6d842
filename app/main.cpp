// The program's entry point: the application object does everything.
#include <QApplication>

#include <cstdio>

#include "app/CMainApp.h"
#include "app/DisplayCheck.h"

int main(int argc, char** argv) {
  std::string why;
  if (!CheckDisplay(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  CMainApp theApp;
  theApp.InitInstance();
  return theApp.ExitCode();
}
