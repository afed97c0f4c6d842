// The edit model through the facade: clips, tracks, filters and user clips; every edit asked of
// and told to the observers, refused edits rolled back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestDoubles.h"
#include "engine/Engine.h"
#include "engine/KvClip.h"
#include "engine/KvFilter.h"
#include "engine/KvJoblist.h"
#include "engine/KvMediaServices.h"
#include "engine/KvTargetInst.h"
#include "engine/OnThumbnail.h"

namespace {

// Logs the protocol; while an edit is between its ask and its tell, the stream's lock must be
// held by the editing thread.
class Observer : public KvTargetInst {
 public:
  // The log belongs to the fixture and is only borrowed, so it has to outlive the observer.
  Observer(KvTarget* t, std::vector<std::string>* log) : KvTargetInst(t, nullptr), log_(log) {}
  // The ask is logged before the refusal, so a refused edit leaves an ask without a tell. Refusing
  // returns before the base class is reached, which then takes no part in that edit.
  int ClipChanging(int s) override {
    log_->push_back("ask clip " + std::to_string(s));
    if (refuseClips) return 0;
    return KvTargetInst::ClipChanging(s);
  }
  // Logs the stream and the kind of change: in the tests below 1 is an addition, 2 a change and 3
  // a removal. A missing object adds "null".
  int ClipChanged(int s, KvObject* o, int c) override {
    log_->push_back("tell clip " + std::to_string(s) + " " + std::to_string(c) + (o ? "" : " null"));
    // Kept for comparing addresses. After a removal the object may be gone, so it must not be used
    // through this pointer.
    lastObject = o;
    return KvTargetInst::ClipChanged(s, o, c);
  }
  int FilterChanging(int s) override {
    log_->push_back("ask filter " + std::to_string(s));
    if (refuseFilters) return 0;
    return KvTargetInst::FilterChanging(s);
  }
  int FilterChanged(int s, KvObject* o, int c) override {
    log_->push_back("tell filter " + std::to_string(s) + " " + std::to_string(c) + (o ? "" : " null"));
    lastObject = o;
    return KvTargetInst::FilterChanged(s, o, c);
  }
  bool refuseClips = false, refuseFilters = false;
  KvObject* lastObject = nullptr;

 private:
  std::vector<std::string>* log_;
};

// Frames for thumbnails: a 2 x 2 frame, counted.
class FrameServices : public KvMediaServices {
 public:
  bool DetectStreams(const std::string&, KvDetectedStreams*) override { return false; }
  int RenderFile(const std::string&) override { return -1; }
  bool MeasureDuration(const std::string&, bool, REFERENCE_TIME*) override { return false; }
  // Notes the time asked for, so a test can count the grabs, and passes on the callback's result.
  // The header and the pixels are locals, good for the length of the call.
  int ExtractFrame(const std::string&, double seconds, EngineFrameProc proc, void* user) override {
    times.push_back(seconds);
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 2;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 24;
    // A row of two 24 bit pixels is 6 bytes, padded to 8; two rows make 16.
    uint8_t bits[16] = {};
    return proc(user, 0, &h, bits);
  }
  std::vector<double> times;
};

class EditModel : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    jl = static_cast<KvJoblist*>(EngineCreateJoblist("Editor", nullptr, nullptr, ""));
    target = new RecordingTarget(jl);
    jl->AddTarget(target);
    file = new FixedFile(jl, "/m/source.mpg", 100);
    jl->AddFile(file);
    // Edits on this track are logged as stream 1, while the tracks that tests add with 1, 0 are
    // logged as stream 0.
    track = EngineAddTrack(target, 0, 42);  // an audio track
    // Attached last, so that the log starts empty: adding the track above is not in it.
    observer = new Observer(target, &log);
  }
  void TearDown() override {
    // The observer leaves while its target still exists, and EngineExit comes last. It is given up
    // through Release, not delete.
    observer->Detach();
    observer->Release();
    // Repeated here for a test that stops early: its media services are a local, and the engine
    // must not keep their address.
    SetMediaServices(nullptr);
    EngineExit();
  }
  KvClip* Track() { return static_cast<KvClip*>(track); }
  KvJoblist* jl = nullptr;
  RecordingTarget* target = nullptr;
  FixedFile* file = nullptr;
  EngineHandle track = nullptr;
  Observer* observer = nullptr;
  std::vector<std::string> log;
};

