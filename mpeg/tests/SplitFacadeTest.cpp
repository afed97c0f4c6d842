// Splits by stream copy through the engine facade, as the user interface makes them: a
// "Splitter" job list, one MPEG merge target per part, its clips, its output, a run.  Outputs are
// judged by ffprobe/ffmpeg, vcdimager and dvdauthor.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvMediaServices.h"
#include "engine/KvMpegFile.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "tests/harness/TestEnv.h"

namespace {

using peer::ExpectGoodOutput;
using peer::GroupsOf;
using peer::Groups;
using peer::KeptFrames;

// The platform's media layer is another module's: durations come from ffprobe here.
class ProbeServices : public KvMediaServices {
 public:
  // The tests measure lengths and nothing else through this object, so the other three services
  // report failure at once instead of doing work.
  bool DetectStreams(const std::string&, KvDetectedStreams*) override { return false; }
  int RenderFile(const std::string&) override { return 1; }
  // Leaves `*d` unset on failure. The bool argument is ignored, so the result is always the length
  // of the whole container as ffprobe reads it.
  bool MeasureDuration(const std::string& path, bool, REFERENCE_TIME* d) override {
    std::string out;
    // A nonzero result is the command's failure; the path is quoted because the line goes through
    // a shell.
    if (cwtest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + peer::Quote(path), &out))
      return false;
    // atof gives 0 for text that is not a number, such as "N/A", so a file without a known length
    // is turned away by the next test. Written as `!(s > 0)`, that test also rejects NaN.
    double s = std::atof(out.c_str());
    if (!(s > 0)) return false;
    *d = static_cast<REFERENCE_TIME>(s * 1e7);
    // REFERENCE_TIME counts units of 100 ns, hence the factor 1e7: 5.0 s becomes 50000000.
    return true;
  }
  int ExtractFrame(const std::string&, double, EngineFrameProc, void*) override { return -1; }
};

// The `user` pointer of both callbacks below. The engine holds its address from the creation of
// the job list on, so a Notes must outlive the job list it was given to.
struct Notes {
  std::vector<std::string> errors, messages;
  std::vector<double> progress;
  long continues = 0;
  // Number of counted calls that Continue lets pass before it asks for a stop; a negative value
  // never stops the run.
  long stopAfter = -1;
  // When set, calls are counted only once a message beginning with it was sent.
  std::string stopMarker;
  // Set once by Notify and not cleared again, so a marker opens the counting for the rest of the
  // run.
  bool markerSeen = false;
};

// Sorts the engine's notifications by code. Codes 11 to 19 are folded onto 1 to 9, so 13 is stored
// as an error just like 3, and 12 as a message just like 2. Progress (20) and questions (40) are
// compared unfolded. Null text is stored as an empty string, or as -1 for progress.
int Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* n = static_cast<Notes*>(user);
  int c = code > 10 && code < 20 ? code - 10 : code;
  if (c == 3) n->errors.push_back(text ? text : "");
  else if (c == 1 || c == 2) {
    n->messages.push_back(text ? text : "");
    // `rfind(marker, 0) == 0` is a test for a prefix: the search may match at position 0 only.
    // Leading spaces in a marker therefore count.
    if (!n->stopMarker.empty() && n->messages.back().rfind(n->stopMarker, 0) == 0) n->markerSeen = true;
  }
  else if (code == 20) n->progress.push_back(text ? std::atof(text) : -1);
  // Answers every question with 1, so that a run never waits for a person.
  if (code == 40 && answer) *answer = 1;
  return 1;
}

// Polled by the engine during a run; 0 asks it to stop. With `stopAfter` 2 the first and second
// call return 1 and the third returns 0, as does each later one, since the counter keeps rising.
// Calls made before the marker was seen are neither counted nor refused.
int Continue(void* user) {
  auto* n = static_cast<Notes*>(user);
  if (!n->stopMarker.empty() && !n->markerSeen) return 1;
  ++n->continues;
  return n->stopAfter < 0 || n->continues <= n->stopAfter;
}

// `last` may lie beyond the end of the fixture: the tests write 99999 for "to the end" and clamp
// it themselves where they need a frame count.
struct Range {
  const char* fixture;
  uint32_t first, last;  // frames, inclusive
};

// `ok` is nonzero only if the run and its target both succeeded. `clipsRefused` counts sources
// that would not open as well as clips the target would not take.
struct SplitResult {
  int ok = 0;
  Notes notes;
  std::string output;
  int clipsRefused = 0;
};

class SplitFacade : public ::testing::Test {
 protected:
  // The engine comes up first, then the MPEG classes are installed and the duration service is
  // handed over. The service is a static member because the engine is given its address for the
  // whole suite.
  static void SetUpTestSuite() {
    EngineInit();
    InstallMpegEngineClasses();
    SetMediaServices(&services_);
  }
  static void TearDownTestSuite() {
    // Takes the pointer back before the engine shuts down, in the reverse order of the setup.
    SetMediaServices(nullptr);
    EngineExit();
  }

