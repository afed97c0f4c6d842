#pragma once
// The application object: the whole life of the program.
#include <string>

class CMainApp {
 public:
  // Prepares the resources, starts the engine, runs the main dialog modally, stops the engine.
  // Returns false (the program ends when the dialog has closed).
  bool InitInstance();
};
