/*
 * Serves a loop of text commands, each run through one chain and answered before the next is read.
 * "add target" has to come first: it drops earlier state and makes the job list and edit that the
 * file, clip, part and run commands need. Files get numbers that clips refer to, and parts collect
 * in a list that "run" hands to a target on the job list's thread. File, clip, part and profile
 * commands are refused during a run; log text crosses threads under a mutex.
 */
#include "engine/KvRenderWorker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvFile.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "engine/KvTarget.h"

namespace {

// The whole text must be one number: "1.5" passes, while "", " 1.5" and "1.5s" fail. from_chars
// ignores the locale.
bool ParseDouble(const std::string& s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseInt(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Renders the worker's parts one after another on the job list's thread.  A part that cannot
// be rendered leaves no file, so that the network target sees it is missing.
class PartRenderTarget final : public KvTarget {
 public:
  PartRenderTarget(KvJoblist* job, KvDShowEditTarget* edit, const std::vector<KvRenderWorker::Part>* parts)
      : KvTarget(job), edit_(edit), parts_(parts) {}
  // A failed part doesn't stop the loop: if the second of three fails, files one and three remain
  // and the run answers 0.
  int Run() override {
    edit_->ComputeDuration();
    int good = 1;
    for (const KvRenderWorker::Part& p : *parts_) {
      if (!owner_->ShouldContinue()) return 0;
      ::unlink(p.path.c_str());
      const int ok = edit_->EncodeRange(p.start, p.end, p.video ? p.path.c_str() : nullptr,
                                        p.video ? nullptr : p.path.c_str(), 0);
      // A video encode that reports success still counts as failed when its file holds no picture.
      if (!ok || (p.video && KvMpegFile::CountPictures(p.path) <= 0)) {
        ::unlink(p.path.c_str());
        owner_->Error("The part from %.3f s to %.3f s could not be rendered.", p.start, p.end);
        good = 0;
      }
    }
    return good;
  }

 private:
  KvDShowEditTarget* edit_;
  const std::vector<KvRenderWorker::Part>* parts_;
};

}  // namespace

// mkdtemp overwrites the X characters in place, so the pattern is a writable string. On failure
// folder_ stays empty, which Serve and AddTarget test.
KvRenderWorker::KvRenderWorker() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cutweave-worker-XXXXXX";
  if (char* made = ::mkdtemp(pattern.data())) folder_ = made;
}

// Reset has to end the run and close the streams before their folder is deleted.
KvRenderWorker::~KvRenderWorker() {
  Reset();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

// The cancel flag is raised before the job list is deleted, so that a running render can end
// early. parts_ is freed after that thread is joined, because the thread runs its code.
// nextStream_ keeps counting, so a handle from before a reset matches no later stream.
void KvRenderWorker::Reset() {
  if (job_) {
    cancel_.store(1);
    EngineDeleteJoblist(job_);  // stops and joins a run first, and owns the files and the target
  }
  job_ = nullptr;
  edit_ = nullptr;
  parts_.reset();
  files_.clear();
  partList_.clear();
  for (auto& [h, f] : streams_) std::fclose(f);
  streams_.clear();
  cancel_.store(0);
}

// May be called from the run's thread while the command loop empties text_, hence the lock. Codes
// strictly between kRunningOffset and kProgress are shifted down, so an offset log or error code
// is kept like the plain one.
int KvRenderWorker::Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* w = static_cast<KvRenderWorker*>(user);
  if (code == KvJoblist::kTempFileQuestion && answer) *answer = 1;
  const int base = code > KvJoblist::kRunningOffset && code < KvJoblist::kProgress ? code - KvJoblist::kRunningOffset
                                                                                     : code;
  if ((base == KvJoblist::kLog || base == KvJoblist::kError) && text && *text) {
    std::lock_guard<std::mutex> lock(w->textMutex_);
    // Tested before appending: the message that crosses the limit is kept whole, and later ones
    // are dropped until TakeText empties the buffer.
    if (w->text_.size() < renderchannel::kMaxText / 2) {
      w->text_ += text;
      w->text_ += '\n';
    }
  }
  return 1;
}

std::string KvRenderWorker::TakeText() {
  std::lock_guard<std::mutex> lock(textMutex_);
  std::string t;
  t.swap(text_);
  return t;
}

int64_t KvRenderWorker::AddTarget() {
  Reset();
  if (folder_.empty()) return 0;
  job_ = static_cast<KvJoblist*>(EngineCreateJoblist("Worker", &KvRenderWorker::Notify, this, folder_.c_str()));
  edit_ = dynamic_cast<KvDShowEditTarget*>(EngineCreateTarget(job_, 3));
  if (!edit_) return 0;
  EngineSetJoblistProperty(job_, "ProgressView", "0");
  return 1;
}

// Answers the file's 1-based number for "add clip", or 0 on failure. A name that resolves to a
// provider stream is refused.
int64_t KvRenderWorker::AddFile(const std::string& argument) {
  std::string fields[2];
  static const char kScheme[] = "kvee://";
  if (!job_ || job_->IsRunning() || !renderchannel::SplitFields(argument, 2, fields) ||
      fields[0].compare(0, sizeof(kScheme) - 1, kScheme) != 0)
    return 0;
  std::string path;
  KvProviderStream* stream = nullptr;
  if (!job_->ResolvePath(renderchannel::UnescapeName(fields[0]), &stream, &path) || stream) return 0;
  EngineHandle file = EngineFindFile(path.c_str(), job_);
  if (!file) file = EngineOpenFile(path.c_str(), job_);
  auto* f = dynamic_cast<KvFile*>(file);
  if (!f) return 0;
  // An object already listed keeps its number: A, B, A answers 1, 2, 1.
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i] == f) return static_cast<int64_t>(i) + 1;
  files_.push_back(f);
  return static_cast<int64_t>(files_.size());
}

