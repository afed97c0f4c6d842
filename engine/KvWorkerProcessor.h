#pragma once
// A processor of the network target that is one of this program's render workers: started as a
// child process ("local") or through OpenSSH on another host (`ssh HOST WORKER`), so that
// authentication, encryption and reachability are OpenSSH's.  Commands and streams travel over
// the worker's standard input and output (KvRenderChannel.h); every answer has a time-out, and
// a worker that has gone or does not answer in time is dead from then on: its commands answer
// -1 and it opens no stream.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/KvProcessor.h"
#include "engine/KvRenderChannel.h"

class KvWorkerProcessor final : public KvProcessor {
 public:
  // Receives each log line the worker sends (with the processor's name).
  using TextSink = std::function<void(const std::string& name, const std::string& line)>;

  // host "local": the worker runs as a child; else ssh reaches it on that host.  sshConfig, when
  // not empty, is given to ssh with -F.
  KvWorkerProcessor(std::string name, std::string host, std::string workerPath, std::string sshConfig,
                    int answerTimeoutMs, TextSink sink);
  ~KvWorkerProcessor() override;

  // Starts the worker and waits for its greeting; false with a text in *error.
  bool Start(std::string* error);
  // Asks the worker to quit, waits a little and then ends it.
  void Stop();

  std::string GetName() override { return name_; }
  int Ready() override;
  int64_t Command(const std::string& command, const char* argument) override;
  KvProviderStream* OpenStream(const std::string& path) override;

  const std::string& GetHost() const { return host_; }
  bool IsDead();
  // Why the worker is dead, or "".
  std::string DeathReason();

  // A host name that can go to ssh as it stands: not empty, no leading "-", no space or
  // control character.
  static bool IsValidHost(const std::string& host);
  // The worker's command as the remote shell reads it: the path in single quotes.
  static std::string QuoteForShell(const std::string& path);
  // The render worker of this installation: beside the program, or in its library folder.
  static std::string FindWorker();

  // One exchange under the channel's lock; false when the worker is dead (or dies now).
  bool Exchange(const std::string& command, const char* argument, renderchannel::Answer& answer);

 private:
  void MarkDead(const std::string& why);

  std::string name_, host_, worker_, sshConfig_;
  int timeoutMs_;
  TextSink sink_;
  std::mutex mutex_;
  int fd_ = -1;
  pid_t pid_ = -1;
  bool dead_ = false;
  std::string deathReason_;
  renderchannel::Reader* reader_ = nullptr;
};
