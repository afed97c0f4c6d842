// Run-time instances: time mapping, collecting the clips at a time, rebuilding after edits,
// formats of a preview run, and a timeline edit racing a reader under the stream locks.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "TestDoubles.h"
#include "engine/KvClip.h"
#include "engine/KvClipInst.h"
#include "engine/KvJoblist.h"
#include "engine/KvTargetInst.h"
#include "engine/KvTrackInst.h"
#include "engine/KvUserClip.h"
#include "engine/KvUserClipClass.h"
#include "engine/KvUserClipInst.h"
#include "engine/StreamLock.h"

namespace {

constexpr REFERENCE_TIME kSec = 10000000;

// An instance that mirrors one track as the encoding instance does: the mirror is brought up
// to date while the edit still holds the stream's lock.
class MirrorInst : public KvTargetInst {
 public:
  MirrorInst(KvTarget* t, KvClip* trackClip) : KvTargetInst(t, nullptr), track(trackClip) {
    mirror = track->CreateTrackInst(this, nullptr);
  }
  int ClipChanged(int stream, KvObject* object, int change) override {
    auto* clip = dynamic_cast<KvClip*>(object);
    if (clip && mirror) {
      if (change == 1) {
        mirror->Rebuild(clip->CreateInst(this, nullptr));
      } else if (change == 2) {
        if (KvClipInst* i = mirror->FindInst(clip)) i->Update();
        mirror->Rebuild(nullptr);
      } else if (change == 3) {
        KvClipInst* gone = mirror->FindInst(clip);
        mirror->Rebuild(nullptr);
        delete gone;
      }
    }
    return KvTargetInst::ClipChanged(stream, object, change);
  }
  void* ReadClipData(KvClipInst*, REFERENCE_TIME t, intptr_t* value) override {
    lastSource = t;
    *value = 7;
    return &lastSource;
  }
  void End() {
    delete mirror;
    mirror = nullptr;
    Detach();
    Release();
  }
  KvClip* track;
  KvTrackInst* mirror = nullptr;
  REFERENCE_TIME lastSource = -1;
};

struct Timeline {
  KvJoblist jl{"I", nullptr, nullptr, ""};
  RecordingTarget* target = new RecordingTarget(&jl);
  FixedFile* file = new FixedFile(&jl, "/m/source.mpg", 10000);
  KvClip* track = new KvClip(0, 0, 0);
  Timeline() {
    jl.AddTarget(target);
    jl.AddFile(file);
    target->AddClip(track);
  }
  KvClip* Add(double start, double end, double in = 0) {
    auto* c = new KvClip(file, in, in + end - start, start);
    track->AddChild(c, 0);
    return c;
  }
};

std::vector<KvClipInst*> Brute(const KvTrackInst& t, REFERENCE_TIME at) {
  std::vector<KvClipInst*> out;
  for (int i = 0; i < t.GetCount(); ++i)
    if (t.GetInstAt(i)->Covers(at)) out.push_back(t.GetInstAt(i));
  return out;
}

TEST(Instances, MapTimeAndReadAtClampBeforeTheClip) {
  Timeline tl;
  KvClip* c = tl.Add(10, 20, 3);
  auto* inst = new MirrorInst(tl.target, tl.track);
  KvClipInst* ci = inst->mirror->FindInst(c);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->MapTime(12 * kSec), 5 * kSec);
  EXPECT_EQ(ci->MapTime(4 * kSec), 3 * kSec);
  EXPECT_DOUBLE_EQ(ci->GetSourceEnd(), 13.0);
  EXPECT_EQ(ci->ReadAt(4 * kSec), 1);
  EXPECT_EQ(inst->lastSource, 3 * kSec);  // not -3 s: before the clip is its first frame
  EXPECT_EQ(ci->ReadAt(15 * kSec), 1);
  EXPECT_EQ(inst->lastSource, 8 * kSec);
  EXPECT_EQ(ci->GetDataValue(), 7);
  inst->End();
}

