// The edit target's smart MPEG way through the facade: joins and cuts of ffmpeg-made MPEG-2
// streams with open and with closed groups and of a VideoCD.  Copied frames must decode to the
// source's frames bit for bit, re-encoded frames must show the source frame of their place, the
// output must hold exactly the timeline's frames with continuous group time codes and sound in
// sync, and the authoring tools must take it.  Failures and stops must leave no output.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/tests/SmartTestKit.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "tests/harness/TestEnv.h"

namespace {

struct Notes {
  std::vector<std::string> errors, messages, logs;
  std::vector<double> progress;
  std::vector<std::pair<int, int>> cuts;  // " Real cut [f,l]"
};

int Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* n = static_cast<Notes*>(user);
  const int c = code > 10 && code < 20 ? code - 10 : code;
  const std::string t = text ? text : "";
  if (c == 1) {
    n->messages.push_back(t);
    int f = 0, l = 0;
    if (std::sscanf(t.c_str(), " Real cut [%d,%d]", &f, &l) == 2) n->cuts.emplace_back(f, l);
  }
  if (c == 2) n->logs.push_back(t);
  if (c == 3) n->errors.push_back(t);
  if (code == 20) n->progress.push_back(text ? std::atof(text) : -1);
  if (code == 40 && answer) *answer = 1;
  return 1;
}

using smarttest::Clip;
using smarttest::LumaFrames;
using smarttest::ReadBytes;
using smarttest::Shell;

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// The group headers of the output's video: the pictures before each and its time code in frames.
struct Group {
  uint32_t picturesBefore, frames;
};
std::vector<Group> GroupsOfOutput(const std::string& path, const std::string& dir) {
  const std::string es = dir + "/video.m2v";
  cwtest::RunCommand("ffmpeg -nostdin -v error -i " + peer::Quote(path) + " -map 0:v:0 -c copy -f mpeg2video -y " +
                     peer::Quote(es));
  std::vector<uint8_t> b = ReadBytes(es);
  std::remove(es.c_str());
  std::vector<Group> out;
  uint32_t pictures = 0;
  for (size_t i = 0; i + 8 <= b.size(); ++i) {
    if (b[i] || b[i + 1] || b[i + 2] != 1) continue;
    if (b[i + 3] == 0x00) ++pictures;
    if (b[i + 3] != 0xB8) continue;
    const uint32_t v = uint32_t(b[i + 4]) << 24 | uint32_t(b[i + 5]) << 16 | uint32_t(b[i + 6]) << 8 | b[i + 7];
    const uint32_t tc = v >> 7;
    out.push_back({pictures, (tc & 0x3F) + 25 * (((tc >> 6) & 0x3F) + 60 * ((tc >> 13) & 0x3F))});
  }
  return out;
}

// The CRC of every audio frame of a file's first sound stream, in file order.
std::vector<std::string> SoundFrameHashes(const std::string& path) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=data_hash -show_data_hash CRC32 "
                     "-of csv=p=0 " + peer::Quote(path),
                     &out);
  std::vector<std::string> hashes;
  for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
    nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) hashes.push_back(out.substr(at, nl - at));
  }
  return hashes;
}

struct Result {
  bool ok = false;
  Notes notes;
  std::string dir, out;
  int frames = 0;                // timeline frames
  std::vector<int> clipStart;    // timeline frame of each clip
};

// One join and what judges it.
struct Case {
  const char* name;
  std::vector<Clip> clips;
  const char* tool;  // authoring tool run in the output's folder, or null
  int sourceGroup;   // pictures per group of the source
  int width, height;
  const char* extra = "";  // settings of the output that differ from the source's
};

class SmartJoin : public ::testing::Test {
 protected:
  // Joins each case's clips and judges the output.
  void Check(const std::vector<Case>& cases);
  void SetUp() override { EngineInit(); }
  void TearDown() override { EngineExit(); }

