/*
 * Reads entries out of a zip archive that stays in the caller's memory. Open finds the end record,
 * checks the central directory and builds the entry list. OpenFile then sets up a Reader for one
 * entry, ReadFile copies or inflates its bytes while counting them and updating the CRC, and
 * CloseFile reports whether the end was reached intact. The Reader points into both the entry list
 * and the caller's data, so both must stay unchanged while it is in use. Opening another entry
 * drops the current one.
 */
#include "app/skin/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
// Built byte by byte, so the result does not depend on alignment or on the host's byte order. The
// caller has to check that the bytes exist.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
std::string NormalName(const std::string& s, bool caseSensitive) {
  std::string r = s;
  for (char& c : r) {
    if (c == '\\') c = '/';
    else if (!caseSensitive) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return r;
}
}  // namespace

struct CZipArchive::Reader {
  const Entry* entry = nullptr;
  const uint8_t* src = nullptr;  // compressed data
  uint64_t srcLeft = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool deflate = false;
  bool zinit = false;
  bool ended = false;
  bool bad = false;
  // zlib keeps a pointer from its internal state back to this structure, so it must not move once
  // inflateInit2 has run. The heap-allocated Reader gives it a fixed address.
  z_stream z{};
  ~Reader() {
    if (zinit) inflateEnd(&z);
  }
};

CZipArchive::CZipArchive() = default;
CZipArchive::~CZipArchive() { Close(); }

bool CZipArchive::Fail(const std::string& msg) {
  error_ = msg;
  return false;
}

bool CZipArchive::Open(const uint8_t* data, size_t size) {
  Close();
  error_.clear();
  if (!data || size < 22) return Fail("not a zip archive");
  // The end record sits in the last 22 + 65535 bytes.
  size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
  size_t eocd = SIZE_MAX;
  // The decrement happens in the test, so the first position tried is size - 22. The comment
  // length must lead exactly to the end of the data, which rules out a chance signature whose
  // length field does not fit.
  for (size_t p = size - 22 + 1; p-- > lowest;) {
    if (Le32(data + p) == 0x06054b50 && p + 22 + Le16(data + p + 20) == size) {
      eocd = p;
      break;
    }
  }
  if (eocd == SIZE_MAX) return Fail("not a zip archive");
  const uint8_t* e = data + eocd;
  if (Le16(e + 4) != 0 || Le16(e + 6) != 0) return Fail("multi-volume archives are not supported");
  uint32_t count = Le16(e + 10);
  uint64_t cdSize = Le32(e + 12), cdOffset = Le32(e + 16);
  if (Le16(e + 8) != count) return Fail("damaged central directory");
  if (cdOffset > eocd || cdSize > eocd - cdOffset) return Fail("damaged central directory");
  std::vector<Entry> entries;
  uint64_t p = cdOffset, end = cdOffset + cdSize;
  for (uint32_t i = 0; i < count; ++i) {
    // p never passes end, so end - p cannot wrap around.
    if (end - p < 46 || Le32(data + p) != 0x02014b50) return Fail("damaged central directory");
    const uint8_t* h = data + p;
    Entry en;
    en.flags = Le16(h + 8);
    en.method = Le16(h + 10);
    en.crc = Le32(h + 16);
    en.compSize = Le32(h + 20);
    en.size = Le32(h + 24);
    uint64_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
    en.localOffset = Le32(h + 42);
    if (end - p - 46 < nameLen + extraLen + commentLen) return Fail("damaged central directory");
    en.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    p += 46 + nameLen + extraLen + commentLen;
    entries.push_back(std::move(en));
  }
  // The members are set after the whole directory has been accepted, so a failed Open leaves the
  // archive closed.
  data_ = data;
  size_ = eocd;  // entry data lies before the end record
  entries_ = std::move(entries);
  return true;
}

void CZipArchive::Close() {
  reader_.reset();
  entries_.clear();
  data_ = nullptr;
  size_ = 0;
}

std::string CZipArchive::GetName(int index) const {
  if (index < 0 || index >= GetCount()) return std::string();
  return entries_[index].name;
}

int CZipArchive::FindFile(const std::string& name, bool caseSensitive) const {
  std::string want = NormalName(name, caseSensitive);
  // When two entries have the same name, the first one wins.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (NormalName(entries_[i].name, caseSensitive) == want) return static_cast<int>(i);
  return -1;
}

