/*
 * Carries Win32-style file calls out on POSIX descriptors. CreateFileA allocates an object around
 * an open descriptor, the other handle calls check it with Valid before use, and CloseHandle
 * closes and frees it. Errno values pass through ErrorFromErrno into a per-thread last error,
 * which callers read with GetLastError after a call has failed.
 */
#include "WinFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct WinFileObject {
  int fd;
};

namespace {
thread_local DWORD t_lastError = 0;

// The two sentinel values are tested before h->fd is touched, since neither points to an object. A
// handle already given to CloseHandle is freed memory and must not be passed in.
bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && h->fd >= 0; }
}  // namespace

namespace win {
DWORD ErrorFromErrno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    // Codes without a case of their own, such as EIO, end up here.
    default: return ERROR_INVALID_PARAMETER;
  }
}
int FileDescriptor(HANDLE h) { return Valid(h) ? h->fd : -1; }
int64_t FileTell(HANDLE h) { return Valid(h) ? static_cast<int64_t>(lseek(h->fd, 0, SEEK_CUR)) : -1; }
}  // namespace win

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD err) { t_lastError = err; }

HANDLE CreateFileA(const char* path, DWORD access, DWORD /*share*/, void* /*security*/, DWORD creation,
                   DWORD /*flags*/, HANDLE /*templ*/) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Keeps the descriptor from being inherited by programs started through exec.
  int oflags = O_CLOEXEC;
  bool rd = access & GENERIC_READ, wr = access & GENERIC_WRITE;
  // With neither access bit set the file is opened for reading.
  oflags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  switch (creation) {
    // O_EXCL makes the existence test and the creation one step; an existing file gives EEXIST,
    // reported as ERROR_FILE_EXISTS.
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    // A file that exists is emptied below, and only when it holds something: ext4 marks a file
    // truncated to zero length for writing out at its close (its guard for files replaced by
    // truncation), which would put every fresh temporary file on the disk before it is deleted.
    case CREATE_ALWAYS: oflags |= O_CREAT | (wr ? 0 : O_TRUNC); break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  int fd = open(path, oflags, 0666);
  if (fd < 0) {
    SetLastError(win::ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  // open() accepts a directory for reading, so it has to be turned away here.
  if (known && S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Pipes and devices are left alone, as they can't be truncated. When fstat failed, the size is
  // unknown and truncation is tried anyway.
  if (creation == CREATE_ALWAYS && wr && (!known || (S_ISREG(st.st_mode) && st.st_size > 0)) &&
      ftruncate(fd, 0) != 0) {
    // Errno is read before close(), which could overwrite it.
    SetLastError(win::ErrorFromErrno(errno));
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return new WinFileObject{fd};
}

BOOL CloseHandle(HANDLE h) {
  if (!Valid(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int rc = close(h->fd);
  // The object is freed even when close() reports an error, so the handle is finished either way
  // and must not be closed again.
  delete h;
  if (rc != 0) {
    SetLastError(win::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL ReadFile(HANDLE h, void* buf, DWORD count, DWORD* read, void* /*overlapped*/) {
  if (read) *read = 0;
  if (!Valid(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD total = 0;
  auto* p = static_cast<char*>(buf);
  // read() may deliver less than asked, for example from a pipe, so the loop goes on until `count`
  // is reached or the file ends. Reaching the end is a success with a smaller *read. After an
  // error *read still tells how many bytes arrived.
  while (total < count) {
    ssize_t n = ::read(h->fd, p + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(win::ErrorFromErrno(errno));
      if (read) *read = total;
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (read) *read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD count, DWORD* written, void* /*overlapped*/) {
  if (written) *written = 0;
  if (!Valid(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD total = 0;
  auto* p = static_cast<const char*>(buf);
  while (total < count) {
    ssize_t n = ::write(h->fd, p + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(win::ErrorFromErrno(errno));
      if (written) *written = total;
      return FALSE;
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      if (written) *written = total;
      return FALSE;
    }
    total += static_cast<DWORD>(n);
  }
  if (written) *written = total;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER dist, LARGE_INTEGER* newPos, DWORD origin) {
  if (!Valid(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Values other than FILE_BEGIN and FILE_CURRENT count from the end.
  int whence = origin == FILE_BEGIN ? SEEK_SET : origin == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  off_t r = lseek(h->fd, static_cast<off_t>(dist.QuadPart), whence);
  if (r < 0) {
    SetLastError(win::ErrorFromErrno(errno));
    return FALSE;
  }
  if (newPos) newPos->QuadPart = r;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
  struct stat st;
  if (!Valid(h) || fstat(h->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

// Cuts or extends the file to the current position: at offset 100 a 40-byte file grows to 100
// bytes, the new ones reading as zero.
BOOL SetEndOfFile(HANDLE h) {
  if (!Valid(h)) return FALSE;
  off_t pos = lseek(h->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(h->fd, pos) != 0) {
    SetLastError(win::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  if (!Valid(h)) return FALSE;
  // EINVAL means the descriptor doesn't support syncing, as with a pipe, and counts as success.
  if (fsync(h->fd) != 0 && errno != EINVAL) {
    SetLastError(win::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileA(const char* path) {
  if (!path || unlink(path) != 0) {
    SetLastError(path ? win::ErrorFromErrno(errno) : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
  if (!from || !to) return FALSE;
  // rename() replaces an existing file by itself, so without the flag the target is looked up
  // first.
  if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
    struct stat st;
    if (stat(to, &st) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  // Works only within one file system; a move across two fails with EXDEV, which maps to
  // ERROR_INVALID_PARAMETER.
  if (std::rename(from, to) != 0) {
    SetLastError(win::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
