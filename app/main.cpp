// The program's entry point: the application object does everything.
#include <QApplication>

#include "app/CMainApp.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CMainApp theApp;
  theApp.InitInstance();
  return 0;
}
