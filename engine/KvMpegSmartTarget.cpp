#include "engine/KvMpegSmartTarget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "engine/JoblistMpegJob.h"
#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvFile.h"
#include "engine/KvFilter.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "mpeg/MpegFileJoiner.h"
#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/mux/MpegMultiplexer.h"

KvMpegSmartTarget::KvMpegSmartTarget(KvJoblist* owner) : KvTarget(owner) {}

KvMpegSmartTarget::~KvMpegSmartTarget() = default;

std::vector<unsigned> KvMpegSmartTarget::ProgressWeights(const SmartSegmentList& list, int a, int b) {
  std::vector<unsigned> w;
  unsigned total = 0;
  for (int kind : {SmartSegment::kCopy, SmartSegment::kReencode})
    for (const auto& seg : list) {
      if (seg->kind != kind) continue;
      const int n = static_cast<int>(seg->end - seg->start);
      total += static_cast<unsigned>(n > 0 ? n : 0) * (kind == SmartSegment::kCopy ? 1 : 5);
      w.push_back(total);
    }
  total += static_cast<unsigned>((b - a) / 5);
  w.push_back(total);
  w.push_back(total / 8);
  return w;
}

namespace {

// The copied piece nearest before `seg` in the list, else the first after it; empty when none.
std::string ReferenceHeaderPiece(const SmartSegmentList& list, const SmartSegment* seg) {
  std::string before, after;
  bool passed = false;
  for (const auto& s : list) {
    if (s.get() == seg) {
      passed = true;
      continue;
    }
    if (s->kind != SmartSegment::kCopy || s->outputPath.empty()) continue;
    if (!passed) before = s->outputPath;
    else if (after.empty()) after = s->outputPath;
  }
  return before.empty() ? after : before;
}

}  // namespace

int KvMpegSmartTarget::Fail(const char* what) {
  owner_->Error("%s", what);
  return 0;
}

namespace {

// The source frames a copy segment asks for: its timeline frames through its clip's mapping.
void SourceFramesOf(const SmartSegment& seg, int* first, int* last) {
  KvClip* clip = seg.clip;
  const double r = clip->GetFrameRate();
  const double in = clip->GetInPoint(), cs = clip->GetStart(), ce = clip->GetEnd();
  *first = SmartRound(r * in) + static_cast<int>(seg.start) - SmartRound(r * cs);
  *last = SmartRound(r * (ce - cs + in)) + static_cast<int>(seg.end) - SmartRound(r * ce);
}

}  // namespace

bool KvMpegSmartTarget::TakeCopyResult(KvJoblist* job, SmartSegment& seg, int answer, uint32_t f, uint32_t l,
                                       int64_t pictures) {
  KvClip* clip = seg.clip;
  if (answer == 0 && l >= f) {
    job->Message(" Real cut [%d,%d]", static_cast<int>(f), static_cast<int>(l));
    const double r = clip->GetFrameRate();
    const double in = clip->GetInPoint(), cs = clip->GetStart(), ce = clip->GetEnd();
    const double start = SmartRound(r * cs) - SmartRound(r * in) + static_cast<double>(f);
    const double end = SmartRound(r * ce) - SmartRound(r * (ce - cs + in)) + static_cast<double>(l) + 1;
    if (start >= seg.start && end <= seg.end && pictures == static_cast<int64_t>(end - start)) {
      seg.start = start;
      seg.end = end;
      // A cut that found no sound leaves the span's sound to be encoded.
      if (!seg.audioPath.empty() && !job->CheckOutputFile(seg.audioPath)) seg.audioPath.clear();
      seg.copySound = !seg.audioPath.empty();
      return true;
    }
    job->Log("The copy of source frames %d to %d holds %lld pictures where %d were expected; they are re-encoded.",
             static_cast<int>(f), static_cast<int>(l), static_cast<long long>(pictures),
             static_cast<int>(end - start));
  } else if (answer != MpegStreamSplitter::kStopped) {
    int first = 0, last = 0;
    SourceFramesOf(seg, &first, &last);
    job->Log("Source frames %d to %d could not be copied; they are re-encoded.", first, last);
  }
  if (!seg.outputPath.empty()) job->DeleteTempFile(seg.outputPath);
  if (!seg.audioPath.empty()) job->DeleteTempFile(seg.audioPath);
  seg.outputPath.clear();
  seg.audioPath.clear();
  seg.copySound = false;
  seg.clip = nullptr;
  return false;
}

