/*
 * Runs a file-backed registry through its Reg calls, then checks return codes, the store file on
 * disk and LastStoreProblem. StoreFile sets the environment variable that names the store, so a
 * test builds it before its first Reg call; Create, SetDword and GetDword then act on that store.
 * Some tests rewrite or replace the file between calls with ReadAll and WriteAll, others let
 * forked processes or threads share one store. The last test uses Parse and Serialize directly,
 * without a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/win/RegistryFile.h"
#include "platform/win/WinRegistry.h"
#include "platform/tests/dshow/Watchdog.h"
#include "tests/harness/TestEnv.h"

namespace {
// A path that cannot be opened comes back as an empty string, so callers cannot tell it from an
// empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for a child with a time limit (no watchdog thread: these tests fork, and a forked child
// must not inherit other threads' locks); a child that overstays is killed and the wait fails.
bool WaitChild(pid_t kid, int* status, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // WNOHANG makes waitpid return 0 while the child still runs, which falls through to the short
    // sleep and another try.
    pid_t r = waitpid(kid, status, WNOHANG);
    if (r == kid) return true;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(kid, SIGKILL);
      // The blocking wait after SIGKILL reaps the child, so no zombie outlives the test.
      waitpid(kid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Replaces the whole file. The stream closes on return, so the next registry call sees the new
// bytes.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Points the store at a fresh file for one test.
struct StoreFile {
  std::string path;
  // Picks the path but does not create the file; the first registry write does that.
  explicit StoreFile(const char* tag) {
    path = cwtest::MakeTempDir(tag) + "/registry.dat";
    // The last argument replaces the value an earlier test set. Forked children inherit the
    // variable and so open the same store.
    setenv("CUTWEAVE_REGISTRY", path.c_str(), 1);
  }
};

// The caller owns the returned handle and must close it. A failure is recorded but does not stop
// the test, and the result is then whatever the call left in k, null at the start.
HKEY Create(HKEY root, const char* path) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  return k;
}

// ASSERT in a helper leaves the helper, not the test that called it, so the test runs on after a
// failure here.
void SetDword(HKEY k, const char* name, DWORD v) {
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
}

// Returns the first code that is not success, so a missing key and a missing value both show as
// ERROR_FILE_NOT_FOUND. When the key does not open, v keeps the caller's value.
LONG GetDword(HKEY root, const char* path, const char* name, DWORD* v) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(root, path, 0, KEY_READ, &k);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD size = 4, type = 0;
  rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
  RegCloseKey(k);
  return rc;
}
}  // namespace

TEST(Registry, KeysValuesEnumerationAndDeletion) {
  StoreFile store("reg_basic");
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Tavolex\\Test");
  DWORD disp = 0;
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "software\\TAVOLEX\\test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &again, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));  // names ignore case
  RegCloseKey(again);

  SetDword(k, "Count", 7);
  const char text[] = "hello";
  // The length 5 leaves out the terminating zero of "hello"; the size of 6 expected below depends
  // on this.
  ASSERT_EQ(RegSetValueExA(k, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 5), ERROR_SUCCESS);
  const BYTE blob[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // A null name addresses the default value. The 8 bytes are the seven letters of "default" and
  // the zero.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("default"), 8), ERROR_SUCCESS);

  DWORD v = 0;
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, "Software\\Tavolex\\Test", "count", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  // A string stored without its zero gets one; asking for the first 4 bytes gives them.
  DWORD type = 0, size = 0;
  // With a null buffer the call reports the type and the needed size without copying data.
  ASSERT_EQ(RegQueryValueExA(k, "Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);
  char first[4] = {};
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "Text", nullptr, &type, reinterpret_cast<BYTE*>(first), &size), ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the size becomes the full 6 bytes needed, not the 4 that were copied.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(first, "hell", 4), 0);
  BYTE back[16] = {};
  // The size is both input and output: it must be set to the buffer's capacity again before each
  // read.
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExA(k, "Blob", nullptr, &type, back, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof blob);
  EXPECT_EQ(std::memcmp(back, blob, sizeof blob), 0);
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, back, &size), ERROR_FILE_NOT_FOUND);
  // A DWORD must be 4 bytes.
  EXPECT_EQ(RegSetValueExA(k, "Bad", 0, REG_DWORD, blob, 3), ERROR_INVALID_PARAMETER);

  // Values enumerate in name order; the default value has the empty name.
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // On input this is the room in the buffer, on output the name's length without its zero. It is
    // therefore reset in each round, and the length builds the string below.
    DWORD chars = sizeof name;
    LONG rc = RegEnumValueA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, chars);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"", "Blob", "Count", "Text"}));
  char tiny[2];
  DWORD chars = sizeof tiny;
  // Index 1 is "Blob", which needs five characters with its zero and cannot fit in two.
  EXPECT_EQ(RegEnumValueA(k, 1, tiny, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  // One call creates both levels, and closing the handle leaves them in place. "Test" now has a
  // sub-key, which the refused RegDeleteKey below needs.
  RegCloseKey(Create(k, "Sub\\Deeper"));
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tavolex", 0, KEY_READ, &parent), ERROR_SUCCESS);
  char sub[64];
  chars = sizeof sub;
  ASSERT_EQ(RegEnumKeyExA(parent, 0, sub, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(sub, "Test");
  chars = sizeof sub;
  // Enumeration lists direct children, so "Sub" and "Deeper" under "Test" do not appear here.
  EXPECT_EQ(RegEnumKeyExA(parent, 1, sub, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // A key with sub-keys is kept by RegDeleteKey and removed by RegDeleteTree.
  EXPECT_EQ(RegDeleteKeyA(parent, "Test"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(k, "Count"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "Count"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeA(parent, "Test"), ERROR_SUCCESS);
  // A handle opened before the deletion reports ERROR_KEY_DELETED for reads and writes, while
  // opening the path anew gives ERROR_FILE_NOT_FOUND. The write must not bring the key back.
  EXPECT_EQ(RegQueryValueExA(k, "Text", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(k, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_KEY_DELETED);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tavolex\\Test", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(gone, nullptr);
  RegCloseKey(k);
  RegCloseKey(parent);

  // The roots are separate trees, and the store file holds what was written.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID\\{X}"));
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, "CLSID\\{X}", "a", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(ReadAll(store.path).find("K HKCR CLSID\\{X}"), std::string::npos);
  EXPECT_EQ(reg::StorePath(), store.path);
  EXPECT_EQ(reg::LastStoreProblem(), "");
}

TEST(Registry, DamagedStoreIsSetAsideAndReported) {
  // Each case damages a good store file in its own way.
  struct Case {
    const char* name;
    // Takes the content by value, so a case can edit its own copy. Lambdas without captures
    // convert to this plain function pointer.
    std::string (*damage)(std::string good);
  } cases[] = {
      {"truncated", [](std::string g) { return g.substr(0, g.size() / 2); }},
      {"no end line", [](std::string g) { return g.substr(0, g.rfind("END")); }},
      {"flipped byte", [](std::string g) { g[g.size() / 3] ^= 0x01; return g; }},
      {"garbage", [](std::string) { return std::string("\x01\x02 not a store \xff\n"); }},
      {"empty", [](std::string) { return std::string(); }},
      {"data after end", [](std::string g) { return g + "K HKCU x\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFile store("reg_damage");
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Keep");
    SetDword(k, "v", 1);
    RegCloseKey(k);
    // The file changes behind the store's back, so the next call has to read it again to notice
    // the damage.
    WriteAll(store.path, c.damage(ReadAll(store.path)));
    DWORD v = 0;
    // A damaged store counts as empty: the key is missing, and the call does not report a read
    // error.
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, "Software\\Keep", "v", &v), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(reg::LastStoreProblem().find("damaged"), std::string::npos) << reg::LastStoreProblem();
    EXPECT_TRUE(std::filesystem::exists(store.path + ".damaged"));
    // The store goes on working.
    k = Create(HKEY_CURRENT_USER, "Software\\Keep");
    // Writes 2 where the damaged store had 1, so the check below cannot pass on the old value.
    SetDword(k, "v", 2);
    RegCloseKey(k);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, "Software\\Keep", "v", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
  }
}

// A store that cannot be read (here a folder stands where the file should be) fails the call
// and is left alone: nothing is set aside, nothing is written over it.  A read error that passes
// (the folder swapped for the store while the call retries) costs nothing.
TEST(Registry, ReadErrorsFailTheCallAndSetNothingAside) {
  StoreFile store("reg_readerror");
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Keep");
  SetDword(k, "v", 7);
  const std::string good = ReadAll(store.path);
  const std::string saved = store.path + ".good";
  std::filesystem::rename(store.path, saved);
  std::filesystem::create_directory(store.path);
  // The file inside lets the test see later that the folder was neither emptied nor replaced.
  WriteAll(store.path + "/inside", "x");
  DWORD v = 0;
  EXPECT_EQ(ERROR_CANTREAD, GetDword(HKEY_CURRENT_USER, "Software\\Keep", "v", &v));
  DWORD nine = 9;
  // The handle was opened while the store was good, yet the write fails too, since changing the
  // store means reading it first.
  EXPECT_EQ(ERROR_CANTREAD, RegSetValueExA(k, "w", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nine), 4));
  EXPECT_TRUE(std::filesystem::is_directory(store.path));
  EXPECT_TRUE(std::filesystem::exists(store.path + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(store.path + ".damaged"));
  EXPECT_NE(reg::LastStoreProblem().find("cannot read"), std::string::npos) << reg::LastStoreProblem();
  // The store comes back while the call is retrying.
  std::thread swap([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // RENAME_EXCHANGE swaps both names in one step, so the store path exists at every moment. With
    // two separate renames the call could find no file there, which is a different case from a
    // read error.
    ASSERT_EQ(0, renameat2(AT_FDCWD, saved.c_str(), AT_FDCWD, store.path.c_str(), RENAME_EXCHANGE));
  });
  EXPECT_EQ(ERROR_SUCCESS, GetDword(HKEY_CURRENT_USER, "Software\\Keep", "v", &v));
  // The thread holds references to locals of this test, so it must end before they do.
  swap.join();
  EXPECT_EQ(7u, v);
  // Equal bytes show that the failed write of "w" left no trace in the store.
  EXPECT_EQ(good, ReadAll(store.path));
  EXPECT_FALSE(std::filesystem::exists(store.path + ".damaged"));
  RegCloseKey(k);
}

// Each damaged store is kept: a second one goes beside the first under the next number.
TEST(Registry, DamagedStoresAreKeptUnderNumbers) {
  StoreFile store("reg_damage_twice");
  std::vector<std::string> damaged;
  for (int round = 0; round < 3; ++round) {
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Keep");
    SetDword(k, "v", static_cast<DWORD>(round));
    RegCloseKey(k);
    std::string bad = ReadAll(store.path);
    // Flips one bit and keeps the length, so the store has to detect the damage from the content.
    bad[bad.size() / 3] ^= 0x01;
    WriteAll(store.path, bad);
    damaged.push_back(bad);
    DWORD v = 0;
    // This read makes the store set the bad file aside, so the next round starts from an empty
    // store. Without it the three damaged files would not each get a name.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetDword(HKEY_CURRENT_USER, "Software\\Keep", "v", &v));
  }
  EXPECT_EQ(damaged[0], ReadAll(store.path + ".damaged"));
  EXPECT_EQ(damaged[1], ReadAll(store.path + ".damaged.1"));
  EXPECT_EQ(damaged[2], ReadAll(store.path + ".damaged.2"));
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  StoreFile store("reg_race");
  // The key is made before the fork because the children open it and do not create it.
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Race"));
  constexpr int kEach = 60;
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      HKEY k = nullptr;
      // A child leaves through _exit, so it never runs the parent's remaining tests or exit
      // handlers. Codes 2 and 3 tell the parent whether the open or a write failed.
      if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        // The prefixes keep the two sets of names apart, so a writer that saved from a stale copy
        // would show up as missing names of the other one.
        std::string name = std::string(p ? "b" : "a") + std::to_string(i);
        DWORD v = static_cast<DWORD>(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_TRUE(WaitChild(kid, &status)) << "a writer hangs";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) {
      // 999 is outside the written range 0 to 59, so a value that was never filled in cannot pass.
      DWORD v = 999;
      std::string name = std::string(p ? "b" : "a") + std::to_string(i);
      ASSERT_EQ(GetDword(HKEY_CURRENT_USER, "Software\\Race", name.c_str(), &v), ERROR_SUCCESS) << name;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  EXPECT_EQ(reg::LastStoreProblem(), "");
}

TEST(Registry, WriterKilledMidWriteLeavesOldOrNewState) {
  StoreFile store("reg_kill");
  std::vector<BYTE> big(256 * 1024, 0);
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Big");
  // Stores a first whole state of zeros, so the checks hold even when a child is killed before it
  // has written anything.
  ASSERT_EQ(RegSetValueExA(k, "data", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())), ERROR_SUCCESS);
  RegCloseKey(k);
  for (int round = 0; round < 8; ++round) {
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      HKEY kk = nullptr;
      if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Big", 0, KEY_ALL_ACCESS, &kk) != ERROR_SUCCESS) _exit(2);
      std::vector<BYTE> data(256 * 1024);
      for (int n = 1;; ++n) {
        // Each write fills the value with one byte, so a mix of two writes is visible. The byte
        // wraps after 255, which does no harm because the check compares bytes within one value.
        std::fill(data.begin(), data.end(), static_cast<BYTE>(n));
        RegSetValueExA(kk, "data", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
      }
    }
    // The delay grows from 20 to 111 milliseconds over the eight rounds, which moves the kill to
    // different points of the write loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    kill(kid, SIGKILL);
    int status = 0;
    waitpid(kid, &status, 0);
    // Whatever the moment of the kill, the file holds one whole state.
    reg::Tree tree;
    std::string error, text = ReadAll(store.path);
    // Parses the raw file before any registry call, since such a call could set a damaged file
    // aside and hide it.
    ASSERT_TRUE(reg::Parse(text.data(), text.size(), &tree, &error)) << error;
    HKEY rk = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Big", 0, KEY_READ, &rk), ERROR_SUCCESS);
    // One byte more than expected, so a value that is too long shows as a wrong size.
    std::vector<BYTE> got(big.size() + 1);
    DWORD size = static_cast<DWORD>(got.size()), type = 0;
    ASSERT_EQ(RegQueryValueExA(rk, "data", nullptr, &type, got.data(), &size), ERROR_SUCCESS);
    RegCloseKey(rk);
    ASSERT_EQ(size, big.size());
    for (size_t i = 1; i < size; ++i) ASSERT_EQ(got[i], got[0]) << "torn value at " << i;
  }
  EXPECT_EQ(reg::LastStoreProblem(), "");
}

TEST(Registry, ThreadsShareTheStore) {
  // A watchdog is possible here because this test starts threads and does not fork.
  cwwatch::Watchdog dog(60);
  StoreFile store("reg_threads");
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Threads"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      HKEY k = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Threads", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
      for (int i = 0; i < 20; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Each thread and index gives its own number, for example 3 * 100 + 19 = 319, so reading
        // another thread's value would fail the comparison.
        DWORD v = static_cast<DWORD>(t * 100 + i), back = 0, size = 4;
        ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
        ASSERT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(back, v);
      }
      RegCloseKey(k);
    });
  for (auto& th : threads) th.join();
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Threads", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD count = 0;
  char name[32];
  DWORD chars = sizeof name;
  while (RegEnumValueA(k, count, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    ++count;
    // The call overwrites chars with the name's length. Left at 4 after "t0_0", it would be too
    // small for "t0_10" and end the count early.
    chars = sizeof name;
  }
  // Four threads with 20 names each.
  EXPECT_EQ(count, 80u);
  RegCloseKey(k);
}

TEST(RegistryFile, NamesWithAnyBytesRoundTrip) {
  reg::Tree tree;
  // The names hold a space, a percent sign, an at sign, a control byte and bytes above 127, and
  // one value name below has a newline. A line-based text format must encode these to read them
  // back.
  reg::Key& k = tree.roots[reg::kCurrentUser].subkeys["With Space"].subkeys["%@\x01\xc3\xa9"];
  k.values[""] = {1, {'a', 0}};
  k.values["name with\nnewline@"] = {3, {0, 255}};
  std::string text = reg::Serialize(tree), error;
  reg::Tree back;
  ASSERT_TRUE(reg::Parse(text.data(), text.size(), &back, &error)) << error;
  EXPECT_EQ(reg::Serialize(back), text);
  // Looking up the upper-case name shows that the parsed tree ignores case too; at() throws if the
  // key is absent.
  const reg::Key& kb = back.roots[reg::kCurrentUser].subkeys.at("WITH SPACE").subkeys.at("%@\x01\xc3\xa9");
  EXPECT_EQ(kb.values.at("name with\nnewline@").data, (std::vector<uint8_t>{0, 255}));
}