TEST_F(EditModel, AClipsLengthIsWhatItsSourceHoldsAfterTheInPoint) {
  // The source is 100 s long, and the length is min(out, 100) - in, not below 0. So 50 to 200
  // gives 50, 120 to 150 gives 100 - 120 and thus 0, and a reversed 30 to 20 gives 0 as well.
  struct Case {
    double in, out, length;
  } cases[] = {{50, 200, 50}, {0, 200, 100}, {10, 30, 20}, {120, 150, 0}, {30, 20, 0}};
  for (const Case& c : cases) {
    EngineHandle clip = EngineAddClip(target, file, c.in, c.out, 7);
    ASSERT_NE(clip, nullptr);
    EXPECT_DOUBLE_EQ(EngineGetDuration(clip), c.length) << c.in << " " << c.out;
    EXPECT_DOUBLE_EQ(EngineGetStart(clip), 7);
    // The in-point stays as asked, even at 120, beyond the end of the source; the limit acts on
    // the length.
    EXPECT_DOUBLE_EQ(EngineGetClipOffset(clip), c.in);
  }
  // Moving a clip is limited the same way.
  EngineHandle clip = EngineAddClip(track, file, 0, 10, 0);
  // In-point 90 leaves 10 s of source, so a clip placed at 5 ends at 15 and not at 35.
  ASSERT_EQ(EngineSetClipRange(track, clip, 90, 120, 5), 1);
  EXPECT_DOUBLE_EQ(EngineGetEnd(clip), 15);
  EXPECT_EQ(EngineSetClipRange(target, clip, 1, 2, 3), 0);  // a target is no track
}

TEST_F(EditModel, TrackClipsStayOrderedAndEveryEditIsAskedAndTold) {
  EngineHandle a = EngineAddClip(track, file, 0, 3, 5);   // 5-8
  EngineHandle b = EngineAddClip(track, file, 0, 1, 2);   // 2-3
  EngineHandle c = EngineAddClip(track, file, 0, 1, 5);   // 5-6
  EngineHandle d = EngineAddClip(track, file, 10, 11, 5); // 5-6 again: after the first
  ASSERT_TRUE(a && b && c && d);
  std::vector<EngineHandle> order;
  for (int i = 0; i < EngineGetClipCount(track); ++i) order.push_back(EngineGetClip(track, i));
  // Ordered by start, then by end: b starts at 2, and of those at 5, c and d end at 6 and a at 8.
  // c and d are alike and keep the order they were added in.
  EXPECT_EQ(order, (std::vector<EngineHandle>{b, c, d, a}));
  EXPECT_EQ(EngineGetParent(a), track);
  EXPECT_DOUBLE_EQ(EngineGetFrameRate(a), 25.0);
  EXPECT_EQ(static_cast<KvClip*>(a)->GetStream(), 1);  // takes the audio track's stream
  // Four additions, each with one ask and one tell.
  EXPECT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "ask clip 1");
  EXPECT_EQ(log[1], "tell clip 1 1");

  log.clear();
  EXPECT_EQ(EngineSetClipRange(track, b, 0, 1, 2), 1);  // unchanged: nobody is told
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(EngineSetClipRange(track, b, 0, 1, 9), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"ask clip 1", "tell clip 1 2"}));
  // Its new start of 9 puts b behind the other three, so a change of range sorts the track again.
  EXPECT_EQ(EngineGetClip(track, 3), b);

  // Filters: asked and told on the clip's stream.
  EngineHandle effect = EngineRegisterAudioEffect([](void*, WAVEFORMATEX*, void*, int, double, double, double) { return 0; }, nullptr);
  log.clear();
  EngineHandle f = EngineCreateFilter(a, effect, 0, 1, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(EngineMoveFilter(a, f, 0.5, 1, 0), 1);
  // The target is not the clip that holds the filter. The call fails before any ask, which is why
  // the log below has no entry for it.
  EXPECT_EQ(EngineMoveFilter(target, f, 0.5, 1, 0), 0);
  EXPECT_EQ(EngineDeleteObject(f), 1);
  EXPECT_EQ(observer->lastObject, f);  // the former address identifies what went
  EXPECT_EQ(log, (std::vector<std::string>{"ask filter 1", "tell filter 1 1", "ask filter 1", "tell filter 1 2",
                                           "ask filter 1", "tell filter 1 3"}));
  log.clear();
  // The removal closes the gap at once: three clips are left for the track to count.
  EXPECT_EQ(EngineDeleteObject(c), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"ask clip 1", "tell clip 1 3"}));
  EXPECT_EQ(EngineGetClipCount(track), 3);
}