// Cuts one copy segment out of its source and moves it onto the pictures really copied.  A cut
// that fails, or that holds other pictures than it says, leaves the segment without a clip, so
// that closing the list again re-encodes its frames with its neighbours.
bool KvMpegSmartTarget::CopySegment(KvJoblist* job, SmartSegment& seg, int step, bool firstOfList, bool lastOfList) {
  KvClip* clip = seg.clip;
  int first = 0, last = 0;
  SourceFramesOf(seg, &first, &last);
  seg.outputPath = job->MakeTempFile("edited_v");
  job->LogResource(1101, step, first, last);
  if (seg.outputPath.empty() || first < 0 || last < first) return TakeCopyResult(job, seg, -1, 0, 0, -1);
  JoblistMpegJob services(job);
  MpegStreamSplitter splitter(&services);
  uint32_t f = static_cast<uint32_t>(first), l = static_cast<uint32_t>(last);
  int kind = 0;
  const int answer = splitter.Split(clip->GetSource()->GetFileName(), seg.outputPath, std::string(), &f, &l, 0, &kind,
                                    &kind, firstOfList, lastOfList, true);
  const int64_t pictures = answer == 0 && l >= f ? KvMpegFile::CountPictures(seg.outputPath) : -1;
  return TakeCopyResult(job, seg, answer, f, l, pictures);
}

int KvMpegSmartTarget::Run() {
  if (!edit_ || !owner_) return 0;
  KvJoblist* job = owner_;
  edit_->SetDone(0);
  const double rate = edit_->GetFrameRate();
  const int a = SmartTimeToFrame(rate, edit_->EarliestStart());
  const int b = SmartTimeToFrame(rate, edit_->LatestEnd());
  SmartSegmentList list;
  PlanEditTarget(edit_, kSmartMpegMargin, &IsCopyableMpegSource, list);
  if (list.empty() || b <= a) return Fail("The timeline holds no frames to write.");
  job->SetProgressWeights(ProgressWeights(list, a, b));
  job->Log("==============================================");
  job->LogResource(1108);

  std::string audioPath;
  // On every way out the pieces made so far go; a good run has already used them.
  auto fail = [&](const char* what) {
    DeletePieces(job, list, audioPath);
    return Fail(what);
  };
  auto stopped = [&]() {
    DeletePieces(job, list, audioPath);
    return 0;
  };

  // The sound goes piece by piece when a copied stretch can carry its own: then only the sound
  // of the other stretches is encoded.
  const std::vector<KvClip*>& audioTracks = edit_->AudioTracks();
  const bool hasSound = !audioTracks.empty() && audioTracks[0]->GetChildCount() > 0;
  bool soundByPieces = false;
  for (auto& seg : list)
    if (hasSound && seg->kind == SmartSegment::kCopy && seg->clip) {
      seg->copySound = CanCopySound(edit_, *seg);
      soundByPieces = soundByPieces || seg->copySound;
    }

  int k = CopyAndReencode(list, a, b, soundByPieces);
  if (k == -1) return stopped();
  if (k < 0) {
    DeletePieces(job, list, audioPath);
    return 0;
  }

  job->SetProgressStep(k, 1);
  ++k;
  job->LogResource(1104, k, a, b);
  if (hasSound && soundByPieces) {
    // The sound of copied stretches that could not carry their own.
    for (auto& segPtr : list) {
      SmartSegment& seg = *segPtr;
      if (!seg.audioPath.empty()) continue;
      seg.audioPath = job->MakeTempFile("filted_a");
      if (seg.audioPath.empty()) return fail("A working file for the sound could not be made.");
      const int ok = edit_->EncodeRange(SmartFrameToSeconds(rate, seg.start), SmartFrameToSeconds(rate, seg.end),
                                        nullptr, seg.audioPath.c_str(), 0);
      if (!job->ShouldContinue()) return stopped();
      if (!ok || !job->CheckOutputFile(seg.audioPath)) return fail("The smart render stopped: the sound could not be encoded.");
    }
    if (!JoinSound(job, list, rate, a, audioPath)) return fail("The smart render stopped: the sound could not be joined.");
    if (!job->ShouldContinue()) return stopped();
  } else if (hasSound) {
    // The sound of the whole range, once.
    audioPath = job->MakeTempFile("audio_full");
    if (audioPath.empty()) return fail("A working file for the sound could not be made.");
    const int ok = edit_->EncodeRange(static_cast<double>(edit_->EarliestStart()) * 1e-7,
                                      static_cast<double>(edit_->LatestEnd()) * 1e-7, nullptr, audioPath.c_str(), 0);
    if (!job->ShouldContinue()) return stopped();
    if (!ok) return fail("The smart render stopped: the sound could not be encoded.");
  }
  job->LogResource(1026);

  return JoinAndMultiplex(job, edit_, list, audioPath, k, true);
}