  // One output part made of the ranges, as the user interface makes it.
  SplitResult Split(const std::vector<Range>& ranges, const std::string& output, long stopAfter = -1,
                    const std::string& stopMarker = "") {
    SplitResult r;
    r.output = output;
    r.notes.stopAfter = stopAfter;
    r.notes.stopMarker = stopMarker;
    std::string temp = cwtest::MakeTempDir("split-temp");
    // `r.notes` is registered here by address, which is why the job list is deleted before `r` is
    // returned.
    EngineHandle jl = EngineCreateJoblist("Splitter", Notify, &r.notes, temp.c_str());
    EngineHandle target = EngineCreateTarget(jl, 0);
    EXPECT_NE(target, nullptr);
    double position = 0;
    for (const Range& g : ranges) {
      EngineHandle file = EngineOpenFile(cwtest::Fixture(g.fixture).c_str(), jl);
      // A refused source or clip is counted and skipped, not treated as a test failure; the tests
      // that expect a refusal look at the counter, the others at `ok` and the output.
      if (!file) {
        ++r.clipsRefused;
        continue;
      }
      // Frame numbers become seconds at the source's own rate. At 25 fps, frames 100 to 200 give
      // in = 4.0 and out = 8.0. `out` is the time at which the last wanted frame starts, not the
      // time it ends, so a range of the single frame 333 has in and out both at 13.32.
      double fps = EngineGetFrameRate(file);
      double in = g.first / fps, out = g.last / fps;
      EngineHandle clip = EngineAddClip(target, file, in, out, position);
      if (!clip) {
        ++r.clipsRefused;
        continue;
      }
      // The next clip starts where the engine says this one ended. That end need not be the
      // requested length, and a refused clip leaves the position untouched, so no gap arises.
      position = EngineGetEnd(clip);
    }
    // With no accepted clip the output is not opened and `ok` stays 0. The run and the target are
    // asked separately: both must report success.
    if (EngineGetClipCount(target) > 0 && EngineOpenTargetOutput(target, output.c_str()))
      r.ok = EngineRunJoblist(jl, Continue, &r.notes, target) && EngineTargetSucceeded(target);
    EngineDeleteJoblist(jl);
    return r;
  }

  static ProbeServices services_;
};

ProbeServices SplitFacade::services_;

