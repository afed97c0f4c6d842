// The facade's own rules: kinds, the default job list, opening files by extension, files in
// use, user values, COM start and end, and the media-file base's probe and frame callback.
#include <gtest/gtest.h>

#include <thread>
#include <typeinfo>

#include "TestDoubles.h"
#include "TestEnv.h"
#include "engine/Engine.h"
#include "engine/KvClip.h"
#include "engine/KvFileFactory.h"
#include "engine/KvJoblist.h"
#include "engine/KvMediaServices.h"
#include "engine/KvTargetFactory.h"
#include "engine/OnThumbnail.h"
#include "platform/com/ComInit.h"

namespace {

// Media files of the kinds that join the engine later, as test doubles that record their kind.
template <int Kind>
class KindFile : public FixedFile {
 public:
  // The template argument is used for nothing but the type: each Kind is a class of its own, so
  // typeid shows which registered maker built a file.
  explicit KindFile(KvJoblist* o) : FixedFile(o, "", 10) {}
  // Has the signature that SetFileMaker expects. The new object belongs to the caller.
  static KvFile* Make(KvJoblist* o) { return new KindFile(o); }
};

// File makers and media services are global, so they are reset after the engine has stopped;
// otherwise the next test would start with the doubles of this one. Target makers are not covered,
// and a test that sets them has to clear them itself.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override { EngineInit(); }
  void TearDown() override {
    EngineExit();
    for (KvFileKind k : {KvFileKind::Avi, KvFileKind::Asf, KvFileKind::Mpeg}) SetFileMaker(k, nullptr);
    SetMediaServices(nullptr);
  }
};

// Builds one object of each sort below the default job list, then asks every object about every
// code.
TEST_F(Facade, KindsAndTheDefaultJobList) {
  EngineHandle jl = EngineGetJoblist(nullptr);
  ASSERT_NE(jl, nullptr);
  EXPECT_EQ(static_cast<KvJoblist*>(jl)->GetName(), "Default");
  EXPECT_EQ(EngineGetJoblist(nullptr), jl);
  // A handle that is not null comes back unchanged, so callers can pass on whatever they were
  // given.
  EXPECT_EQ(EngineGetJoblist(jl), jl);
  auto* target = new RecordingTarget(static_cast<KvJoblist*>(jl));
  static_cast<KvJoblist*>(jl)->AddTarget(target);
  EngineHandle track = EngineAddTrack(target, 0, 0);
  auto* file = new FixedFile(static_cast<KvJoblist*>(jl), "/m/a.mpg", 10);
  static_cast<KvJoblist*>(jl)->AddFile(file);
  EngineHandle clip = EngineAddClip(track, file, 0, 1, 0);
  EngineHandle cls = EngineRegisterVideoEffect(nullptr, nullptr);
  EngineHandle filter = EngineCreateFilter(clip, cls, 0, 1, nullptr);
  EngineHandle ucls = EngineRegisterUserClipClass(nullptr, nullptr, nullptr, nullptr, nullptr);

  struct Case {
    EngineHandle h;
    // The codes an object answers yes to. Tracks and clips share 4 and 5, while a filter is 4 and
    // 6. The loop also asks for codes without an owner in this table, such as 0, 7 and 10 to 12,
    // and expects no.
    std::vector<int> yes;
  } cases[] = {{jl, {1}},     {target, {2}},    {file, {3}},   {track, {4, 5}},
               {clip, {4, 5}}, {filter, {4, 6}}, {cls, {8}},    {ucls, {9}}};
  for (const Case& c : cases)
    for (int code = 0; code <= 12; ++code) {
      bool expect = std::find(c.yes.begin(), c.yes.end(), code) != c.yes.end();
      EXPECT_EQ(EngineIsType(c.h, code), expect ? 1 : 0) << code;
    }
  EXPECT_EQ(EngineIsType(nullptr, 1), 0);

  // Pointer-sized user values.
  const uintptr_t big = static_cast<uintptr_t>(0x123456789ABCDEF0ull);
  EXPECT_EQ(EngineGetUserData(clip), 0u);
  EngineSetUserData(clip, big);
  EXPECT_EQ(EngineGetUserData(clip), big);
  EXPECT_EQ(static_cast<KvClip*>(track)->GetTrackValue(), 0u);
  // The last argument is the track's own value, kept apart from the user data set on the clip
  // above. As the second track on this target it gets stream 1.
  EngineHandle t2 = EngineAddTrack(target, 0, big);
  EXPECT_EQ(static_cast<KvClip*>(t2)->GetTrackValue(), big);
  EXPECT_EQ(static_cast<KvClip*>(t2)->GetStream(), 1);

  // Deleting the first job list by NULL; with none left, nothing happens.
  EXPECT_EQ(EngineDeleteJoblist(nullptr), 1);
  // No job list is left by now, and the call still reports success.
  EXPECT_EQ(EngineDeleteJoblist(nullptr), 1);
  EXPECT_NE(EngineGetJoblist(nullptr), nullptr);  // a fresh "Default"
}