TEST(Instances, CollectAtIsExactOnATrackOfManyClips) {
  Timeline tl;
  // A long clip that starts early, then short clips that end before the times asked, then
  // clips that share ends: more than seven, so the search path is taken.
  tl.Add(0, 100);
  for (int i = 0; i < 12; ++i) tl.Add(1 + i * 5, 4 + i * 5);
  tl.Add(0, 5);
  tl.Add(5, 10);
  tl.Add(10, 15);
  auto* inst = new MirrorInst(tl.target, tl.track);
  KvTrackInst& t = *inst->mirror;
  ASSERT_GT(t.GetCount(), 7);
  for (REFERENCE_TIME at : {REFERENCE_TIME(0), 5 * kSec, 10 * kSec, 30 * kSec, 57 * kSec, 99 * kSec, 100 * kSec,
                            101 * kSec, -1 * kSec}) {
    std::vector<KvClipInst*> got;
    t.CollectAt(at, got);
    EXPECT_EQ(got, Brute(t, at)) << at;
  }
  std::vector<KvClipInst*> at30;
  t.CollectAt(30 * kSec, at30);
  EXPECT_EQ(at30.size(), 1u);  // only the long clip: the one at 26-29 s ended before
  EXPECT_EQ(at30[0]->GetEnd(), 100);

  // Random tracks against the plain scan.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Timeline r;
    for (int i = 0; i < 30; ++i) {
      double s = rng() % 200, len = 1 + rng() % 60;
      r.Add(s, s + len);
    }
    auto* ri = new MirrorInst(r.target, r.track);
    for (int k = 0; k < 50; ++k) {
      REFERENCE_TIME at = static_cast<REFERENCE_TIME>(rng() % 2700) * kSec / 10;
      std::vector<KvClipInst*> got;
      ri->mirror->CollectAt(at, got);
      ASSERT_EQ(got, Brute(*ri->mirror, at));
    }
    ri->End();
  }
  inst->End();
}

TEST(Instances, EndsAreIncludedAndRebuildKeepsTheSurvivors) {
  Timeline tl;
  KvClip* a = tl.Add(0, 5);
  KvClip* b = tl.Add(5, 10);
  KvClip* c = tl.Add(10, 15);
  auto* inst = new MirrorInst(tl.target, tl.track);
  std::vector<KvClipInst*> got;
  inst->mirror->CollectAt(5 * kSec, got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetClip(), a);
  EXPECT_EQ(got[1]->GetClip(), b);

  KvClipInst* ia = inst->mirror->FindInst(a);
  KvClipInst* ib = inst->mirror->FindInst(b);
  KvClipInst* ic = inst->mirror->FindInst(c);
  // Removing b from the model directly and rebuilding drops its instance without deleting it.
  KvTrackInst plain(tl.track, inst, nullptr);
  plain.Fill();
  KvClipInst* pb = plain.FindInst(b);
  KvClipInst* pa = plain.FindInst(a);
  KvClipInst* pc = plain.FindInst(c);
  ASSERT_EQ(tl.track->RemoveChild(b), 1);  // the mirror deletes its own b instance
  EXPECT_EQ(inst->mirror->FindInst(a), ia);
  EXPECT_EQ(inst->mirror->FindInst(c), ic);
  EXPECT_EQ(inst->mirror->GetCount(), 2);
  (void)ib;
  plain.Rebuild(nullptr);
  EXPECT_EQ(plain.GetCount(), 2);
  EXPECT_EQ(plain.GetInstAt(0), pa);
  EXPECT_EQ(plain.GetInstAt(1), pc);
  delete pb;  // the caller's to delete
  inst->End();
}

TEST(Instances, PreviewFormatsAndFrameSizes) {
  Timeline tl;
  tl.target->SetPreviewSettings(320, 240, 25, 44100);
  auto* inst = new KvTargetInst(tl.target, nullptr);
  EXPECT_DOUBLE_EQ(inst->GetFrameRate(), tl.target->GetFrameRate());
  EXPECT_EQ(inst->Run(0), 1);
  EXPECT_EQ(inst->IsPreview(), 0);
  EXPECT_EQ(inst->Run(1), 1);
  EXPECT_EQ(inst->IsPreview(), 1);
  EXPECT_EQ(inst->GetVideoFormat()->biBitCount, 24);
  EXPECT_EQ(inst->GetVideoFormat()->biSizeImage, 230400u);
  EXPECT_EQ(inst->GetVideoFrameSize(), 230400);
  EXPECT_EQ(inst->GetAudioFormat()->nAvgBytesPerSec, 176400u);
  EXPECT_EQ(inst->GetAudioFrameSize(), 4608);
  EXPECT_DOUBLE_EQ(inst->GetFrameRate(), 25.0);
  inst->Detach();
  inst->Release();

  // A user clip's instance: frame size from the begun format; frames and the end through the
  // class.
  struct Calls {
    int begin = 0, frame = 0, release = 0, end = 0;
    double lastT = -1;
    uint8_t pixels[16] = {};
  } calls;
  KvUserClipClass cls;
  cls.format = [](void*, BITMAPINFOHEADER* h) {
    h->biWidth = 321;
    h->biHeight = 240;
    h->biBitCount = 24;
    return 1;
  };
  cls.begin = [](void* d, BITMAPINFOHEADER* h) {
    ++static_cast<Calls*>(d)->begin;
    h->biWidth = 320;
    h->biHeight = 240;
    h->biBitCount = 24;
    return 1;
  };
  cls.frame = [](void* d, double t, void** f) {
    auto* c = static_cast<Calls*>(d);
    ++c->frame;
    c->lastT = t;
    *f = c->pixels;
    return 1;
  };
  cls.release = [](void* d) { ++static_cast<Calls*>(d)->release; };
  cls.end = [](void* d) { ++static_cast<Calls*>(d)->end; };
  KvFile placeholder(nullptr);
  auto* uc = new KvUserClip(&cls, 2, 6, &calls, &placeholder);
  tl.track->AddChild(uc, 0);
  auto* ti = new KvTargetInst(tl.target, nullptr);
  {
    std::unique_ptr<KvClipInst> ui(uc->CreateInst(ti, nullptr));
    auto* u = dynamic_cast<KvUserClipInst*>(ui.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->noSource, 1);
    EXPECT_EQ(u->GetFrameSize(), 230400);
    EXPECT_EQ(u->ReadAt(3 * kSec), 1);
    EXPECT_DOUBLE_EQ(calls.lastT, 1.0);
    EXPECT_EQ(u->GetData(), calls.pixels);
    EXPECT_EQ(u->GetDataValue(), 230400);
    u->ReleaseData();
    u->Close();
    EXPECT_EQ(calls.begin, 1);
    EXPECT_EQ(calls.release, 2);
    EXPECT_EQ(calls.end, 1);
  }
  EXPECT_EQ(calls.end, 1);  // destroying the instance calls nothing
  ti->Detach();
  ti->Release();
}