TEST_F(EditModel, RefusedEditsLeaveTheModelAsItWas) {
  int deleted = 0;
  // The deleter is passed as a plain function pointer, so its lambda can't capture. It reaches the
  // local count through a static pointer, set anew on each run.
  static int* counter;
  counter = &deleted;
  EngineHandle owning = EngineRegisterVideoEffect(
      [](void*, BITMAPINFOHEADER*, void*, double, double, double) { return 0; }, [](void* p) {
        ++*counter;
        delete static_cast<std::string*>(p);
      });
  EngineHandle a = EngineAddClip(track, file, 0, 4, 0);
  // From this call on the string is the engine's to free through the deleter, whether the filter
  // is made or refused. The caller must not delete it in either case.
  EngineHandle f = EngineCreateFilter(a, owning, 0, 1, new std::string("mine"));
  ASSERT_NE(f, nullptr);

  observer->refuseClips = observer->refuseFilters = true;
  EXPECT_EQ(EngineAddClip(track, file, 0, 1, 0), nullptr);
  EXPECT_EQ(EngineGetClipCount(track), 1);
  // The range is put back as a whole: start, in-point and end are all checked, so a half-applied
  // change would be noticed.
  EXPECT_EQ(EngineSetClipRange(track, a, 1, 2, 30), 0);
  EXPECT_DOUBLE_EQ(EngineGetStart(a), 0);
  EXPECT_DOUBLE_EQ(EngineGetClipOffset(a), 0);
  EXPECT_DOUBLE_EQ(EngineGetEnd(a), 4);
  EXPECT_EQ(EngineDeleteObject(a), 0);
  EXPECT_EQ(EngineGetClipCount(track), 1);
  // The refused filter's string is deleted during the call itself. The one on the clip is
  // untouched, so the count is 1 and not 2.
  EXPECT_EQ(EngineCreateFilter(a, owning, 0, 1, new std::string("refused")), nullptr);
  EXPECT_EQ(deleted, 1);  // the refused filter's data went with it, through the deleter
  EXPECT_EQ(EngineMoveFilter(a, f, 2, 3, 0), 0);
  EXPECT_DOUBLE_EQ(EngineGetStart(f), 0);
  EXPECT_EQ(EngineDeleteObject(f), 0);
  EXPECT_EQ(EngineGetFilterCount(a), 1);

  observer->refuseClips = observer->refuseFilters = false;
  EXPECT_EQ(EngineDeleteObject(a), 1);  // the clip's filter and its data go with it
  // One from the refused filter and one that went with the clip.
  EXPECT_EQ(deleted, 2);

  // Data of a class without a deleter stays the caller's.
  std::string keep = "caller's";
  EngineHandle plain = EngineRegisterVideoEffect([](void*, BITMAPINFOHEADER*, void*, double, double, double) { return 0; }, nullptr);
  EngineHandle b = EngineAddClip(track, file, 0, 4, 0);
  ASSERT_NE(EngineCreateFilter(b, plain, 0, 1, &keep), nullptr);
  EXPECT_EQ(EngineDeleteObject(b), 1);
  EXPECT_EQ(keep, "caller's");
}