int64_t KvRenderWorker::AddClip(const std::string& argument) {
  std::string fields[4];
  int64_t n = 0;
  double in = 0, out = 0, start = 0;
  if (!edit_ || job_->IsRunning() || !renderchannel::SplitFields(argument, 4, fields) || !ParseInt(fields[0], n) ||
      !ParseDouble(fields[1], in) || !ParseDouble(fields[2], out) || !ParseDouble(fields[3], start))
    return 0;
  // With two files, n may be 1 or 2 and picks files_[0] or files_[1]. !(out > in) refuses equal,
  // reversed and NaN limits together.
  if (n < 1 || n > static_cast<int64_t>(files_.size()) || !(out > in) || in < 0 || start < 0) return 0;
  return EngineAddClip(edit_, files_[static_cast<size_t>(n - 1)], in, out, start) ? 1 : 0;
}

int64_t KvRenderWorker::AddPart(const std::string& argument) {
  std::string fields[4];
  Part p;
  int64_t flag = 0;
  // The render thread walks partList_ itself, and a push_back during a run could move its
  // elements.
  if (!edit_ || job_->IsRunning() || !renderchannel::SplitFields(argument, 4, fields) ||
      !ParseDouble(fields[0], p.start) || !ParseDouble(fields[1], p.end) || !ParseInt(fields[2], flag))
    return 0;
  // Only a plain name in the job folder: nothing the master names reaches another file.
  if (!renderchannel::IsWorkerTempName(fields[3]) || !(p.end > p.start) || p.start < 0) {
    job_->Error("The part path \"%s\" is refused.", fields[3].c_str());
    return 0;
  }
  if (!job_->ResolvePath(fields[3], nullptr, &p.path)) return 0;
  p.video = flag != 0 ? 1 : 0;
  partList_.push_back(p);
  return 1;
}

// partList_ isn't emptied by a run, so a second "run" renders every part added since "add target"
// again.
int64_t KvRenderWorker::StartRun() {
  if (!edit_ || job_->IsRunning()) return 0;
  parts_ = std::make_unique<PartRenderTarget>(job_, edit_, &partList_);
  cancel_.store(0);
  return job_->Start(&cancel_, parts_.get());
}

