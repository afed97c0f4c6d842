// The output target base: defaults, derived formats, the observer protocol and the output
// contract (the user's file is only replaced by a good run).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestDoubles.h"
#include "TestEnv.h"
#include "engine/Engine.h"
#include "engine/KvClip.h"
#include "engine/KvJoblist.h"
#include "engine/KvTargetInst.h"

namespace {

// Collects the joblist's notifications. Proc is static so that it can serve as a plain callback,
// and it gets the object back through the user pointer. Both vectors grow together, so codes[i]
// and texts[i] belong to the same notification; text must not be null, because it becomes a
// std::string.
struct Errors {
  std::vector<int> codes;
  std::vector<std::string> texts;
  static int Proc(void* u, const char*, int code, const char* text, int*) {
    auto* e = static_cast<Errors*>(u);
    e->codes.push_back(code);
    e->texts.push_back(text);
    return 0;
  }
};

// Each test gets a freshly initialised engine and one joblist. The joblist is given the address of
// errors as callback data, so errors has to stay in place for as long as notifications can arrive.
class Targets : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    jl = static_cast<KvJoblist*>(EngineCreateJoblist("T", Errors::Proc, &errors, ""));
  }
  void TearDown() override { EngineExit(); }
  // The new target is handed to the joblist at once, and the tests never delete the returned
  // pointer themselves.
  RecordingTarget* Add() {
    auto* t = new RecordingTarget(jl);
    jl->AddTarget(t);
    return t;
  }
  Errors errors;
  KvJoblist* jl = nullptr;
};

TEST_F(Targets, DefaultsResetAndDerivedFormats) {
  RecordingTarget* t = Add();
  EXPECT_DOUBLE_EQ(t->GetFrameRate(), 29.97);
  int w, h, rate;
  double fps;
  EXPECT_EQ(t->GetPreviewSettings(&w, &h, &fps, &rate), 44100);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_DOUBLE_EQ(fps, 29.97);
  EXPECT_EQ(EngineGetTargetType(t), 1);

  EXPECT_EQ(EngineSetTargetProperties(t, ""), 0);
  EXPECT_EQ(t->GetVideoFormat()->biWidth, 352);
  EXPECT_EQ(t->GetVideoFormat()->biHeight, 240);
  EXPECT_EQ(t->GetVideoFormat()->biBitCount, 24);
  EXPECT_EQ(t->GetBitrate(), 1150000);
  EXPECT_EQ(t->GetAudioFormat()->nSamplesPerSec, 44100u);
  EXPECT_EQ(t->GetAudioFormat()->nChannels, 2);
  EXPECT_EQ(t->GetAudioFormat()->wBitsPerSample, 16);
  EXPECT_EQ(t->IsFormatValid(), 0);

  t->GetVideoFormat()->biWidth = 720;
  t->GetVideoFormat()->biHeight = 576;
  t->GetAudioFormat()->nSamplesPerSec = 48000;
  // Zeroed on purpose: DeriveFormat has to put the 16 bits back before it can work out the sizes.
  // Two channels of 16 bits give a block of 4 bytes, and 4 * 48000 gives 192000 bytes per second.
  t->GetAudioFormat()->wBitsPerSample = 0;
  t->DeriveFormat();
  EXPECT_EQ(t->GetVideoFormat()->biSize, 40u);
  // Three bytes per pixel: 3 * 576 * 720 = 1244160. A row of 2160 bytes is already a multiple of
  // four, so row padding would not change the figure.
  EXPECT_EQ(t->GetVideoFormat()->biSizeImage, 3u * 576 * 720);
  EXPECT_EQ(t->GetAudioFormat()->wBitsPerSample, 16);
  EXPECT_EQ(t->GetAudioFormat()->nBlockAlign, 4);
  EXPECT_EQ(t->GetAudioFormat()->nAvgBytesPerSec, 4u * 48000);
  EXPECT_EQ(t->IsFormatValid(), 1);
}

