// The network target with real render workers: a join rendered by two local workers and by one
// worker reached through ssh (an sshd of the test's own on a loopback port) must hold the frames
// and the sync of the same join rendered here, with pictures as good; a worker killed in the
// middle of the job has its parts rendered here; without processors the join renders here.  The
// workers' channel is also checked on its own: what a worker refuses and what a silent worker
// costs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvRenderChannel.h"
#include "engine/KvWorkerProcessor.h"
#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace {

constexpr int kIn = 20, kOut = 140;  // source frames of the clip: flashes at 30 and 115
constexpr int kFrames = kOut - kIn;
constexpr int kW = 352, kH = 288;

struct Notes {
  std::vector<std::string> errors, messages, logs;
};

int Notify(void* user, const char*, int code, const char* text, int* answer) {
  auto* n = static_cast<Notes*>(user);
  const int c = code > 10 && code < 20 ? code - 10 : code;
  const std::string t = text ? text : "";
  if (c == 1) n->messages.push_back(t);
  if (c == 2) n->logs.push_back(t);
  if (c == 3) n->errors.push_back(t);
  if (code == 40 && answer) *answer = 1;
  return 1;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

std::vector<uint8_t> ReadBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::vector<uint8_t>> LumaFrames(const std::string& path, const std::string& dir) {
  const std::string raw = dir + "/luma.raw";
  cwtest::RunCommand("ffmpeg -nostdin -v error -i " + peer::Quote(path) + " -map 0:v:0 -f rawvideo -pix_fmt gray -y " +
                     peer::Quote(raw));
  std::vector<uint8_t> all = ReadBytes(raw);
  std::remove(raw.c_str());
  std::vector<std::vector<uint8_t>> frames;
  const size_t n = static_cast<size_t>(kW) * kH;
  for (size_t at = 0; at + n <= all.size(); at += n) frames.emplace_back(all.begin() + at, all.begin() + at + n);
  return frames;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// The render workers that are children of this process, oldest first.
std::vector<pid_t> WorkerChildren() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(cutweave-worker)") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) out.push_back(pid);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Kills the second worker once the processors have been told to run.
struct Killer {
  Notes* notes;
  bool killed = false;
  static int Continue(void* user) {
    auto* k = static_cast<Killer*>(user);
    if (!k->killed && Has(k->notes->messages, "Start processor 1")) {
      std::vector<pid_t> w = WorkerChildren();
      if (w.size() >= 2) {
        kill(w[1], SIGKILL);
        k->killed = true;
      }
    }
    return 1;
  }
};

struct Render {
  bool ok = false;
  Notes notes;
  std::string out;
};

class NetJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    dir_ = cwtest::MakeTempDir("net");
  }
  void TearDown() override { EngineExit(); }

  // The clip re-encoded (render=full) through the network way, with the job-list properties.
  using Props = std::vector<std::pair<std::string, std::string>>;
  Render Join(const std::string& name, const Props& props) {
    Render r;
    JoinInto(r, name, props, nullptr, nullptr);
    return r;
  }
  void JoinInto(Render& r, const std::string& name, const Props& props, EngineContinueProc proc, void* user) {
    r.out = dir_ + "/" + name + ".mpg";
    const std::string temp = dir_ + "/work-" + name;
    EngineHandle jl = EngineCreateJoblist("Editor", Notify, &r.notes, temp.c_str());
    EngineHandle target = EngineCreateTarget(jl, 3);
    EngineHandle file = EngineOpenFile(cwtest::Fixture("smart_open.mpg").c_str(), jl);
    EXPECT_NE(file, nullptr);
    if (!file) return;
    EXPECT_NE(EngineAddClip(target, file, in_ / 25.0, out_ / 25.0, 0), nullptr);
    // The source's own format without a render key is the smart way.
    const std::string format = std::string(EngineGetProperty(file, "")) + (smart_ ? "" : "render=full;");
    EXPECT_EQ(EngineSetTargetProperties(target, format.c_str()), 1);
    EngineSetJoblistProperty(jl, "ProgressView", "0");
    EngineSetJoblistProperty(jl, "MpegNet", "1");
    for (const auto& [k, v] : props) EngineSetJoblistProperty(jl, k.c_str(), v.c_str());
    r.ok = EngineOpenTargetOutput(target, r.out.c_str()) && EngineRunJoblist(jl, proc, user, target) &&
           EngineTargetSucceeded(target);
    EngineDeleteJoblist(jl);
    std::string left;
    cwtest::RunCommand("ls -A " + peer::Quote(temp) + " 2>/dev/null", &left);
    EXPECT_EQ(left, "") << name << ": working files left";
  }

  // The reference: the same join with no processor configured, rendered here.
  const Render& Local() {
    if (!local_.ok) {
      local_ = Join("local", {});
      EXPECT_TRUE(Has(local_.notes.logs, "No processor is configured")) << Joined(local_.notes.logs);
      EXPECT_TRUE(local_.ok) << Joined(local_.notes.errors);
    }
    return local_;
  }

  // Mean luma PSNR of the output's pictures against the clip's source frames.
  double MeanPsnr(const std::string& path) {
    auto out = LumaFrames(path, dir_);
    auto src = LumaFrames(cwtest::Fixture("smart_open.mpg"), dir_);
    EXPECT_EQ(out.size(), static_cast<size_t>(out_ - in_));
    double sum = 0;
    const size_t in = static_cast<size_t>(in_);
    for (size_t i = 0; i < out.size() && in + i < src.size(); ++i) sum += Psnr(out[i], src[in + i]);
    return out.empty() ? 0 : sum / static_cast<double>(out.size());
  }

  // Frames, sync and pictures as the local render has them.
  void ExpectLikeLocal(const Render& r) {
    ASSERT_TRUE(r.ok) << Joined(r.notes.errors) << Joined(r.notes.logs);
    if (std::getenv("CW_VERBOSE")) std::printf("%s%s", Joined(r.notes.logs).c_str(), Joined(r.notes.messages).c_str());
    const Render& l = Local();
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(peer::DecodeErrors(r.out), "");
    EXPECT_EQ(peer::CountFrames(r.out), out_ - in_);
    EXPECT_EQ(peer::CountFrames(r.out), peer::CountFrames(l.out));
    const std::vector<double> sync = peer::SyncOffsets(r.out), localSync = peer::SyncOffsets(l.out);
    ASSERT_GE(sync.size(), 2u);
    ASSERT_EQ(localSync.size(), sync.size());
    for (size_t i = 0; i < sync.size(); ++i) {
      EXPECT_LE(std::fabs(sync[i]), 0.04) << "flash and beep apart";
      EXPECT_NEAR(sync[i], localSync[i], 0.025);
    }
    EXPECT_NEAR(peer::AudioSeconds(r.out), peer::AudioSeconds(l.out), 0.05);
    const double net = MeanPsnr(r.out), here = MeanPsnr(l.out);
    std::printf("[ psnr ] network %.2f dB, local %.2f dB\n", net, here);
    EXPECT_NEAR(net, here, 0.5);
  }

  std::string dir_;
  Render local_;
  // The clip's source frames and the render mode.
  int in_ = kIn, out_ = kOut;
  bool smart_ = false;
};