TEST_F(EditModel, FiltersAreOrderedByKindAndGetClampedTimes) {
  struct Seen {
    double t0 = -1, t1 = -1, len = -1;
    void* data = nullptr;
  };
  // Static, because lambdas passed as function pointers can't capture. Both callbacks store their
  // arguments here, so it shows the latest call.
  static Seen seen;
  auto vfx = [](void* d, BITMAPINFOHEADER*, void*, double t0, double t1, double len) {
    seen = {t0, t1, len, d};
    return 1;
  };
  auto vtr = [](void* d, BITMAPINFOHEADER*, const void*, const void*, void*, double t0, double t1, double len) {
    seen = {t0, t1, len, d};
    return 1;
  };
  EngineHandle effect = EngineRegisterVideoEffect(vfx, nullptr);
  EngineHandle trans = EngineRegisterVideoTransition(vtr, nullptr, nullptr);
  // Differs from the plain transition by its second callback alone, and that makes it kind 3
  // instead of 2.
  EngineHandle overlay = EngineRegisterVideoTransition(vtr, [](void*) { return 0; }, nullptr);
  EngineHandle vtrack = EngineAddTrack(target, 1, 0);
  EngineHandle clip = EngineAddClip(vtrack, file, 0, 20, 0);
  // Added in the reverse of the expected order, so the list can't come out right just by
  // appending.
  EngineHandle o = EngineCreateFilter(clip, overlay, 0, 1, nullptr);
  EngineHandle t = EngineCreateFilter(clip, trans, 0, 1, nullptr);
  int tag = 0;
  EngineHandle e = EngineCreateFilter(clip, effect, 2, 6, &tag);
  std::vector<EngineHandle> order;
  for (int i = 0; i < EngineGetFilterCount(clip); ++i) order.push_back(EngineGetFilter(clip, i));
  EXPECT_EQ(order, (std::vector<EngineHandle>{e, t, o}));
  EXPECT_EQ(static_cast<KvFilter*>(e)->GetKind(), 1);
  EXPECT_EQ(static_cast<KvFilter*>(t)->GetKind(), 2);
  EXPECT_EQ(static_cast<KvFilter*>(o)->GetKind(), 3);
  EXPECT_EQ(static_cast<KvFilter*>(t)->IsVideo(), 1);
  ASSERT_EQ(EngineMoveFilter(clip, t, 0, 1, 0), 1);  // the move may break the kind order
  // t, of kind 2, now stands ahead of the effect of kind 1. Code that walks the list must not
  // count on rising kinds.
  EXPECT_EQ(EngineGetFilter(clip, 0), t);
  EXPECT_EQ(EngineGetFilterClass(e), effect);
  EXPECT_EQ(EngineGetFilterData(e), &tag);
  EXPECT_EQ(EngineGetParent(e), clip);

  auto* fe = static_cast<KvFilter*>(e);
  BITMAPINFOHEADER h{};
  uint8_t px[4] = {};
  // The filter covers 2 to 6 s. Of 1.0 to 3.0 the part 2 to 3 remains, passed on as 0 to 1 from
  // the filter's start, with its length of 4.
  EXPECT_EQ(fe->ApplyVideoEffect(&h, px, 1.0, 3.0), 1);  // starts before the filter
  EXPECT_DOUBLE_EQ(seen.t0, 0);
  EXPECT_DOUBLE_EQ(seen.t1, 1);
  EXPECT_DOUBLE_EQ(seen.len, 4);
  EXPECT_EQ(seen.data, &tag);
  // 5.0 to 7.5 is cut to 5 to 6, which is 3 to 4 within the filter.
  EXPECT_EQ(fe->ApplyVideoEffect(&h, px, 5.0, 7.5), 1);  // ends after it
  EXPECT_DOUBLE_EQ(seen.t0, 3);
  EXPECT_DOUBLE_EQ(seen.t1, 4);
  // A call that doesn't suit the filter's kind gives 0; both a transition and a sound effect are
  // tried on this picture effect.
  EXPECT_EQ(fe->ApplyVideoTransition(&h, px, px, px, 0, 1), 0);  // not its kind
  EXPECT_EQ(fe->ApplyAudioEffect(nullptr, px, 4, 0, 1), 0);
}

TEST_F(EditModel, LinkedClipsFollowAndLeaveWithTheirMaster) {
  EngineHandle v = EngineAddTrack(target, 1, 0);
  EngineHandle video = EngineAddClip(v, file, 0, 10, 0);
  EngineHandle audio = EngineAddClip(track, file, 0, 10, 0);
  static_cast<KvClip*>(video)->Link(static_cast<KvClip*>(audio), 1);
  // The link is followed from the video clip to the audio clip: both now play 2 to 8 of the source
  // from 20 to 26, though just the video clip was moved.
  ASSERT_EQ(EngineSetClipRange(v, video, 2, 8, 20), 1);
  EXPECT_DOUBLE_EQ(EngineGetStart(audio), 20);
  EXPECT_DOUBLE_EQ(EngineGetEnd(audio), 26);
  EXPECT_DOUBLE_EQ(EngineGetClipOffset(audio), 2);
  EXPECT_EQ(EngineGetParent(audio), track);
  log.clear();
  EXPECT_EQ(EngineDeleteObject(video), 1);
  EXPECT_EQ(EngineGetClipCount(v), 0);
  EXPECT_EQ(EngineGetClipCount(track), 0);
  // One deletion makes two full rounds of ask and tell, the master's on stream 0 first, then the
  // linked clip's on stream 1.
  EXPECT_EQ(log, (std::vector<std::string>{"ask clip 0", "tell clip 0 3", "ask clip 1", "tell clip 1 3"}));
}

