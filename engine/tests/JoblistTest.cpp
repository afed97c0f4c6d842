// Job lists through the facade: synchronous and started runs, notifications, cancellation,
// temporary files, progress and virtual file names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestDoubles.h"
#include "TestEnv.h"
#include "engine/EditRes.h"
#include "engine/Engine.h"
#include "engine/KvJoblist.h"
#include "engine/KvProcessor.h"

namespace {

// One notification as the callback got it. The strings are copies, so a note can be read after the
// call has returned, and the thread id lets a test tell the job thread from its own.
struct Note {
  int code;
  std::string text;
  std::string joblist;
  std::thread::id thread;
};

// Collects notifications for the tests. The mutex is needed because Proc can run on a job thread
// while the test thread reads the notes.
struct Recorder {
  std::mutex m;
  std::vector<Note> notes;
  // Written into the answer of a code 40 question: 1 lets the temporary file be deleted, 0 keeps
  // it.
  int answer40 = 1;

  // Static, so that it can be passed as a plain function; the recorder travels in the user
  // pointer. Null texts are stored as empty strings. Code 40 must bring an answer preset to 1, and
  // the other codes must bring none.
  static int Proc(void* user, const char* joblist, int code, const char* text, int* answer) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->m);
    r->notes.push_back({code, text ? text : "", joblist ? joblist : "", std::this_thread::get_id()});
    if (code == 40) {
      EXPECT_NE(answer, nullptr);
      EXPECT_EQ(*answer, 1);
      *answer = r->answer40;
    } else {
      EXPECT_EQ(answer, nullptr);
    }
    return 0;
  }
  // Copies under the lock, so the caller can walk the result without it. Nothing is cleared, so
  // counts and positions include the notes of earlier steps in the same test.
  std::vector<Note> Take() {
    std::lock_guard<std::mutex> lock(m);
    return notes;
  }
  std::vector<Note> Codes(int code) {
    std::vector<Note> out;
    for (auto& n : Take())
      if (n.code == code) out.push_back(n);
    return out;
  }
};

class Joblists : public ::testing::Test {
 protected:
  void SetUp() override { EngineInit(); }
  void TearDown() override { EngineExit(); }
  // The recorder doubles as the callback's user pointer. A null recorder gives a job list without
  // any callback.
  KvJoblist* Make(const char* name, Recorder* r, const std::string& folder = {}) {
    return static_cast<KvJoblist*>(EngineCreateJoblist(name, r ? Recorder::Proc : nullptr, r, folder.c_str()));
  }
};