namespace {

// The splitter's view of the job list while it cuts on a thread of its own: its texts wait until
// the job's thread hands them on, the stop is the job thread's word, and its progress is kept for
// the job's thread to show.
class DeferredMpegJob : public MpegJob {
 public:
  void Message(const std::string& t) override { Add(1, t); }
  void Log(const std::string& t) override { Add(2, t); }
  void Error(const std::string& t) override { Add(3, t); }
  void LogString(int id) override { Add(4, std::string(), id); }
  void ReportProgress(double p) override { progress_.store(p); }
  void SetProgressSubStep(int) override {}
  bool ShouldContinue() override { return !stop_.load(); }
  std::string MakeTempFile(const std::string&) override { return std::string(); }
  bool DeleteTempFile(const std::string&) override { return false; }

  // A log line of the engine's resources with three numbers, told in turn with the texts.
  void AddResource(int id, int x, int y, int z) { Add(5, std::string(), id, x, y, z); }
  void Stop() { stop_.store(true); }
  double Progress() const { return progress_.load(); }
  // On the job's thread: hands the texts so far to the job list; true when there were any.
  bool Flush(KvJoblist* job) {
    std::vector<Text> texts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts.swap(texts_);
    }
    for (const Text& t : texts) {
      switch (t.kind) {
        case 1: job->Message("%s", t.text.c_str()); break;
        case 2: job->Log("%s", t.text.c_str()); break;
        case 3: job->Error("%s", t.text.c_str()); break;
        case 4: job->LogResource(static_cast<uint32_t>(t.id)); break;
        default: job->LogResource(static_cast<uint32_t>(t.id), t.x, t.y, t.z); break;
      }
    }
    return !texts.empty();
  }

 private:
  struct Text {
    int kind;
    std::string text;
    int id, x, y, z;
  };
  void Add(int kind, const std::string& text, int id = 0, int x = 0, int y = 0, int z = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back({kind, text, id, x, y, z});
  }
  std::mutex mutex_;
  std::vector<Text> texts_;
  std::atomic<bool> stop_{false};
  std::atomic<double> progress_{0};
};

// The copy segments of a run, cut one after the other on a thread of their own.  Each cut tells
// its bounds as soon as they are known, so that the stretches beside it can be re-encoded while
// the rest of it is copied.
class CopyRunner {
 public:
  struct Task {
    SmartSegment* seg = nullptr;  // read only while the thread runs
    std::string source;
    int first = 0, last = 0;      // source frames asked for
    bool firstOfList = false, lastOfList = false;
    int step = 0;
    int64_t timeCodeOrigin = 0;   // the source frame that is the output's first
    // Under the mutex: 0 waiting, 1 first picture known, 2 pictures cut (their file closed),
    // 3 done (the sound too).
    int state = 0;
    uint32_t realFirst = 0, realLast = 0;
    int answer = -1;
    int64_t pictures = -1;  // counted in the cut's file
  };

  explicit CopyRunner(std::vector<Task> tasks) : tasks_(std::move(tasks)) {}
  ~CopyRunner() { Join(); }

  void Start() { thread_ = std::thread([this] { Work(); }); }
  void Stop() { services_.Stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  DeferredMpegJob& Services() { return services_; }
  std::vector<Task>& Tasks() { return tasks_; }
  // Waits up to `ms` for a change of any task; a copy of task i's state afterwards.
  Task Look(size_t i, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0) changed_.wait_for(lock, std::chrono::milliseconds(ms));
    return tasks_[i];
  }