  // Joins the clips with the first source's own property string (no RENDER key: the smart way).
  Result Join(const std::vector<Clip>& clips, const std::string& extra = "", EngineContinueProc proc = nullptr,
              void* user = nullptr) {
    Result r;
    r.dir = cwtest::MakeTempDir("smart");
    r.out = r.dir + "/joined.mpg";
    const std::string temp = r.dir + "/work";
    EngineHandle jl = EngineCreateJoblist("Editor", Notify, &r.notes, temp.c_str());
    EngineHandle target = EngineCreateTarget(jl, 3);
    EngineHandle first = nullptr;
    int at = 0;
    for (const Clip& c : clips) {
      EngineHandle file = EngineOpenFile(cwtest::Fixture(c.fixture).c_str(), jl);
      EXPECT_NE(file, nullptr) << c.fixture;
      if (!file) return r;
      if (!first) first = file;
      const double fps = EngineGetFrameRate(file);
      if (c.at >= 0) at = c.at;
      r.clipStart.push_back(at);
      EXPECT_NE(EngineAddClip(target, file, c.in / fps, c.out / fps, at / fps), nullptr);
      at += c.out - c.in;
    }
    r.frames = at;
    // Every "key=value;" of `extra` takes the place of the source's own value.
    std::string props = EngineGetProperty(first, "");
    for (size_t from = 0, eq; (eq = extra.find('=', from)) != std::string::npos; from = extra.find(';', eq) + 1) {
      const std::string key = extra.substr(from, eq + 1 - from);
      if (size_t at = props.find(key); at != std::string::npos) props.erase(at, props.find(';', at) + 1 - at);
    }
    props += extra;
    EXPECT_EQ(EngineSetTargetProperties(target, props.c_str()), 1) << props;
    if (extra.find("render=") == std::string::npos) {
      EXPECT_EQ(static_cast<KvDShowEditTarget*>(target)->GetRenderMode(), KvDShowEditTarget::kRenderSmartMpeg);
    }
    EngineSetJoblistProperty(jl, "ProgressView", "0");
    r.ok = EngineOpenTargetOutput(target, r.out.c_str()) && EngineRunJoblist(jl, proc, user, target) &&
           EngineTargetSucceeded(target);
    EngineDeleteJoblist(jl);
    return r;
  }
};

bool HaveFixtures() {
  for (const char* f : {"smart_open.mpg", "smart_closed.mpg", "smart_vcd.mpg", "smart_dvd.mpg"})
    if (!cwtest::HaveFixture(f)) return false;
  return true;
}

}  // namespace

