/*
 * Runs a render worker as a child process, directly or through ssh, and talks to it over one
 * socket pair. Start spawns it and checks its greeting; after that Command, OpenStream and the
 * streams' own calls go through Exchange, which sends one request and reads its answer under
 * mutex_. The first failure marks the worker dead for good, and Stop ends and reaps the process.
 */
#include "engine/KvWorkerProcessor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win/WinModule.h"

extern char** environ;

namespace {

constexpr char kWorkerName[] = "cutweave-worker";

// A file the worker made, read block by block over the channel.
class WorkerStream final : public KvProviderStream {
 public:
  WorkerStream(KvWorkerProcessor* p, int64_t handle) : p_(p), handle_(std::to_string(handle)) {}
  int Seek(int64_t position, int origin) override {
    renderchannel::Answer a;
    // Arguments are joined by bars: handle 3, position 1024 and origin 0 give "3|1024|0".
    const std::string arg = handle_ + "|" + std::to_string(position) + "|" + std::to_string(origin);
    return p_->Exchange("seek", arg.c_str(), a) && a.value > 0 ? 1 : 0;
  }
  int Read(void* buffer, uint32_t count, uint32_t* read) override {
    if (read) *read = 0;
    // A larger request is cut to one block, so a caller that wants more has to read again.
    if (count > renderchannel::kMaxData) count = static_cast<uint32_t>(renderchannel::kMaxData);
    renderchannel::Answer a;
    const std::string arg = handle_ + "|" + std::to_string(count);
    // A failed exchange leaves the value at -1, so it is told apart from 0, which means no data
    // was read.
    if (!p_->Exchange("read", arg.c_str(), a) || a.value <= 0) return a.value < 0 ? -1 : 0;
    // The bytes received must match the announced count and fit the caller's buffer before they
    // are copied.
    if (a.data.size() != static_cast<size_t>(a.value) || a.data.size() > count) return -1;
    std::memcpy(buffer, a.data.data(), a.data.size());
    if (read) *read = static_cast<uint32_t>(a.data.size());
    return static_cast<int>(a.data.size());
  }
  int64_t Size() override {
    renderchannel::Answer a;
    return p_->Exchange("size", handle_.c_str(), a) ? a.value : -1;
  }
  void Close() override {
    renderchannel::Answer a;
    p_->Exchange("close", handle_.c_str(), a);
    // The stream frees itself, so its pointer must not be used after Close.
    delete this;
  }

 private:
  KvWorkerProcessor* p_;
  std::string handle_;
};

}  // namespace

KvWorkerProcessor::KvWorkerProcessor(std::string name, std::string host, std::string workerPath,
                                     std::string sshConfig, int answerTimeoutMs, TextSink sink)
    : name_(std::move(name)),
      host_(std::move(host)),
      worker_(std::move(workerPath)),
      sshConfig_(std::move(sshConfig)),
      timeoutMs_(answerTimeoutMs),
      sink_(std::move(sink)) {}

KvWorkerProcessor::~KvWorkerProcessor() {
  // Stop reads the answer to "quit" through reader_, so the reader is deleted after it.
  Stop();
  delete reader_;
}

