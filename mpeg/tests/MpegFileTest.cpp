// The MPEG media file and the merge target's bookkeeping: probe results, property keys,
// compatibility, the first picture through the decoder layer, lookup tables, progress weights.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/Engine.h"
#include "engine/KvClip.h"
#include "engine/KvJoblist.h"
#include "engine/KvMediaServices.h"
#include "engine/KvMpegFile.h"
#include "engine/KvMpegMergeTarget.h"
#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace {

// Stands in for the media services with fixed answers, so no result here depends on codecs
// installed on the machine. Stream detection, rendering and frame extraction report fixed values
// without touching the file.
class FixedDuration : public KvMediaServices {
 public:
  bool DetectStreams(const std::string&, KvDetectedStreams*) override { return false; }
  int RenderFile(const std::string&) override { return 1; }
  // The duration counts 100 ns units, and the same value comes back for any path.
  bool MeasureDuration(const std::string&, bool, REFERENCE_TIME* d) override {
    *d = 300000000;  // 30 s
    return true;
  }
  int ExtractFrame(const std::string&, double, EngineFrameProc, void*) override { return -1; }
};

class MpegFile : public ::testing::Test {
 protected:
  // The services are installed before the job is made, so they are in place for everything the job
  // and its files do.
  void SetUp() override {
    SetMediaServices(&services_);
    job_ = new KvJoblist("files", nullptr, nullptr, cwtest::MakeTempDir("files"));
  }
  // The job goes while the services are still installed. They are a member of this fixture, so
  // they are uninstalled before it is destroyed.
  void TearDown() override {
    delete job_;
    SetMediaServices(nullptr);
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function. The pointer is returned even
  // when a check failed, and the tests never delete it after handing it to the job.
  KvMpegFile* Open(const std::string& fixture) {
    auto* f = new KvMpegFile(job_);
    EXPECT_TRUE(f->SetFile(cwtest::Fixture(fixture)));
    EXPECT_TRUE(job_->AddFile(f));
    return f;
  }
  FixedDuration services_;
  KvJoblist* job_ = nullptr;
};

}  // namespace

TEST_F(MpegFile, ProbeKindsAndPropertyKeys) {
  struct Case {
    const char* fixture;
    int kind, audio, programStream;
    // Matched as one contiguous piece of the property text, so the order and adjacency of these
    // keys count too.
    const char* keys;
  } cases[] = {
      {"mpeg_vcd_pal.mpg", 1, 1, 1, "SUBTYPE=VCD;NTSC=FALSE;"},
      {"mpeg_vcd_ntsc.mpg", 1, 1, 1, "SUBTYPE=VCD;NTSC=TRUE;"},
      {"mpeg_ps1.mpg", 0, 1, 1, "SUBTYPE=MPEG1;ASPECTRATIO=1;"},
      {"mpeg_svcd.mpg", 3, 1, 1, "SUBTYPE=SVCD;NTSC=FALSE;"},
      {"mpeg_dvd_mp2.mpg", 4, 1, 1, "SUBTYPE=DVD;NTSC=FALSE;"},
      {"mpeg_dvd_ac3.mpg", 4, 1, 1, "SUBTYPE=DVD;"},
      {"mpeg_ps2_closed.mpg", 2, 1, 1, "SUBTYPE=MPEG2;"},
      {"mpeg_es2.m2v", 2, 0, 0, "SUBTYPE=MPEG2;"},
      {"mpeg_es1.m1v", 0, 0, 0, "SUBTYPE=MPEG1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    KvMpegFile* f = Open(c.fixture);
    ASSERT_EQ(f->Probe(), 1);
    const MpegStreamInfo* s = f->GetStreamInfo();
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->hasAudio, c.audio);
    EXPECT_EQ(s->programStream, c.programStream);
    std::string props = f->GetProperty(nullptr);
    EXPECT_NE(props.find("TYPE=MPEG;"), std::string::npos) << props;
    EXPECT_NE(props.find(c.keys), std::string::npos) << props;
    if (std::string(c.fixture) == "mpeg_dvd_ac3.mpg") {
      EXPECT_EQ(s->audioLayer, 4);
    }
  }
  // The same keys whichever request builds the cache.
  KvMpegFile g(job_);
  // This file is neither added to the job nor probed first: the single-key request has to build
  // the cache itself.
  ASSERT_TRUE(g.SetFile(cwtest::Fixture("mpeg_vcd_pal.mpg")));
  EXPECT_EQ(g.GetProperty("SUBTYPE"), "VCD");
}

TEST_F(MpegFile, CompatibilityAndRefusals) {
  KvMpegFile* a = Open("mpeg_ps2_open.mpg");
  KvMpegFile* b = Open("mpeg_ps2_closed.mpg");
  KvMpegFile* c = Open("mpeg_ps1.mpg");
  KvMpegFile* e = Open("mpeg_es2.m2v");
  EXPECT_EQ(a->IsCompatible(b, 1, 1), 1);
  EXPECT_EQ(a->IsCompatible(c, 1, 0), 0);
  EXPECT_EQ(a->IsCompatible(e, 1, 0), 0);  // a bare elementary stream is no program stream
  // Audio only, and a missing file, are refused.
  std::string dir = cwtest::MakeTempDir("mp2");
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -v error -f lavfi -i sine=d=1 -c:a mp2 -f mpeg " + dir + "/audio.mpg"), 0);
  auto* audioOnly = new KvMpegFile(job_);
  audioOnly->SetFile(dir + "/audio.mpg");
  job_->AddFile(audioOnly);
  EXPECT_EQ(audioOnly->Probe(), 0);
  auto* missing = new KvMpegFile(job_);
  // Only audio.mpg was written to this directory, so the path names nothing.
  missing->SetName(dir + "/none.mpg");
  job_->AddFile(missing);
  EXPECT_EQ(missing->Probe(), 0);
}