// Polls for about ten seconds at most (1000 times 10 ms) and then returns without a failure, so
// the caller has to check the outcome itself.
void WaitUntilIdle(EngineHandle jl) {
  for (int i = 0; i < 1000 && EngineIsJoblistRunning(jl); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(Joblists, SynchronousRunReportsEveryCodeAndAsksToContinueBetweenTargets) {
  Recorder rec;
  KvJoblist* jl = Make("Splitter", &rec);
  ASSERT_TRUE(editres::IsLoaded());
  std::vector<std::string> order;
  int dummy = 0;
  auto* a = new RecordingTarget(jl, "a");
  a->log = &order;
  a->during = [&](RecordingTarget*) {
    // Weights 3 and 1 give the first step 0 to 75 and the second 75 to 100. Half of the first is
    // 37.5, sent as 37; 100.7 percent of the second is 100.175, sent as 100.
    jl->SetProgressWeights({3, 1});
    jl->SetProgressStep(0, 1);  // 0
    jl->ReportProgress(50);     // 37
    jl->ReportProgress(50);     // same percent: nothing
    jl->ReportProgress(20);     // lower: nothing
    jl->SetProgressStep(1, 1);  // 75
    jl->ReportProgress(100.7);  // 100
    jl->Message("plain %d", 7);
    jl->Log("line %s", "x");
    jl->Error("bad %d", 3);
    jl->LogResource(editres::IDS_CLIP, 1, "/media/a.mpg", 250, 500);
    jl->LogResource(editres::IDS_MERGE_START);
    jl->LogResource(9999);  // a string the library lacks: an empty line is still sent
    jl->NotifyValue(30, reinterpret_cast<intptr_t>(&dummy));
    jl->NotifyValue(30, 0);
  };
  auto* b = new RecordingTarget(jl, "b");
  auto* c = new RecordingTarget(jl, "c");
  b->log = c->log = &order;
  b->result = 0;  // a failing target does not stop the list
  jl->AddTarget(a);
  jl->AddTarget(b);
  jl->AddTarget(c);
  EXPECT_EQ(EngineGetTargetCount(jl), 3);
  EXPECT_EQ(EngineGetTarget(jl, 1), b);
  EXPECT_EQ(EngineGetTarget(jl, 3), nullptr);

  // Continue callback that answers nonzero until its call count reaches stopAfter. runningSeen
  // stays true only if the list reported itself running at each call.
  struct Cont {
    int calls = 0;
    int stopAfter = 100;
    bool runningSeen = true;
    EngineHandle jl;
    static int Proc(void* u) {
      auto* c = static_cast<Cont*>(u);
      c->runningSeen = c->runningSeen && EngineIsJoblistRunning(c->jl);
      return ++c->calls < c->stopAfter;
    }
  } cont;
  cont.jl = jl;
  // The result is 1 although b returned 0: a target's failure is not the run's failure.
  EXPECT_EQ(EngineRunJoblist(jl, Cont::Proc, &cont, nullptr), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // One call for each target, so the question also comes after the last one.
  EXPECT_EQ(cont.calls, 3);
  EXPECT_TRUE(cont.runningSeen);
  EXPECT_FALSE(EngineIsJoblistRunning(jl));

  std::vector<std::string> progress;
  for (auto& n : rec.Codes(20)) progress.push_back(n.text);
  EXPECT_EQ(progress, (std::vector<std::string>{"0.000000", "37.000000", "75.000000", "100.000000"}));
  // A snapshot: the reports made later in this test do not reach the searches below.
  auto notes = rec.Take();
  auto find = [&](int code) {
    std::vector<std::string> out;
    for (auto& n : notes)
      if (n.code == code) out.push_back(n.text);
    return out;
  };
  EXPECT_EQ(find(11), (std::vector<std::string>{"plain 7"}));
  EXPECT_EQ(find(13), (std::vector<std::string>{"bad 3"}));
  EXPECT_EQ(find(12), (std::vector<std::string>{"line x", "Clip 1: /media/a.mpg, frames 250 to 500",
                                                "Merging the clips without re-encoding", ""}));
  EXPECT_EQ(find(30), (std::vector<std::string>{std::to_string(reinterpret_cast<intptr_t>(&dummy)), "0"}));
  for (auto& n : notes) EXPECT_EQ(n.joblist, "Splitter");

  // Outside a run the same reports carry codes 1, 2 and 3.
  jl->Message("m");
  jl->Log("l");
  jl->Error("e");
  auto after = rec.Take();
  // Stops the test before the subtractions below could wrap around. The notes of the run are still
  // in front, which is why only the last three are looked at.
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[after.size() - 3].code, 1);
  EXPECT_EQ(after[after.size() - 2].code, 2);
  EXPECT_EQ(after[after.size() - 1].code, 3);

  // A continue callback that answers 0 after the first target stops the list.
  order.clear();
  cont.calls = 0;
  // The first call counts to 1, and 1 < 1 is false, so the answer is 0 once a has run. Unlike a
  // failed target, this makes the run itself return 0.
  cont.stopAfter = 1;
  EXPECT_EQ(EngineRunJoblist(jl, Cont::Proc, &cont, nullptr), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));

  // One target alone, then all of them again.
  order.clear();
  // The call count goes on from the run before, so the limit is raised well out of reach again.
  cont.stopAfter = 100;
  EXPECT_EQ(EngineRunJoblist(jl, Cont::Proc, &cont, c), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"c"}));
  order.clear();
  EXPECT_EQ(EngineRunJoblist(jl, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Joblists, ProgressTilesStepsAndSubSteps) {
  Recorder rec;
  KvJoblist* jl = Make("P", &rec);
  // A single step spans 0 to 100. Its three sub-steps are a third each, so sub-step 1 starts at
  // 33.3, sent as 33, and its middle is 50.
  jl->SetProgressSteps(1);
  jl->SetProgressStep(0, 3);  // 0..100 in thirds
  jl->SetProgressSubStep(1);  // 33..66
  jl->ReportProgress(50);     // 50
  // The first step now spans 3/5 of the whole, 0 to 60, in sub-steps of 20. The 0 that follows is
  // sent although 50 went out before: the rule against lower percentages does not carry over to
  // the new steps.
  jl->SetProgressWeights({3, 2});
  jl->SetProgressStep(0, 3);  // 0..60
  jl->SetProgressSubStep(1);  // 20..40
  jl->ReportProgress(50);     // 30
  jl->SetProgressStep(2, 1);  // past the end: 100
  std::vector<std::string> got;
  for (auto& n : rec.Codes(20)) got.push_back(n.text);
  EXPECT_EQ(got, (std::vector<std::string>{"0.000000", "33.000000", "50.000000", "0.000000", "20.000000",
                                           "30.000000", "100.000000"}));
  // Without a callback nothing is computed or sent, and nothing breaks.
  KvJoblist* quiet = Make("Q", nullptr);
  quiet->SetProgressSteps(2);
  quiet->SetProgressStep(0, 1);
  // Far outside the range of an int, where a plain conversion would be undefined behaviour.
  quiet->ReportProgress(1e300);
  quiet->ReportProgress(-1e300);
  // The mapping itself works without a callback: step 0 of two equal ones covers 0 to 50, so its
  // 100 is 50 overall.
  EXPECT_EQ(quiet->MapProgress(100), 50);
}

TEST_F(Joblists, StartedRunWorksOnItsOwnThreadAndStopsBetweenTargetsOnCancel) {
  Recorder rec;
  KvJoblist* jl = Make("Editor", &rec);
  EngineCancelFlag cancel{0};
  // Set from inside the first target. Cancelling before that could stop the list with nothing run,
  // and the order checked below would be empty.
  std::atomic<int> firstRunning{0};
  std::vector<std::string> order;  // written by the job thread only, read after it ends
  auto* a = new RecordingTarget(jl, "a");
  a->log = &order;
  a->during = [&](RecordingTarget*) {
    jl->Log("working");
    firstRunning = 1;
    while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto* b = new RecordingTarget(jl, "b");
  b->log = &order;
  jl->AddTarget(a);
  jl->AddTarget(b);

  EXPECT_EQ(EngineStartJoblist(jl, &cancel, nullptr), 1);
  // Cannot be missed by a quick run: the first target does not return until cancel is set.
  EXPECT_TRUE(EngineIsJoblistRunning(jl));
  EXPECT_EQ(EngineStartJoblist(jl, &cancel, nullptr), 0);  // already running
  while (!firstRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel = 1;
  WaitUntilIdle(jl);
  EXPECT_FALSE(EngineIsJoblistRunning(jl));
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  auto logs = rec.Codes(12);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "working");
  EXPECT_NE(logs[0].thread, std::this_thread::get_id());

  // Started again without a cancel: both run.
  order.clear();
  cancel = 0;
  // Must go before the restart: the old function waits for the cancel flag, which is 0 again, and
  // would never return.
  a->during = nullptr;
  EXPECT_EQ(EngineStartJoblist(jl, nullptr, nullptr), 1);
  WaitUntilIdle(jl);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

// The target loops until ShouldContinue turns false, which only the deletion brings about here.
// The test first waits for started, so that the deletion meets a target at work.
TEST_F(Joblists, DeletingARunningJobListStopsAndJoinsItsWorker) {
  Recorder rec;
  KvJoblist* jl = Make("Editor", &rec);
  std::atomic<int> started{0}, sawStop{0};
  auto* t = new RecordingTarget(jl, "t");
  t->during = [&](RecordingTarget*) {
    started = 1;
    while (jl->ShouldContinue()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawStop = 1;
  };
  jl->AddTarget(t);
  ASSERT_EQ(EngineStartJoblist(jl, nullptr, nullptr), 1);
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(EngineDeleteJoblist(jl), 1);
  // Read straight after the deletion with no waiting, so this holds only if deleting returns after
  // the worker has left the target, which uses locals of this test.
  EXPECT_EQ(sawStop.load(), 1);
  EXPECT_EQ(EngineGetTargetCount(EngineCreateJoblist("next", nullptr, nullptr, "")), 0);
}

// Makes the launch of the worker fail on demand, so the error path of Start can be tested without
// exhausting the system's threads.
class NoThreadJoblist : public KvJoblist {
 public:
  using KvJoblist::KvJoblist;

 protected:
  bool LaunchWorker() override { return false; }
};

TEST_F(Joblists, AWorkerThatCannotBeCreatedClearsTheRunningFlagAndReportsAnError) {
  Recorder rec;
  NoThreadJoblist jl("Editor", Recorder::Proc, &rec, "");
  jl.AddTarget(new RecordingTarget(&jl));
  EXPECT_EQ(jl.Start(nullptr, nullptr), 0);
  EXPECT_EQ(jl.IsRunning(), 0);
  // Code 3 and not 13: the error goes out as a report made outside a run.
  auto errors = rec.Codes(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].text.find("thread"), std::string::npos);
}

TEST_F(Joblists, TemporaryFilesAreCreatedExclusivelyWithoutChangingTheCurrentDirectory) {
  Recorder rec;
  std::string base = cwtest::MakeTempDir("jobtmp");
  std::string folder = base + "/work";  // missing: made on first use
  KvJoblist* one = Make("one", &rec, folder);
  // The same folder with a trailing slash. The names expected below show that no second slash gets
  // in.
  KvJoblist* two = Make("two", &rec, folder + "/");
  char before[4096], after[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  std::string a = one->MakeTempFile("tmp_ai");
  EXPECT_EQ(a, folder + "/tmp_ai");
  EXPECT_TRUE(FileExists(a));
  std::string b = two->MakeTempFile("tmp_ai");  // the other job list sees the name taken
  EXPECT_EQ(b, folder + "/tmp_ai2");
  // Both kinds of slash count as separators, and only the last part of the name is kept.
  std::string c = one->MakeTempFile("C:\\old\\dir/filted_v.avi");
  EXPECT_EQ(c, folder + "/filted_v.avi");
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(one->MakeTempFile("filted_v.avi"), folder + "/filted_v2.avi");
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);

  // Two job lists making names in one folder at the same time never share one.
  std::vector<std::string> fromOne, fromTwo;
  // Each thread fills its own vector, and the two are merged only after both joins, so the vectors
  // need no lock.
  std::thread t1([&] {
    for (int i = 0; i < 40; ++i) fromOne.push_back(one->MakeTempFile("edited_v"));
  });
  std::thread t2([&] {
    for (int i = 0; i < 40; ++i) fromTwo.push_back(two->MakeTempFile("edited_v"));
  });
  t1.join();
  t2.join();
  std::vector<std::string> all = fromOne;
  all.insert(all.end(), fromTwo.begin(), fromTwo.end());
  // adjacent_find sees only neighbours, so equal names have to be sorted together first.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 80u);

  // Deleting: unknown paths are left alone; the question decides.
  std::string foreign = folder + "/foreign";
  WriteFileText(foreign, "x");
  EXPECT_EQ(one->DeleteTempFile(foreign), 0);
  EXPECT_TRUE(FileExists(foreign));
  rec.answer40 = 0;
  EXPECT_EQ(one->DeleteTempFile(a), 0);
  EXPECT_TRUE(FileExists(a));
  // No second question is asked, as the count below shows, and the file stays on disk; that is why
  // tmp_ai is still in the folder at the end.
  EXPECT_EQ(one->DeleteTempFile(a), 0);  // forgotten after the first question
  EXPECT_EQ(rec.Codes(40).size(), 1u);
  rec.answer40 = 1;
  EXPECT_EQ(one->DeleteTempFile(c), 1);
  EXPECT_FALSE(FileExists(c));
  auto questions = rec.Codes(40);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1].text, c);

  // An empty temporary output is offered for deletion and deleted; a filled one is kept.
  std::string empty = one->MakeTempFile("edited_a");
  EXPECT_EQ(one->CheckOutputFile(empty), 0);
  EXPECT_FALSE(FileExists(empty));
  EXPECT_EQ(rec.Codes(40).size(), 3u);
  std::string full = one->MakeTempFile("edited_a");
  WriteFileText(full, "data");
  EXPECT_EQ(one->CheckOutputFile(full), 1);
  EXPECT_EQ(one->CheckOutputFile(folder + "/missing"), 0);
  EXPECT_EQ(one->CheckOutputFile(""), 0);

  // Deleting the job lists deletes what they still remember, without asking.
  size_t asked = rec.Codes(40).size();
  EngineDeleteJoblist(one);
  EngineDeleteJoblist(two);
  EXPECT_EQ(rec.Codes(40).size(), asked);
  // The filled edited_a is gone too: being kept by CheckOutputFile does not make the job list
  // forget it. Left are the file it never made and the one it forgot.
  EXPECT_EQ(ListDir(folder), (std::vector<std::string>{"foreign", "tmp_ai"}));
}

TEST_F(Joblists, FormatsFromTheBundleAreUsedOnlyWhenTheyMatchTheirArguments) {
  Recorder rec;
  KvJoblist* jl = Make("R", &rec);
  editres::Free();
  jl->LogResource(editres::IDS_CLIP, 1, "a", 2, 3);  // no library: nothing is sent
  EXPECT_TRUE(rec.Take().empty());
  ASSERT_TRUE(editres::Load("cwtest_editres_bad"));
  jl->LogResource(editres::IDS_CLIP, 1, "/x.mpg", 2, 3);
  jl->ErrorResource(editres::IDS_COPY_SEGMENT, 4, 5, 6);
  jl->LogResource(editres::IDS_MERGE_START);
  auto notes = rec.Take();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].code, 2);
  // Sent as the raw format. Its placeholders do not fit the arguments, and in a printf call %n
  // would write to memory.
  EXPECT_EQ(notes[0].text, "Clip %s of %d: %n%s");
  EXPECT_EQ(notes[1].code, 3);
  // One placeholder for three arguments is also a mismatch, so the text stays unformatted.
  EXPECT_EQ(notes[1].text, "Segment %d");
  EXPECT_EQ(notes[2].text, "Merge %s");
  editres::Free();
  editres::Load();
  EXPECT_EQ(KvJoblist::LoadText(editres::IDS_NO_COMPRESSION), "(No compression)");
}