TEST_F(Targets, EndTimeIsTheLastClipsAndCopySettingsLeavesPropertiesAndPreview) {
  RecordingTarget* t = Add();
  FixedFile* f = new FixedFile(jl, "/m/a.mpg", 100);
  jl->AddFile(f);
  EngineAddClip(t, f, 0, 5, 0);
  EngineAddClip(t, f, 0, 1, 2);
  // The clip added last sits at 2 and lasts 1, which gives 3, although the first clip reaches to
  // 5. The end is therefore not the maximum over the clips.
  EXPECT_DOUBLE_EQ(t->GetEndTime(), 3.0);

  RecordingTarget* src = Add();
  ASSERT_EQ(EngineSetTargetProperties(src, "width=720;height=576;framerate=25;samplerate=48000"), 1);
  EngineConfigureTarget(nullptr, src, "subtype=mpeg2|dvd;");
  RecordingTarget* dst = Add();
  // The destination starts with values that differ from the source, so each check below can tell a
  // copied value from a kept one: the width goes from 352 to 720, while EXTRA and the preview size
  // stay.
  EngineSetTargetProperties(dst, "width=352;height=288;framerate=25;samplerate=44100;extra=1");
  EngineSetPreviewSettings(dst, 160, 120, 10, 22050);
  EXPECT_EQ(EngineCopyTargetSettings(dst, src), 1);
  EXPECT_EQ(dst->GetVideoFormat()->biWidth, 720);
  EXPECT_EQ(dst->GetAudioFormat()->nSamplesPerSec, 48000u);
  // The capability text was given in lower case; keys and values are stored in upper case, and the
  // value is split at the bar into a list.
  EXPECT_EQ(dst->GetCapabilityMap().at("SUBTYPE"), (std::vector<std::string>{"MPEG2", "DVD"}));
  EXPECT_EQ(dst->GetPropertyMap().at("EXTRA"), "1");
  int w, h, rate;
  double fps;
  dst->GetPreviewSettings(&w, &h, &fps, &rate);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(rate, 22050);
}

// The stages share one target and one folder, and their order matters. After each run the folder
// listing shows that the working file is gone, so the output is opened again before the next run.
TEST_F(Targets, TheUsersFileIsKeptByFailedAndStoppedRunsAndReplacedByAGoodOne) {
  std::string dir = cwtest::MakeTempDir("output");
  std::string out = dir + "/movie.mpg";
  // The length is passed because the text holds a zero byte: 8 + 1 + 5 = 14. Without it the string
  // would end after "precious" and the comparison would miss the bytes behind it.
  const std::string original = std::string("precious\0bytes", 14);
  WriteFileText(out, original);

  RecordingTarget* t = Add();
  ASSERT_EQ(EngineOpenTargetOutput(t, out.c_str()), 1);
  EXPECT_EQ(ReadFileText(out), original);  // not truncated before the run
  EXPECT_STREQ(EngineGetTargetOutputName(t), out.c_str());
  std::string work = t->GetWorkingPath();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // working file lies in the output's own folder.
  EXPECT_EQ(work.rfind(dir + "/", 0), 0u);
  EXPECT_EQ(work.substr(work.size() - 4), ".mpg");
  EXPECT_TRUE(FileExists(work));

  // A second target on the same output gets a working file of its own.
  RecordingTarget* other = Add();
  ASSERT_EQ(other->OpenOutput(out), 1);
  EXPECT_NE(other->GetWorkingPath(), work);
  jl->RemoveTarget(other);
  EXPECT_EQ(ListDir(dir).size(), 2u);  // the output and t's working file

  // A failed run.
  t->result = 0;
  // The double writes its payload even when it answers 0, so this run leaves real content in the
  // working file that must not reach the output.
  t->payload = "half written";
  EXPECT_EQ(EngineRunJoblist(jl, nullptr, nullptr, t), 0);
  EXPECT_EQ(ReadFileText(out), original);
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"movie.mpg"}));

  // A stopped run: the target sees the stop and gives up.
  ASSERT_EQ(t->OpenOutput(out), 1);
  t->during = [this](RecordingTarget* self) {
    if (!jl->ShouldContinue()) self->result = 0;
  };
  EXPECT_EQ(EngineRunJoblist(jl, [](void*) { return 0; }, nullptr, t), 0);
  EXPECT_EQ(ReadFileText(out), original);
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"movie.mpg"}));

  // A good run replaces it.
  ASSERT_EQ(t->OpenOutput(out), 1);
  // The double keeps its settings from one run to the next, so the hook and the result are both
  // put back here.
  t->during = nullptr;
  t->result = 1;
  t->payload = "the new movie";
  EXPECT_EQ(EngineRunJoblist(jl, nullptr, nullptr, t), 1);
  EXPECT_EQ(ReadFileText(out), "the new movie");
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"movie.mpg"}));

  // A target deleted before it ran leaves nothing behind either.
  RecordingTarget* unused = Add();
  ASSERT_EQ(unused->OpenOutput(out), 1);
  EngineDeleteObject(unused);
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"movie.mpg"}));
  // Neither the failed nor the stopped run sent a notification, so the single code counted further
  // down comes from the replacement alone.
  EXPECT_TRUE(errors.codes.empty());

  // An output that cannot be replaced (a folder stands there): the good run is reported as a
  // failure and nothing is left behind.
  std::string folder = dir + "/taken";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(t->OpenOutput(folder), 1);
  // The target's own Run still answers 1 here; the 0 comes from the step that puts the working
  // file in place of the output.
  EXPECT_EQ(EngineRunJoblist(jl, nullptr, nullptr, t), 0);
  EXPECT_EQ(EngineTargetSucceeded(t), 0);
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"movie.mpg", "taken"}));
  ASSERT_EQ(errors.codes.size(), 1u);
  EXPECT_EQ(errors.codes[0], 13);  // reported while the job runs
  errors.codes.clear();
  errors.texts.clear();

  // A missing folder: 0 and an error notification.
  EXPECT_EQ(EngineOpenTargetOutput(t, (dir + "/missing/x.mpg").c_str()), 0);
  ASSERT_EQ(errors.codes.size(), 1u);
  EXPECT_EQ(errors.codes[0], 3);
  EXPECT_NE(errors.texts[0].find("cannot find"), std::string::npos) << errors.texts[0];
}

