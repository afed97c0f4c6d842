/*
 * Turns a RIFF AVI file, read from disk, memory or a caller's source, into streams with a table of
 * chunks: data offset, size and key flag. Parse walks the RIFF parts and reads the header list,
 * then fills the tables from the OpenDML indexes, failing that from 'idx1', and failing that by
 * scanning the 'movi' lists. FinishStreams must come last: it numbers the chunks, and sample
 * counts and lookups depend on that. superIndexes_ runs parallel to streams_ and is dropped once
 * parsing ends, while the source stays in use, because ReadChunkBytes fetches chunk data on
 * demand.
 */
#include "platform/vfw/AviReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "platform/vfw/AviStreamHelpers.h"
#include "platform/win/WinFile.h"

static_assert(std::endian::native == std::endian::little, "AVI structures are read as stored");

namespace vfw {
namespace {

// Owns the handle and closes it. ReadAt moves the handle's file pointer and then reads from it, so
// calls on one source must not overlap.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(HANDLE h) : h_(h) {
    LARGE_INTEGER sz{};
    // Taken once. If the size cannot be had it stays 0, and reads of one byte or more are refused.
    if (GetFileSizeEx(h_, &sz) && sz.QuadPart > 0) size_ = static_cast<uint64_t>(sz.QuadPart);
  }
  ~FileSource() override { CloseHandle(h_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t off, void* buf, size_t n) override {
    // Compared by subtraction, because off + n could wrap around for offsets taken from a damaged
    // file.
    if (off > size_ || n > size_ - off) return false;
    LARGE_INTEGER pos{static_cast<LONGLONG>(off)};
    if (!SetFilePointerEx(h_, pos, nullptr, FILE_BEGIN)) return false;
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      // ReadFile counts in a DWORD, so large requests go in pieces of at most 1 GiB.
      DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
      DWORD got = 0;
      // Success with 0 bytes means the end of the file; without this test the loop would not end.
      if (!ReadFile(h_, p, want, &got, nullptr) || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  }

 private:
  HANDLE h_;
  uint64_t size_ = 0;
};

// Borrows the bytes without copying them, so the memory must outlive the source.
class MemSource final : public ByteSource {
 public:
  MemSource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint64_t Size() const override { return n_; }
  bool ReadAt(uint64_t off, void* buf, size_t n) override {
    if (off > n_ || n > n_ - off) return false;
    // Skipped for 0 bytes, since memcpy may not be given a null pointer even then.
    if (n) std::memcpy(buf, d_ + off, n);
    return true;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

constexpr size_t kMaxStreams = 100;  // two-digit chunk ids

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<FileSource>(h);
}

std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size) {
  return std::make_unique<MemSource>(data, size);
}

// Gets the stream number from the first two characters of a chunk id, the first being in the low
// byte. Two decimal digits are read as decimal, so '10dc' is stream 10; a pair with a letter is
// read as hex, so '1Adc' is 26. Ids such as 'JUNK' or 'ix00' give -1. The result can exceed the
// number of streams, so callers compare it with streams_.size().
int StreamOfChunkId(FOURCC id) {
  char c0 = static_cast<char>(id & 0xFF), c1 = static_cast<char>((id >> 8) & 0xFF);
  char c2 = static_cast<char>((id >> 16) & 0xFF), c3 = static_cast<char>((id >> 24) & 0xFF);
  if (c2 == 'p' && c3 == 'c') return -1;  // palette change, not a sample
  if (c0 >= '0' && c0 <= '9' && c1 >= '0' && c1 <= '9') return (c0 - '0') * 10 + (c1 - '0');
  int h0 = HexDigit(c0), h1 = HexDigit(c1);
  if (h0 < 0 || h1 < 0) return -1;
  return h0 * 16 + h1;
}

uint64_t AviStream::SampleCount() const {
  if (header.dwSampleSize == 0) return chunks.size();
  // Rounds down, so trailing bytes short of a whole sample do not count: 10 bytes of 4-byte
  // samples are 2. Needs totalBytes, which FinishStreams sets.
  return totalBytes / header.dwSampleSize;
}

HRESULT AviReader::Open(const char* path) {
  src_ = OpenFileSource(path);
  if (!src_) return AVIERR_FILEOPEN;
  return Parse();
}

// `data` must stay valid as long as the reader is used, since chunk bytes are read from it later.
HRESULT AviReader::OpenMemory(const uint8_t* data, size_t size) {
  src_ = MemorySource(data, size);
  return Parse();
}

HRESULT AviReader::OpenSource(std::unique_ptr<ByteSource> source) {
  src_ = std::move(source);
  if (!src_) return AVIERR_FILEOPEN;
  return Parse();
}

HRESULT AviReader::Parse() {
  const uint64_t fileSize = src_->Size();
  uint8_t h[12];
  if (!src_->ReadAt(0, h, 12)) return AVIERR_BADFORMAT;
  if (GetLe32(h) != kRiff || GetLe32(h + 8) != kAvi) return AVIERR_BADFORMAT;
  const uint64_t riffSize = GetLe32(h + 4);
  if (riffSize < 4) return AVIERR_BADFORMAT;
  // The stored size excludes the 8 header bytes. Cutting it to the file's size lets a truncated
  // file still be parsed.
  const uint64_t riffEnd = std::min<uint64_t>(8 + riffSize, fileSize);

  bool haveHeader = false;
  uint64_t idxBegin = 0, moviType = 0;
  uint32_t idxSize = 0;
  bool haveIdx1 = false;
  for (uint64_t pos = 12; pos + 8 <= riffEnd;) {
    uint8_t c[12];
    if (!src_->ReadAt(pos, c, 8)) break;
    const FOURCC id = GetLe32(c);
    const uint32_t size = GetLe32(c + 4);
    uint64_t end = pos + 8 + size;
    if (id == kList && size >= 4 && src_->ReadAt(pos + 8, c + 8, 4)) {
      const FOURCC type = GetLe32(c + 8);
      if (type == kMovi) {
        movis_.push_back({pos + 12, std::min(end, riffEnd)});  // a cut-off 'movi' keeps what is there
        // Position of the type field of the first 'movi' list, the usual origin of the 'idx1'
        // offsets.
        if (moviType == 0) moviType = pos + 8;
      } else if (end <= riffEnd && type == kHdrl && !haveHeader) {
        if (!ParseHeaderList(pos + 12, end)) return AVIERR_BADFORMAT;
        haveHeader = true;
      }
    } else if (id == kIdx1 && end <= riffEnd && !haveIdx1) {
      haveIdx1 = true;
      idxBegin = pos + 8;
      idxSize = size;
    }
    if (end > riffEnd) break;
    // Chunks are padded to even length: a size of 5 occupies 6 bytes.
    pos = end + (size & 1);
  }
  if (!haveHeader) return AVIERR_BADFORMAT;

  // OpenDML continuation parts.
  std::vector<Movi> extraMovis;
  // Starts from the stored size, not the one cut to the file, so a truncated first part has no
  // continuation. A size of 1001 puts the next part at 8 + 1001 + 1 = 1010.
  for (uint64_t pos = 8 + riffSize + (riffSize & 1); pos + 12 <= fileSize;) {
    uint8_t c[12];
    if (!src_->ReadAt(pos, c, 12) || GetLe32(c) != kRiff || GetLe32(c + 8) != kAvix) break;
    const uint32_t size = GetLe32(c + 4);
    if (size < 4) break;
    openDml_ = true;
    const uint64_t partEnd = std::min<uint64_t>(pos + 8 + size, fileSize);
    for (uint64_t p = pos + 12; p + 12 <= partEnd;) {
      uint8_t d[12];
      if (!src_->ReadAt(p, d, 12)) break;
      const uint32_t s = GetLe32(d + 4);
      if (GetLe32(d) == kList && s >= 4 && GetLe32(d + 8) == kMovi)
        extraMovis.push_back({p + 12, std::min<uint64_t>(p + 8 + s, partEnd)});
      p += 8 + static_cast<uint64_t>(s) + (s & 1);
    }
    pos += 8 + static_cast<uint64_t>(size) + (size & 1);
  }

  // The super indexes use absolute offsets and so also reach chunks in the continuation parts.
  // Without them 'idx1' or a scan serves the first part, and the continuation parts are scanned
  // afterwards, which keeps the chunks in file order.
  if (LoadSuperIndexes()) {
    openDml_ = true;
  } else {
    // A loader that returns false has added no chunks, so the scan that follows cannot enter them
    // twice.
    bool old = haveIdx1 && moviType != 0 && LoadOldIndex(idxBegin, idxSize, moviType);
    if (!old)
      for (const Movi& m : movis_) ScanMovi(m.begin, m.end);
    for (const Movi& m : extraMovis) ScanMovi(m.begin, m.end);
  }
  movis_.insert(movis_.end(), extraMovis.begin(), extraMovis.end());
  FinishStreams();
  return S_OK;
}

// Fills main_, streams_ and grandFrames_ from the 'hdrl' list. A chunk that runs past the list
// ends the walk and keeps what was found; the result is then true if 'avih' had been seen.
bool AviReader::ParseHeaderList(uint64_t begin, uint64_t end) {
  bool haveMain = false;
  for (uint64_t pos = begin; pos + 8 <= end;) {
    uint8_t c[12];
    if (!src_->ReadAt(pos, c, 8)) return false;
    const FOURCC id = GetLe32(c);
    const uint32_t size = GetLe32(c + 4);
    const uint64_t cend = pos + 8 + size;
    if (cend > end) break;
    if (id == kAvih) {
      // Cleared first because a short 'avih' fills only the front of the structure; a longer one
      // is cut to fit.
      std::memset(&main_, 0, sizeof main_);
      if (!src_->ReadAt(pos + 8, &main_, std::min<size_t>(size, sizeof main_))) return false;
      haveMain = true;
    } else if (id == kList && size >= 4 && src_->ReadAt(pos + 8, c + 8, 4)) {
      const FOURCC type = GetLe32(c + 8);
      if (type == kStrl) {
        if (streams_.size() >= kMaxStreams) return false;
        if (!ParseStreamList(pos + 12, cend)) return false;
      } else if (type == kOdml) {
        for (uint64_t p = pos + 12; p + 8 <= cend;) {
          uint8_t d[8];
          if (!src_->ReadAt(p, d, 8)) break;
          const uint32_t s = GetLe32(d + 4);
          if (p + 8 + s > cend) break;
          if (GetLe32(d) == kDmlh && s >= 4) {
            uint8_t g[4];
            // The first DWORD of 'dmlh' is the frame count over all RIFF parts.
            if (src_->ReadAt(p + 8, g, 4)) grandFrames_ = GetLe32(g);
          }
          p += 8 + static_cast<uint64_t>(s) + (s & 1);
        }
      }
    }
    pos = cend + (size & 1);
  }
  return haveMain;
}

bool AviReader::ParseStreamList(uint64_t begin, uint64_t end) {
  AviStream s;
  std::vector<uint8_t> indx;
  auto readBytes = [&](uint64_t off, uint32_t n, std::vector<uint8_t>& out) {
    // `n` comes from the file, but callers have checked that the chunk lies inside its list, so
    // the allocation is no larger than the file.
    out.resize(n);
    return src_->ReadAt(off, out.data(), n);
  };
  for (uint64_t pos = begin; pos + 8 <= end;) {
    uint8_t c[8];
    if (!src_->ReadAt(pos, c, 8)) return false;
    const FOURCC id = GetLe32(c);
    const uint32_t size = GetLe32(c + 4);
    const uint64_t cend = pos + 8 + size;
    if (cend > end) break;
    if (id == kStrh) {
      if (!src_->ReadAt(pos + 8, &s.header, std::min<size_t>(size, sizeof s.header))) return false;
    } else if (id == kStrf) {
      if (!readBytes(pos + 8, size, s.format)) return false;
    } else if (id == kStrd) {
      if (!readBytes(pos + 8, size, s.extraData)) return false;
    } else if (id == kStrn) {
      std::vector<uint8_t> n;
      if (!readBytes(pos + 8, std::min<uint32_t>(size, 256), n)) return false;
      // The name ends at its first zero byte, or after the 256 bytes read if there is none.
      s.name.assign(n.begin(), std::find(n.begin(), n.end(), uint8_t{0}));
    } else if (id == kIndx) {
      if (!readBytes(pos + 8, size, indx)) return false;
    }
    pos = cend + (size & 1);
  }
  streams_.push_back(std::move(s));
  // Pushed even when empty, so that index i means the same stream in both vectors; an empty entry
  // makes LoadSuperIndexes decline.
  superIndexes_.push_back(std::move(indx));
  return true;
}

// Works all or nothing: chunks gather in `all` and move into the streams at the end, so a bad
// entry leaves the streams untouched for the fallback in Parse.
bool AviReader::LoadSuperIndexes() {
  if (streams_.empty()) return false;
  const uint64_t fileSize = src_->Size();
  std::vector<std::vector<AviChunk>> all(streams_.size());
  // Every chunk takes at least its 8-byte header in the file, and every standard index is read
  // once: a super index that names one again and again would make the chunk list grow with the
  // square of the file's size.
  const uint64_t maxChunks = fileSize / 8;
  uint64_t chunks = 0;
  std::set<uint64_t> seen;
  for (size_t i = 0; i < streams_.size(); ++i) {
    const std::vector<uint8_t>& sx = superIndexes_[i];
    if (sx.size() < sizeof(AviSuperIndexHead)) return false;
    AviSuperIndexHead head;
    std::memcpy(&head, sx.data(), sizeof head);
    // An entry is four DWORDs, 16 bytes. Dividing the space left avoids an overflowing product: a
    // 56-byte block less its 24-byte head has room for 2 entries.
    if (head.h.wLongsPerEntry != 4 || head.h.bIndexType != kIndexOfIndexes ||
        head.h.nEntriesInUse > (sx.size() - sizeof head) / sizeof(AviSuperIndexEntry))
      return false;
    for (uint32_t e = 0; e < head.h.nEntriesInUse; ++e) {
      AviSuperIndexEntry se;
      std::memcpy(&se, sx.data() + sizeof head + e * sizeof se, sizeof se);
      uint8_t ch[8 + sizeof(AviStdIndexHead)];
      if (se.qwOffset > fileSize || !seen.insert(se.qwOffset).second) return false;
      if (!src_->ReadAt(se.qwOffset, ch, sizeof ch)) return false;
      const uint32_t csize = GetLe32(ch + 4);
      // The subtraction cannot wrap, since the read above has shown that 32 bytes exist at this
      // offset.
      if (csize > fileSize - se.qwOffset - 8) return false;
      AviStdIndexHead ih;
      std::memcpy(&ih, ch + 8, sizeof ih);
      // At least two DWORDs per entry are needed, because offset and size are read from each.
      if (csize < sizeof ih || ih.h.bIndexType != kIndexOfChunks || ih.h.wLongsPerEntry < 2) return false;
      // Longer entries are stepped over by their own length: 3 DWORDs make 12 bytes, of which the
      // first 8 are used.
      const size_t stride = static_cast<size_t>(ih.h.wLongsPerEntry) * 4;
      if (ih.h.nEntriesInUse > (csize - sizeof ih) / stride) return false;
      chunks += ih.h.nEntriesInUse;
      // Checked before the entries are allocated. A file of 8,000 bytes can claim at most 1,000
      // chunks.
      if (chunks > maxChunks) return false;
      std::vector<uint8_t> entries(static_cast<size_t>(ih.h.nEntriesInUse) * stride);
      if (!src_->ReadAt(se.qwOffset + sizeof ch, entries.data(), entries.size())) return false;
      for (uint32_t k = 0; k < ih.h.nEntriesInUse; ++k) {
        const uint8_t* p = entries.data() + k * stride;
        const uint32_t rawSize = GetLe32(p + 4);
        AviChunk c;
        c.offset = ih.qwBaseOffset + GetLe32(p);
        // Bit 31 is a flag and not part of the size: 0x80000400 is a 1,024-byte chunk that is not
        // a key frame.
        c.size = rawSize & ~kStdIndexNotKey;
        c.key = (rawSize & kStdIndexNotKey) == 0;
        // An offset below its base means that the 64-bit sum wrapped.
        if (c.offset < ih.qwBaseOffset || c.offset > fileSize || c.size > fileSize - c.offset) return false;
        all[i].push_back(c);
      }
    }
  }
  // Indexes that list nothing count as absent, so that Parse tries 'idx1' or a scan instead.
  if (std::all_of(all.begin(), all.end(), [](const std::vector<AviChunk>& v) { return v.empty(); })) return false;
  for (size_t i = 0; i < streams_.size(); ++i) streams_[i].chunks = std::move(all[i]);
  return true;
}

bool AviReader::LoadOldIndex(uint64_t idxBegin, uint32_t idxSize, uint64_t moviType) {
  const uint64_t fileSize = src_->Size();
  // A trailing partial entry is dropped: 40 bytes hold 2 entries of 16.
  const size_t n = idxSize / sizeof(AviOldIndexEntry);
  std::vector<AviOldIndexEntry> idx(n);
  if (n == 0 || !src_->ReadAt(idxBegin, idx.data(), n * sizeof(AviOldIndexEntry))) return false;
  // Offsets count from the 'movi' type field, or (some writers) from the start of the file:
  // the first data entry tells which by the chunk id found there.
  uint64_t base = 0;
  bool found = false;
  for (const AviOldIndexEntry& e : idx) {
    int s = StreamOfChunkId(e.dwChunkId);
    if (s < 0 || static_cast<size_t>(s) >= streams_.size()) continue;
    uint8_t id[4];
    if (src_->ReadAt(moviType + e.dwOffset, id, 4) && GetLe32(id) == e.dwChunkId) {
      base = moviType;
    } else if (src_->ReadAt(e.dwOffset, id, 4) && GetLe32(id) == e.dwChunkId) {
      base = 0;
    } else {
      // The first entry of a known stream matches neither origin, so the whole index is given up
      // and Parse scans instead.
      return false;
    }
    found = true;
    break;
  }
  if (!found) return false;
  for (const AviOldIndexEntry& e : idx) {
    if (e.dwFlags & kAviIfList) continue;
    int s = StreamOfChunkId(e.dwChunkId);
    if (s < 0 || static_cast<size_t>(s) >= streams_.size()) continue;
    // The entry points at the chunk's header and the data follows 8 bytes later: with the type
    // field at 2048 and an offset of 4, the data starts at 2060.
    const uint64_t data = base + e.dwOffset + 8;
    if (data > fileSize || e.dwSize > fileSize - data) continue;  // cut off
    AviChunk c;
    c.offset = data;
    c.size = e.dwSize;
    c.key = (e.dwFlags & kAviIfKeyFrame) != 0;
    streams_[static_cast<size_t>(s)].chunks.push_back(c);
  }
  return true;
}

// Walks the chunk headers from `begin` and appends those that belong to a known stream, in file
// order. A chunk that runs past `end` stops the scan, and those before it are kept.
void AviReader::ScanMovi(uint64_t begin, uint64_t end) {
  for (uint64_t pos = begin; pos + 8 <= end;) {
    uint8_t c[12];
    if (!src_->ReadAt(pos, c, 8)) return;
    const FOURCC id = GetLe32(c);
    const uint32_t size = GetLe32(c + 4);
    if (id == kList && size >= 4 && src_->ReadAt(pos + 8, c + 8, 4) && GetLe32(c + 8) == kRec) {
      // Skips just the list's header, so the chunks inside are handled like those outside a
      // record.
      pos += 12;  // step into the record
      continue;
    }
    if (pos + 8 + size > end) return;  // cut off
    int s = StreamOfChunkId(id);
    if (s >= 0 && static_cast<size_t>(s) < streams_.size()) {
      AviChunk ch;
      ch.offset = pos + 8;
      ch.size = size;
      ch.key = true;  // without an index every chunk is taken as a key frame
      streams_[static_cast<size_t>(s)].chunks.push_back(ch);
    }
    pos += 8 + static_cast<uint64_t>(size) + (size & 1);
  }
}

// Gives each chunk its position in the stream. Sizes 100, 50 and 70 get units 0, 1, 2 when a chunk
// is a sample, and otherwise byte positions 0, 100, 150 with a total of 220. These positions never
// decrease, which the binary search for a sample's chunk needs.
void AviReader::FinishStreams() {
  for (AviStream& s : streams_) {
    uint64_t units = 0, bytes = 0;
    const bool bySample = s.header.dwSampleSize == 0;
    for (AviChunk& c : s.chunks) {
      c.firstUnit = bySample ? units : bytes;
      ++units;
      bytes += c.size;
    }
    s.totalBytes = bytes;
  }
  superIndexes_.clear();
}

DvKind AviReader::DvType() const {
  DvKind kind = DvKind::None;
  for (const AviStream& s : streams_) {
    // An interleaved stream decides at once, while a DV video stream only sets Type2 and lets the
    // loop go on, since a later 'iavs' stream overrides it.
    if (s.header.fccType == MAKEFOURCC('i', 'a', 'v', 's')) return DvKind::Type1;
    if (s.header.fccType == MAKEFOURCC('v', 'i', 'd', 's')) {
      bool dv = IsDvHandler(s.header.fccHandler);
      // Bytes 16 to 19 of a video format are the compression code of its BITMAPINFOHEADER, so DV
      // is recognised there even if the stream's handler does not name it.
      if (s.format.size() >= 20) dv = dv || IsDvHandler(GetLe32(s.format.data() + 16));
      if (dv) kind = DvKind::Type2;
    }
  }
  return kind;
}

bool AviReader::ReadChunkBytes(size_t stream, size_t chunk, uint32_t offset, void* buf, uint32_t n) {
  if (stream >= streams_.size() || chunk >= streams_[stream].chunks.size()) return false;
  const AviChunk& c = streams_[stream].chunks[chunk];
  // `offset` is tested first so that the subtraction cannot wrap. A request past the chunk's end
  // fails instead of being shortened.
  if (offset > c.size || n > c.size - offset) return false;
  return src_->ReadAt(c.offset + offset, buf, n);
}

}  // namespace vfw
