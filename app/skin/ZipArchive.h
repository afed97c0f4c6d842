#pragma once
// Reader of zip archives held in memory (the skin archive among the program's resources):
// stored and deflated entries, CRC-checked, every offset and size bounds-checked.  Free of Qt.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CZipArchive {
 public:
  // Uncompressed entries above this size are refused (the skin holds small pictures).
  static constexpr uint64_t kMaxEntrySize = 64u << 20;

  CZipArchive();
  ~CZipArchive();
  CZipArchive(const CZipArchive&) = delete;
  CZipArchive& operator=(const CZipArchive&) = delete;

  // Opens the archive over data (not copied; it must outlive the archive).  False with
  // LastError() when it is not a readable zip archive.
  bool Open(const uint8_t* data, size_t size);
  void Close();
  bool IsOpen() const { return data_ != nullptr; }

  int GetCount() const { return static_cast<int>(entries_.size()); }
  std::string GetName(int index) const;
  // The index of the entry of that name, letter case ignored when caseSensitive is false;
  // "/" and "\" compare alike.  -1 when absent.
  int FindFile(const std::string& name, bool caseSensitive = false) const;
  // Opens the entry for reading; false (LastError) when it cannot be read.
  bool OpenFile(int index);
  // Reads up to n bytes of the open entry: the count read, 0 at its end, -1 when the entry is
  // damaged (bad compressed data, truncated, wrong size or CRC).
  long ReadFile(void* buf, size_t n);
  // Closes the open entry; false when it was damaged or not read to its end.
  bool CloseFile();

  const std::string& LastError() const { return error_; }

 private:
  struct Entry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t compSize = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0;
  };
  bool Fail(const std::string& msg);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<Entry> entries_;
  std::string error_;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};