TEST_F(Joblists, PropertiesAndVirtualFileNames) {
  KvJoblist* jl = Make("V", nullptr, "/data/tmp");
  jl->SetProperty("progressview", "0");
  std::string v;
  EXPECT_EQ(jl->GetProperty("ProgressView", v), 1);
  EXPECT_EQ(v, "0");
  EXPECT_EQ(jl->GetIntProperty("NetMinimumFrames", 1800), 1800);
  // After a null value the property reads as 0 and not as the default 1, so it still counts as
  // set. Names match in any case.
  EngineSetJoblistProperty(jl, "ProgressView", nullptr);
  EXPECT_EQ(jl->GetIntProperty("PROGRESSVIEW", 1), 0);

  struct Case {
    const char* name;
    int result;
    const char* path;
  } cases[] = {
      {"/kvee_tmp/part1.m2v", 1, "/data/tmp/part1.m2v"},
      {"x/kvee_tmp/part1.m2v", 1, "/data/tmp/part1.m2v"},
      {"kvee:///home/u/a.mpg", 1, "/home/u/a.mpg"},
      {"kvee:///kvee_tmp/x", 1, "/data/tmp/x"},
      {"kvee://nobody/home/u/a.mpg", 0, ""},
      {"/home/u/Plain.MPG", 1, "/home/u/Plain.MPG"},
  };
  for (const Case& c : cases) {
    // A non-null start value, never dereferenced, shows that ResolvePath resets the stream even
    // when it fails or finds a local path.
    KvProviderStream* s = reinterpret_cast<KvProviderStream*>(1);
    std::string path;
    EXPECT_EQ(jl->ResolvePath(c.name, &s, &path), c.result) << c.name;
    EXPECT_EQ(s, nullptr) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
  }
}