// Walks a file handle through its life: opened by extension, found again by name, held by a clip,
// and closed once the clip is gone.
TEST_F(Facade, FilesOpenByExtensionAndCompareByExactName) {
  SetFileMaker(KvFileKind::Avi, KindFile<1>::Make);
  SetFileMaker(KvFileKind::Asf, KindFile<2>::Make);
  SetFileMaker(KvFileKind::Mpeg, KindFile<3>::Make);
  std::string dir = cwtest::MakeTempDir("open");
  for (const char* name : {"A.AVI", "b.mp3", "plain", "Plain", "c.wmv", "empty.mpg"}) WriteFileText(dir + "/" + name, "x");
  // Overwrites the one-byte file made by the loop, as this one has to be zero bytes long.
  WriteFileText(dir + "/empty.mpg", "");
  EngineHandle jl = EngineCreateJoblist("Files", nullptr, nullptr, "");
  auto open = [&](const std::string& name) { return EngineOpenFile((dir + "/" + name).c_str(), jl); };

  EngineHandle avi = open("A.AVI");
  // typeid on a dereferenced handle gives the dynamic class. A null handle would throw
  // std::bad_typeid here instead of failing a comparison. The capital extension is matched without
  // regard to case.
  EXPECT_EQ(typeid(*avi), typeid(KindFile<1>));
  // Opening the same name again returns the existing object and does not make a second one.
  EXPECT_EQ(open("A.AVI"), avi);
  // An extension without a maker of its own gets the plain base class, while a name with no
  // extension goes to the MPEG maker.
  EXPECT_EQ(typeid(*open("b.mp3")), typeid(KvFile));
  EXPECT_EQ(typeid(*open("c.wmv")), typeid(KindFile<2>));
  EngineHandle plain = open("plain");
  EXPECT_EQ(typeid(*plain), typeid(KindFile<3>));
  EngineHandle Plain = open("Plain");
  EXPECT_NE(Plain, plain);  // another file: names differ in case
  EXPECT_EQ(EngineFindFile((dir + "/plain").c_str(), jl), plain);
  EXPECT_EQ(EngineFindFile((dir + "/PLAIN").c_str(), jl), nullptr);
  EngineHandle empty = open("empty.mpg");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(static_cast<KvFile*>(empty)->GetFileSize(), 0);
  EXPECT_STREQ(EngineGetFileName(plain), (dir + "/plain").c_str());

  int before = static_cast<KvJoblist*>(jl)->GetFileCount();
  EXPECT_EQ(open("missing.avi"), nullptr);
  // A failed open must not leave a half-made entry in the job list.
  EXPECT_EQ(static_cast<KvJoblist*>(jl)->GetFileCount(), before);

  EngineHandle stream = EngineOpenFile("mms://host/live", jl);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(typeid(*stream), typeid(KindFile<2>));
  // An address with a protocol is not looked up on disk, so it opens with size 0 where a missing
  // local file is refused.
  EXPECT_EQ(static_cast<KvFile*>(stream)->GetFileSize(), 0);
  EXPECT_EQ(EngineOpenFile("mms://host/live", jl), stream);

  // A kind whose class has not joined cannot be opened.
  SetFileMaker(KvFileKind::Mpeg, nullptr);
  EXPECT_EQ(open("empty2"), nullptr);

  // In use: refused until the clip goes.
  auto* target = new RecordingTarget(static_cast<KvJoblist*>(jl));
  static_cast<KvJoblist*>(jl)->AddTarget(target);
  EngineHandle track = EngineAddTrack(target, 0, 0);
  EngineHandle clip = EngineAddClip(track, plain, 0, 1, 0);
  EXPECT_EQ(EngineIsFileInUse(plain), 1);
  EXPECT_EQ(EngineIsFileInUse(Plain), 0);
  // Takes no job list and compares the exact name, so the spelling in capitals is not in use.
  EXPECT_EQ(EngineIsFileNameInUse((dir + "/plain").c_str()), 1);
  EXPECT_EQ(EngineIsFileNameInUse((dir + "/PLAIN").c_str()), 0);
  // Refused with 0, and the next check confirms that the clip still has its source.
  EXPECT_EQ(EngineCloseFile(plain), 0);
  EXPECT_EQ(EngineGetSourceFile(clip), plain);
  EXPECT_EQ(EngineDeleteObject(clip), 1);
  EXPECT_EQ(EngineCloseFile(plain), 1);
  EXPECT_EQ(EngineFindFile((dir + "/plain").c_str(), jl), nullptr);
}

