/*
 * Answers Win32-style registry calls from a tree parsed out of one file. An API call first turns
 * its handle and sub-key into a root index and a list of name parts, then passes a lambda to
 * ReadOp or WriteOp. Those two take the process mutex, pick the current path, take the file lock
 * and reload the tree before the lambda runs; WriteOp also saves a changed tree before unlocking.
 * One Store object holds the path, tree, lock descriptor and last problem, and the helpers that
 * take it expect its mutex to be held. Handles carry paths, not pointers into the tree, because
 * each reload rebuilds the tree.
 */
#include "WinRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "RegistryFile.h"

// What an HKEY from open or create points to. It names a place and doesn't prove that the key
// still exists: if the key is deleted, calls through the handle fail, and if a key with the same
// path is made again, the handle works again.
struct RegKeyObject {
  // Index into reg::Tree::roots.
  int root;
  // Names from the root down to the key; empty means the root key itself.
  std::vector<std::string> parts;
};

namespace {

// State shared by all threads of the process. The mutex is needed besides the file lock because
// the threads share one lock descriptor, and flock does not make users of the same open file wait
// for each other.
struct Store {
  std::mutex mu;
  std::string path;
  reg::Tree tree;
  bool haveFile = false;  // the cached tree reflects an existing file with the stamp below
  bool loaded = false;
  ino_t ino = 0;
  struct timespec mtime {};
  off_t size = 0;
  int lockFd = -1;
  // Process that opened lockFd; a different getpid() tells OpenLock that a fork happened in
  // between.
  pid_t lockPid = 0;
  std::string problem;
};

Store& TheStore() {
  static Store* s = new Store;  // lives for the whole process, also during static destruction
  return *s;
}

// Chooses the store path from the environment at each call. An empty variable counts as unset, so
// with XDG_CONFIG_HOME="" the path is built from HOME, and with neither set it starts at the
// working directory.
std::string CurrentPath() {
  if (const char* p = std::getenv("CUTWEAVE_REGISTRY"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = ".";
  }
  return base + "/Tavolex/registry.dat";
}

// Keeps the text for LastStoreProblem and prints it. A later success does not clear it; only a
// change of path does, in Prepare.
void Report(Store& s, const std::string& text) {
  s.problem = text;
  std::fprintf(stderr, "registry store: %s\n", text.c_str());
}

// Makes sure lockFd is a descriptor this process opened itself. A forked child shares the parent's
// open file and with it the parent's flock, so the two would not exclude each other until the
// child opens the file anew.
bool OpenLock(Store& s) {
  if (s.lockFd >= 0 && s.lockPid == getpid()) return true;
  if (s.lockFd >= 0) close(s.lockFd);  // inherited across fork: the lock must be our own
  s.lockFd = -1;
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(s.path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // The lock sits on a separate file because Save replaces the store by rename: a lock on the
  // store itself would stay with the old inode while other processes open the new one.
  s.lockFd = open((s.path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  s.lockPid = getpid();
  if (s.lockFd < 0) {
    Report(s, "cannot open lock file " + s.path + ".lock: " + std::strerror(errno));
    return false;
  }
  return true;
}

// Applies a flock operation, waiting as long as needed and starting again after a signal. Without
// a descriptor it does nothing, so ReadOp still reads when the lock file cannot be opened, whereas
// WriteOp gives up before it gets here.
void Lock(Store& s, int how) {
  if (s.lockFd < 0) return;
  while (flock(s.lockFd, how) != 0 && errno == EINTR) {
  }
}

void Stamp(Store& s, const struct stat& st) {
  s.haveFile = true;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
}

// Sets a damaged store aside under the first free numbered name ("<store>.damaged", then
// ".damaged.1", ...): an earlier damaged copy is never replaced.
void SetAside(Store& s, const std::string& error) {
  // The suffix is empty for n = 0 and ".1", ".2" and so on after that.
  for (int n = 0; n < 1000; ++n) {
    std::string aside = s.path + ".damaged" + (n ? "." + std::to_string(n) : std::string());
    // link fails with EEXIST if the name is taken, so testing and claiming the name are one step;
    // rename would silently replace an earlier copy. The original name is removed only once the
    // second one exists.
    if (link(s.path.c_str(), aside.c_str()) == 0) {
      unlink(s.path.c_str());
      Report(s, s.path + " is damaged (" + error + "); set aside as " + aside);
      return;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: a plain rename to a name not taken yet.
    std::error_code ec;
    if (!std::filesystem::exists(aside, ec) && rename(s.path.c_str(), aside.c_str()) == 0) {
      Report(s, s.path + " is damaged (" + error + "); set aside as " + aside);
      return;
    }
    break;
  }
  Report(s, s.path + " is damaged (" + error + ") and could not be set aside: " + std::strerror(errno));
}

// Reads the whole store file: 1 read, 0 no file, -1 a read error (errno set).
int ReadStoreFile(const std::string& path, std::string* data, struct stat* st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  // A directory or device passes fstat without an error code, so one is supplied for the caller's
  // message. This relies on Reload setting errno to 0 before the call.
  if (!ok && errno == 0) errno = EISDIR;
  if (ok) {
    // The buffer gets the size seen by fstat, and the loop below fills exactly that much, since
    // one read may return less than asked for.
    data->assign(static_cast<size_t>(st->st_size), '\0');
    size_t got = 0;
    while (ok && got < data->size()) {
      ssize_t n = read(fd, &(*data)[got], data->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n == 0) {
        errno = EIO;  // shorter than its size: not the whole file
        ok = false;
      }
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  // close may change errno, and the caller reports the error of the read.
  int saved = errno;
  close(fd);
  errno = saved;
  return ok ? 1 : -1;
}

// Under the exclusive lock: reads the file into the cache, setting a damaged file aside. A
// read that fails is tried again a few times; when it keeps failing the operation fails and the
// file stays as it is (only a file read whole that does not parse is damaged).
bool Reload(Store& s) {
  // The old tree is dropped before reading, so a missing or damaged file gives an empty tree and
  // not leftovers from the previous operation.
  s.loaded = true;
  s.haveFile = false;
  s.tree = reg::Tree{};
  std::string data;
  struct stat st {};
  int r = -1;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // The waits double: 20, 40, 80, 160 and 320 ms before attempts 1 to 5, about 0.6 s in all. The
    // mutex and the file lock stay held meanwhile, so other callers wait too.
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
    errno = 0;
    r = ReadStoreFile(s.path, &data, &st);
    // A missing file (0) is an answer, not an error, and is not retried.
    if (r >= 0) break;
  }
  if (r < 0) {
    Report(s, "cannot read " + s.path + ": " + std::strerror(errno));
    s.loaded = false;
    return false;
  }
  if (r == 0) return true;  // no store yet
  std::string error;
  if (reg::Parse(data.data(), data.size(), &s.tree, &error)) {
    Stamp(s, st);
    return true;
  }
  // Parse may have filled part of the tree before it failed.
  s.tree = reg::Tree{};
  SetAside(s, error);
  return true;
}

// Under the exclusive lock: writes the cache to a new file that replaces the old one.
bool Save(Store& s) {
  std::string text = reg::Serialize(s.tree);
  // The temporary file lies next to the store because rename cannot cross file systems. Its name
  // carries the process id, and the exclusive lock keeps writers apart.
  std::string tmp = s.path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Report(s, "cannot write " + tmp + ": " + std::strerror(errno));
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the store's name
  // on a file whose contents were not yet written.
  if (ok && fdatasync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  // Until this succeeds the old store is untouched, so a failed save costs only the temporary
  // file, which is removed below.
  if (ok && rename(tmp.c_str(), s.path.c_str()) != 0) ok = false;
  if (!ok) {
    Report(s, "cannot write " + s.path + ": " + std::strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  struct stat st {};
  if (stat(s.path.c_str(), &st) == 0) {
    Stamp(s, st);
  } else {
    s.haveFile = false;
  }
  return true;
}

// Must run before OpenLock, which derives the lock file's name from s.path. When the environment
// now gives another path, the old lock descriptor and the old problem text are dropped, so the
// store can be switched while the process runs.
void Prepare(Store& s) {
  std::string p = CurrentPath();
  if (p != s.path) {
    if (s.lockFd >= 0) close(s.lockFd);
    s.lockFd = -1;
    s.path = p;
    s.problem.clear();
    s.loaded = false;
    s.haveFile = false;
  }
}

// The file is read again for every operation: a stamp (inode, size, time) can repeat after a
// rename by another process, and a stale tree would lose that process's changes.
template <typename Fn>
LONG ReadOp(Fn&& fn) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.mu);
  Prepare(s);
  OpenLock(s);
  Lock(s, LOCK_EX);  // exclusive: a damaged file may have to be set aside
  if (!Reload(s)) {
    Lock(s, LOCK_UN);
    return ERROR_CANTREAD;
  }
  LONG rc = fn(static_cast<const reg::Tree&>(s.tree));
  Lock(s, LOCK_UN);
  return rc;
}

// fn(tree, &modified) -> result; a modified tree is written before the lock is given up.
template <typename Fn>
LONG WriteOp(Fn&& fn) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.mu);
  Prepare(s);
  if (!OpenLock(s)) return ERROR_CANTWRITE;
  Lock(s, LOCK_EX);
  if (!Reload(s)) {  // never write over a store that could not be read
    Lock(s, LOCK_UN);
    return ERROR_CANTREAD;
  }
  reg::Tree before = s.tree;
  bool modified = false;
  LONG rc = fn(s.tree, &modified);
  if (modified && !Save(s)) {
    // Puts back the tree as it was, so the cache doesn't show a change that never reached the
    // file.
    s.tree = std::move(before);
    rc = ERROR_CANTWRITE;
  }
  Lock(s, LOCK_UN);
  return rc;
}

// Turns a handle and an optional sub-key into a root index and parts. The two predefined handles
// are plain numbers, not addresses, and must be compared before key is dereferenced. It doesn't
// look into the tree, so success says nothing about the key existing.
bool Resolve(HKEY key, const char* subKey, int* root, std::vector<std::string>* parts) {
  if (!key) return false;
  if (key == HKEY_CURRENT_USER) {
    *root = reg::kCurrentUser;
    parts->clear();
  } else if (key == HKEY_CLASSES_ROOT) {
    *root = reg::kClassesRoot;
    parts->clear();
  } else {
    *root = key->root;
    *parts = key->parts;
  }
  if (subKey)
    for (auto& p : reg::SplitPath(subKey)) parts->push_back(std::move(p));
  return true;
}

// Walks down one name per level and returns nullptr at the first missing one; an empty list gives
// the root itself. The pointer is good only until the tree is changed or reloaded, so it must stay
// inside the ReadOp or WriteOp lambda.
const reg::Key* Find(const reg::Tree& t, int root, const std::vector<std::string>& parts) {
  const reg::Key* k = &t.roots[root];
  for (const auto& p : parts) {
    auto it = k->subkeys.find(p);
    if (it == k->subkeys.end()) return nullptr;
    k = &it->second;
  }
  return k;
}

reg::Key* Find(reg::Tree& t, int root, const std::vector<std::string>& parts) {
  return const_cast<reg::Key*>(Find(static_cast<const reg::Tree&>(t), root, parts));
}

// True for handles allocated with new by open or create, the ones RegCloseKey may delete.
bool IsOwnHandle(HKEY key) { return key && key != HKEY_CURRENT_USER && key != HKEY_CLASSES_ROOT; }

// Copies a name with its zero. The count means two things: on ERROR_MORE_DATA it includes the
// zero, on success it doesn't. For "Run" a buffer of 3 fails and reports 4, and a buffer of 4
// succeeds and reports 3.
LONG CopyName(const std::string& name, LPSTR out, LPDWORD chars) {
  if (!out || !chars) return ERROR_INVALID_PARAMETER;
  if (*chars < name.size() + 1) {
    *chars = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Answers a value's type, size and bytes, each only if asked for. Data without a size pointer is
// refused, since the buffer's length would be unknown. For a 10-byte value and a 4-byte buffer, 4
// bytes are copied and *size becomes 10.
LONG CopyData(const reg::Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (type) *type = v.type;
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD have = static_cast<DWORD>(v.data.size());
  if (!data) {
    *size = have;
    return ERROR_SUCCESS;
  }
  if (*size < have) {
    if (*size) std::memcpy(data, v.data.data(), *size);
    *size = have;
    return ERROR_MORE_DATA;
  }
  if (have) std::memcpy(data, v.data.data(), have);
  *size = have;
  return ERROR_SUCCESS;
}

}  // namespace

// Opens an existing key. *result is cleared first, so after a later failure the caller holds a
// null handle, and the handle is allocated only once the path was found.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, subKey, &root, &parts)) return ERROR_INVALID_HANDLE;
  LONG rc = ReadOp([&](const reg::Tree& t) { return Find(t, root, parts) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
  if (rc == ERROR_SUCCESS) *result = new RegKeyObject{root, std::move(parts)};
  return rc;
}

// Creates each missing level on the way down. The disposition says "created" if at least one level
// was new; if all existed, modified stays false and no file is written. The handle is made only
// after the save succeeded.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, subKey, &root, &parts)) return ERROR_INVALID_HANDLE;
  bool created = false;
  LONG rc = WriteOp([&](reg::Tree& t, bool* modified) {
    reg::Key* k = &t.roots[root];
    for (const auto& p : parts) {
      auto it = k->subkeys.find(p);
      if (it == k->subkeys.end()) {
        it = k->subkeys.emplace(p, reg::Key{}).first;
        created = true;
      }
      k = &it->second;
    }
    *modified = created;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new RegKeyObject{root, std::move(parts)};
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  // The predefined handles may be closed any number of times, as there is no object behind them.
  if (IsOwnHandle(key)) delete key;
  return ERROR_SUCCESS;
}

// Checks and completes the data before WriteOp, so bad input fails without touching the lock or
// the file. An existing value is replaced along with its type. A null name stands for the value
// named "".
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, nullptr, &root, &parts)) return ERROR_INVALID_HANDLE;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  reg::Value v;
  v.type = type;
  if (size) v.data.assign(data, data + size);
  // Only a missing zero is added: "ab" given with size 2 is stored as 3 bytes, and given with size
  // 3 it stays as it is. Empty data becomes a single zero.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && (v.data.empty() || v.data.back() != 0)) v.data.push_back(0);
  if (type == REG_DWORD && v.data.size() != 4) return ERROR_INVALID_PARAMETER;
  return WriteOp([&](reg::Tree& t, bool* modified) {
    reg::Key* k = Find(t, root, parts);
    // The handle was valid when opened, but its path is gone from the file read just now.
    if (!k) return ERROR_KEY_DELETED;
    k->values[name ? name : ""] = std::move(v);
    *modified = true;
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, nullptr, &root, &parts)) return ERROR_INVALID_HANDLE;
  return ReadOp([&](const reg::Tree& t) {
    const reg::Key* k = Find(t, root, parts);
    if (!k) return ERROR_KEY_DELETED;
    auto it = k->values.find(name ? name : "");
    if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
    return CopyData(it->second, type, data, size);
  });
}

LONG RegDeleteValueA(HKEY key, LPCSTR name) {
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, nullptr, &root, &parts)) return ERROR_INVALID_HANDLE;
  return WriteOp([&](reg::Tree& t, bool* modified) {
    reg::Key* k = Find(t, root, parts);
    if (!k) return ERROR_KEY_DELETED;
    if (k->values.erase(name ? name : "") == 0) return ERROR_FILE_NOT_FOUND;
    *modified = true;
    return ERROR_SUCCESS;
  });
}

// Shared by RegDeleteKeyA (tree false) and RegDeleteTreeA (tree true). Except for a root key or a
// null subKey, it removes the key's entry from its parent, and everything below goes with it.
static LONG DeleteKey(HKEY key, LPCSTR subKey, bool tree) {
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, subKey, &root, &parts)) return ERROR_INVALID_HANDLE;
  return WriteOp([&](reg::Tree& t, bool* modified) {
    reg::Key* k = Find(t, root, parts);
    if (!k) return ERROR_FILE_NOT_FOUND;
    // A root has no parent to be removed from, and a null subKey means the handle's own key, which
    // stays. Both are emptied in place, and the file is written only if there was something to
    // remove.
    if (parts.empty() || (tree && !subKey)) {
      if (!tree) return ERROR_ACCESS_DENIED;  // a root key cannot go
      *modified = !k->subkeys.empty() || !k->values.empty();
      *k = reg::Key{};
      return ERROR_SUCCESS;
    }
    if (!tree && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    // The parent needs no null check, because the key below it was found in this same tree. k is
    // dangling after the erase.
    Find(t, root, up)->subkeys.erase(parts.back());
    *modified = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false);
}

LONG RegDeleteTreeA(HKEY key, LPCSTR subKey) { return DeleteKey(key, subKey, true); }

// The index counts positions in the tree read for this call. A key added or removed between two
// calls shifts the later ones, so a loop that deletes as it goes should keep asking for index 0.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPSTR, LPDWORD classChars, void*) {
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, nullptr, &root, &parts)) return ERROR_INVALID_HANDLE;
  if (classChars) *classChars = 0;
  return ReadOp([&](const reg::Tree& t) {
    const reg::Key* k = Find(t, root, parts);
    if (!k) return ERROR_KEY_DELETED;
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, index);
    return CopyName(it->first, name, nameChars);
  });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
  int root = 0;
  std::vector<std::string> parts;
  if (!Resolve(key, nullptr, &root, &parts)) return ERROR_INVALID_HANDLE;
  return ReadOp([&](const reg::Tree& t) {
    const reg::Key* k = Find(t, root, parts);
    if (!k) return ERROR_KEY_DELETED;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->values.begin();
    std::advance(it, index);
    // The name goes first; if it doesn't fit, type and data are left untouched.
    LONG rc = CopyName(it->first, name, nameChars);
    if (rc != ERROR_SUCCESS) return rc;
    return CopyData(it->second, type, data, size);
  });
}

namespace reg {
std::string StorePath() { return CurrentPath(); }
std::string LastStoreProblem() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.mu);
  // Switches to the current path first, so a problem with a previously used store is not reported
  // for this one.
  Prepare(s);
  return s.problem;
}
}  // namespace reg