 private:
  void Publish(Task& t, int state, uint32_t first, uint32_t last) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      t.state = std::max(t.state, state);
      t.realFirst = first;
      if (state >= 2) t.realLast = last;
    }
    changed_.notify_all();
  }

  void Work() {
    for (Task& t : tasks_) {
      int answer = MpegStreamSplitter::kStopped;
      uint32_t f = 0, l = 0;
      // The cut's pictures are counted on a thread of their own while its sound is cut.
      std::thread counter;
      std::atomic<int64_t> pictures{-1};
      try {
        if (services_.ShouldContinue() && t.first >= 0 && t.last >= t.first) {
          services_.AddResource(1101, t.step, t.first, t.last);
          MpegStreamSplitter splitter(&services_);
          // The cut's group time codes count the output's pictures, so it joins as it is.
          splitter.SetTimeCodeOrigin(t.timeCodeOrigin);
          splitter.SetRangeObserver([&](uint32_t first, uint32_t last, bool lastKnown) {
            Publish(t, lastKnown ? 2 : 1, first, last);
            if (lastKnown && !counter.joinable()) {
              const std::string path = t.seg->outputPath;
              try {
                counter = std::thread([&pictures, path] { pictures.store(KvMpegFile::CountPictures(path)); });
              } catch (...) {
                pictures.store(KvMpegFile::CountPictures(path));
              }
            }
          });
          f = static_cast<uint32_t>(t.first);
          l = static_cast<uint32_t>(t.last);
          int kind = 0;
          answer = splitter.Split(t.source, t.seg->outputPath, t.seg->audioPath, &f, &l, 0, &kind, &kind,
                                  t.firstOfList, t.lastOfList, t.seg->audioPath.empty());
          if (counter.joinable()) counter.join();
          if (answer == 0 && l >= f && pictures.load() < 0) pictures.store(KvMpegFile::CountPictures(t.seg->outputPath));
        } else if (services_.ShouldContinue()) {
          answer = -1;
        }
      } catch (...) {
        answer = -1;  // out of memory: the stretch is re-encoded
      }
      if (counter.joinable()) counter.join();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        t.answer = answer;
        t.realFirst = f;
        t.realLast = l;
        t.pictures = pictures.load();
        t.state = 3;
      }
      changed_.notify_all();
    }
  }

  std::vector<Task> tasks_;
  DeferredMpegJob services_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// A re-encoded stretch made while the cuts ran, kept until the list is closed.
struct EarlyPiece {
  double start = 0, end = 0;
  std::string video, audio;
};

// The timeline frames a cut covers, from its source frames, as TakeCopyResult places them.
double TimelineStartOf(const SmartSegment& seg, uint32_t f) {
  KvClip* clip = seg.clip;
  const double r = clip->GetFrameRate();
  return SmartRound(r * clip->GetStart()) - SmartRound(r * clip->GetInPoint()) + static_cast<double>(f);
}
double TimelineEndOf(const SmartSegment& seg, uint32_t l) {
  KvClip* clip = seg.clip;
  const double r = clip->GetFrameRate();
  const double in = clip->GetInPoint(), cs = clip->GetStart(), ce = clip->GetEnd();
  return SmartRound(r * ce) - SmartRound(r * (ce - cs + in)) + static_cast<double>(l) + 1;
}

}  // namespace