// The target counterpart of KindFile: one class per Kind, so that typeid tells which maker was
// called.
template <int Kind>
class KindTarget : public RecordingTarget {
 public:
  explicit KindTarget(KvJoblist* o) : RecordingTarget(o) {}
  static KvTarget* Make(KvJoblist* o) { return new KindTarget(o); }
};

// Swaps the registered makers to see which one EngineCreateTarget picks for a number.
TEST_F(Facade, TargetsAreMadeByKind) {
  SetTargetMaker(KvTargetKind::MpegMerge, nullptr);
  EXPECT_EQ(EngineCreateTarget(nullptr, 0), nullptr);  // no target class has joined
  SetTargetMaker(KvTargetKind::MpegMerge, KindTarget<1>::Make);
  SetTargetMaker(KvTargetKind::DShowEdit, KindTarget<3>::Make);
  EngineHandle jl = EngineCreateJoblist("Targets", nullptr, nullptr, "");
  EngineHandle merge0 = EngineCreateTarget(jl, 0);
  // 7 has no maker of its own here and is served by the merge maker, like 0.
  EngineHandle merge7 = EngineCreateTarget(jl, 7);
  EngineHandle edit = EngineCreateTarget(jl, 3);
  EXPECT_EQ(typeid(*merge0), typeid(KindTarget<1>));
  EXPECT_EQ(typeid(*merge7), typeid(KindTarget<1>));
  EXPECT_EQ(typeid(*edit), typeid(KindTarget<3>));
  // Targets are numbered from 0 in the order of their creation, so the third one has index 2.
  EXPECT_EQ(EngineGetTarget(jl, 2), edit);
  EXPECT_EQ(EngineDeleteObject(merge7), 1);
  EXPECT_EQ(EngineGetTargetCount(jl), 2);
  // The fixture's TearDown clears only the file makers, so these have to be taken back here.
  SetTargetMaker(KvTargetKind::MpegMerge, nullptr);
  SetTargetMaker(KvTargetKind::DShowEdit, nullptr);
}

// COM counts initialisations per thread. Each half runs in a new thread that starts at 0, whatever
// the test's main thread has done before.
TEST(FacadeCom, ExitUninitialisesComOnlyWhenInitFoundItUninitialised) {
  std::thread([] {
    EXPECT_EQ(com::ThreadInitCount(), 0);
    EngineInit();
    EXPECT_EQ(com::ThreadInitCount(), 1);
    EngineExit();
    EXPECT_EQ(com::ThreadInitCount(), 0);
  }).join();
  std::thread([] {
    CoInitialize(nullptr);
    EngineInit();
    EngineExit();
    // One count comes from CoInitialize above and one from EngineInit. EngineExit leaves its own
    // in place because COM was already running, so two CoUninitialize calls are needed to get back
    // to 0.
    EXPECT_EQ(com::ThreadInitCount(), 2);
    CoUninitialize();
    CoUninitialize();
  }).join();
}

// A media layer whose answers the test sets.
class FakeMedia : public KvMediaServices {
 public:
  // Hands out the streams set by the test and counts the calls, which shows whether a file was
  // probed again or answered from memory.
  bool DetectStreams(const std::string&, KvDetectedStreams* out) override {
    ++detects;
    *out = streams;
    return detector;
  }
  int RenderFile(const std::string&) override {
    ++renders;
    return 1;
  }
  bool MeasureDuration(const std::string&, bool video, REFERENCE_TIME* d) override {
    // Remembers whether the length was asked of the pictures or of the sound.
    measuredVideo = video;
    *d = 123456789;
    return true;
  }
  int ExtractFrame(const std::string&, double, EngineFrameProc, void*) override { return -1; }
  KvDetectedStreams streams;
  bool detector = true;
  int detects = 0, renders = 0;
  bool measuredVideo = true;
};