// Records the protocol and refuses on request.
class Watcher : public KvTargetInst {
 public:
  // Constructing a watcher with the target is enough to register it; the tests make no separate
  // call. The log is borrowed and shared, so its order shows the order of calls across all
  // watchers.
  Watcher(KvTarget* t, std::vector<std::string>* log, const char* name) : KvTargetInst(t, nullptr), log_(log), name_(name) {}
  int ClipChanging(int s) override {
    log_->push_back(name_ + " ask " + std::to_string(s));
    // A refusal is logged first and then returns without reaching the base class, so a refusing
    // watcher takes no part in the change and gets no tell afterwards.
    if (refuse) return 0;
    return KvTargetInst::ClipChanging(s);
  }
  int ClipChanged(int s, KvObject* o, int c) override {
    // The object is logged only as present or null, which keeps the expected strings free of
    // addresses.
    log_->push_back(name_ + " tell " + std::to_string(s) + " " + (o ? "obj" : "null") + " " + std::to_string(c));
    return KvTargetInst::ClipChanged(s, o, c);
  }
  bool refuse = false;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Observers are asked in the order they were created. Here a agrees and b refuses, so c is never
// asked, and only a is told, with a null object and 0, that the change is off.
TEST_F(Targets, ARefusalRollsBackTheObserversAskedBefore) {
  RecordingTarget* t = Add();
  std::vector<std::string> log;
  auto* a = new Watcher(t, &log, "a");
  auto* b = new Watcher(t, &log, "b");
  auto* c = new Watcher(t, &log, "c");
  b->refuse = true;
  EXPECT_EQ(t->AskClipChange(1), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a ask 1", "b ask 1", "a tell 1 null 0"}));
  // The locks were all given back: another thread can take them.
  bool free = false;
  // The attempt runs on another thread because a recursive lock would let its own holder in again
  // and prove nothing. The same thread unlocks what it took, and join makes the result ready to
  // read.
  std::thread([&] {
    free = a->ClipLock(1)->try_lock();
    if (free) a->ClipLock(1)->unlock();
  }).join();
  EXPECT_TRUE(free);

  log.clear();
  b->refuse = false;
  ASSERT_EQ(t->AskClipChange(0), 1);
  // A granted ask is followed by its tell for the same number, which reaches all three observers
  // in the order they were asked.
  EXPECT_EQ(t->TellClipChange(0, t, 2), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a ask 0", "b ask 0", "c ask 0", "a tell 0 obj 2", "b tell 0 obj 2",
                                           "c tell 0 obj 2"}));
  EXPECT_EQ(t->IsChanged(), 1);
  for (Watcher* w : {a, b, c}) {
    // Detaching comes first, while the reference still keeps the watcher alive; after Release the
    // pointer is not used again.
    w->Detach();
    w->Release();
  }
  EXPECT_EQ(t->GetObserverCount(), 0);
  EXPECT_EQ(t->AskClipChange(0), 1);  // nobody to ask
  t->TellClipChange(0, nullptr, 1);
}

}  // namespace