// The bytes of every part below, as the splitter and the multiplexer wrote them when their
// outputs were last judged good by the peers; a change of a single byte fails.
const std::map<std::string, std::string> kPartDigests = {
    {"range from frame 0", "4e9a4bc63feae0655fae24471353bde305b1f3c80f4d37aeba7d851792aacbac"},
    {"range inside an open group", "0279ac4aebfddbabe44dc9c2ce775f9da1e1b86e6adb436a60d0c9d766f74c88"},
    {"range on a group boundary", "03884e7c8e115622d1e1c28e862634432cdc193e438f47dbc89f90c8898c323b"},
    {"range 300 and more frames in", "86f8b1f7a542d3a6b3320e7d2d701f666c9a01085419255f0b9b7351d6401cc0"},
    {"range a single frame", "94d24e9eba2c745b72dcabb00419391f99fcffc11b0c046bc09e8d5f938e1b2e"},
    {"range to the last frame", "50b9145eca560ba57d3a30525043a5eff55184e46ebbab777b7bed3991b308a8"},
    {"range closed groups", "fa19bb843f1a3d8e3e819b9c3cf96f6f7871e76b9ec1a86b077cc95c749a4ead"},
    {"range a long group", "7d534bda48ccdf96f728f1bae92d621b36154f772113307c9232aaf5bded42f1"},
    {"range an MPEG-1 system stream", "e5f2413b692362f3cc008345a7c324052cee8ea09b6677c6bd9e73811d8e356a"},
    {"range clocks past 2^32 ticks", "5cfda78b7af6316e25a6104eef3db9b9e806061dec60a98fb1a556fbf02d3cb6"},
    {"range a wrap of the 33-bit clock", "04969964e8b6b6d33744a6148e88f4dc2e40c1d872d8a946417e6edb741a613b"},
    {"range 1000 and more frames in", "05d7fe4e2f3a2bdc86adf5800ac2b9585d6c97732638bdfac01a94d5be7eaa9b"},
    {"two clips", "2512dc3c1537b2f7479fba60d0075a77a6a7df184bb802020d2961f0ce3299d6"},
    {"refused clip", "4eef17dc9ce313d47d008195ffe1fc42a7be131fd687dfacf94c1bd22846f862"},
    {"authoring mpeg_vcd_pal.mpg", "d98ff70b1adcb838f0f2c3eb5eb620ae64c2b0cbd617a59e62b676c230c61265"},
    {"authoring mpeg_vcd_ntsc.mpg", "5e96eb46cf32b01a340a0cf15386cd345b101e95acaa10ce0d2a44bb0cdc304b"},
    {"authoring mpeg_svcd.mpg", "3c39aa64322a474f2cb775a1e1dca3a56aef69911d8c4afb39a5c519bc942bc2"},
    {"authoring mpeg_dvd_mp2.mpg", "6f736a5829e13a58296e0c465422cb9cad6f071ae91cf493331143c3c255f70c"},
    {"junk between packs", "c5be988de2acebb961a218272323605600eebe1c408d53ee95b3f75d8fb0e154"},
    {"without sound", "488439a7b599d48c1dac53487d19f81df2f5db739ddf83890f48b88de3248ed3"},
    {"long path", "8ae2670d567ca5960fbdfbbf8e983ecdf3222286aa1c50a884e6e2b609132db5"},
    {"sync sound and pictures start together", "e19fb2ea3ff0e8a8f8842b608dc0371c3fcd939295112bd6aabe20d09c5d6b75"},
    {"sync sound starts before the pictures", "c18f9e0be57e88b09f14559ce8a737dc90fe9e000ab9ecb3ebf54bed7702cc58"},
    {"sync sound starts before the pictures, cut inside", "3190d32c48c906cc7111d81ecaa0f3b1ecc3cb58aa7ebfea5867878e5eb0592f"},
    {"sync sound starts 2 s after the pictures", "a6c4d401edfacdf8e7f79144eba71475ee0daf562ab51b00c9a61448053b7169"},
    {"sync sound starts 2 s after the pictures, cut inside", "df1108d2c4aa0970c71d86c2c40ac00f6cb0173dc21da9974d7c2286342563a7"},
    {"sync a picture's headers fill a packet: its stamp goes with it", "f8249c586500ad9856acdd662062a6937f82ead17c12ed0675184066f4108193"},
    {"sync the same after a large flash picture", "0cc18bb81a56b7ff55e6f0bd552d36a7dcacaaa8eababaface7c0b71df12450d"},
    {"sync a piece looped by ffmpeg: sound and pictures overlap at every join", "855ad70a09d6dbfdf712d35302df3d6addfef2634aaa05ede00a321aad753c13"},
    {"low rate", "ad9f45da4c5e4f250a768781be627bae72a9175886d8286df4994f75433eab9a"},
    {"long group", "4bf649f9c6f6c8244d6a97d0e029e85f5fd7d18fe64d6bc81f5e7fce54408f86"},
    {"cut short mpeg_cut_packet.mpg", "0a2be163b52f13fdcd8791fa62272ebf9d9c2d8356dae11c09de75ecb60d7b08"},
    {"cut short mpeg_cut_pack.mpg", "0a2be163b52f13fdcd8791fa62272ebf9d9c2d8356dae11c09de75ecb60d7b08"},
    {"restart 0", "1e344d07e32168b995a48d4554728a2bbbf22394cac9c54fe5f93bcfc045cb86"},
    {"restart 60", "192de4b7398651e8435fb254d155b26014d26a99ebcb8fe0299f17e41bc9bae4"},
    {"two sound tracks", "dbf8e63ae825cc790a74506e303775f093fd2ac8c0c8a6c50311a8061f2a52ca"},
    {"elementary mpeg_es1.m1v", "fac3d6b197769e35da340df028093ae3b6373ad25453a3f112c8e3f344353c8e"},
    {"elementary mpeg_es2.m2v", "8491dd1ac2f3526ae74e5e90c813c36419b7446b05a8f6b01bbc44e7e9515073"},
};

