/*
 * Holds the targets, files and temporary files of a job and runs the targets, on the calling
 * thread with Run or on a worker thread with Start. Both set running_ and end in RunAll, which
 * finishes each target's output after its run and asks ShouldContinue between list entries.
 * Messages, logs, errors and progress leave through Notify to one callback. Progress needs its
 * weights first, then a step, then sub-steps, and only rising values are reported. The destructor
 * waits for the worker before it deletes what a run uses.
 */
#include "engine/KvJoblist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/EditRes.h"
#include "engine/KvFile.h"
#include "engine/KvProcessor.h"
#include "engine/KvTarget.h"
#include "engine/PropertyText.h"
#include "engine/SystemErrorText.h"
#include "platform/com/ComInit.h"
#include "platform/res/ResBundle.h"
#include "platform/win/NumberText.h"
#include "platform/win/WinFile.h"

namespace {

std::string FormatV(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  // The measuring pass below uses up its argument list, so it gets a copy and the original stays
  // fresh for the real pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One byte more than the text, for the terminator that vsnprintf writes; the resize below takes
  // it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IEquals(const std::string& a, const std::string& b) { return proptext::Upper(a) == proptext::Upper(b); }

}  // namespace

KvJoblist::KvJoblist(const std::string& name, EngineNotifyProc notify, void* notifyUser,
                     const std::string& tempFolder)
    : name_(name), notify_(notify), notifyUser_(notifyUser), tempFolder_(tempFolder) {}

KvJoblist::~KvJoblist() {
  if (worker_.joinable()) {
    stop_.store(true);
    {
      // Passing through the mutex after setting stop_ closes the gap between the worker's test of
      // the flag and its sleep. Without it the notification could fall into that gap and the
      // worker would wait out its full second.
      std::lock_guard<std::mutex> lock(waitMutex_);
    }
    waitCv_.notify_all();
    worker_.join();
  }
  while (!targets_.empty()) {
    KvTarget* t = targets_.front();
    // A target leaves the list before it is deleted, so nothing called from its destructor finds
    // it there.
    targets_.erase(targets_.begin());
    delete t;
  }
  for (KvFile* f : files_) delete f;
  files_.clear();
  DeleteAllTempFiles();
}

int KvJoblist::AddFile(KvFile* file) {
  if (!file) return 0;
  // On 0 the list has not taken the file, so the destructor will not delete it.
  if (FindFile(file->GetFileName())) return 0;
  files_.push_back(file);
  return 1;
}

// Only takes the file off the list without deleting it, unlike RemoveTarget. The answer is 1 even
// when the file was not listed.
int KvJoblist::RemoveFile(KvFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (*it == file) {
      files_.erase(it);
      break;
    }
  }
  return 1;
}

KvFile* KvJoblist::FindFile(const std::string& name) {
  // File names are compared exactly: the file system is case-sensitive.
  for (KvFile* f : files_)
    if (f->GetFileName() == name) return f;
  return nullptr;
}

int KvJoblist::AddTarget(KvTarget* target) {
  if (!target) return 0;
  targets_.push_back(target);
  return 1;
}

int KvJoblist::RemoveTarget(KvTarget* target) {
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (*it == target) {
      targets_.erase(it);
      break;
    }
  }
  if (single_ == target) single_ = nullptr;
  // Deleted whether or not it was in the list; the caller's pointer is dead after this.
  delete target;
  return 1;
}

KvTarget* KvJoblist::GetTarget(int index) const {
  if (index < 0 || index >= static_cast<int>(targets_.size())) return nullptr;
  return targets_[static_cast<size_t>(index)];
}

KvFile* KvJoblist::GetFile(int index) const {
  if (index < 0 || index >= static_cast<int>(files_.size())) return nullptr;
  return files_[static_cast<size_t>(index)];
}

KvProcessor* KvJoblist::GetProcessor(int index) const {
  if (index < 0 || index >= static_cast<int>(processors_.size())) return nullptr;
  return processors_[static_cast<size_t>(index)];
}

// ---- running

int KvJoblist::Run(EngineContinueProc proc, void* user, KvTarget* target) {
  if (running_.load()) return 0;
  continue_ = proc;
  continueUser_ = user;
  cancel_ = nullptr;
  single_ = target;
  running_.store(1);
  int r = RunAll();
  running_.store(0);
  return r;
}