int KvMpegSmartTarget::CopyAndReencode(SmartSegmentList& list, int a, int b, bool soundByPieces) {
  KvJoblist* job = owner_;
  const double rate = edit_->GetFrameRate();
  std::vector<EarlyPiece> early;
  auto dropEarly = [&]() {
    for (EarlyPiece& e : early) {
      if (!e.video.empty()) job->DeleteTempFile(e.video);
      if (!e.audio.empty()) job->DeleteTempFile(e.audio);
    }
    early.clear();
  };

  // Every copy segment's files are named here, on the job's thread.
  std::vector<CopyRunner::Task> tasks;
  std::vector<int> taskOf(list.size(), -1);
  int k = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    SmartSegment& seg = *list[i];
    if (seg.kind != SmartSegment::kCopy) continue;
    CopyRunner::Task t;
    t.seg = &seg;
    t.step = ++k;
    t.firstOfList = i == 0;
    t.lastOfList = i + 1 == list.size();
    if (seg.clip) {
      SourceFramesOf(seg, &t.first, &t.last);
      t.source = seg.clip->GetSource()->GetFileName();
      t.timeCodeOrigin = a - static_cast<int64_t>(TimelineStartOf(seg, 0));
      seg.outputPath = job->MakeTempFile("edited_v");
      if (seg.copySound) seg.audioPath = job->MakeTempFile("edited_a");
      if (seg.outputPath.empty() || (seg.copySound && seg.audioPath.empty())) t.first = -1;
    } else {
      t.first = -1;
    }
    taskOf[i] = static_cast<int>(tasks.size());
    tasks.push_back(t);
  }
  const int copies = k;

  CopyRunner runner(std::move(tasks));
  if (copies > 0) {
    job->SetProgressStep(0, 1);
    runner.Start();
  }
  bool stop = false;
  // Waits until task i has reached `state`, handing on the cut's texts and progress meanwhile;
  // false on a stop.
  auto waitFor = [&](size_t i, int state) {
    for (;;) {
      CopyRunner::Task t = runner.Look(i, 20);
      runner.Services().Flush(job);
      if (!job->ShouldContinue()) {
        stop = true;
        return false;
      }
      if (t.state >= state) return true;
      job->ReportProgress(runner.Services().Progress());
    }
  };
  // A cut that has ended and failed: what lies beside it is planned anew.
  auto cutFailed = [&](const CopyRunner::Task& t) { return t.state == 3 && (t.answer != 0 || t.realLast < t.realFirst); };

  // The stretches between the cuts, while the cuts go on: each as soon as the cut before it
  // knows its last picture and the cut after it its first.  A cut that fails ends this; what
  // it changes is re-encoded once the list is closed.
  int step = copies;
  bool early_ok = true;
  for (size_t i = 0; i < list.size() && early_ok && !stop; ++i) {
    SmartSegment& seg = *list[i];
    if (seg.kind != SmartSegment::kReencode) continue;
    double start = seg.start, end = seg.end;
    if (i > 0 && taskOf[i - 1] >= 0) {
      if (!waitFor(static_cast<size_t>(taskOf[i - 1]), 2)) break;
      const CopyRunner::Task t = runner.Look(static_cast<size_t>(taskOf[i - 1]), 0);
      if (cutFailed(t)) break;
      start = TimelineEndOf(*t.seg, t.realLast);
    }
    if (i + 1 < list.size() && taskOf[i + 1] >= 0) {
      if (!waitFor(static_cast<size_t>(taskOf[i + 1]), 1)) break;
      const CopyRunner::Task t = runner.Look(static_cast<size_t>(taskOf[i + 1]), 0);
      if (cutFailed(t)) break;
      end = TimelineStartOf(*t.seg, t.realFirst);
    }
    if (i == 0) start = a;
    if (i + 1 == list.size()) end = b;
    if (end <= start) break;
    EarlyPiece e;
    e.start = start;
    e.end = end;
    e.video = job->MakeTempFile("filted_v");
    if (soundByPieces) e.audio = job->MakeTempFile("filted_a");
    if (e.video.empty() || (soundByPieces && e.audio.empty())) break;
    early.push_back(e);
    job->SetProgressStep(step, 1);
    job->LogResource(1103, ++step, static_cast<int>(start), static_cast<int>(end));
    const int ok = edit_->EncodeRange(SmartFrameToSeconds(rate, start), SmartFrameToSeconds(rate, end), e.video.c_str(),
                                      soundByPieces ? e.audio.c_str() : nullptr, 0);
    runner.Services().Flush(job);
    if (!job->ShouldContinue()) {
      stop = true;
      break;
    }
    // A failed encode is tried once more when the list is closed, and fails the run then.
    if (!ok) early_ok = false;
  }
  for (size_t i = 0; copies > 0 && !stop && i < runner.Tasks().size(); ++i)
    if (!waitFor(i, 3)) break;
  if (stop) runner.Stop();
  runner.Join();
  runner.Services().Flush(job);
  if (stop || !job->ShouldContinue()) {
    dropEarly();
    return -1;
  }

  // The cuts' answers, in list order; then the list tiles the range again.
  for (size_t i = 0; i < runner.Tasks().size(); ++i) {
    CopyRunner::Task& t = runner.Tasks()[i];
    if (!t.seg->clip) {
      TakeCopyResult(job, *t.seg, -1, 0, 0, -1);
      continue;
    }
    TakeCopyResult(job, *t.seg, t.answer, t.realFirst, t.realLast, t.pictures);
  }
  CloseSegments(list, a, b);

  // Each re-encoded stretch: the piece made early when its bounds held, else a new encode.
  k = copies;
  for (auto& segPtr : list) {
    SmartSegment& seg = *segPtr;
    if (seg.kind != SmartSegment::kReencode) continue;
    ++k;
    auto e = std::find_if(early.begin(), early.end(),
                          [&](const EarlyPiece& p) { return p.start == seg.start && p.end == seg.end; });
    if (e != early.end() && !e->video.empty()) {
      seg.outputPath = e->video;
      seg.audioPath = e->audio;
      early.erase(e);
      const int64_t pictures = KvMpegFile::CountPictures(seg.outputPath);
      if (pictures == static_cast<int64_t>(seg.end - seg.start) && (!soundByPieces || job->CheckOutputFile(seg.audioPath)) &&
          AdoptNeighbourHeaders(job, list, &seg))
        continue;
      // Not usable: made once more below.
      job->DeleteTempFile(seg.outputPath);
      if (!seg.audioPath.empty()) job->DeleteTempFile(seg.audioPath);
      seg.outputPath.clear();
      seg.audioPath.clear();
    }
    job->SetProgressStep(k - 1, 1);
    job->LogResource(1103, k, static_cast<int>(seg.start), static_cast<int>(seg.end));
    const int r = ReencodeSegment(job, edit_, list, seg, soundByPieces);
    if (r < 0) {
      dropEarly();
      return -1;
    }
    if (r == 0) {
      dropEarly();
      job->Error("The smart render stopped: a re-encoded stretch is missing.");
      return -2;
    }
  }
  dropEarly();
  return k;
}

