// Cuts a frame range out of an MPEG file through the engine facade as the window's join does
// (an "Editor" job list, an edit target with the source's own settings), the smart way or fully
// re-encoded, and prints the time it took.
//   cw_smart_cut_tool smart|full SOURCE OUTPUT FIRST_FRAME END_FRAME
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/Engine.h"

namespace {

int Notify(void*, const char*, int code, const char* text, int* answer) {
  if ((code == 3 || code == 13) && text) std::fprintf(stderr, "error: %s\n", text);
  if (code == 40 && answer) *answer = 1;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::string(argv[1]) != "smart" && std::string(argv[1]) != "full")) {
    std::fprintf(stderr, "usage: %s smart|full SOURCE OUTPUT FIRST_FRAME END_FRAME\n", argv[0]);
    return 2;
  }
  const bool full = std::string(argv[1]) == "full";
  EngineInit();
  const std::string temp = std::string(argv[3]) + ".tmp";
  const std::string mk = "mkdir -p '" + temp + "'";
  if (std::system(mk.c_str()) != 0) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  EngineHandle jl = EngineCreateJoblist("Editor", Notify, nullptr, temp.c_str());
  EngineHandle target = EngineCreateTarget(jl, 3);
  EngineHandle file = EngineOpenFile(argv[2], jl);
  int ok = 0;
  if (file) {
    const double fps = EngineGetFrameRate(file);
    std::string props = EngineGetProperty(file, "");
    if (full) props += "render=full;";
    EngineSetJoblistProperty(jl, "ProgressView", "0");
    if (EngineAddClip(target, file, std::atof(argv[4]) / fps, std::atof(argv[5]) / fps, 0) &&
        EngineSetTargetProperties(target, props.c_str()) && EngineOpenTargetOutput(target, argv[3]))
      ok = EngineRunJoblist(jl, nullptr, nullptr, target) && EngineTargetSucceeded(target);
  }
  EngineDeleteJoblist(jl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EngineExit();
  std::printf("%s %s seconds %.3f\n", argv[1], ok ? "ok" : "FAILED", seconds);
  return ok ? 0 : 1;
}