// The key must match an entry of the table letter for letter. Several tests build it from a prefix
// and their case's text, so rewording a case means renaming its entry too.
void ExpectPartBytes(const std::string& key, const std::string& path) {
  peer::ExpectStoredDigest(kPartDigests, key, path);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with known old content also fails when the file was deleted.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Stream copy can cut only where groups allow it, so the expected number of pictures is not simply
// last - first + 1: KeptFrames works it out from the group structure that GroupsOf reads from the
// fixture.
TEST_F(SplitFacade, RangesKeepTheFramesOfTheGroupExactCut) {
  struct Case {
    const char* what;
    Range range;
  } cases[] = {
      {"from frame 0", {"mpeg_ps2_open.mpg", 0, 70}},
      {"inside an open group", {"mpeg_ps2_open.mpg", 100, 200}},
      {"on a group boundary", {"mpeg_ps2_open.mpg", 150, 224}},
      {"300 and more frames in", {"mpeg_ps2_open.mpg", 420, 520}},
      {"a single frame", {"mpeg_ps2_open.mpg", 333, 333}},
      {"to the last frame", {"mpeg_ps2_open.mpg", 700, 99999}},
      {"closed groups", {"mpeg_ps2_closed.mpg", 30, 100}},
      {"a long group", {"mpeg_ps2_long.mpg", 310, 390}},
      {"an MPEG-1 system stream", {"mpeg_ps1.mpg", 40, 150}},
      {"clocks past 2^32 ticks", {"mpeg_ts_high.mpg", 30, 170}},
      {"a wrap of the 33-bit clock", {"mpeg_ts_wrap.mpg", 60, 150}},
      {"1000 and more frames in", {"mpeg_ps2_48s.mpg", 1030, 1100}},
  };
  // Failed ASSERTs leave the whole test, so the cases after the failing one do not run; failed
  // EXPECTs let the loop go on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = cwtest::MakeTempDir("split") + "/part.mpg";
    SplitResult r = Split({c.range}, out);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    Groups g = GroupsOf(c.range.fixture);
    // The clamp turns the 99999 of "to the last frame" into the index of the fixture's final
    // frame, which is one less than its frame count.
    ExpectGoodOutput(out, KeptFrames(g, c.range.first, std::min(c.range.last, g.frames - 1)), 25);
    // The log shows whether the splitter skipped ahead in the file instead of reading from the
    // start; a message beginning with "Video Set Position" or "Audio Set Position" counts as a
    // jump.
    bool jumped = false;
    for (auto& m : r.notes.messages) jumped |= m.rfind("Video Set Position", 0) == 0;
    bool audioJumped = false;
    for (auto& m : r.notes.messages) audioJumped |= m.rfind("Audio Set Position", 0) == 0;
    // Pictures are expected to jump from frame 300 on: 333, 420, 700 and 1030 do, 224 and below do
    // not. The long-group fixture is the exception, with no jump although its range starts at 310.
    EXPECT_EQ(jumped, c.range.first >= 300 && std::string(c.range.fixture) != "mpeg_ps2_long.mpg");
    // The sound has its own, higher threshold; of these cases only the one starting at frame 1030
    // reaches it.
    EXPECT_EQ(audioJumped, c.range.first >= 1000);
    // Progress may pause but must not go back.
    for (size_t i = 1; i < r.notes.progress.size(); ++i) EXPECT_GE(r.notes.progress[i], r.notes.progress[i - 1]);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // faults themselves.
    EXPECT_EQ(peer::VerifyProgramStream(out, 2048, true).faults, std::vector<std::string>{});
    ExpectPartBytes(std::string("range ") + c.what, out);
  }
}

// Both clips come from the same fixture, opened twice. The second is laid at the end of the first,
// and the part must hold the kept frames of both.
TEST_F(SplitFacade, SeveralClipsIntoOneOutput) {
  std::string out = cwtest::MakeTempDir("split") + "/joined.mpg";
  SplitResult r = Split({{"mpeg_ps2_open.mpg", 100, 200}, {"mpeg_ps2_open.mpg", 420, 470}}, out);
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  Groups g = GroupsOf("mpeg_ps2_open.mpg");
  ExpectGoodOutput(out, KeptFrames(g, 100, 200) + KeptFrames(g, 420, 470), 25);
  // One sequence end code, at the end of the video.
  std::string v;
  // Extracts the bare video stream, turns it into one long line of hex digits and counts the
  // matches. `-v` stops od from replacing repeated rows by an asterisk, and `grep -o` prints each
  // match on its own line, so that wc counts codes and not lines of input.
  cwtest::RunCommand("ffmpeg -v error -i " + peer::Quote(out) + " -c copy -f mpeg2video - | od -An -tx1 -v | tr -d ' \\n' | grep -o 000001b7 | wc -l", &v);
  EXPECT_EQ(std::atoi(v.c_str()), 1);
  ExpectPartBytes("two clips", out);
}

// A refusal concerns the one clip: the error is reported, yet the run still succeeds and the part
// holds the first clip alone.
TEST_F(SplitFacade, ClipsOfDifferentSourcesAreRefused) {
  std::string out = cwtest::MakeTempDir("split") + "/mixed.mpg";
  SplitResult r = Split({{"mpeg_ps2_open.mpg", 0, 30}, {"mpeg_ps1.mpg", 0, 30}}, out);
  EXPECT_EQ(r.clipsRefused, 1);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.notes.errors.empty());
  ExpectGoodOutput(out, KeptFrames(GroupsOf("mpeg_ps2_open.mpg"), 0, 30), 25);
  ExpectPartBytes("refused clip", out);
}

