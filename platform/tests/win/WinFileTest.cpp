/*
 * Exercises the Windows file calls on real files in temporary folders and on two Unix devices. One
 * test follows the file pointer beyond the 32-bit range; the other walks through the creation
 * modes, the error codes and renaming. The steps of the second build on each other, because the
 * files made early are reopened, replaced and emptied later.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "TestEnv.h"
#include "platform/win/WinFile.h"

TEST(WinFile, OffsetsPastFourGiB) {
  std::string path = cwtest::MakeTempDir("file") + "/sparse.bin";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // That is 5368709243, which needs 33 bits; an offset cut to 32 bits would land at 1 GiB + 123.
  const int64_t far = (int64_t{5} << 30) + 123;  // 5 GiB + 123
  LARGE_INTEGER pos{far}, got{};
  ASSERT_TRUE(SetFilePointerEx(h, pos, &got, FILE_BEGIN));
  EXPECT_EQ(got.QuadPart, far);
  const char tail[] = "tail";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, tail, 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  // The skipped range counts towards the size although nothing was written there.
  EXPECT_EQ(size.QuadPart, far + 4);
  // Four bytes back from the end is where the tail was written.
  ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{-4}, &got, FILE_END));
  EXPECT_EQ(got.QuadPart, far);
  char back[4] = {};
  ASSERT_TRUE(ReadFile(h, back, 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(back, 4), "tail");
  // Reading at the end succeeds with a count of zero; it is not reported as an error.
  ASSERT_TRUE(ReadFile(h, back, 4, &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(WinFile, CreationModesAndErrors) {
  std::string dir = cwtest::MakeTempDir("file");
  std::string path = dir + "/a.bin";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Exclusive creation refuses an existing name.
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(CreateFileA((dir + "/missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder is not a file.
  EXPECT_EQ(CreateFileA(dir.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // Writes on a read-only handle fail.
  h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The count starts at 7, so the zero below shows that a failing write sets it.
  DWORD n = 7;
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  // A full device reports the failure.
  HANDLE full = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The check is skipped where the device cannot be opened.
  if (full != INVALID_HANDLE_VALUE) {
    EXPECT_FALSE(WriteFile(full, "xyz", 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    CloseHandle(full);
  }
  // Rename over an existing file only when asked.
  std::string other = dir + "/b.bin";
  CloseHandle(CreateFileA(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  // The refused move must leave b.bin in place, or the next one would have nothing to move.
  EXPECT_FALSE(MoveFileExA(other.c_str(), path.c_str(), 0));
  EXPECT_TRUE(MoveFileExA(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
  struct stat st;
  // The source name must be gone after the move.
  EXPECT_NE(stat(other.c_str(), &st), 0);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  // Creating always empties a file that holds something, for writing or for both, makes a
  // missing one, and opens a device as it is.
  for (DWORD access : {DWORD(GENERIC_WRITE), DWORD(GENERIC_READ | GENERIC_WRITE)}) {
    h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    // Nine old bytes make the later size of 3 telling: without emptying, writing "new" would
    // change the start and leave the size at 9.
    ASSERT_TRUE(WriteFile(h, "old bytes", 9, &n, nullptr));
    CloseHandle(h);
    h = CreateFileA(path.c_str(), access, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "new", 3, &n, nullptr));
    CloseHandle(h);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
  }
  std::string fresh = dir + "/fresh.bin";
  h = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(stat(fresh.c_str(), &st), 0);
  // A device has no contents to empty, and asking for that must not make the open fail.
  h = CreateFileA("/dev/null", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
  CloseHandle(h);
}