bool KvWorkerProcessor::IsValidHost(const std::string& host) {
  if (host.empty() || host[0] == '-' || host.size() > 255) return false;
  // The bytes are taken as unsigned, so that those above 0x7F pass; as negative chars they would
  // compare below a space.
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

std::string KvWorkerProcessor::QuoteForShell(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    // Single quotes make the shell take other characters literally. A quote in the path closes the
    // string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string KvWorkerProcessor::FindWorker() {
  for (const std::string& dir : win::LibraryDirs()) {
    const std::string path = dir + "/" + kWorkerName;
    // The first executable match wins, in the order of the folders; an empty result makes Start
    // fail.
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool KvWorkerProcessor::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    MarkDead(why);
    return false;
  };
  if (worker_.empty()) return fail("the render worker cannot be found");
  std::vector<std::string> args;
  const bool local = host_ == "local";
  if (local) {
    args = {worker_};
  } else {
    if (!IsValidHost(host_)) return fail("\"" + host_ + "\" is not a host name");
    // BatchMode makes ssh fail rather than prompt, and -T asks for no terminal, since the channel
    // uses standard input and output.
    args = {"ssh", "-T", "-o", "BatchMode=yes"};
    if (!sshConfig_.empty()) {
      args.push_back("-F");
      args.push_back(sshConfig_);
    }
    // Ends ssh's options, so that the host is not read as one.
    args.push_back("--");
    args.push_back(host_);
    // ssh hands its command to the remote user's shell as one line.
    args.push_back(QuoteForShell(worker_));
  }
  int sv[2];
  // Both ends are close-on-exec. The copies made by dup2 as descriptors 0 and 1 do not carry that
  // flag and stay open in the worker.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The local worker is started by its path, while ssh is looked up in PATH.
  const int r = local ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                      : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's copy of sv[1] is closed next; while it stayed open, the worker's exit would not
  // show as end of file on sv[0].
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (r != 0) {
    ::close(sv[0]);
    return fail(std::string(local ? "the render worker" : "ssh") + " could not be started: " + std::strerror(r));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = sv[0];
    pid_ = pid;
    reader_ = new renderchannel::Reader(fd_);
  }
  renderchannel::Answer a;
  if (!Exchange("hello", nullptr, a) || a.value != 1) {
    // Exchange may already have recorded a more exact reason, which is then the one reported.
    const std::string why = DeathReason();
    return fail(why.empty() ? std::string("the render worker did not greet") : why);
  }
  return true;
}

void KvWorkerProcessor::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A second call, or one with no process started, ends here.
  if (pid_ <= 0) return;
  // Just a worker still alive is asked to quit, with up to 5 seconds to answer. The lock is held
  // throughout, so other calls wait until Stop is done.
  if (!dead_ && fd_ >= 0) {
    renderchannel::WriteRequest(fd_, "quit", nullptr);
    renderchannel::Answer a;
    reader_->ReadAnswer(a, 5000);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  int status = 0;
  bool gone = false;
  // Polls 100 times at 50 ms, about 5 seconds, before the process is killed. waitpid also reaps
  // it, so that no zombie is left.
  for (int i = 0; i < 100 && !gone; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  dead_ = true;
  if (deathReason_.empty()) deathReason_ = "stopped";
}

int KvWorkerProcessor::Ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dead_ && fd_ >= 0 ? 1 : 0;
}

bool KvWorkerProcessor::IsDead() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dead_;
}

std::string KvWorkerProcessor::DeathReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deathReason_;
}

void KvWorkerProcessor::MarkDead(const std::string& why) {
  // The first reason is kept. pid_ stays set after the kill, because Stop still has to reap the
  // process.
  if (dead_) return;
  dead_ = true;
  deathReason_ = why;
  // A worker that does not answer in time is ended, so that it renders nothing more.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool KvWorkerProcessor::Exchange(const std::string& command, const char* argument, renderchannel::Answer& answer) {
  answer = renderchannel::Answer{};
  // Callers that look at the value alone still see a failure as -1.
  answer.value = -1;
  std::string text;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_ || fd_ < 0) return false;
    if (!renderchannel::WriteRequest(fd_, command, argument)) {
      MarkDead("the render worker has gone");
    } else if (!reader_->ReadAnswer(answer, timeoutMs_)) {
      MarkDead(reader_->TimedOut() ? "the render worker did not answer \"" + command + "\" in time"
                                   : std::string("the render worker has gone"));
      // The failed read may have changed the value, so it is set again.
      answer.value = -1;
    } else {
      ok = true;
      text = answer.text;
    }
  }
  // The sink runs after the lock is released, so it may call back into this processor without a
  // deadlock.
  if (sink_ && !text.empty()) {
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      // Empty lines are skipped: "a\n\nb" gives "a" and "b".
      if (nl > at) sink_(name_, text.substr(at, nl - at));
      at = nl + 1;
    }
  }
  return ok;
}

int64_t KvWorkerProcessor::Command(const std::string& command, const char* argument) {
  renderchannel::Answer a;
  return Exchange(command, argument, a) ? a.value : -1;
}

KvProviderStream* KvWorkerProcessor::OpenStream(const std::string& name) {
  // "kvee://NAME//kvee_tmp/x" leaves "//kvee_tmp/x".
  std::string path = name;
  while (path.compare(0, 2, "//") == 0) path.erase(0, 1);
  // The loop above leaves one leading slash, so "//kvee_tmp/x" is tested as "/kvee_tmp/x"; a name
  // that fails the test is never sent to the worker.
  if (!renderchannel::IsWorkerTempName(path)) return nullptr;
  renderchannel::Answer a;
  if (!Exchange("open", path.c_str(), a) || a.value < 1) return nullptr;
  // The stream keeps a plain pointer to this processor, which must therefore outlive it.
  return new WorkerStream(this, a.value);
}
