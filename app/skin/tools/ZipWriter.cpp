/*
 * Builds a zip archive in memory. Add computes the CRC, compresses or copies the data at once and
 * queues the result. Finish then lays out the queue in insertion order: a local header, name and
 * data per entry, then the central directory and its end record. It leaves the queue unchanged, so
 * it can be called again after further Adds.
 */
#include "app/skin/tools/ZipWriter.h"

#include <zlib.h>

#include <stdexcept>

namespace {
void Put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
// Low byte first, as zip requires: 0x04034b50 goes out as 50 4B 03 04, which starts with "PK".
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}
constexpr uint16_t kDosTime = 0x6000;  // 12:00:00
// Packed as years since 1980, month, day: 45 << 9 | 1 << 5 | 1 = 0x5A21.
constexpr uint16_t kDosDate = 0x5A21;  // 2025-01-01
}  // namespace

void ZipWriter::Add(const std::string& name, const std::vector<uint8_t>& data, bool pack) {
  Item it;
  it.name = name;
  it.size = static_cast<uint32_t>(data.size());
  it.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
  it.method = pack ? 8 : 0;
  if (pack) {
    z_stream z{};
    // Negative window bits give raw deflate without the zlib header and trailer, the form method 8
    // requires.
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    // Room for the worst case lets the single Z_FINISH call below reach Z_STREAM_END.
    it.packed.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = it.packed.data();
    z.avail_out = static_cast<uInt>(it.packed.size());
    int rc = ::deflate(&z, Z_FINISH);
    it.packed.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  } else {
    it.packed = data;
  }
  items_.push_back(std::move(it));
}

std::vector<uint8_t> ZipWriter::Finish() const {
  std::vector<uint8_t> out;
  std::vector<uint32_t> offsets;
  for (const Item& it : items_) {
    // Taken before the header is written, since the central directory must point at the local
    // header's signature.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, it.method);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, it.crc);
    Put32(out, static_cast<uint32_t>(it.packed.size()));
    Put32(out, it.size);
    Put16(out, static_cast<uint32_t>(it.name.size()));
    Put16(out, 0);
    out.insert(out.end(), it.name.begin(), it.name.end());
    out.insert(out.end(), it.packed.begin(), it.packed.end());
  }
  uint32_t cdStart = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    Put32(out, 0x02014b50);
    Put16(out, 20);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, it.method);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, it.crc);
    Put32(out, static_cast<uint32_t>(it.packed.size()));
    Put32(out, it.size);
    Put16(out, static_cast<uint32_t>(it.name.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, 0);
    Put32(out, offsets[i]);
    out.insert(out.end(), it.name.begin(), it.name.end());
  }
  // Measured before the end record is appended, which must not count towards the directory size.
  uint32_t cdSize = static_cast<uint32_t>(out.size()) - cdStart;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(items_.size()));
  Put16(out, static_cast<uint32_t>(items_.size()));
  Put32(out, cdSize);
  Put32(out, cdStart);
  Put16(out, 0);
  return out;
}