int KvMpegSmartTarget::ReencodeSegment(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list,
                                       SmartSegment& seg, bool withSound) {
  const double rate = edit->GetFrameRate();
  seg.outputPath = job->MakeTempFile("filted_v");
  if (withSound) seg.audioPath = job->MakeTempFile("filted_a");
  if (seg.outputPath.empty() || (withSound && seg.audioPath.empty())) {
    job->Error("A working file for the re-encoded frames could not be made.");
    return 0;
  }
  const int ok = edit->EncodeRange(SmartFrameToSeconds(rate, seg.start), SmartFrameToSeconds(rate, seg.end),
                                   seg.outputPath.c_str(), withSound ? seg.audioPath.c_str() : nullptr, 0);
  if (!job->ShouldContinue()) return -1;
  const int64_t pictures = KvMpegFile::CountPictures(seg.outputPath);
  if (!ok || pictures <= 0 || (withSound && !job->CheckOutputFile(seg.audioPath))) {
    job->Error("Frames %d to %d could not be re-encoded.", static_cast<int>(seg.start), static_cast<int>(seg.end));
    return 0;
  }
  if (!AdoptNeighbourHeaders(job, list, &seg)) {
    job->Error("A re-encoded piece could not be prepared for the join.");
    return 0;
  }
  if (pictures != static_cast<int64_t>(seg.end - seg.start)) {
    job->Error("The re-encoded frames %d to %d hold %lld pictures where %d were expected.",
               static_cast<int>(seg.start), static_cast<int>(seg.end), static_cast<long long>(pictures),
               static_cast<int>(seg.end - seg.start));
    return 0;
  }
  return 1;
}

int KvMpegSmartTarget::AdoptNeighbourHeaders(KvJoblist* job, const SmartSegmentList& list, const SmartSegment* seg) {
  const std::string ref = ReferenceHeaderPiece(list, seg);
  if (ref.empty()) return 1;
  JoblistMpegJob services(job);
  return MpegFileJoiner::AdoptSequenceHeaders(&services, seg->outputPath, ref) < 0 ? 0 : 1;
}

int KvMpegSmartTarget::CopySegments(KvJoblist* job, SmartSegmentList& list) {
  int k = 0;
  const size_t count = list.size();
  for (size_t i = 0; i < count; ++i) {
    SmartSegment& seg = *list[i];
    if (seg.kind != SmartSegment::kCopy) continue;
    job->SetProgressStep(k, 1);
    ++k;
    CopySegment(job, seg, k, i == 0, i + 1 == count);
    if (!job->ShouldContinue()) return -1;
  }
  return k;
}

void KvMpegSmartTarget::DeletePieces(KvJoblist* job, SmartSegmentList& list, std::string& audioPath) {
  for (auto& seg : list) {
    if (!seg->outputPath.empty() && seg->outputPath.find("kvee://") == std::string::npos)
      job->DeleteTempFile(seg->outputPath);
    if (!seg->audioPath.empty()) job->DeleteTempFile(seg->audioPath);
  }
  if (!audioPath.empty()) job->DeleteTempFile(audioPath);
  list.clear();
  audioPath.clear();
}

