#pragma once
// Writer of small zip archives (stored or deflated entries with CRC), reproducible: every entry
// carries the same fixed date.  Used at build time to pack the skin.
#include <cstdint>
#include <string>
#include <vector>

class ZipWriter {
 public:
  // Adds an entry; deflate selects method 8 (raw deflate), else stored.
  void Add(const std::string& name, const std::vector<uint8_t>& data, bool deflate = true);
  // The whole archive.
  std::vector<uint8_t> Finish() const;

 private:
  struct Item {
    std::string name;
    uint16_t method;
    uint32_t crc;
    uint32_t size;
    std::vector<uint8_t> packed;
  };
  std::vector<Item> items_;
};