TEST_F(EditModel, ThumbnailsAreMadeOnceAndDroppedWithANewInPoint) {
  FrameServices frames;
  SetMediaServices(&frames);
  EngineHandle clip = EngineAddClip(track, file, 4, 8, 0);
  HBITMAP first = EngineGetThumbnail(clip);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->header.biWidth, 2);
  // The same bitmap comes back and the time list stays at one entry, so no second frame was
  // grabbed. The clip keeps this bitmap; the test does not delete it.
  EXPECT_EQ(EngineGetThumbnail(clip), first);
  EXPECT_EQ(frames.times, (std::vector<double>{4.0}));
  ASSERT_EQ(EngineSetClipRange(track, clip, 4, 8, 3), 1);  // same in-point: kept
  EXPECT_EQ(EngineGetThumbnail(clip), first);
  // The in-point moves from 4 to 5, so the old picture no longer fits. first must not be used from
  // here on.
  ASSERT_EQ(EngineSetClipRange(track, clip, 5, 8, 3), 1);
  EXPECT_NE(EngineGetThumbnail(clip), nullptr);
  EXPECT_EQ(frames.times, (std::vector<double>{4.0, 5.0}));

  // Unlike a clip's thumbnail, this bitmap is the caller's and has to be deleted.
  HBITMAP bmp = EngineGetFrameBitmap(file, 12.5);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(frames.times.back(), 12.5);
  DeleteBitmap(bmp);
  SetMediaServices(nullptr);
  EXPECT_EQ(EngineGetFrameBitmap(file, 1), nullptr);  // no frame grabber: no bitmap
}

TEST_F(EditModel, UserClipsComeFromTheirClassAndAreRefusedWithoutAWidth) {
  // The source behind the user clip. Its address is handed to each callback, so it has to outlive
  // the clip. A frame is 64 * 4 pixels of 3 bytes; rows of 192 bytes need no padding.
  struct Gen {
    int width = 64;
    int calls = 0;
    uint8_t frame[64 * 4 * 3] = {};
  } gen;
  EngineHandle cls = EngineRegisterUserClipClass(
      [](void* d, BITMAPINFOHEADER* h) {
        // The width is read from the source when a clip is added, which lets the test ask for a
        // clip without one further down.
        h->biWidth = static_cast<Gen*>(d)->width;
        h->biHeight = 4;
        h->biBitCount = 24;
        return 1;
      },
      [](void* d, BITMAPINFOHEADER* h) {
        ++static_cast<Gen*>(d)->calls;
        h->biSize = 40;
        h->biWidth = 64;
        h->biHeight = 4;
        h->biPlanes = 1;
        h->biBitCount = 24;
        return 1;
      },
      [](void* d, double, void** f) {
        *f = static_cast<Gen*>(d)->frame;
        return 1;
      },
      [](void* d) { ++static_cast<Gen*>(d)->calls; }, [](void* d) { ++static_cast<Gen*>(d)->calls; });
  EngineHandle v = EngineAddTrack(target, 1, 0);
  EngineHandle u = EngineAddUserClip(v, cls, 1, 3, &gen);
  ASSERT_NE(u, nullptr);
  for (int code : {4, 5, 11}) EXPECT_EQ(EngineIsType(u, code), 1) << code;
  EXPECT_EQ(EngineIsType(u, 6), 0);
  EXPECT_DOUBLE_EQ(EngineGetDuration(u), 2);
  EXPECT_DOUBLE_EQ(EngineGetFrameRate(u), 29.97);  // the placeholder's rate
  HBITMAP bmp = nullptr;
  // OnThumbnail is the frame callback here and leaves the bitmap it makes in bmp, for the test to
  // delete.
  EXPECT_EQ(EngineExtractFrame(u, OnThumbnail, &bmp, 0, 0), 1);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->header.biWidth, 64);
  DeleteBitmap(bmp);
  EXPECT_EQ(gen.calls, 3);  // begin, release, end

  gen.width = 0;
  // A width of 0 is no picture, so no clip is made and the track still has the one from before.
  EXPECT_EQ(EngineAddUserClip(v, cls, 1, 3, &gen), nullptr);
  EXPECT_EQ(EngineGetClipCount(v), 1);
}

}  // namespace
