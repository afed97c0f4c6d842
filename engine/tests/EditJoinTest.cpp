// Splits and joins through the edit target's merge way, as the user interface makes them: an
// "Editor" job list, an edit target (kind 3) per output, its clips, the settings (a source's
// property string or the MPEG settings dialog's merge choice), its output, a run.  Outputs are
// judged by ffprobe/ffmpeg, vcdimager and dvdauthor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvEditDialogs.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "tests/harness/TestEnv.h"

namespace {

// What a run reported. Its address goes to the job list as the callback's user pointer, so it has
// to live until Write has deleted the list.
struct Notes {
  std::vector<std::string> errors;
  std::vector<double> progress;
};

int Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* n = static_cast<Notes*>(user);
  // Codes 11 to 19 count as 1 to 9, so both 3 and 13 are taken for errors; 10, 20 and 40 stay as
  // they are.
  int c = code > 10 && code < 20 ? code - 10 : code;
  if (c == 3) n->errors.push_back(text ? text : "");
  if (code == 20) n->progress.push_back(text ? std::atof(text) : -1);
  // Nobody is there to be asked, so the answer is 1 wherever the caller left room for one.
  if (code == 40 && answer) *answer = 1;
  return 1;
}

// The MPEG settings dialog, confirmed on its merge choice.
class MergeChoice : public KvEditDialogs {
 public:
  // Confirms nothing. Write asks for TYPE=MPEG alone, which leaves no kind to choose.
  int OutputKind(void*, KvOutputKindState&) override { return 0; }
  int MpegSettings(void*, KvMpegSettingsState& s) override {
    // Init prepares the state before anything is read from it. mergeEnabled is noted ahead of
    // MpegSettingsMerge, so it tells what was on offer before the choice was made.
    MpegSettingsInit(s);
    offered = s.mergeEnabled;
    MpegSettingsMerge(s);
    return MpegSettingsAccept(s) == kMpegAcceptOk;
  }
  int DvSettings(void*, KvDvSettingsState&) override { return 0; }
  // Holds the answer of the latest call; a test that writes several outputs overwrites it each
  // time.
  bool offered = false;
};

struct Range {
  const char* fixture;
  uint32_t first, last;  // frames, inclusive
};

// Reads in binary mode, so the bytes arrive unchanged. A file that can't be opened gives an empty
// string.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class EditJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    // The engine is handed the address of a fixture member; TearDown takes it back before the
    // fixture is destroyed.
    SetEditDialogs(&dialogs);
  }
  void TearDown() override {
    SetEditDialogs(nullptr);
    EngineExit();
  }
  // One output of the ranges.  byDialog: the settings dialog's merge choice, else the first
  // source's property string with render=merge.
  bool Write(const std::vector<Range>& ranges, const std::string& output, bool byDialog, Notes* notes) {
    std::string temp = cwtest::MakeTempDir("join-temp");
    EngineHandle jl = EngineCreateJoblist("Editor", Notify, notes, temp.c_str());
    EngineHandle target = EngineCreateTarget(jl, 3);
    EXPECT_NE(target, nullptr);
    EngineHandle first = nullptr;
    for (const Range& g : ranges) {
      EngineHandle file = EngineOpenFile(cwtest::Fixture(g.fixture).c_str(), jl);
      EXPECT_NE(file, nullptr) << g.fixture;
      // A file that fails to open is reported and left out, and the rest still run. The settings
      // then come from the first file that did open.
      if (!file) continue;
      if (!first) first = file;
      // Clips are given in seconds: frames 100 to 200 at 25 frames per second become 4.0 to 8.0.
      double fps = EngineGetFrameRate(file);
      EXPECT_NE(EngineAppendClip(target, file, g.first / fps, g.last / fps), nullptr) << g.fixture;
    }
    bool set;
    if (byDialog) {
      set = EngineConfigureTarget(nullptr, target, "TYPE=MPEG;") == 1;
      EXPECT_TRUE(dialogs.offered);
    } else {
      // The whole output follows the first file's settings, whatever the later clips are. The test
      // with the clip that can't be copied builds on this.
      std::string props = EngineGetProperty(first, "");
      set = EngineSetTargetProperties(target, (props + "render=merge;").c_str()) == 1;
      EXPECT_TRUE(set) << props;
    }
    EXPECT_TRUE(set);
    EXPECT_EQ(static_cast<KvDShowEditTarget*>(target)->GetRenderMode(), KvDShowEditTarget::kRenderMerge);
    // The order is fixed: settings, output, run, result. && stops at the first step that fails, so
    // nothing is run without settings or an output.
    bool ok = set && EngineOpenTargetOutput(target, output.c_str()) && EngineRunJoblist(jl, nullptr, nullptr, target) &&
              EngineTargetSucceeded(target);
    // The list goes before the caller looks at the file; the result was taken above, while the
    // target's handle was still good.
    EngineDeleteJoblist(jl);
    return ok;
  }
  MergeChoice dialogs;
};