// Empty stream that deletes itself in Close, so it must come from new and must not be touched
// after Close.
class FakeStream : public KvProviderStream {
 public:
  int Seek(int64_t, int) override { return 1; }
  int Read(void*, uint32_t, uint32_t* read) override {
    *read = 0;
    return 0;
  }
  int64_t Size() override { return 0; }
  void Close() override { delete this; }
};

class FakeProcessor : public KvProcessor {
 public:
  std::string GetName() override { return "Remote"; }
  KvProviderStream* OpenStream(const std::string& path) override {
    // Recorded before the outcome is decided, so refused paths show up in the list as well.
    opened.push_back(path);
    return path == "/none" ? nullptr : new FakeStream;
  }
  std::vector<std::string> opened;
};

class ProcessorJoblist : public KvJoblist {
 public:
  // Puts the processor straight into the inherited list. The test declares the processor before
  // the job list, so it is destroyed after it.
  explicit ProcessorJoblist(KvProcessor* p) : KvJoblist("N", nullptr, nullptr, "/t") { processors_.push_back(p); }
};

TEST(VirtualNames, AProcessorsNameOpensAStreamOnIt) {
  FakeProcessor proc;
  ProcessorJoblist jl(&proc);
  KvProviderStream* s = nullptr;
  std::string path;
  // The name between the slashes matches "Remote" in any case, and the processor gets the path
  // without scheme and name.
  EXPECT_EQ(jl.ResolvePath("kvee://remote/data/x.mpg", &s, &path), 1);
  ASSERT_NE(s, nullptr);
  s->Close();
  EXPECT_EQ(path, "/data/x.mpg");
  EXPECT_EQ(jl.ResolvePath("kvee://Remote/none", &s, &path), 0);
  // s still held the address of the closed stream, so a refused open has to overwrite it.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(proc.opened, (std::vector<std::string>{"/data/x.mpg", "/none"}));
  EXPECT_EQ(jl.GetProcessorCount(), 1);
  // Index 1 is one past the single processor and gives null.
  EXPECT_EQ(jl.GetProcessor(1), nullptr);
}

}  // namespace