void SmartJoin::Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Join(c.clips, c.extra);
    ASSERT_TRUE(r.ok) << (r.notes.errors.empty() ? "" : r.notes.errors[0]);
    EXPECT_TRUE(r.notes.errors.empty());
    if (std::getenv("CW_VERBOSE")) {
      for (const std::string& l : r.notes.logs) std::printf("log: %s\n", l.c_str());
      for (const std::string& m : r.notes.messages) std::printf("message: %s\n", m.c_str());
    }
    EXPECT_EQ(peer::DecodeErrors(r.out), "");
    ASSERT_EQ(peer::CountFrames(r.out), r.frames);

    // Which timeline frames were copied, and from where.
    std::vector<int> source(static_cast<size_t>(r.frames), -1);  // source frame of each timeline frame
    std::vector<int> clipOf(static_cast<size_t>(r.frames), -1);
    for (size_t i = 0; i < c.clips.size(); ++i)
      for (int t = 0; t < c.clips[i].out - c.clips[i].in; ++t) {
        source[static_cast<size_t>(r.clipStart[i] + t)] = c.clips[i].in + t;
        clipOf[static_cast<size_t>(r.clipStart[i] + t)] = static_cast<int>(i);
      }
    ASSERT_EQ(r.notes.cuts.size(), c.clips.size());
    std::vector<bool> copied(static_cast<size_t>(r.frames), false);
    int copiedFrames = 0;
    for (size_t i = 0; i < c.clips.size(); ++i) {
      const auto [f, l] = r.notes.cuts[i];
      const int planned = (c.clips[i].out - c.clips[i].in) - 2 * 61;
      EXPECT_GE(l - f + 1, planned - 2 * (c.sourceGroup + 2)) << "copied too little of clip " << i;
      for (int s = f; s <= l; ++s) {
        const int t = r.clipStart[i] + s - c.clips[i].in;
        copied[static_cast<size_t>(t)] = true;
        ++copiedFrames;
      }
    }
    // Copied frames decode to the source's frames bit for bit.
    std::vector<std::string> outHashes = peer::FrameHashes(r.out);
    std::vector<std::string> srcHashes = peer::FrameHashes(cwtest::Fixture(c.clips[0].fixture));
    ASSERT_EQ(outHashes.size(), static_cast<size_t>(r.frames));
    for (int t = 0; t < r.frames; ++t)
      if (copied[static_cast<size_t>(t)]) {
        ASSERT_EQ(outHashes[static_cast<size_t>(t)], srcHashes[static_cast<size_t>(source[static_cast<size_t>(t)])])
            << "copied frame " << t;
      }
    // Every other frame shows its own source frame (or the gap's black) and no broken picture:
    // it is closer to its source frame than to the source frames beside it.
    auto out = LumaFrames(r.out, r.dir, c.width, c.height);
    auto src = LumaFrames(cwtest::Fixture(c.clips[0].fixture), r.dir, c.width, c.height);
    ASSERT_EQ(out.size(), static_cast<size_t>(r.frames));
    int reencoded = 0;
    for (int t = 0; t < r.frames; ++t) {
      const size_t ti = static_cast<size_t>(t);
      if (copied[ti]) continue;
      ++reencoded;
      if (source[ti] < 0) {
        double mean = 0;
        for (uint8_t y : out[ti]) mean += y;
        EXPECT_LT(mean / static_cast<double>(out[ti].size()), 24) << "gap frame " << t;
        continue;
      }
      const size_t s = static_cast<size_t>(source[ti]);
      const double own = Psnr(out[ti], src[s]);
      EXPECT_GT(own, 18) << "re-encoded frame " << t;
      for (size_t n : {s - 1, s + 1})
        if (n < src.size() && Psnr(src[n], src[s]) < 60) {
          EXPECT_GT(own, Psnr(out[ti], src[n])) << "re-encoded frame " << t << " looks like source frame " << n;
        }
    }
    // Group time codes count the pictures; only the groups of the re-encoded stretches are new.
    std::vector<Group> groups = GroupsOfOutput(r.out, r.dir);
    int newGroups = 0;
    for (const Group& g : groups) {
      EXPECT_EQ(g.frames, g.picturesBefore);
      if (g.picturesBefore < copied.size() && !copied[g.picturesBefore]) ++newGroups;
    }
    const int seams = 2 * static_cast<int>(c.clips.size());
    int gap = 0;
    for (int v : source) gap += v < 0;
    EXPECT_LE(reencoded, seams * (61 + c.sourceGroup + 2) + gap);
    EXPECT_LE(newGroups, (reencoded + 11) / 12 + seams);
    std::printf("[ %s ] %d frames, %d copied, %d re-encoded, %zu groups (%d new)\n", c.name, r.frames, copiedFrames,
                reencoded, groups.size(), newGroups);
    // Sound in sync with the flashes, within a frame, and as long as the pictures.
    std::vector<double> sync = peer::SyncOffsets(r.out);
    EXPECT_GE(sync.size(), 2u);
    for (double d : sync) EXPECT_LE(std::fabs(d), 0.04) << "flash and beep apart";
    EXPECT_NEAR(peer::AudioSeconds(r.out), r.frames / 25.0, 0.05);
    // The copied stretches carry their source's sound unchanged when it is in the output's
    // format: its beep frames (the frames that are not silence) come out bit for bit, which a
    // second encoding would not give.  Sound of another bit rate is encoded anew, all of it.
    {
      const bool soundCopied = std::string(c.extra).find("audiobitrate=") == std::string::npos;
      std::map<std::string, int> seen;
      for (const std::string& h : SoundFrameHashes(cwtest::Fixture(c.clips[0].fixture))) ++seen[h];
      int same = 0;
      for (const std::string& h : SoundFrameHashes(r.out))
        if (auto it = seen.find(h); it != seen.end() && it->second <= 2) ++same;
      std::printf("[ %s ] %d beep frames of the source's sound copied\n", c.name, same);
      if (soundCopied) {
        EXPECT_GE(same, static_cast<int>(c.clips.size())) << "the copied stretches' sound was encoded again";
      } else {
        EXPECT_EQ(same, 0) << "sound of the source's bit rate in an output of another";
      }
    }
    if (c.tool) {
      std::string log;
      EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(r.dir) + " && " + c.tool + " 2>&1", &log), 0) << log;
      EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
    }
    const bool vcd = c.tool && std::string(c.tool).rfind("vcdimager", 0) == 0;
    const bool dvd = c.width == 720;
    EXPECT_EQ(peer::VerifyProgramStream(r.out, vcd ? 2324 : 2048, !vcd && !dvd).faults, std::vector<std::string>{});
    // Nothing of the work is left behind.
    EXPECT_EQ(Shell("ls -A " + peer::Quote(r.dir + "/work")), "");
  }
}

// Two kinds of MPEG-2 stream: open groups (two clips with a gap between them) and closed groups.
TEST_F(SmartJoin, OpenAndClosedGroupsCopyWhatTheyCanAndReencodeOnlyTheEdges) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  Check({{"open groups, two clips with a gap", {{"smart_open.mpg", 24, 214}, {"smart_open.mpg", 53, 245, 200}},
          nullptr, 15, 352, 288},
         {"closed groups, one cut", {{"smart_closed.mpg", 23, 236}}, nullptr, 10, 352, 288},
         {"closed groups, sound of another bit rate", {{"smart_closed.mpg", 23, 236}}, nullptr, 10, 352, 288,
          "audiobitrate=128;"}});
}

// The disc layouts, judged by their authoring tools as well (a test of its own, run beside the other).
TEST_F(SmartJoin, DiscLayoutsPassTheirAuthoringTools) {
  if (!HaveFixtures()) GTEST_SKIP() << "media fixtures missing";
  Check({{"a VideoCD, one cut", {{"smart_vcd.mpg", 22, 233}}, "vcdimager -t vcd2 -c d.cue -b d.bin joined.mpg", 15,
          352, 288},
         {"a DVD, one cut", {{"smart_dvd.mpg", 7, 194}}, "VIDEO_FORMAT=PAL dvdauthor -o dvd -t joined.mpg", 15, 720,
          576}});
}