TEST(Instances, ATargetDestroyedFirstReleasesItsObserversInsteadOfDeletingThem) {
  auto* tl = new Timeline;
  tl->Add(0, 5);
  auto* inst = new MirrorInst(tl->target, tl->track);
  EXPECT_EQ(tl->target->GetObserverCount(), 1);
  KvTrackInst* mirror = inst->mirror;
  inst->mirror = nullptr;
  delete mirror;
  delete tl;  // the job list deletes the target
  EXPECT_EQ(inst->GetTarget(), nullptr);
  // Still alive for whoever holds it; ending it is safe.
  inst->Detach();
  inst->Release();
}

TEST(Instances, ATimelineEditRacesAReaderUnderTheStreamLocks) {
  Timeline tl;
  for (int i = 0; i < 12; ++i) tl.Add(i * 3, i * 3 + 4);
  auto* inst = new MirrorInst(tl.target, tl.track);
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::thread reader([&] {
    std::mt19937 rng(3);
    while (!done.load()) {
      REFERENCE_TIME at = static_cast<REFERENCE_TIME>(rng() % 500) * kSec / 10;
      StreamLock lock(inst->ClipLock(0));
      std::vector<KvClipInst*> got;
      inst->mirror->CollectAt(at, got);
      // Under the lock the mirror matches the model exactly.
      std::vector<KvClip*> expect;
      for (int i = 0; i < tl.track->GetChildCount(); ++i) {
        KvClip* c = tl.track->GetChild(i);
        if (SecondsToUnits(c->GetStart()) <= at && at <= SecondsToUnits(c->GetEnd())) expect.push_back(c);
      }
      std::vector<KvClip*> gotClips;
      for (KvClipInst* ci : got) gotClips.push_back(ci->GetClip());
      ASSERT_EQ(gotClips, expect);
      for (KvClipInst* ci : got) {
        ASSERT_EQ(ci->ReadAt(at), 1);  // takes the same (recursive) lock
        ASSERT_GE(inst->lastSource, SecondsToUnits(ci->GetInPoint()));
      }
      lock.Release();
      ++checks;
    }
  });
  std::mt19937 rng(5);
  // Edit until the reader has checked often enough while the edits went on.
  for (int round = 0; round < 100000 && (round < 300 || checks.load() < 300); ++round) {
    int n = tl.track->GetChildCount();
    int op = static_cast<int>(rng() % 3);
    if (op == 0 || n < 4) {
      double s = rng() % 45;
      tl.Add(s, s + 1 + rng() % 6, rng() % 10);
    } else if (op == 1) {
      KvClip* c = tl.track->GetChild(static_cast<int>(rng() % n));
      double s = rng() % 45;
      tl.track->SetRange(c, 1, 3 + rng() % 5, s);
    } else {
      tl.track->RemoveChild(tl.track->GetChild(static_cast<int>(rng() % n)));
    }
  }
  done = true;
  reader.join();
  inst->End();
}

}  // namespace