// Runs each part through the tool that would put it on a disc, which judges the stream by rules of
// its own.
TEST_F(SplitFacade, VideoCdAndDvdPartsPassTheAuthoringTools) {
  struct Case {
    const char* fixture;
    const char* tool;
  } cases[] = {{"mpeg_vcd_pal.mpg", "vcdimager -t vcd2 -c d.cue -b d.bin"},
               {"mpeg_vcd_ntsc.mpg", "vcdimager -t vcd2 -c d.cue -b d.bin"},
               {"mpeg_svcd.mpg", "vcdimager -t svcd -c d.cue -b d.bin"},
               {"mpeg_dvd_mp2.mpg", "VIDEO_FORMAT=PAL dvdauthor -o dvd -t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string dir = cwtest::MakeTempDir("split");
    std::string out = dir + "/part.mpg";
    SplitResult r = Split({{c.fixture, 20, 80}}, out);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    std::string log;
    // The tools write their results under relative names, so they run inside the case's own
    // temporary directory. `2>&1` brings their complaints into `log`, which is searched below
    // because a zero exit code alone does not rule out warnings.
    EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && " + c.tool + " part.mpg 2>&1", &log), 0) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
    ExpectPartBytes(std::string("authoring ") + c.fixture, out);
  }
}

TEST_F(SplitFacade, Ac3SoundIsRefusedAndTheOldFileStays) {
  std::string out = cwtest::MakeTempDir("split") + "/dvd.mpg";
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the split begins.
  std::ofstream(out) << "the user's old file";
  SplitResult r = Split({{"mpeg_dvd_ac3.mpg", 10, 50}}, out);
  EXPECT_FALSE(r.ok);
  ASSERT_FALSE(r.notes.errors.empty());
  bool said = false;
  // Any one of the errors may carry the reason, but it has to name the sound format.
  for (auto& e : r.notes.errors) said |= e.find("AC-3") != std::string::npos;
  EXPECT_TRUE(said);
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not the content of
  // a whole video file.
  EXPECT_TRUE(ReadAll(out) == "the user's old file") << "the old file was changed";
}

// Ends runs at different stages, by request and by failing writes, and checks that the file
// already at the output path keeps its content each time.
TEST_F(SplitFacade, StopsAndWriteFailuresLeaveTheOldFile) {
  std::string dir = cwtest::MakeTempDir("split");
  std::string out = dir + "/part.mpg";
  // Stops while cutting, while scanning for the multiplexer, and while packing.
  struct Stop {
    long after;
    // `after` counts from the start of the run when the marker is empty, otherwise from the
    // message that begins with the marker. {3, " multiplex info"} thus lets three polls pass after
    // that message and stops at the fourth.
    const char* marker;
  } stops[] = {{2, ""}, {400, ""}, {3, " multiplex info"}, {30, "checked audio size"}};
  for (const Stop& st : stops) {
    SCOPED_TRACE(std::to_string(st.after) + " " + st.marker);
    // Written anew for each case, so a file damaged by one case cannot affect the next.
    std::ofstream(out) << "old";
    SplitResult r = Split({{"mpeg_ps2_open.mpg", 100, 300}}, out, st.after, st.marker);
    EXPECT_FALSE(r.ok);
    if (*st.marker) {
      // Without this check a run that failed early, before reaching the wanted stage, would look
      // like a successful stop.
      EXPECT_TRUE(r.notes.markerSeen);
    }
    EXPECT_TRUE(ReadAll(out) == "old") << "the old file was changed";
  }
  // A disk that fills up: writes past 200 KB fail.
  std::ofstream(out) << "old";
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the file size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored the write itself fails instead, and the engine gets to see the error.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit only, to 204800 bytes per file. The hard limit keeps its value, so an
  // ordinary user may raise the soft one again afterwards.
  small.rlim_cur = 200 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  SplitResult r = Split({{"mpeg_ps2_open.mpg", 0, 300}}, out);
  // The limit holds for the whole process and is inherited by the commands it starts, so it is
  // lifted right after the split, and the signal handler is put back only once writes are free
  // again.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.notes.errors.empty());
  EXPECT_TRUE(ReadAll(out) == "old") << "the old file was changed";
}

// First come sources that must fail with an error and leave the old output alone, then one with
// damage in the middle that must still be split. The job lists are built by hand because Split
// looks its sources up among the fixtures, and these files are made here.
TEST_F(SplitFacade, BadSourcesFailClearly) {
  std::string dir = cwtest::MakeTempDir("bad");
  std::string src = ReadAll(cwtest::Fixture("mpeg_ps2_closed.mpg"));
  std::map<std::string, std::string> files;
  files["empty.mpg"] = "";
  std::string noise(300000, '\0');
  // A fixed seed gives the same noise on every run. The product wraps at 32 bits, which is well
  // defined for unsigned numbers, and the top byte is taken because the low bits of such a
  // generator repeat quickly. The first byte comes out as 0xD3.
  uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  files["noise.mpg"] = noise;
  files["truncated.mpg"] = src.substr(0, src.size() / 3);
  for (auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    std::string out = dir + "/out-" + name;
    std::ofstream(out) << "old";
    Notes notes;
    std::string temp = cwtest::MakeTempDir("bad-temp");
    EngineHandle jl = EngineCreateJoblist("Splitter", Notify, &notes, temp.c_str());
    EngineHandle target = EngineCreateTarget(jl, 0);
    EngineHandle file = EngineOpenFile(path.c_str(), jl);
    // Asks for frames 100 to 140 at 25 fps, 4.0 s to 5.6 s. The failure may come at any step, from
    // opening the file to the run; a step that fails skips the later ones and leaves `ok` at 0.
    EngineHandle clip = file ? EngineAddClip(target, file, 100 / 25.0, 140 / 25.0, 0) : nullptr;
    int ok = 0;
    if (clip && EngineOpenTargetOutput(target, out.c_str()))
      ok = EngineRunJoblist(jl, Continue, &notes, target) && EngineTargetSucceeded(target);
    EngineDeleteJoblist(jl);
    EXPECT_FALSE(ok);
    // Whatever the step that failed, the user must have been told.
    EXPECT_FALSE(notes.errors.empty());
    EXPECT_TRUE(ReadAll(out) == "old") << "the old file was changed";
  }
  // Junk between packs inside a source: the split finds its feet again.
  std::string junked = src.substr(0, 40 * 2048) + std::string(5000, '\x47') + src.substr(40 * 2048);
  // The junk goes in after 40 whole sectors, at byte 81920. Its 5000 bytes are two sectors and 904
  // bytes, so every later pack is off the 2048-byte grid and has to be found by searching, not by
  // stepping.
  std::ofstream(dir + "/junked.mpg", std::ios::binary) << junked;
  Notes notes;
  std::string temp = cwtest::MakeTempDir("bad-temp");
  EngineHandle jl = EngineCreateJoblist("Splitter", Notify, &notes, temp.c_str());
  EngineHandle target = EngineCreateTarget(jl, 0);
  EngineHandle file = EngineOpenFile((dir + "/junked.mpg").c_str(), jl);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(EngineAddClip(target, file, 0, 100 / 25.0, 0), nullptr);
  ASSERT_TRUE(EngineOpenTargetOutput(target, (dir + "/junked-out.mpg").c_str()));
  EXPECT_TRUE(EngineRunJoblist(jl, Continue, &notes, target));
  EngineDeleteJoblist(jl);
  EXPECT_EQ(peer::DecodeErrors(dir + "/junked-out.mpg"), "");
  ExpectPartBytes("junk between packs", dir + "/junked-out.mpg");
}

TEST_F(SplitFacade, SourceWithoutSound) {
  std::string dir = cwtest::MakeTempDir("mute");
  std::string src = dir + "/mute.mpg";
  // `-an` drops the sound while the pictures are copied unchanged, so the group structure of the
  // original fixture still gives the expected frame count below.
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -v error -i " + peer::Quote(cwtest::Fixture("mpeg_ps2_closed.mpg")) +
                               " -an -c copy -f vob " + peer::Quote(src)),
            0);
  std::string out = dir + "/part.mpg";
  Notes notes;
  std::string temp = cwtest::MakeTempDir("mute-temp");
  EngineHandle jl = EngineCreateJoblist("Splitter", Notify, &notes, temp.c_str());
  EngineHandle target = EngineCreateTarget(jl, 0);
  EngineHandle file = EngineOpenFile(src.c_str(), jl);
  ASSERT_NE(file, nullptr);
  // The missing sound must already be known when the file is opened, before a clip is made.
  EXPECT_EQ(EngineHasAudio(file), 0);
  ASSERT_NE(EngineAddClip(target, file, 12 / 25.0, 60 / 25.0, 0), nullptr);
  ASSERT_TRUE(EngineOpenTargetOutput(target, out.c_str()));
  EXPECT_TRUE(EngineRunJoblist(jl, Continue, &notes, target));
  EngineDeleteJoblist(jl);
  EXPECT_EQ(peer::DecodeErrors(out), "");
  EXPECT_EQ(peer::CountFrames(out), int(KeptFrames(GroupsOf("mpeg_ps2_closed.mpg"), 12, 60)));
  peer::PsReport rep = peer::VerifyProgramStream(out, 2048, true);
  // The part must not carry even an empty sound stream, and must still be a valid program stream
  // without one.
  EXPECT_EQ(rep.audioPackets, 0u);
  EXPECT_EQ(rep.faults, std::vector<std::string>{});
  ExpectPartBytes("without sound", out);
}