TEST_F(MpegFile, FirstPictureThroughTheDecoder) {
  KvMpegFile* f = Open("mpeg_ps2_closed.mpg");
  struct Got {
    BITMAPINFOHEADER h{};
    std::string bits;
    int calls = 0;
  } got;
  // Captures nothing; the results travel through the user pointer. The pixels are copied during
  // the call, so nothing relies on the buffer afterwards.
  auto proc = [](void* user, int frame, const BITMAPINFOHEADER* h, const void* bits) -> int {
    auto* g = static_cast<Got*>(user);
    g->h = *h;
    g->bits.assign(static_cast<const char*>(bits), static_cast<size_t>(DibStride(h->biWidth, 24) * h->biHeight));
    g->calls += frame == 0;
    return 1;
  };
  ASSERT_EQ(f->ExtractFrame(0, proc, &got, 0, 0), 1);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.h.biWidth, 352);
  EXPECT_EQ(got.h.biHeight, 288);
  EXPECT_EQ(got.h.biBitCount, 24);
  // Bottom-up BGR: compare with ffmpeg's first frame, flipped.
  std::string ref;
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -v error -i " + peer::Quote(cwtest::Fixture("mpeg_ps2_closed.mpg")) +
                                   " -frames:v 1 -vf vflip -pix_fmt bgr24 -sws_flags bicubic+accurate_rnd+full_chroma_int -f rawvideo -",
                               &ref),
            0);
  // At 352 pixels a 24-bit row takes 1056 bytes, already a multiple of four. The DIB rows
  // therefore have no padding, and both buffers hold 1056 * 288 = 304128 bytes.
  ASSERT_EQ(ref.size(), got.bits.size());
  long far = 0;
  // The casts to uint8_t keep bytes above 127 from turning negative where char is signed. Fewer
  // than 3041 bytes, one percent, may differ by more than 3.
  for (size_t i = 0; i < ref.size(); ++i) far += std::abs(int(uint8_t(ref[i])) - int(uint8_t(got.bits[i]))) > 3;
  EXPECT_LT(far, long(ref.size() / 100));
  // The last argument carries the address of a cancel flag; already set, it makes the extraction
  // return 0.
  int cancel = 1;
  EXPECT_EQ(f->ExtractFrame(0, proc, &got, 0, reinterpret_cast<intptr_t>(&cancel)), 0);
  // The ffmpeg fixtures carry the default matrices.
  EXPECT_EQ(IsDefaultIntraMatrix(f->GetStreamInfo()->intraMatrix), 1);
  EXPECT_EQ(IsFlatNonIntraMatrix(f->GetStreamInfo()->nonIntraMatrix), 1);
}

TEST(MpegTables, Lookups) {
  EXPECT_EQ(MpegFrameRateCode(29.97), 4);
  // Rates must match exactly: a near miss gives 0, not the closest code.
  EXPECT_EQ(MpegFrameRateCode(29.970001), 0);
  EXPECT_EQ(MpegFrameRateFromCode(3), 25);
  // Here 0 is a valid index, unlike in the bit rate lookups below, where it marks an index or
  // layer outside the table.
  EXPECT_EQ(MpegSampleRateIndex(22050), 0);
  EXPECT_EQ(MpegSampleRateIndex(32000), 2);
  EXPECT_EQ(MpegAudioBitrate(2, 14), 384);
  EXPECT_EQ(MpegAudioBitrate(4, 18), 640);
  EXPECT_EQ(MpegAudioBitrate(2, 15), 0);
  EXPECT_EQ(MpegAudioBitrate(5, 1), 0);
  EXPECT_EQ(MpegAudioBitrateIndex(3, 448), 14);
  EXPECT_EQ(MpegChannelsFromMode(3), 1);
  EXPECT_EQ(MpegModeFromChannels(2), 0);
}

TEST_F(MpegFile, MergeTargetWeightsAndFrames) {
  KvMpegFile* f = Open("mpeg_ps2_open.mpg");
  KvMpegMergeTarget t(job_);
  auto* clip = new KvClip(f, 10.0, 20.0, 0);
  ASSERT_EQ(t.AddClip(clip), 1);
  // Both ends of a clip count: 10 s to 20 s at 25 frames per second is 250 + 1 = 251 frames. The
  // last entry equals 251 / 8 rounded down.
  EXPECT_EQ(t.ProgressWeights(), (std::vector<unsigned>{251, 31}));
  auto* second = new KvClip(f, 0, 99 / 25.0, 10.0);
  ASSERT_EQ(t.AddClip(second), 1);
  // The entries accumulate: the second clip adds 99 + 1 = 100 frames, giving 351, and the closing
  // entry becomes 351 / 8 = 43.
  EXPECT_EQ(t.ProgressWeights(), (std::vector<unsigned>{251, 351, 43}));
  // Another kind is refused.
  KvMpegFile* other = Open("mpeg_ps1.mpg");
  // A refused clip stays with the caller, which is why the test deletes this one and not the two
  // accepted above.
  auto* foreign = new KvClip(other, 0, 1, 20);
  EXPECT_EQ(t.AddClip(foreign), 0);
  delete foreign;
}
