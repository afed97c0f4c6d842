#pragma once
// The render worker: the processor end of the network target.  It reads text commands on one
// descriptor and answers on another (its standard input and output), keeps the edit it is sent
// (profile, source files, clips) in a job list of its own, renders the parts it is given on
// that job list's thread and serves the files it made as streams.  Every file it writes or
// serves lies in its own job folder, which it removes when it ends.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineCallbacks.h"
#include "engine/KvRenderChannel.h"

class KvJoblist;
class KvDShowEditTarget;
class KvFile;
class KvTarget;

class KvRenderWorker {
 public:
  KvRenderWorker();
  ~KvRenderWorker();
  // Serves until "quit" or the end of input; answers the process's exit code.
  int Serve(int in, int out);

  struct Part {
    double start = 0, end = 0;
    int video = 1;
    std::string path;  // resolved, in the job folder
  };

 private:
  renderchannel::Answer Handle(const renderchannel::Request& request);
  int64_t AddTarget();
  int64_t AddFile(const std::string& argument);
  int64_t AddClip(const std::string& argument);
  int64_t AddPart(const std::string& argument);
  int64_t StartRun();
  int64_t Open(const std::string& path);
  void Reset();
  static int Notify(void* user, const char* joblist, int code, const char* text, int* answer);
  std::string TakeText();

  std::string folder_;
  KvJoblist* job_ = nullptr;
  KvDShowEditTarget* edit_ = nullptr;
  std::unique_ptr<KvTarget> parts_;
  std::vector<KvFile*> files_;
  std::vector<Part> partList_;
  std::map<int64_t, std::FILE*> streams_;
  int64_t nextStream_ = 1;
  EngineCancelFlag cancel_{0};
  std::mutex textMutex_;
  std::string text_;
};