bool CZipArchive::OpenFile(int index) {
  reader_.reset();
  if (!data_ || index < 0 || index >= GetCount()) return Fail("no such entry");
  const Entry& en = entries_[index];
  if (en.flags & 1) return Fail("encrypted entries are not supported");
  if (en.method != 0 && en.method != 8) return Fail("unsupported compression method");
  if (en.size > kMaxEntrySize) return Fail("entry too large");
  if (en.method == 0 && en.compSize != en.size) return Fail("damaged entry header");
  if (en.localOffset > size_ || size_ - en.localOffset < 30) return Fail("damaged entry header");
  const uint8_t* lh = data_ + en.localOffset;
  if (Le32(lh) != 0x04034b50) return Fail("damaged entry header");
  // The name and extra lengths are read from the local header, since its extra field may differ
  // from the central one. Sizes and CRC come from the central directory.
  uint64_t start = en.localOffset + 30 + Le16(lh + 26) + Le16(lh + 28);
  if (start > size_ || size_ - start < en.compSize) return Fail("truncated entry");
  auto r = std::make_unique<Reader>();
  r->entry = &en;
  r->src = data_ + start;
  r->srcLeft = en.compSize;
  r->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  r->deflate = en.method == 8;
  if (r->deflate) {
    // Negative window bits select raw deflate data, as zip entries carry no zlib header.
    if (inflateInit2(&r->z, -MAX_WBITS) != Z_OK) return Fail("inflate cannot start");
    r->zinit = true;
  }
  reader_ = std::move(r);
  return true;
}

long CZipArchive::ReadFile(void* buf, size_t n) {
  Reader* r = reader_.get();
  if (!r || r->bad) return -1;
  if (n > 1u << 30) n = 1u << 30;
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  if (!r->ended) {
    if (!r->deflate) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, r->srcLeft));
      std::memcpy(out, r->src, take);
      r->src += take;
      r->srcLeft -= take;
      got = take;
      if (r->srcLeft == 0) r->ended = true;
    } else {
      // The buffer can fill before zlib reports the end of the stream. Read on until a call
      // returns 0; before that, ended may still be false and CloseFile would fail.
      while (got < n && !r->ended) {
        uInt inChunk = static_cast<uInt>(std::min<uint64_t>(r->srcLeft, 1u << 20));
        r->z.next_in = const_cast<Bytef*>(r->src);
        r->z.avail_in = inChunk;
        r->z.next_out = out + got;
        r->z.avail_out = static_cast<uInt>(n - got);
        int rc = inflate(&r->z, Z_NO_FLUSH);
        size_t used = inChunk - r->z.avail_in;
        r->src += used;
        r->srcLeft -= used;
        size_t made = (n - got) - r->z.avail_out;
        got += made;
        if (rc == Z_STREAM_END) {
          r->ended = true;
        } else if (rc != Z_OK) {
          r->bad = true;  // damaged data, or input exhausted before the stream ended
          break;
        } else if (made == 0 && used == 0) {
          r->bad = true;
          break;
        }
        // Holds the real output to the declared size, which OpenFile has checked against
        // kMaxEntrySize.
        if (r->produced + got > r->entry->size) {
          r->bad = true;
          break;
        }
      }
    }
  }
  if (r->bad) {
    error_ = "damaged entry " + r->entry->name;
    return -1;
  }
  r->produced += got;
  if (r->produced > r->entry->size) r->bad = true;
  if (!r->bad) r->crc = static_cast<uint32_t>(crc32(r->crc, out, static_cast<uInt>(got)));
  // The CRC can be compared at the end and not before, so earlier calls may already have handed
  // out bytes of a damaged entry.
  if (!r->bad && r->ended && (r->produced != r->entry->size || r->crc != r->entry->crc)) r->bad = true;
  if (r->bad) {
    error_ = "damaged entry " + r->entry->name + " (size or CRC)";
    return -1;
  }
  return static_cast<long>(got);
}

bool CZipArchive::CloseFile() {
  bool ok = reader_ && !reader_->bad && reader_->ended;
  reader_.reset();
  return ok;
}
