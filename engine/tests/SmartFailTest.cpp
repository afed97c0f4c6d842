// The smart MPEG way when things go wrong: an encoder that refuses its settings, a disk that
// fills up while the pieces are written and while the program stream is written, and a stop
// asked at every step.  Each ends as a failure (with a text, unless it was a stop), the user's
// old file stays as it was, and no working file is left.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace {

struct Notes {
  std::vector<std::string> errors, logs;
  std::string stopAt;  // a log line that starts with this asks the job to stop
  bool stop = false;
};

int Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* n = static_cast<Notes*>(user);
  const int c = code > 10 && code < 20 ? code - 10 : code;
  const std::string t = text ? text : "";
  if (c == 2) {
    n->logs.push_back(t);
    if (!n->stopAt.empty() && t.rfind(n->stopAt, 0) == 0) n->stop = true;
  }
  if (c == 3) n->errors.push_back(t);
  if (code == 40 && answer) *answer = 1;
  return 1;
}

int GoOn(void* user) { return static_cast<Notes*>(user)->stop ? 0 : 1; }

std::string ReadText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Shell(const std::string& cmd) {
  std::string out;
  cwtest::RunCommand(cmd, &out);
  return out;
}

struct JoinRun {
  bool ok = false;
  Notes notes;
  std::string dir, out;
};

class SmartFail : public ::testing::Test {
 protected:
  void SetUp() override { EngineInit(); }
  void TearDown() override { EngineExit(); }

  // One clip of the VideoCD fixture, cut inside its groups, over the user's old file.
  void Join(JoinRun& r, const std::string& extra = "", rlim_t fileLimit = 0) {
    r.dir = cwtest::MakeTempDir("smart-fail");
    r.out = r.dir + "/joined.mpg";
    std::ofstream(r.out) << "the user's old file";
    EngineHandle jl = EngineCreateJoblist("Editor", Notify, &r.notes, (r.dir + "/work").c_str());
    EngineHandle target = EngineCreateTarget(jl, 3);
    EngineHandle file = EngineOpenFile(cwtest::Fixture("smart_vcd.mpg").c_str(), jl);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(EngineAddClip(target, file, 22 / 25.0, 212 / 25.0, 0), nullptr);
    std::string props = EngineGetProperty(file, "");
    // Every "key=value;" of `extra` takes the place of the source's own value.
    for (size_t from = 0, eq; (eq = extra.find('=', from)) != std::string::npos; from = extra.find(';', eq) + 1) {
      const std::string key = extra.substr(from, eq + 1 - from);
      if (size_t at = props.find(key); at != std::string::npos) props.erase(at, props.find(';', at) + 1 - at);
    }
    props += extra;
    ASSERT_EQ(EngineSetTargetProperties(target, props.c_str()), 1);
    EngineSetJoblistProperty(jl, "ProgressView", "0");
    ASSERT_EQ(EngineOpenTargetOutput(target, r.out.c_str()), 1);
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (fileLimit) {
      struct rlimit small = old;
      small.rlim_cur = fileLimit;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    const int ran = EngineRunJoblist(jl, &GoOn, &r.notes, target);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    r.ok = ran && EngineTargetSucceeded(target);
    EngineDeleteJoblist(jl);
  }

  // Nothing is left but the user's file, unchanged.
  void ExpectNothingLeft(const JoinRun& r) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(ReadText(r.out) == "the user's old file") << "the user's file was changed";
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir)), "joined.mpg\nwork\n");
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir + "/work")), "");
  }
};

bool Said(const JoinRun& r, const std::string& part) {
  for (const std::string& e : r.notes.errors)
    if (e.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(SmartFail, EncoderAndDiskFailuresFailTheJoinWithAText) {
  if (!cwtest::HaveFixture("smart_vcd.mpg")) GTEST_SKIP() << "media fixtures missing";
  {
    SCOPED_TRACE("a good join, for the sizes");
    JoinRun good;
    Join(good);
    ASSERT_TRUE(good.ok) << (good.notes.errors.empty() ? "" : good.notes.errors[0]);
    struct stat st {};
    ASSERT_EQ(::stat(good.out.c_str(), &st), 0);
    const rlim_t written = static_cast<rlim_t>(st.st_size);

    SCOPED_TRACE("the disk fills up while the program stream is written");
    JoinRun full;
    Join(full, "", written - 20000);
    ExpectNothingLeft(full);
    EXPECT_FALSE(full.notes.errors.empty());
  }
  {
    SCOPED_TRACE("the disk fills up while the pieces are written");
    JoinRun r;
    Join(r, "", 150000);
    ExpectNothingLeft(r);
    EXPECT_TRUE(Said(r, "could not be re-encoded") || Said(r, "disk full")) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  }
  {
    SCOPED_TRACE("an encoder that refuses its settings");
    JoinRun r;
    Join(r, "subtype=mpeg1;framerate=25.5;");  // no MPEG frame-rate code: the encoder refuses
    ExpectNothingLeft(r);
    EXPECT_TRUE(Said(r, "could not be re-encoded")) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
  }
}

TEST_F(SmartFail, AStopAtEveryStepLeavesNoOutput) {
  if (!cwtest::HaveFixture("smart_vcd.mpg")) GTEST_SKIP() << "media fixtures missing";
  for (const char* step : {"Copying segment 1", "Step 2: encoding frames", "Step 3: encoding frames",
                           "Step 4: encoding the sound", "Joining the parts", "Multiplexer: scanning the video",
                           "Multiplexer: packing"}) {
    SCOPED_TRACE(step);
    JoinRun r;
    r.notes.stopAt = step;
    Join(r);
    EXPECT_TRUE(r.notes.stop) << "the step was never reached";
    ExpectNothingLeft(r);
  }
}
