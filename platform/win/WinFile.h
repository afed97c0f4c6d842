#pragma once
// Files with 64-bit offsets behind the Win32 file calls the system's code is written against.
#include <string>

#include "WinTypes.h"

struct WinFileObject;
using HANDLE = WinFileObject*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Access
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
// Share modes (accepted, not enforced: POSIX files share freely)
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
// Creation
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Seek origins
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
// Last-error values kept per thread
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD creation,
                   DWORD flags, HANDLE templ);
BOOL CloseHandle(HANDLE h);
// Reads up to `count` bytes; *read gets the number read (0 at the end of the file).
BOOL ReadFile(HANDLE h, void* buf, DWORD count, DWORD* read, void* overlapped);
// Writes all `count` bytes or fails (a short write is a failure with ERROR_DISK_FULL).
BOOL WriteFile(HANDLE h, const void* buf, DWORD count, DWORD* written, void* overlapped);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER dist, LARGE_INTEGER* newPos, DWORD origin);
BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size);
BOOL SetEndOfFile(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
BOOL DeleteFileA(const char* path);
// Replaces an existing target atomically when MOVEFILE_REPLACE_EXISTING is given.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
DWORD GetLastError();
void SetLastError(DWORD err);

namespace win {
// The POSIX descriptor behind a handle, or -1.
int FileDescriptor(HANDLE h);
// Maps errno to a Win32 error value.
DWORD ErrorFromErrno(int e);
// Current 64-bit position of a handle, or -1.
int64_t FileTell(HANDLE h);
}  // namespace win