bool HaveFixture() { return cwtest::HaveFixture("smart_open.mpg"); }

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// An sshd of the test's own: throw-away host and user keys, its own configuration, loopback
// only.  As root it runs in a mount namespace of its own whose /run holds its empty
// privilege-separation folder, so nothing of the system is touched.
class TestSshd {
 public:
  explicit TestSshd(const std::string& dir) : dir_(dir) {}
  ~TestSshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // "" when it listens; else why it cannot run here.
  std::string Start() {
    if (access("/usr/sbin/sshd", X_OK) != 0) return "/usr/sbin/sshd is not installed";
    for (const char* k : {"host", "user"})
      if (cwtest::RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + peer::Quote(dir_ + "/" + k) + " </dev/null") != 0)
        return "ssh-keygen failed";
    cwtest::RunCommand("cp " + peer::Quote(dir_ + "/user.pub") + " " + peer::Quote(dir_ + "/authorized"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeLoopbackPort();
      std::ofstream cfg(dir_ + "/sshd_config");
      cfg << "ListenAddress 127.0.0.1:" << port_ << "\nHostKey " << dir_ << "/host\nAuthorizedKeysFile " << dir_
          << "/authorized\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
          << "SetEnv XDG_CONFIG_HOME=" << std::getenv("XDG_CONFIG_HOME")
          << " CUTWEAVE_REGISTRY=" << std::getenv("CUTWEAVE_REGISTRY") << " TMPDIR=" << dir_ << "\n";
      cfg.close();
      const std::string log = dir_ + "/sshd.log";
      const std::string sshd = "/usr/sbin/sshd -D -e -f " + dir_ + "/sshd_config";
      pid_ = fork();
      if (pid_ == 0) {
        freopen(log.c_str(), "w", stderr);
        if (getuid() == 0)
          execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
                 ("mount -t tmpfs none /run && mkdir -m 755 /run/sshd && exec " + sshd).c_str(), nullptr);
        else
          execl("/bin/sh", "sh", "-c", ("exec " + sshd).c_str(), nullptr);
        _exit(127);
      }
      for (int i = 0; i < 200; ++i) {
        std::string text;
        cwtest::RunCommand("cat " + peer::Quote(log) + " 2>/dev/null", &text);
        if (text.find("Server listening") != std::string::npos) {
          WriteClientConfig();
          return "";
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          last_ = text;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    return "sshd does not start here: " + last_;
  }
  std::string ClientConfig() const { return dir_ + "/ssh_config"; }

 private:
  void WriteClientConfig() {
    std::string hostKey;
    cwtest::RunCommand("cat " + peer::Quote(dir_ + "/host.pub"), &hostKey);
    std::ofstream known(dir_ + "/known_hosts");
    known << "[127.0.0.1]:" << port_ << " " << hostKey;
    std::ofstream c(ClientConfig());
    c << "Host cwtest-render\n  HostName 127.0.0.1\n  Port " << port_ << "\n  IdentityFile " << dir_
      << "/user\n  IdentitiesOnly yes\n  UserKnownHostsFile " << dir_ << "/known_hosts\n"
      << "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n";
  }

  std::string dir_, last_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

TEST_F(NetJoin, TwoLocalWorkersRenderTheJoinAsItRendersHere) {
  if (!HaveFixture()) GTEST_SKIP() << "media fixtures missing";
  // 120 frames in units of 30 to two workers: frames 0-60 and 60-120.
  Render r = Join("two", {{"NetProcessors", "local,local"}, {"NetMinimumFrames", "30"}});
  EXPECT_TRUE(Has(r.notes.messages, "Start processor 0")) << Joined(r.notes.messages);
  EXPECT_TRUE(Has(r.notes.messages, "Start processor 1"));
  EXPECT_FALSE(Has(r.notes.logs, "rendered on this machine")) << Joined(r.notes.logs);
  EXPECT_TRUE(r.notes.errors.empty()) << Joined(r.notes.errors);
  ExpectLikeLocal(r);
  EXPECT_TRUE(WorkerChildren().empty()) << "a worker outlived the job";
}

// The smart way through the network: the middle of the clip is copied here, its edges are parts
// of the workers, and the pieces join as in the smart way rendered here.
TEST_F(NetJoin, SmartWorkersRenderTheEdgesAndTheCopyJoinsThem) {
  if (!HaveFixture()) GTEST_SKIP() << "media fixtures missing";
  in_ = 10;
  out_ = 250;  // flashes at 30, 115, 170 and 230
  smart_ = true;
  Render r = Join("smart", {{"NetProcessors", "local,local"}, {"NetMinimumFrames", "30"}});
  EXPECT_TRUE(Has(r.notes.messages, " Real cut")) << Joined(r.notes.messages);
  EXPECT_TRUE(Has(r.notes.messages, "Start processor 1"));
  EXPECT_FALSE(Has(r.notes.logs, "rendered on this machine")) << Joined(r.notes.logs);
  ExpectLikeLocal(r);
  EXPECT_EQ(peer::FrameHashes(r.out), peer::FrameHashes(Local().out)) << "the copied and the rendered pictures differ";
}

TEST_F(NetJoin, AWorkerReachedThroughSshRendersTheJoin) {
  if (!HaveFixture()) GTEST_SKIP() << "media fixtures missing";
  TestSshd sshd(cwtest::MakeTempDir("sshd"));
  const std::string why = sshd.Start();
  if (!why.empty()) GTEST_SKIP() << "no ssh server can run in this environment: " << why;
  Render r = Join("ssh", {{"NetProcessors", "cwtest-render"},
                          {"NetSshConfig", sshd.ClientConfig()},
                          {"NetMinimumFrames", "30"}});
  EXPECT_TRUE(Has(r.notes.messages, "Start processor 0")) << Joined(r.notes.logs);
  EXPECT_FALSE(Has(r.notes.logs, "rendered on this machine")) << Joined(r.notes.logs);
  ExpectLikeLocal(r);
}

TEST_F(NetJoin, AKilledWorkersPartsAreRenderedHere) {
  if (!HaveFixture()) GTEST_SKIP() << "media fixtures missing";
  Render r;
  Killer killer{&r.notes};
  JoinInto(r, "killed", {{"NetProcessors", "local,local"}, {"NetMinimumFrames", "30"}}, &Killer::Continue, &killer);
  EXPECT_TRUE(killer.killed);
  EXPECT_TRUE(Has(r.notes.logs, "rendered on this machine")) << Joined(r.notes.logs);
  ExpectLikeLocal(r);
  EXPECT_TRUE(WorkerChildren().empty()) << "a worker outlived the job";
}

TEST_F(NetJoin, NoProcessorAndBadSettings) {
  if (!HaveFixture()) GTEST_SKIP() << "media fixtures missing";
  // No processor configured: rendered here (the reference of the other cases).
  EXPECT_TRUE(Local().ok);
  EXPECT_EQ(peer::CountFrames(Local().out), kFrames);
  // A minimum below 1 cannot plan the parts: refused, no output.
  Render bad = Join("bad", {{"NetProcessors", "local"}, {"NetMinimumFrames", "0"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(Has(bad.notes.errors, "NetMinimumFrames")) << Joined(bad.notes.errors);
  EXPECT_NE(access(bad.out.c_str(), F_OK), 0);
  // Processors that cannot start (no worker there, a host name that would be an ssh option):
  // they get no parts and everything renders here.
  Render none = Join("none", {{"NetProcessors", "-oProxyCommand=false"}, {"NetWorker", "/nonexistent/worker"},
                              {"NetMinimumFrames", "30"}});
  ASSERT_TRUE(none.ok) << Joined(none.notes.errors);
  EXPECT_TRUE(Has(none.notes.logs, "could not be started")) << Joined(none.notes.logs);
  EXPECT_TRUE(Has(none.notes.logs, "every part is rendered on this machine"));
  EXPECT_EQ(peer::CountFrames(none.out), kFrames);
}

// The channel alone: a worker refuses paths outside its job folder, takes file names with "|",
// and a worker that stops answering is given up after the time-out, not waited for.
TEST(NetWorker, RefusesForeignPathsAndIsGivenUpWhenSilent) {
  if (!cwtest::HaveFixture("smart_open.mpg")) GTEST_SKIP() << "media fixtures missing";
  EngineInit();
  const std::string worker = KvWorkerProcessor::FindWorker();
  ASSERT_FALSE(worker.empty());
  std::vector<std::string> lines;
  KvWorkerProcessor p("p1-local", "local", worker, "", 3000,
                      [&](const std::string&, const std::string& l) { lines.push_back(l); });
  std::string why;
  ASSERT_TRUE(p.Start(&why)) << why;
  EXPECT_EQ(p.Command("add target", nullptr), 1);
  const std::string dir = cwtest::MakeTempDir("bar");
  const std::string odd = dir + "/a|b%7C.mpg";
  ASSERT_EQ(cwtest::RunCommand("cp " + peer::Quote(cwtest::Fixture("smart_open.mpg")) + " " + peer::Quote(odd)), 0);
  const std::string arg = "kvee:///" + renderchannel::EscapeName(odd.substr(1)) + "|TYPE=MPEG;";
  EXPECT_EQ(p.Command("add file", arg.c_str()), 1);
  EXPECT_EQ(p.Command("add clip", "1|0.000000|1.000000|0.000000"), 1);
  EXPECT_EQ(p.Command("add clip", "2|0.000000|1.000000|0.000000"), 0);  // no file 2
  for (const char* bad : {"0.0|1.0|1|/etc/cutweave-test", "0.0|1.0|1|/kvee_tmp/../x", "0.0|1.0|1|kvee://x//etc/y"})
    EXPECT_EQ(p.Command("add part", bad), 0) << bad;
  EXPECT_TRUE(Has(lines, "is refused"));
  EXPECT_EQ(p.Command("open", "/etc/passwd"), 0);
  EXPECT_EQ(p.OpenStream("//kvee_tmp/../../etc/passwd"), nullptr);
  EXPECT_EQ(p.OpenStream("/kvee_tmp/missing"), nullptr);
  EXPECT_EQ(p.Command("no such command", nullptr), 0);
  // Stopped: the next answer does not come, the worker is given up.
  std::vector<pid_t> children = WorkerChildren();
  ASSERT_EQ(children.size(), 1u);
  kill(children[0], SIGSTOP);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Command("is run", nullptr), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_TRUE(p.IsDead());
  EXPECT_NE(p.DeathReason().find("in time"), std::string::npos) << p.DeathReason();
  EXPECT_EQ(p.Ready(), 0);
  p.Stop();
  EXPECT_TRUE(WorkerChildren().empty());
  EngineExit();
}
