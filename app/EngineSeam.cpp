/*
 * Forwards engine start and stop to the facade when it is compiled in, writing a trace line before
 * each.
 */
#include "app/EngineSeam.h"

#include <cstdio>
#include <cstdlib>

#ifdef CW_HAVE_ENGINE
#include "engine/Engine.h"
#include "engine/dialogs/KvQtEditDialogs.h"
#endif

void AppTrace(const char* what) {
  const char* path = std::getenv("CUTWEAVE_TRACE");
  if (!path || !*path) return;
  // Opened and closed for every line, so what was written survives a later crash.
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

namespace {
void Trace(const char* what) { AppTrace(what); }
}  // namespace

int AppEngineInit() {
  Trace("EngineInit");
#ifdef CW_HAVE_ENGINE
  InstallEngineDialogs();
  return EngineInit();
#else
  // AppEngineLinked tells this fixed answer from a real start.
  return 1;
#endif
}

void AppEngineExit() {
  Trace("EngineExit");
#ifdef CW_HAVE_ENGINE
  EngineExit();
#endif
}

bool AppEngineLinked() {
#ifdef CW_HAVE_ENGINE
  return true;
#else
  return false;
#endif
}
