// Joins clips into one DVD MPEG-2 program stream the way the window's "User setting" full join
// does (an "Editor" job list, an edit target, its clips, the settings, one run) and prints the
// run's elapsed seconds.
// usage: join_bench OUTPUT FILE IN OUT [FILE IN OUT ...]   (times in seconds)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/Engine.h"

namespace {
int Notify(void*, const char*, int code, const char* text, int* answer) {
  int c = code > 10 && code < 20 ? code - 10 : code;
  if (c == 3 && text) std::fprintf(stderr, "join: %s\n", text);
  if (code == 40 && answer) *answer = 1;
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: join_bench OUTPUT FILE IN OUT [FILE IN OUT ...]\n");
    return 2;
  }
  EngineInit();
  const char* temp = std::getenv("TMPDIR");
  EngineHandle joblist = EngineCreateJoblist("Editor", &Notify, nullptr, temp ? temp : "/tmp");
  EngineHandle target = EngineCreateTarget(joblist, 3);
  int rc = 1;
  bool ok = target != nullptr;
  for (int i = 2; ok && i + 2 < argc; i += 3) {
    EngineHandle file = EngineOpenFile(argv[i], joblist);
    ok = file && EngineAppendClip(target, file, std::atof(argv[i + 1]), std::atof(argv[i + 2]));
    if (!ok) std::fprintf(stderr, "join: %s cannot be a clip\n", argv[i]);
  }
  ok = ok && EngineSetTargetProperties(target, "TYPE=MPEG;SUBTYPE=DVD;NTSC=NO;RENDER=FULL;") == 1 &&
       EngineOpenTargetOutput(target, argv[1]) == 1;
  if (ok) {
    auto t0 = std::chrono::steady_clock::now();
    ok = EngineRunJoblist(joblist, nullptr, nullptr, target) && EngineTargetSucceeded(target);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ok) {
      std::printf("%.3f\n", s);
      rc = 0;
    }
  }
  EngineDeleteJoblist(joblist);
  EngineExit();
  return rc;
}