// Follows KvFile through a successful, a failed and a video-only probe, with the counters of
// FakeMedia showing how often the media layer was really asked.
TEST_F(Facade, TheBaseProbeUsesTheMediaLayerAndRetriesAfterAFailure) {
  KvFile none(nullptr);
  EXPECT_EQ(none.Probe(), 0);  // no media layer: never a success
  FakeMedia media;
  SetMediaServices(&media);
  KvFile audio(nullptr);
  media.streams.hasAudio = 1;
  media.streams.audio.nSamplesPerSec = 44100;
  media.streams.audio.nChannels = 2;
  // No explicit Probe before this: the question itself sets off the probe.
  EXPECT_EQ(EngineHasVideo(&audio), 0);
  EXPECT_EQ(EngineHasAudio(&audio), 1);
  // Without pictures the frame rate falls back to 29.97, not 0, while the width stays 0.
  EXPECT_DOUBLE_EQ(audio.GetFrameRate(), 29.97);
  EXPECT_EQ(audio.GetWidth(), 0);
  EXPECT_FALSE(media.measuredVideo);
  // 123456789 units of 100 ns are 12.3456789 seconds.
  EXPECT_NEAR(EngineGetDuration(&audio), 12.3456789, 1e-9);
  int detects = media.detects;
  audio.Probe();
  EXPECT_EQ(media.detects, detects);  // probed once

  KvFile empty(nullptr);
  // Takes away every stream, so that the next probes find neither picture nor sound and fail.
  media.streams = KvDetectedStreams{};
  EXPECT_EQ(empty.Probe(), 0);
  EXPECT_EQ(empty.Probe(), 0);
  EXPECT_EQ(media.detects, detects + 2);  // every question tries again
  EXPECT_EQ(media.renders, 1);            // one full render per process
  EXPECT_EQ(EngineShowInfo(&empty, nullptr, nullptr), nullptr);  // no window without a user interface
  EXPECT_EQ(EngineExtractFrame(&empty, OnThumbnail, nullptr, 0, 0), 0);

  KvFile rates(nullptr);
  media.streams.hasVideo = 1;
  media.streams.video.biWidth = 352;
  media.streams.frameRate = 23.976;
  EXPECT_EQ(rates.Probe(), 1);
  // Shown with two decimals, while the unrounded rate is used for counting frames.
  EXPECT_EQ(rates.FormatFrameRate(), "23.98");
  EXPECT_EQ(rates.SecondsToFrames(1.0), 24);
  // The product is just under 296 (295.999997), so cutting off the fraction would give 295.
  EXPECT_EQ(rates.GetFrameCount(), 296);  // 12.3456789 s at 23.976

  std::string dir = cwtest::MakeTempDir("setfile");
  WriteFileText(dir + "/zero", "");
  KvFile zero(nullptr);
  EXPECT_EQ(zero.SetFile(dir + "/zero"), 1);
  EXPECT_EQ(zero.GetFileSize(), 0);
  // A missing file makes the call return 0, but the new name is taken over, as the next line
  // shows.
  EXPECT_EQ(zero.SetFile(dir + "/gone"), 0);
  EXPECT_EQ(zero.GetFileName(), dir + "/gone");
}

// The user pointer is the address of a bitmap handle. On success the callback puts a new bitmap
// there and deletes the old one; on failure it leaves the handle alone.
TEST(Thumbnail, TheFrameCallbackReplacesTheHandlesBitmap) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 3;
  h.biHeight = 2;
  h.biPlanes = 1;
  h.biBitCount = 24;
  // Rows of a DIB are padded to 4 bytes: 3 pixels of 3 bytes are 9, rounded up to 12, so two rows
  // need 24 bytes.
  std::vector<uint8_t> bits(DibStride(3, 24) * 2, 0x5A);
  HBITMAP handle = nullptr;
  EXPECT_EQ(OnThumbnail(&handle, 0, &h, bits.data()), 1);
  ASSERT_NE(handle, nullptr);
  HBITMAP first = handle;
  EXPECT_EQ(first->bits, bits);
  // Changes the caller's buffer, so the next call must produce a bitmap with different content
  // from the first.
  bits.assign(bits.size(), 0x11);
  EXPECT_EQ(OnThumbnail(&handle, 0, &h, bits.data()), 1);
  EXPECT_EQ(handle->bits, bits);  // the first bitmap was deleted (ASan would see a leak)
  BITMAPINFOHEADER bad = h;
  bad.biWidth = 0;
  HBITMAP kept = handle;
  // A header with no width is refused before the old bitmap is given up, so the handle stays
  // usable.
  EXPECT_EQ(OnThumbnail(&handle, 0, &bad, bits.data()), 0);
  EXPECT_EQ(handle, kept);
  // The last bitmap belongs to the holder of the handle, who has to delete it.
  DeleteBitmap(handle);
}

}  // namespace