int KvJoblist::Start(EngineCancelFlag* cancel, KvTarget* target) {
  if (running_.load()) return 0;
  // Assigning to a std::thread that is still joinable would end the process.
  if (worker_.joinable()) worker_.join();  // a finished run's thread
  cancel_ = cancel;
  continue_ = nullptr;
  continueUser_ = nullptr;
  single_ = target;
  stop_.store(false);
  // Set before the thread exists, so a caller that polls right after Start sees the run, and the
  // worker's first messages carry the running offset.
  running_.store(1);
  if (!LaunchWorker()) {
    // Cleared before the error is reported, so the error goes out with the code for an idle job.
    running_.store(0);
    single_ = nullptr;
    Error("The job could not be started: no thread could be created.");
    return 0;
  }
  return 1;
}

bool KvJoblist::LaunchWorker() {
  try {
    worker_ = std::thread([this] { WorkerMain(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void KvJoblist::WorkerMain() {
  // COM is set up per thread, so the worker needs its own pair of calls around the run.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  RunAll();
  CoUninitialize();
  {
    // The user interface polls the running flag; it drops a second after the run.
    std::unique_lock<std::mutex> lock(waitMutex_);
    // The destructor's stop_ ends this wait early; the predicate also covers a stop that was set
    // before the wait began.
    waitCv_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return stop_.load(); });
  }
  running_.store(0);
}

// stop_ comes first, then the callback of Run; the cancel flag counts only when there is no
// callback.
int KvJoblist::ShouldContinue() {
  if (stop_.load()) return 0;
  if (continue_) return continue_(continueUser_) ? 1 : 0;
  if (cancel_ && cancel_->load()) return 0;
  return 1;
}

int KvJoblist::RunAll() {
  if (single_) {
    KvTarget* t = single_;
    int r = t->Run();
    // A single target's result is the run's result, and output that cannot be finished turns it
    // into 0.
    if (!t->FinishOutput(r)) r = 0;
    single_ = nullptr;
    return r;
  }
  for (size_t i = 0; i < targets_.size(); ++i) {
    KvTarget* t = targets_[i];
    t->FinishOutput(t->Run());  // a target's own result does not stop the list
    // Asked after the last target too, so a cancel during that one still makes the run answer 0.
    if (!ShouldContinue()) return 0;
  }
  return 1;
}

// ---- reporting

void KvJoblist::Notify(int code, const std::string& text, int* answer) {
  if (!notify_) return;
  notify_(notifyUser_, name_.c_str(), code, text.c_str(), answer);
}

void KvJoblist::NotifyRunning(int base, const std::string& text) {
  Notify(running_.load() ? base + kRunningOffset : base, text);
}

void KvJoblist::Message(const char* format, ...) {
  if (!notify_) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  NotifyRunning(kMessage, text);
}

void KvJoblist::Log(const char* format, ...) {
  if (!notify_) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  NotifyRunning(kLog, text);
}

void KvJoblist::Error(const char* format, ...) {
  if (!notify_) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  NotifyRunning(kError, text);
}

void KvJoblist::NotifyResource(int base, uint32_t id, va_list args) {
  if (!notify_ || !editres::IsLoaded()) return;
  std::string format = LoadText(id);
  // A string from the library is a format only when its conversions are those we pass.
  std::string text = res::FormatMatches(format, editres::ExpectedArgs(id)) ? FormatV(format.c_str(), args) : format;
  NotifyRunning(base, text);
}

void KvJoblist::LogResource(uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  NotifyResource(kLog, id, args);
  va_end(args);
}

void KvJoblist::ErrorResource(uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  NotifyResource(kError, id, args);
  va_end(args);
}

void KvJoblist::SystemError() {
  // Read before anything else, since later calls may overwrite the thread's error code.
  DWORD err = GetLastError();
  if (!notify_) return;
  NotifyRunning(kError, SystemErrorText(err));
}

void KvJoblist::NotifyValue(int code, intptr_t value) { Notify(code, win::FormatInt(static_cast<int64_t>(value))); }

std::string KvJoblist::LoadText(uint32_t id) { return editres::LoadText(id); }

// ---- progress

void KvJoblist::ResetProgress() {
  stepStart_ = stepEnd_ = subStart_ = subEnd_ = 0;
  subSteps_ = 1;
  // Below every reportable value, so that the first 0 percent still goes out.
  lastPercent_ = -1;
}

void KvJoblist::SetProgressWeights(const std::vector<unsigned>& weights) {
  ResetProgress();
  weights_ = weights;
}

void KvJoblist::SetProgressSteps(int count) {
  ResetProgress();
  weights_.assign(static_cast<size_t>(count > 0 ? count : 0), 100u);
}

// Gives a step its share of 0 to 100 by weight: with weights 1 and 3, step 0 covers 0 to 25 and
// step 1 covers 25 to 100. The index only selects the weight; the start is where the previous step
// ended, so steps must be set in order and once each.
void KvJoblist::SetProgressStep(int index, int subSteps) {
  double sum = 0;
  for (unsigned w : weights_) sum += w;
  if (index >= 0 && index < static_cast<int>(weights_.size())) {
    double start = stepEnd_;
    double width = sum > 0 ? weights_[static_cast<size_t>(index)] * 100.0 / sum : 0.0;
    stepStart_ = start;
    stepEnd_ = start + width;
  } else {
    // An index outside the weights puts progress at the end.
    stepStart_ = stepEnd_ = 100.0;
  }
  subSteps_ = subSteps > 0 ? subSteps : 1;
  subStart_ = stepStart_;
  subEnd_ = stepEnd_;
  ReportProgress(0);
}

void KvJoblist::SetProgressSubStep(int index) {
  double span = stepEnd_ - stepStart_;
  // Divides the current step evenly: in a step from 25 to 100 with 3 sub-steps, index 1 covers 50
  // to 75.
  subStart_ = stepStart_ + span * index / subSteps_;
  subEnd_ = stepStart_ + span * (index + 1) / subSteps_;
  ReportProgress(0);
}

int KvJoblist::MapProgress(int percent) {
  if (percent > 100) percent = 100;
  // Scales into the current sub-step: 40 percent of the range 50 to 75 gives 60. A value that does
  // not exceed the last one answers -1, which keeps progress from going back or repeating.
  int value = static_cast<int>(subStart_ + (subEnd_ - subStart_) * percent * 0.01);
  if (value > lastPercent_) {
    lastPercent_ = value;
    return value;
  }
  return -1;
}

void KvJoblist::ReportProgress(double percent) {
  if (!notify_) return;
  if (!(percent == percent)) return;  // NaN
  // Bounded before the cast below, because converting a double outside the range of int is
  // undefined.
  if (percent > 1000.0) percent = 1000.0;
  if (percent < -1000.0) percent = -1000.0;
  int mapped = MapProgress(static_cast<int>(percent));
  if (mapped < 0) return;
  Notify(kProgress, win::FormatFixed(mapped, 6));
}

// ---- temporary files

std::string KvJoblist::TempFolderPath() const {
  // An empty folder means the system's temporary folder.
  std::string folder = tempFolder_;
  if (folder.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing.
    folder = std::filesystem::temp_directory_path(ec).string();
    if (ec || folder.empty()) folder = "/tmp";
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string KvJoblist::MakeTempFile(const std::string& base) {
  std::string folder = TempFolderPath();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) ::mkdir(folder.c_str(), 0777);  // one level

  // Only the file name and the extension of the base are used.
  std::string name = base;
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // A drive prefix without a slash is cut as well: "c:clip.avi" becomes "clip.avi".
  if (size_t colon = name.find(':'); colon != std::string::npos && slash == std::string::npos) name.erase(0, colon + 1);
  std::string stem = name, ext;
  size_t dot = name.find_last_of('.');
  // A dot in first place does not start an extension: ".avi" is all stem.
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }

  std::string chosen;
  for (unsigned n = 1; n < 100000; ++n) {
    // The names tried are "clip.avi", "clip2.avi", "clip3.avi" and so on.
    std::string candidate = folder + stem + (n == 1 ? std::string() : std::to_string(n)) + ext;
    // O_EXCL makes the test and the creation one step, so two callers cannot get the same name.
    // The empty file stays behind to hold it.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      chosen = candidate;
      break;
    }
    if (errno == EEXIST) continue;
    // The folder is missing or not writable: hand the name out anyway; the code that then
    // fails to create its file reports that.
    if (::access(candidate.c_str(), F_OK) == 0) continue;
    chosen = candidate;
    break;
  }
  if (chosen.empty()) return {};
  tempFiles_.push_back(chosen);
  return chosen;
}

int KvJoblist::DeleteTempFile(const std::string& path) {
  auto it = tempFiles_.begin();
  for (; it != tempFiles_.end(); ++it)
    if (*it == path) break;
  if (it == tempFiles_.end()) return 0;
  // Taken off the list before the question: when the answer is 0 the file stays on disk and
  // DeleteAllTempFiles will not remove it either.
  tempFiles_.erase(it);
  if (notify_) {
    // Starts at 1, so a callback that leaves the answer alone agrees to the deletion.
    int answer = 1;
    Notify(kTempFileQuestion, path, &answer);
    if (answer == 0) return 0;
  }
  ::unlink(path.c_str());
  return 1;
}

void KvJoblist::DeleteAllTempFiles() {
  for (const std::string& p : tempFiles_) ::unlink(p.c_str());
  tempFiles_.clear();
}

int KvJoblist::CheckOutputFile(const std::string& path) {
  if (path.empty()) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  bool empty = ::fstat(fd, &st) != 0 || st.st_size == 0;
  ::close(fd);
  if (empty) {
    // Removes the file only when it is on the temporary list; an empty file from elsewhere stays.
    DeleteTempFile(path);
    return 0;
  }
  return 1;
}

// ---- properties

void KvJoblist::SetProperty(const std::string& key, const std::string& value) { props_[proptext::Upper(key)] = value; }

int KvJoblist::GetProperty(const std::string& key, std::string& value) const {
  auto it = props_.find(proptext::Upper(key));
  if (it == props_.end()) return 0;
  value = it->second;
  return 1;
}

int KvJoblist::GetIntProperty(const std::string& key, int absent) const {
  std::string v;
  // The fallback is for a missing key only; a stored text goes through LeadingInt whatever it
  // holds.
  if (!GetProperty(key, v)) return absent;
  return static_cast<int>(win::LeadingInt(v));
}

// ---- virtual file names

int KvJoblist::ResolvePath(const std::string& name, KvProviderStream** stream, std::string* path) {
  // Cleared first, so the caller gets a null stream on each path that opens none.
  if (stream) *stream = nullptr;
  std::string rest = name;
  static const char kScheme[] = "kvee://";
  if (size_t at = rest.find(kScheme); at != std::string::npos) {
    // Drops the scheme and anything before it; sizeof counts the terminator, hence the minus 1.
    rest.erase(0, at + sizeof(kScheme) - 1);
    std::string proc, sub;
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      sub = rest;
    } else {
      proc = rest.substr(0, slash);
      sub = rest.substr(slash);  // the path keeps its leading "/"
    }
    // An empty name or the host's own name means an ordinary file: control falls through to the
    // path handling, which answers 1 without a stream.
    if (!proc.empty() && !IEquals(proc, GetHostName())) {
      for (KvProcessor* p : processors_) {
        if (!p || !IEquals(p->GetName(), proc)) continue;
        if (path) *path = sub;
        // The first processor of that name decides, ignoring case. When the caller wants no stream
        // it is opened only to learn whether it can be, and closed again.
        KvProviderStream* s = p->OpenStream(sub);
        if (stream) *stream = s;
        else if (s) s->Close();
        return s ? 1 : 0;
      }
      return 0;
    }
    rest = sub;
  }
  static const char kTemp[] = "/kvee_tmp/";
  if (size_t at = rest.find(kTemp); at != std::string::npos) {
    // The part after the marker is placed in the temporary folder: with the folder "/tmp/",
    // "/kvee_tmp/a.avi" becomes "/tmp/a.avi".
    if (path) *path = TempFolderPath() + rest.substr(at + sizeof(kTemp) - 1);
  } else if (path) {
    *path = rest;
  }
  return 1;
}