TEST_F(SplitFacade, OutputPathsLongerThan255Bytes) {
  std::string dir = cwtest::MakeTempDir("long");
  // Four levels of 80 letters and a slash make 324 characters, to which the temporary directory
  // and the file name are added. Each single name stays below the usual limit of 255; it is the
  // whole path that exceeds it.
  for (int i = 0; i < 4; ++i) {
    dir += "/" + std::string(80, char('a' + i));
    ASSERT_EQ(cwtest::RunCommand("mkdir -p " + peer::Quote(dir)), 0);
  }
  std::string out = dir + "/part.mpg";
  // Guards the test's purpose: if the directories were ever shortened, the test would stop here
  // and not pass without testing a long path.
  ASSERT_GT(out.size(), 300u);
  SplitResult r = Split({{"mpeg_ps2_closed.mpg", 12, 60}}, out);
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  ExpectGoodOutput(out, KeptFrames(GroupsOf("mpeg_ps2_closed.mpg"), 12, 60), 25);
  ExpectPartBytes("long path", out);
}

TEST_F(SplitFacade, SoundStaysWhereItsTimeStampsPutIt) {
  // Each fixture flashes and beeps together; the parts must keep them together.
  struct Case {
    const char* what;
    Range range;
  } cases[] = {
      {"sound and pictures start together", {"mpeg_sync.mpg", 40, 250}},
      {"sound starts before the pictures", {"mpeg_sync_lead.mpg", 0, 99999}},
      {"sound starts before the pictures, cut inside", {"mpeg_sync_lead.mpg", 30, 140}},
      {"sound starts 2 s after the pictures", {"mpeg_sync_late.mpg", 0, 99999}},
      {"sound starts 2 s after the pictures, cut inside", {"mpeg_sync_late.mpg", 40, 200}},
      {"a picture's headers fill a packet: its stamp goes with it", {"mpeg_sync_late.mpg", 20, 200}},
      {"the same after a large flash picture", {"edit_flash_beep.mpg", 110, 180}},
      {"a piece looped by ffmpeg: sound and pictures overlap at every join", {"mpeg_sync_loop.mpg", 0, 99999}},
  };
  // Measures the fixture before the part, so that an offset found in the part can be put down to
  // the split and not to its source.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Flashes where the sound has not begun yet have no beep (NaN).
    for (double o : peer::SyncOffsets(cwtest::Fixture(c.range.fixture)))
      if (!std::isnan(o)) {
        ASSERT_LE(std::fabs(o), 0.035) << "the fixture itself is out of sync";
      }
    std::string out = cwtest::MakeTempDir("sync") + "/part.mpg";
    SplitResult r = Split({c.range}, out);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    std::vector<double> offsets = peer::SyncOffsets(out);
    std::string all;
    int beeps = 0;
    for (double o : offsets) {
      all += std::to_string(o) + " ";
      // Adds 1 for each flash that has a beep.
      beeps += !std::isnan(o);
    }
    // If all offsets were NaN, the loop below would check nothing and the case would pass; at
    // least one beep has to be there.
    EXPECT_GT(beeps, 0) << all;
    // Within one audio frame (24 ms at 48 kHz) and the fixture's own rounding to pictures.
    for (double o : offsets)
      if (!std::isnan(o)) {
        // Of the 35 ms allowed, one audio frame takes 24 ms, which leaves 11 ms for the rounding.
        EXPECT_LE(std::fabs(o), 0.035) << all;
      }
    ExpectPartBytes(std::string("sync ") + c.what, out);
  }
}

