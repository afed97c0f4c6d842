// cutweave-worker: the render worker the network target starts, as a child or through ssh.  It
// speaks on its standard input and output only; its own standard output is moved onto standard
// error first, so that nothing a library prints can break the channel.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/Engine.h"
#include "engine/KvRenderWorker.h"
#include "platform/win/WinModule.h"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Installed, the worker lies in the library folder, whose data folder is not the program's.
  if (!std::getenv("CUTWEAVE_RES_PATH")) {
    const std::string data = win::ProgramDir() + "/" CW_WORKER_REL_DATADIR;
    if (::access(data.c_str(), R_OK) == 0) ::setenv("CUTWEAVE_RES_PATH", data.c_str(), 0);
  }
  const int out = ::dup(1);
  if (out < 0 || ::dup2(2, 1) < 0) return 1;
  if (!EngineInit()) return 1;
  int code = 0;
  {
    KvRenderWorker worker;
    code = worker.Serve(0, out);
  }
  EngineExit();
  ::close(out);
  return code;
}