// One missing file skips the tests that ask here, even those that use fewer of them. The flash and
// beep file is not among these and has its own check.
bool HaveFixtures() {
  for (const char* f : {"mpeg_ps2_open.mpg", "mpeg_ps2_closed.mpg", "mpeg_vcd_pal.mpg", "mpeg_svcd.mpg",
                        "mpeg_dvd_mp2.mpg", "mpeg_ps1.mpg"})
    if (!cwtest::HaveFixture(f)) return false;
  return true;
}

}  // namespace

TEST_F(EditJoin, SplitIntoThreePartsByTheSourcesOwnSettings) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  const Range parts[] = {{"mpeg_ps2_open.mpg", 0, 70}, {"mpeg_ps2_open.mpg", 100, 200},  // inside an open group
                         {"mpeg_ps2_open.mpg", 420, 520}};
  peer::Groups g = peer::GroupsOf("mpeg_ps2_open.mpg");
  std::string dir = cwtest::MakeTempDir("split3");
  int n = 0;
  for (const Range& r : parts) {
    SCOPED_TRACE(r.first);
    std::string out = dir + "/part" + std::to_string(++n) + ".mpg";
    Notes notes;
    ASSERT_TRUE(Write({r}, out, false, &notes)) << (notes.errors.empty() ? "" : notes.errors[0]);
    // The expected count is worked out from the source's groups of pictures and not as last -
    // first + 1, which would be 71 for the first part: what a copying cut keeps depends on where
    // the groups lie.
    peer::ExpectGoodOutput(out, peer::KeptFrames(g, r.first, r.last), 25);
    // Compared with an empty list, so that a failure prints the faults themselves.
    EXPECT_EQ(peer::VerifyProgramStream(out, 2048, true).faults, std::vector<std::string>{});
    // Starts at 1 because each value is held against the one before it. Equal values are fine, a
    // step back is not.
    for (size_t i = 1; i < notes.progress.size(); ++i) EXPECT_GE(notes.progress[i], notes.progress[i - 1]);
  }
}

TEST_F(EditJoin, JoinByTheDialogsMergeChoice) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  // Three clips of two files of one format, the second from inside an open group.
  const std::vector<Range> clips = {
      {"mpeg_ps2_closed.mpg", 30, 100}, {"mpeg_ps2_open.mpg", 100, 200}, {"mpeg_ps2_closed.mpg", 0, 40}};
  std::string out = cwtest::MakeTempDir("join") + "/joined.mpg";
  Notes notes;
  ASSERT_TRUE(Write(clips, out, true, &notes)) << (notes.errors.empty() ? "" : notes.errors[0]);
  uint32_t frames = 0;
  // The groups are looked up per clip, as the clips come from different files.
  for (const Range& r : clips) frames += peer::KeptFrames(peer::GroupsOf(r.fixture), r.first, r.last);
  peer::ExpectGoodOutput(out, frames, 25);
  EXPECT_EQ(peer::VerifyProgramStream(out, 2048, true).faults, std::vector<std::string>{});
  // The pictures' time stamps rise by one frame each, without a jump or a repeat.
  peer::ExpectSteadyPictureTimes(out, frames);
}

TEST_F(EditJoin, VideoCdAndDvdJoinsPassTheAuthoringTools) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  // tool is a piece of shell command to which the file name is added at the end. The DVD case also
  // sets an environment variable for its command.
  struct Case {
    const char* fixture;
    const char* tool;
  } cases[] = {{"mpeg_vcd_pal.mpg", "vcdimager -t vcd2 -c d.cue -b d.bin"},
               {"mpeg_svcd.mpg", "vcdimager -t svcd -c d.cue -b d.bin"},
               {"mpeg_dvd_mp2.mpg", "VIDEO_FORMAT=PAL dvdauthor -o dvd -t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string dir = cwtest::MakeTempDir("join-tools");
    std::string out = dir + "/joined.mpg";
    Notes notes;
    // The second clip lies earlier in the source than the first, so the join has to follow the
    // list and not the source's time.
    const std::vector<Range> clips = {{c.fixture, 40, 90}, {c.fixture, 5, 30}};
    ASSERT_TRUE(Write(clips, out, true, &notes)) << (notes.errors.empty() ? "" : notes.errors[0]);
    peer::Groups g = peer::GroupsOf(c.fixture);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    EXPECT_EQ(peer::CountFrames(out), static_cast<int>(peer::KeptFrames(g, 40, 90) + peer::KeptFrames(g, 5, 30)));
    std::string log;
    // The tool runs inside the temporary folder, where its own output files land as well. 2>&1
    // puts its error stream into the log.
    EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && " + c.tool + " joined.mpg 2>&1", &log), 0) << log;
    // A tool can end with 0 and still have complained, so the log is searched too.
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
  }
}