int64_t KvRenderWorker::Open(const std::string& path) {
  if (!job_ || !renderchannel::IsWorkerTempName(path)) return 0;
  std::string local;
  if (!job_->ResolvePath(path, nullptr, &local)) return 0;
  std::FILE* f = std::fopen(local.c_str(), "rb");
  if (!f) return 0;
  const int64_t h = nextStream_++;
  streams_[h] = f;
  return h;
}

renderchannel::Answer KvRenderWorker::Handle(const renderchannel::Request& r) {
  renderchannel::Answer a;
  const std::string& c = r.command;
  const std::string& arg = r.argument;
  auto stream = [&](const std::string& handleText) -> std::FILE* {
    int64_t h = 0;
    if (!ParseInt(handleText, h)) return nullptr;
    auto it = streams_.find(h);
    return it == streams_.end() ? nullptr : it->second;
  };
  if (c == "hello") {
    a.value = 1;
  } else if (c == "add target") {
    a.value = AddTarget();
  } else if (c == "set profile") {
    a.value = edit_ && !job_->IsRunning() ? EngineSetTargetProperties(edit_, arg.c_str()) : 0;
  } else if (c == "add file") {
    a.value = AddFile(arg);
  } else if (c == "add clip") {
    a.value = AddClip(arg);
  } else if (c == "add part") {
    a.value = AddPart(arg);
  } else if (c == "run") {
    a.value = StartRun();
  } else if (c == "is run") {
    a.value = job_ && job_->IsRunning() ? 1 : 0;
  } else if (c == "open") {
    a.value = Open(arg);
  } else if (c == "seek") {
    std::string f[3];
    int64_t pos = 0, origin = 0;
    std::FILE* s = renderchannel::SplitFields(arg, 3, f) && ParseInt(f[1], pos) && ParseInt(f[2], origin)
                       ? stream(f[0])
                       : nullptr;
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    a.value = s && ::fseeko(s, static_cast<off_t>(pos), whence) == 0 ? 1 : 0;
  } else if (c == "read") {
    std::string f[2];
    int64_t count = 0;
    std::FILE* s = renderchannel::SplitFields(arg, 2, f) && ParseInt(f[1], count) ? stream(f[0]) : nullptr;
    // The buffer is sized for the request, capped at kMaxData, then cut to what fread delivered:
    // asking for 100 bytes with 40 left gives 40, and at the end of the file 0.
    if (s && count > 0) {
      a.data.resize(static_cast<size_t>(std::min<int64_t>(count, renderchannel::kMaxData)));
      a.data.resize(std::fread(a.data.data(), 1, a.data.size(), s));
      a.value = static_cast<int64_t>(a.data.size());
    }
  } else if (c == "size") {
    std::FILE* s = stream(arg);
    struct stat st {};
    // Failure is -1 because 0 is a valid size.
    a.value = s && ::fstat(::fileno(s), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  } else if (c == "close") {
    int64_t h = 0;
    if (ParseInt(arg, h)) {
      if (auto it = streams_.find(h); it != streams_.end()) {
        std::fclose(it->second);
        streams_.erase(it);
        a.value = 1;
      }
    }
  } else if (c == "quit") {
    a.value = 1;
  } else {
    a.value = 0;
    a.text = "unknown command \"" + c + "\"\n";
  }
  // Messages gathered since the last answer go out with whichever command comes next, so a run's
  // errors can arrive with an "is run" poll.
  a.text += TakeText();
  return a;
}

int KvRenderWorker::Serve(int in, int out) {
  if (folder_.empty()) return 1;
  renderchannel::Reader reader(in);
  renderchannel::Request r;
  while (reader.ReadRequest(r)) {
    const renderchannel::Answer a = Handle(r);
    // Written before the "quit" test, so "quit" is answered too.
    if (!renderchannel::WriteAnswer(out, a)) break;
    if (r.command == "quit") break;
  }
  Reset();
  return 0;
}