TEST_F(SplitFacade, LowRateStreamsStartAtOnceAndStayInTime) {
  // 30 kbit/s of pictures beside 128 kbit/s of sound: the computed mux rate must carry both, so
  // the first picture is due within a fraction of a second and nothing arrives late.
  std::string out = cwtest::MakeTempDir("lowrate") + "/part.mpg";
  SplitResult r = Split({{"mpeg_sync.mpg", 0, 99999}}, out);
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  EXPECT_EQ(peer::DecodeErrors(out), "");
  std::string first;
  // Packets come in decoding order, which differs from display order when there are B pictures, so
  // the times are sorted by value and the smallest is taken. Packets without a time are printed as
  // N/A and dropped.
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                         peer::Quote(out) + " | grep -v N/A | sort -g | head -1",
                     &first);
  EXPECT_LT(std::atof(first.c_str()), 1.0) << first;
  // The multiplexer may finish and still report in its log that data came too late, so success
  // alone is not enough.
  for (const std::string& m : r.notes.messages) EXPECT_EQ(m.find("underflow"), std::string::npos) << m;
  EXPECT_EQ(peer::VerifyProgramStream(out, 2048, true).faults, std::vector<std::string>{});
  ExpectPartBytes("low rate", out);
}

TEST_F(SplitFacade, LongGroupsCarryVideoTimeStampsOftenEnough) {
  // One group of 300 pictures: the part must still stamp its pictures at least every 0.7 s.
  std::string dir = cwtest::MakeTempDir("longgop");
  std::string out = dir + "/part.mpg";
  SplitResult r = Split({{"mpeg_dvd_longgop.mpg", 0, 260}}, out);
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  EXPECT_EQ(peer::DecodeErrors(out), "");
  std::string stamps;
  // Lists every video time in display order, leaving out the packets that have none; the gaps
  // between neighbours are measured below.
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                         peer::Quote(out) + " | grep -v N/A | sort -g",
                     &stamps);
  std::istringstream in(stamps);
  std::vector<double> t;
  for (double x; in >> x;) t.push_back(x);
  // Too few stamps would make the widest gap meaningless: with one or none it would stay 0 and
  // pass.
  ASSERT_GT(t.size(), 10u);
  double widest = 0;
  for (size_t i = 1; i < t.size(); ++i) widest = std::max(widest, t[i] - t[i - 1]);
  // At 25 fps pictures are 0.04 s apart, so stamps may be at most 17 pictures (0.68 s) apart; 18
  // would be 0.72 s.
  EXPECT_LE(widest, 0.7);
  std::string log;
  EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && VIDEO_FORMAT=PAL dvdauthor -o dvd -t part.mpg 2>&1", &log),
            0)
      << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
  ExpectPartBytes("long group", out);
}