int KvMpegSmartTarget::JoinAndMultiplex(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list,
                                        std::string& audioPath, int k, bool chained) {
  auto cleanUp = [&]() { DeletePieces(job, list, audioPath); };
  auto fail = [&](const char* what) {
    cleanUp();
    job->Error("%s", what);
    return 0;
  };
  if (list.empty() || list.front()->outputPath.empty())
    return fail("The smart render stopped: a piece of the picture is missing.");
  JoblistMpegJob services(job);
  const MpegStreamInfo& settings = edit->MpegSettings();
  const std::string video = list.front()->outputPath;
  std::vector<std::string> pieces;
  if (chained) {
    // Each piece as it will be read, in timeline order: the re-encoded ones count their time
    // codes on from their place, and only the last keeps its end code.
    const double a = list.front()->start;
    for (size_t i = 0; i < list.size(); ++i) {
      SmartSegment& seg = *list[i];
      if (seg.outputPath.empty()) return fail("The smart render stopped: a piece of the picture is missing.");
      const int64_t firstFrame = seg.kind == SmartSegment::kCopy ? -1 : static_cast<int64_t>(seg.start - a);
      if (!MpegFileJoiner::ChainPiece(&services, seg.outputPath, firstFrame, settings.frameRateCode, i + 1 == list.size()))
        return fail("The smart render stopped: the pieces of the picture could not be joined.");
      pieces.push_back(seg.outputPath);
    }
    if (!job->ShouldContinue()) {
      cleanUp();
      return 0;
    }
  }
  // Else the first piece receives all others, in timeline order.
  for (size_t i = 1; !chained && i < list.size(); ++i) {
    SmartSegment& seg = *list[i];
    if (seg.outputPath.empty()) return fail("The smart render stopped: a piece of the picture is missing.");
    MpegFileJoiner joiner(&services, settings.frameRateCode, edit->GetBitrate());
    const int ok = joiner.Append(video, seg.outputPath, 1);
    job->DeleteTempFile(seg.outputPath);
    seg.outputPath.clear();
    if (!job->ShouldContinue()) {
      cleanUp();
      return 0;
    }
    if (!ok) return fail("The smart render stopped: the pieces of the picture could not be joined.");
  }
  // The pieces are the multiplexer's to read now; they go after it.
  auto dropPieces = [&]() {
    for (const std::string& p : pieces)
      if (p != video) job->DeleteTempFile(p);
    job->DeleteTempFile(video);
  };
  for (auto& seg : list) seg->outputPath.clear();
  list.clear();
  if (!job->ShouldContinue()) {
    dropPieces();
    cleanUp();
    return 0;
  }

  job->SetProgressStep(k, 3);
  std::string audio;
  if (!audioPath.empty() && job->CheckOutputFile(audioPath)) audio = audioPath;
  else audioPath.clear();
  edit->CloseOutput();
  MpegMultiplexer mux(&services);
  if (chained) mux.SetVideoPieces(pieces);
  const std::string working = edit->GetWorkingPath();
  const int result = mux.Multiplex(video.c_str(), audio.empty() ? nullptr : audio.c_str(), working.c_str(),
                                   settings.kind, settings.vbr);
  dropPieces();
  cleanUp();
  job->SetProgressStep(k + 1, 0);
  // Only a written program stream is a finished output.
  edit->SetDone(result ? 1 : 0);
  return result;
}

bool KvMpegSmartTarget::CanCopySound(KvDShowEditTarget* edit, const SmartSegment& seg) {
  KvClip* clip = seg.clip;
  auto* source = clip ? dynamic_cast<KvMpegFile*>(clip->GetSource()) : nullptr;
  if (!source) return false;
  const MpegStreamInfo* info = source->GetStreamInfo();
  const MpegStreamInfo& want = edit->MpegSettings();
  // Layer II (code 2) is what the output's own sound is encoded in.
  if (!info || !info->programStream || !info->hasAudio || info->audioLayer != 2 ||
      info->audioBitRateIndex != want.audioBitRateIndex || info->audioFrequencyIndex != want.audioFrequencyIndex ||
      info->audioMode != want.audioMode)
    return false;
  const double rate = edit->GetFrameRate();
  const double from = SmartFrameToSeconds(rate, seg.start), to = SmartFrameToSeconds(rate, seg.end);
  const double slack = 0.25 / rate;  // a quarter frame: rounding of the clip's times
  auto overlaps = [&](const KvEditObj* o) { return o->GetStart() < to - slack && o->GetEnd() > from + slack; };
  const std::vector<KvClip*>& tracks = edit->AudioTracks();
  KvClip* sound = nullptr;
  for (size_t n = 0; n < tracks.size(); ++n) {
    KvClip* track = tracks[n];
    for (int i = 0; i < track->GetFilterCount(); ++i)
      if (overlaps(track->GetFilter(i))) return false;
    for (int i = 0; i < track->GetChildCount(); ++i) {
      KvClip* c = track->GetChild(i);
      if (!overlaps(c)) continue;
      if (n != 0 || sound) return false;  // sound mixed from more than one clip
      sound = c;
    }
  }
  // The same file, placed the same way, over the whole span.
  return sound && sound->GetSource() == clip->GetSource() && sound->GetStart() <= from + slack &&
         sound->GetEnd() >= to - slack &&
         std::fabs((sound->GetStart() - sound->GetInPoint()) - (clip->GetStart() - clip->GetInPoint())) < slack;
}