TEST_F(EditJoin, AClipTheMergeCannotCopyFailsTheJoin) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  std::string out = cwtest::MakeTempDir("join-bad") + "/joined.mpg";
  // The stream is a temporary, closed at the end of this statement, so the old text is on disk
  // before Write starts.
  std::ofstream(out) << "the user's old file";
  Notes notes;
  // An MPEG-1 clip among MPEG-2 clips: the property string asks for a merge all the same.
  EXPECT_FALSE(Write({{"mpeg_ps2_open.mpg", 0, 50}, {"mpeg_ps1.mpg", 0, 50}}, out, false, &notes));
  EXPECT_FALSE(notes.errors.empty());
  // A plain truth check keeps a whole media file out of the failure message if the old text was
  // replaced.
  EXPECT_TRUE(ReadAll(out) == "the user's old file");
}

namespace {

// Start time of a stream of the file (seconds), from ffprobe.
double StreamStart(const std::string& path, const char* stream) {
  std::string out;
  // The csv form without a section name leaves the bare number for atof. If ffprobe prints
  // nothing, the result is 0.
  cwtest::RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                         " -show_entries stream=start_time -of csv=p=0 " + peer::Quote(path),
                     &out);
  return std::atof(out.c_str());
}

// The times of the white pictures and of the beep onsets of a joined file.
void FlashesAndBeeps(const std::string& path, std::vector<double>* flashes, std::vector<double>* beeps) {
  std::string dir = cwtest::MakeTempDir("av");
  // Each picture shrinks to 8 x 8 grey bytes, 64 in all, and the sound becomes one channel of 16
  // bit samples.
  cwtest::RunCommand("ffmpeg -v error -i " + peer::Quote(path) + " -vf scale=8:8,format=gray -f rawvideo " +
                     peer::Quote(dir + "/v.raw") + " -ac 1 -f s16le " + peer::Quote(dir + "/a.raw"));
  std::string v = ReadAll(dir + "/v.raw"), a = ReadAll(dir + "/a.raw");
  // Raw data carries no time stamps, so each stream's own start is added back. Without it a shift
  // between sound and picture at the start would go unseen.
  const double v0 = StreamStart(path, "v:0"), a0 = StreamStart(path, "a:0");
  // Counts whole pictures only. A mean above 128 makes a picture white; picture 50 lies 50 / 25 =
  // 2 s after the video's start.
  for (size_t f = 0; (f + 1) * 64 <= v.size(); ++f) {
    unsigned sum = 0;
    // char may be signed, and a white 255 would then count as -1.
    for (size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(v[f * 64 + i]);
    if (sum / 64 > 128) flashes->push_back(v0 + f / 25.0);
  }
  size_t quiet = 0;
  for (size_t s = 0; (s + 1) * 2 <= a.size(); ++s) {
    // The samples are little-endian: low byte first, then the high byte.
    int16_t x = static_cast<int16_t>(static_cast<unsigned char>(a[2 * s]) | (static_cast<unsigned char>(a[2 * s + 1]) << 8));
    if (std::abs(x) > 2000) {
      // A beep begins at the first loud sample after more than 4800 quiet ones, 0.1 s at 48000 Hz.
      // The short quiet stretches where a tone crosses zero therefore don't start a new beep, and
      // neither does a sound in the first 0.1 s.
      if (quiet > 4800) beeps->push_back(a0 + s / 48000.0);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
}

}  // namespace

TEST_F(EditJoin, SoundStaysWithThePicturesAcrossTheJoin) {
  if (!cwtest::HaveFixture("edit_flash_beep.mpg")) GTEST_SKIP() << "media fixtures missing";
  // Flashes with beeps at frames 50, 125 and 170; the clips cut inside open groups.
  const std::vector<Range> clips = {{"edit_flash_beep.mpg", 100, 180}, {"edit_flash_beep.mpg", 30, 80}};
  std::string out = cwtest::MakeTempDir("join-av") + "/joined.mpg";
  Notes notes;
  ASSERT_TRUE(Write(clips, out, false, &notes)) << (notes.errors.empty() ? "" : notes.errors[0]);
  peer::Groups g = peer::GroupsOf("edit_flash_beep.mpg");
  uint32_t frames = 0;
  for (const Range& r : clips) frames += peer::KeptFrames(g, r.first, r.last);
  peer::ExpectGoodOutput(out, frames, 25);
  std::vector<double> flashes, beeps;
  FlashesAndBeeps(out, &flashes, &beeps);
  // Both counts are asserted, as the loop below indexes the two lists in step.
  ASSERT_EQ(flashes.size(), 3u);
  ASSERT_EQ(beeps.size(), 3u);
  double worst = 0;
  for (size_t i = 0; i < 3; ++i) {
    // 0.040 s is the length of one picture at 25 frames per second.
    EXPECT_NEAR(beeps[i], flashes[i], 0.040) << "flash " << i << " at " << flashes[i] << " s";
    worst = std::max(worst, std::abs(beeps[i] - flashes[i]));
  }
  std::printf("largest flash-to-beep offset: %.4f s\n", worst);
}