TEST_F(SplitFacade, ASourceCutShortLeavesOutItsIncompleteLastPicture) {
  for (const char* fixture : {"mpeg_cut_packet.mpg", "mpeg_cut_pack.mpg"}) {
    SCOPED_TRACE(fixture);
    std::string out = cwtest::MakeTempDir("cut") + "/part.mpg";
    SplitResult r = Split({{fixture, 30, 99999}}, out);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    // The frame count also bounds the sound: at 25 fps the sound may outlast the pictures by one
    // audio frame of 24 ms plus 0.1 ms for rounding. With 50 frames that is 2.0241 s.
    int frames = peer::CountFrames(out);
    EXPECT_GT(frames, 12);
    // No sound past the last picture.
    EXPECT_LE(peer::AudioSeconds(out), frames / 25.0 + 0.0241);
    // Both fixtures have the same digest in the table: wherever the source breaks off, in a packet
    // or in a pack, the part must come out byte for byte the same.
    ExpectPartBytes(std::string("cut short ") + fixture, out);
  }
}

TEST_F(SplitFacade, TimeStampsThatRestartInTheMiddle) {
  // Two streams joined by cat: the pictures are cut as the file holds them (the file's length
  // is measured as 5 s, that of its first stream), with the sound of those pictures only.
  Groups g = GroupsOf("mpeg_restart.mpg");
  // Makes sure both joined streams are counted: 250 pictures are 10 s at 25 fps, twice the
  // measured length. The ranges below end at frame 124, the last picture of the first 5 s.
  ASSERT_EQ(g.frames, 250u);
  for (Range range : {Range{"mpeg_restart.mpg", 0, 124}, Range{"mpeg_restart.mpg", 60, 124}}) {
    SCOPED_TRACE(range.first);
    std::string out = cwtest::MakeTempDir("restart") + "/part.mpg";
    SplitResult r = Split({range}, out);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    ExpectGoodOutput(out, KeptFrames(g, range.first, range.last), 25);
    std::string all;
    int beeps = 0;
    for (double o : peer::SyncOffsets(out)) {
      all += std::to_string(o) + " ";
      beeps += !std::isnan(o);
      if (!std::isnan(o)) {
        EXPECT_LE(std::fabs(o), 0.035) << all;
      }
    }
    // As in the sync test, offsets that are all NaN must not count as a pass.
    EXPECT_GT(beeps, 0);
    ExpectPartBytes("restart " + std::to_string(range.first), out);
  }
}

TEST_F(SplitFacade, ASoundTrackThatIsNotCopiedIsNamedInTheLog) {
  std::string dir = cwtest::MakeTempDir("two");
  std::string out = dir + "/part.mpg";
  SplitResult r = Split({{"mpeg_dvd_two.mpg", 10, 60}}, out);
  ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  // Unlike a source whose sound is AC-3 alone, this one is split successfully. The same message
  // must both name the format and say it was left out; the two phrases in separate messages do not
  // count.
  bool named = false;
  for (auto& m : r.notes.messages)
    named |= m.find("AC-3") != std::string::npos && m.find("left out") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(peer::DecodeErrors(out), "");
  std::string log;
  EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && VIDEO_FORMAT=PAL dvdauthor -o dvd -t part.mpg 2>&1", &log),
            0)
      << log;
  ExpectPartBytes("two sound tracks", out);
}

TEST_F(SplitFacade, VideoElementaryStreamsAreSplit) {
  for (const char* fixture : {"mpeg_es1.m1v", "mpeg_es2.m2v"}) {
    SCOPED_TRACE(fixture);
    Groups g = GroupsOf(fixture);
    ASSERT_GT(g.frames, 0u);
    // The length comes from the stream itself.
    Notes notes;
    EngineHandle jl = EngineCreateJoblist("Splitter", Notify, &notes, cwtest::MakeTempDir("es-temp").c_str());
    EngineHandle file = EngineOpenFile(cwtest::Fixture(fixture).c_str(), jl);
    ASSERT_NE(file, nullptr);
    // One picture lasts 40 ms, so a tolerance of 1 ms catches a length that is wrong by even a
    // single frame.
    EXPECT_NEAR(EngineGetDuration(file), g.frames / 25.0, 0.001);
    // This job list served only to read the length; Split makes its own, with its own notes.
    EngineDeleteJoblist(jl);
    std::string out = cwtest::MakeTempDir("es") + "/part.mpg";
    SplitResult r = Split({{fixture, 20, 60}}, out);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    EXPECT_EQ(peer::DecodeErrors(out), "");
    EXPECT_EQ(peer::CountFrames(out), static_cast<int>(KeptFrames(g, 20, 60)));
    // The source is bare video, but the part is a full program stream in sectors of 2048 bytes and
    // is checked as one.
    EXPECT_EQ(peer::VerifyProgramStream(out, 2048, true).faults, std::vector<std::string>{});
    ExpectPartBytes(std::string("elementary ") + fixture, out);
  }
}
