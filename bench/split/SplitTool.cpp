// Splits a frame range of an MPEG file by stream copy through the engine facade, as the user
// interface does, and prints the time it took (all of it, and the run of the job list alone,
// without opening the file), and the process's peak memory. The file is opened and measured
// by the media services EngineInit installs, in this process, as in the program itself.
//   cw_split_tool SOURCE OUTPUT FIRST_FRAME LAST_FRAME
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/Engine.h"
#include "engine/KvMpegFile.h"

namespace {

int Notify(void*, const char*, int code, const char* text, int* answer) {
  if ((code == 3 || code == 13) && text) std::fprintf(stderr, "error: %s\n", text);
  else if (text && code != 20 && std::getenv("CW_SPLIT_LOG")) std::fprintf(stderr, "%d: %s\n", code, text);
  if (code == 40 && answer) *answer = 1;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOURCE OUTPUT FIRST_FRAME LAST_FRAME\n", argv[0]);
    return 2;
  }
  EngineInit();
  InstallMpegEngineClasses();
  std::string temp = std::string(argv[2]) + ".tmp";
  std::string mk = "mkdir -p '" + temp + "'";
  if (std::system(mk.c_str()) != 0) return 1;
  auto t0 = std::chrono::steady_clock::now();
  EngineHandle jl = EngineCreateJoblist("Splitter", Notify, nullptr, temp.c_str());
  EngineHandle target = EngineCreateTarget(jl, 0);
  EngineHandle file = EngineOpenFile(argv[1], jl);
  int ok = 0;
  double run = 0;
  if (file) {
    double fps = EngineGetFrameRate(file);
    EngineHandle clip = EngineAddClip(target, file, std::atof(argv[3]) / fps, std::atof(argv[4]) / fps, 0);
    if (clip && EngineOpenTargetOutput(target, argv[2])) {
      auto r0 = std::chrono::steady_clock::now();
      ok = EngineRunJoblist(jl, nullptr, nullptr, target) && EngineTargetSucceeded(target);
      run = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    }
  }
  EngineDeleteJoblist(jl);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EngineExit();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("split %s seconds %.3f peak_kb %ld run_seconds %.3f\n", ok ? "ok" : "FAILED", seconds, ru.ru_maxrss,
              run);
  return ok ? 0 : 1;
}