namespace {

// The frame at `p` (n bytes left) when it starts with an MPEG-1 audio header of Layer I or II:
// its length in bytes, its sample rate and its samples; 0 when no header is there.
size_t AudioFrameAt(const uint8_t* p, size_t n, int* sampleRate, int* samples) {
  static const int kLayer2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  static const int kLayer1[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
  static const int kRates[4] = {44100, 48000, 32000, 0};
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xF8) != 0xF8) return 0;
  const int layer = (p[1] >> 1) & 3;  // 3 Layer I, 2 Layer II
  const int kbps = layer == 2 ? kLayer2[p[2] >> 4] : layer == 3 ? kLayer1[p[2] >> 4] : 0;
  const int hz = kRates[(p[2] >> 2) & 3];
  const int pad = (p[2] >> 1) & 1;
  if (kbps == 0 || hz == 0) return 0;
  *sampleRate = hz;
  *samples = layer == 3 ? 384 : 1152;
  return layer == 3 ? static_cast<size_t>((12 * kbps * 1000 / hz + pad) * 4)
                    : static_cast<size_t>(144 * kbps * 1000 / hz + pad);
}

}  // namespace

int KvMpegSmartTarget::JoinSound(KvJoblist* job, const SmartSegmentList& list, double rate, int a,
                                 std::string& audioPath) {
  audioPath = job->MakeTempFile("audio_full");
  if (audioPath.empty()) {
    job->Error("A working file for the sound could not be made.");
    return 0;
  }
  std::FILE* out = std::fopen(audioPath.c_str(), "wb");
  if (!out) {
    job->Error("The sound file \"%s\" could not be made.", audioPath.c_str());
    return 0;
  }
  bool ok = true, writeFailed = false;
  int64_t written = 0;             // frames written so far
  int sampleRate = 0, samples = 0; // of the first frame: every piece must have them
  std::vector<uint8_t> last;       // the frame written last
  auto put = [&](const uint8_t* p, size_t n) {
    if (std::fwrite(p, 1, n, out) != n) writeFailed = true;
    last.assign(p, p + n);
    ++written;
  };
  for (const auto& seg : list) {
    if (!ok || writeFailed) break;
    std::FILE* in = seg->audioPath.empty() ? nullptr : std::fopen(seg->audioPath.c_str(), "rb");
    if (!in) {
      job->Error("A piece of the sound is missing.");
      ok = false;
      break;
    }
    // The frames that end this segment's sound where its pictures end.
    const double seconds = (seg->end - a) / rate;
    std::vector<uint8_t> buf;
    size_t at = 0;
    bool eof = false;
    int64_t wanted = -1;
    for (;;) {
      if (buf.size() - at < 8192 && !eof) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
        at = 0;
        const size_t had = buf.size();
        buf.resize(had + (1 << 20));
        const size_t got = std::fread(buf.data() + had, 1, 1 << 20, in);
        buf.resize(had + got);
        if (got == 0) eof = true;
        if (std::ferror(in)) {
          job->Error("The sound piece \"%s\" could not be read.", seg->audioPath.c_str());
          ok = false;
          break;
        }
      }
      if (at >= buf.size()) break;
      int hz = 0, n = 0;
      const size_t len = AudioFrameAt(buf.data() + at, buf.size() - at, &hz, &n);
      if (len == 0 || len > buf.size() - at) {
        if (len > buf.size() - at && eof) break;  // a frame cut short at the end
        ++at;                                     // no frame here: look further
        continue;
      }
      if (sampleRate == 0) {
        sampleRate = hz;
        samples = n;
      } else if (hz != sampleRate || n != samples) {
        job->Error("The sound pieces are of different kinds and cannot be joined.");
        ok = false;
        break;
      }
      if (wanted < 0) wanted = std::llround(seconds * sampleRate / samples);
      if (written < wanted) put(buf.data() + at, len);
      at += len;
    }
    std::fclose(in);
    if (!ok) break;
    if (wanted < 0 && sampleRate > 0) wanted = std::llround(seconds * sampleRate / samples);
    // A piece short of frames: its last frame again, so the next piece starts in its place.
    while (!last.empty() && written < wanted && !writeFailed) put(last.data(), last.size());
  }
  if (std::fflush(out) != 0 || std::ferror(out)) writeFailed = true;
  if (std::fclose(out) != 0) writeFailed = true;
  if (ok && writeFailed) job->Error("The sound file \"%s\" could not be written (disk full?).", audioPath.c_str());
  if (ok && !writeFailed && written == 0) {
    job->Error("The sound pieces hold no sound.");
    ok = false;
  }
  // The pieces are used up either way.
  for (const auto& seg : list)
    if (!seg->audioPath.empty()) {
      job->DeleteTempFile(seg->audioPath);
      seg->audioPath.clear();
    }
  return ok && !writeFailed ? 1 : 0;
}
