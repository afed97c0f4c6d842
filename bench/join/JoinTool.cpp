// Joins clips into one re-encoded file through the engine facade, as the window's Join command
// does with "User setting", and prints the time it took.
//   cw_join_tool OUTPUT PROPERTIES FILE:IN:OUT [FILE:IN:OUT ...]   (IN and OUT in seconds)
// The clips follow each other on the timeline in the order given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/Engine.h"

namespace {

int Notify(void*, const char*, int code, const char* text, int* answer) {
  if ((code == 3 || code == 13) && text) std::fprintf(stderr, "error: %s\n", text);
  else if (text && code != 20 && code != 30 && std::getenv("CW_JOIN_LOG")) std::fprintf(stderr, "%d: %s\n", code, text);
  if (answer) *answer = 1;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUTPUT PROPERTIES FILE:IN:OUT [FILE:IN:OUT ...]\n", argv[0]);
    return 2;
  }
  EngineInit();
  std::string temp = std::string(argv[1]) + ".tmp";
  if (std::system(("mkdir -p '" + temp + "'").c_str()) != 0) return 1;
  auto t0 = std::chrono::steady_clock::now();
  EngineHandle jl = EngineCreateJoblist("Editor", Notify, nullptr, temp.c_str());
  EngineHandle target = EngineCreateTarget(jl, 3);
  int ok = target != nullptr;
  double at = 0;
  for (int a = 3; ok && a < argc; ++a) {
    std::string spec = argv[a];
    size_t c2 = spec.rfind(':'), c1 = c2 == std::string::npos ? c2 : spec.rfind(':', c2 - 1);
    if (c1 == std::string::npos) {
      std::fprintf(stderr, "not FILE:IN:OUT: %s\n", argv[a]);
      ok = 0;
      break;
    }
    double in = std::atof(spec.substr(c1 + 1, c2 - c1 - 1).c_str()), out = std::atof(spec.substr(c2 + 1).c_str());
    EngineHandle file = EngineOpenFile(spec.substr(0, c1).c_str(), jl);
    ok = file && EngineAddClip(target, file, in, out, at);
    if (!ok) std::fprintf(stderr, "could not add %s\n", argv[a]);
    at += out - in;
  }
  EngineCancelFlag cancel{0};
  if (ok) ok = EngineSetTargetProperties(target, argv[2]) == 1 && EngineOpenTargetOutput(target, argv[1]) == 1 &&
               EngineStartJoblist(jl, &cancel, target) == 1;
  if (ok) {
    while (EngineIsJoblistRunning(jl)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ok = EngineTargetSucceeded(target) == 1;
  }
  EngineDeleteJoblist(jl);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EngineExit();
  std::system(("rm -rf '" + temp + "'").c_str());
  std::printf("join %s seconds %.3f\n", ok ? "ok" : "FAILED", seconds);
  return ok ? 0 : 1;
}
