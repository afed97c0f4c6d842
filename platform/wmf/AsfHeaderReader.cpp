/*
 * Reads the header of an ASF file into stream descriptions, timing, packet sizes and a protection
 * flag. ReadFile loads just the header and passes it to Parse, which checks the outer object and
 * lets ParseObjects walk the objects inside; that calls itself for the header extension and
 * ParseStreamProperties for each stream description. Each length is checked against the bytes left
 * before it is used. A malformed object fails the whole parse and clears the reader, so the
 * getters answer from a complete header or from none.
 */
#include "platform/wmf/AsfHeaderReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

// GetGuid copies the stored little-endian bytes straight into the integer fields of a GUID.
static_assert(std::endian::native == std::endian::little, "ASF structures are read as stored");

namespace wmf {
namespace {

constexpr GUID kHeaderObject{0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
constexpr GUID kFileProperties{0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kStreamProperties{0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kHeaderExtension{0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kExtendedStreamProperties{
    0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
constexpr GUID kContentEncryption{0x2211B3FB, 0xBD23, 0x11D2, {0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E}};
constexpr GUID kExtendedContentEncryption{
    0x298AE614, 0x2622, 0x4C17, {0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C}};
constexpr GUID kAdvancedContentEncryption{
    0x43058533, 0x6981, 0x49E6, {0x9B, 0x74, 0xAD, 0x12, 0xCB, 0x86, 0xD5, 0x8C}};

struct KindGuid {
  GUID guid;
  AsfStreamKind kind;
};
// Maps stream type GUIDs to kinds. A type not listed here leaves the stream with the kind
// AsfStream starts with.
constexpr KindGuid kKinds[] = {
    {{0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}}, AsfStreamKind::Audio},
    {{0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}}, AsfStreamKind::Video},
    {{0x59DACFC0, 0x59E6, 0x11D0, {0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}}, AsfStreamKind::Command},
    {{0xB61BE100, 0x5B4E, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}}, AsfStreamKind::Jfif},
    {{0x35907DE0, 0xE415, 0x11CF, {0xA9, 0x17, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}}, AsfStreamKind::DegradableJpeg},
    {{0x91BD222C, 0xF21C, 0x11CF, {0x8E, 0xE2, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}}, AsfStreamKind::FileTransfer},
    {{0x3AFB65E2, 0x47EF, 0x40F2, {0xAC, 0x2C, 0x70, 0xA9, 0x0D, 0x71, 0xD3, 0x43}}, AsfStreamKind::Binary},
};

constexpr size_t kObjectHead = 24;  // GUID + 64-bit size
constexpr size_t kHeaderHead = 30;  // + object count + two reserved bytes
// 64 MiB. ReadFile allocates as much as the file claims for its header, so the claim needs a
// ceiling.
constexpr uint64_t kMaxHeader = 64u << 20;

// Copies instead of casting, because objects can start at any byte and a GUID needs alignment.
GUID GetGuid(const uint8_t* p) {
  GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Compares a wide name with a plain one, minding case. The zero takes part in the comparison, so a
// name that is only a prefix of the other does not match, and neither string is read past its end.
bool SameName(LPCWSTR a, const char* b) {
  for (;; ++a, ++b) {
    if (static_cast<char16_t>(static_cast<unsigned char>(*b)) != *a) return false;
    if (*b == 0) return true;
  }
}

}  // namespace

// Starts from an empty reader, so nothing of an earlier file remains. The data may be longer than
// the header, but not shorter than the size the header states.
HRESULT AsfHeaderReader::Parse(const uint8_t* data, size_t size) {
  *this = AsfHeaderReader();
  if (!data || size < kHeaderHead || GetGuid(data) != kHeaderObject) return ASF_E_INVALIDHEADER;
  const uint64_t hsize = Le64(data + 16);
  if (hsize < kHeaderHead || hsize > size) return ASF_E_INVALIDHEADER;
  // The stated size includes the 30 bytes already looked at. Timing and packet data come from the
  // file properties object, so a header without one is refused even if all else is well formed.
  if (!ParseObjects(data + kHeaderHead, static_cast<size_t>(hsize) - kHeaderHead, false) || !haveFileProperties_) {
    *this = AsfHeaderReader();
    return ASF_E_INVALIDHEADER;
  }
  headerSize_ = hsize;
  parsed_ = true;
  return S_OK;
}

// Returns E_FAIL if the file cannot be opened, and a header error if it is too short or starts
// with something else. Media data after the header is not read, so large files cost no more than
// small ones.
HRESULT AsfHeaderReader::ReadFile(const char* path) {
  *this = AsfHeaderReader();
  std::ifstream in(path, std::ios::binary);
  if (!in) return E_FAIL;
  uint8_t head[kHeaderHead];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return ASF_E_INVALIDHEADER;
  if (GetGuid(head) != kHeaderObject) return ASF_E_INVALIDHEADER;
  const uint64_t hsize = Le64(head + 16);
  if (hsize < kHeaderHead || hsize > kMaxHeader) return ASF_E_INVALIDHEADER;
  std::vector<uint8_t> all(static_cast<size_t>(hsize));
  std::memcpy(all.data(), head, sizeof head);
  // The first 30 bytes are already in place, so reading goes on right behind them.
  if (!in.read(reinterpret_cast<char*>(all.data() + sizeof head), static_cast<std::streamsize>(hsize - sizeof head)))
    return ASF_E_INVALIDHEADER;
  return Parse(all.data(), all.size());
}

// Walks objects laid end to end, each a 24-byte head plus body. An unknown object is skipped by
// its size. inExtension tells where the list lies: file properties and a further extension count
// only outside, extended stream properties only inside, which also limits the recursion to one
// level.
bool AsfHeaderReader::ParseObjects(const uint8_t* p, size_t n, bool inExtension) {
  size_t pos = 0;
  while (pos < n) {
    if (n - pos < kObjectHead) return false;
    const uint8_t* o = p + pos;
    const GUID id = GetGuid(o);
    const uint64_t osize = Le64(o + 16);
    // A size below 24 would stop pos from moving on properly, with 0 looping forever. Comparing
    // with n - pos instead of adding to pos avoids an overflow from a huge size.
    if (osize < kObjectHead || osize > n - pos) return false;
    const uint8_t* body = o + kObjectHead;
    const size_t blen = static_cast<size_t>(osize) - kObjectHead;
    if (id == kFileProperties && !inExtension) {
      // File ID, file size, creation date, packets, play and send duration, preroll, flags,
      // packet sizes, bit rate.
      if (blen < 80) return false;
      // The first file properties object counts; later ones are checked for length only.
      if (!haveFileProperties_) {
        fileSize_ = Le64(body + 16);
        packets_ = Le64(body + 32);
        playDuration_ = Le64(body + 40);
        preroll_ = Le64(body + 56);
        flags_ = Le32(body + 64);
        minPacket_ = Le32(body + 68);
        maxPacket_ = Le32(body + 72);
        maxBitrate_ = Le32(body + 76);
        haveFileProperties_ = true;
      }
    } else if (id == kStreamProperties) {
      if (!ParseStreamProperties(body, blen)) return false;
    } else if (id == kHeaderExtension && !inExtension) {
      // Reserved GUID and word, then the size of the extension's objects.
      if (blen < 22) return false;
      const uint32_t dsize = Le32(body + 18);
      // A damaged extension makes the whole header invalid.
      if (dsize > blen - 22 || !ParseObjects(body + 22, dsize, true)) return false;
    } else if (id == kExtendedStreamProperties && inExtension) {
      // 64 fixed bytes, stream names, payload extension systems, then perhaps an embedded
      // stream properties object.
      if (blen < 64) return false;
      // q stays at or below blen through both loops, so blen - q cannot wrap around.
      size_t q = 64;
      const uint16_t names = Le16(body + 60), systems = Le16(body + 62);
      for (uint16_t i = 0; i < names; ++i) {
        if (blen - q < 4) return false;
        // A stream name is a 2-byte language index, a 2-byte length in bytes and then the text.
        const size_t len = Le16(body + q + 2);
        if (blen - q - 4 < len) return false;
        q += 4 + len;
      }
      for (uint16_t i = 0; i < systems; ++i) {
        if (blen - q < 22) return false;
        // A payload extension system is a 16-byte GUID, a 2-byte size and a 4-byte info length, 22
        // bytes before its info.
        const size_t len = Le32(body + q + 18);
        if (blen - q - 22 < len) return false;
        q += 22 + len;
      }
      if (blen - q >= kObjectHead && GetGuid(body + q) == kStreamProperties) {
        const uint64_t ssize = Le64(body + q + 16);
        if (ssize < kObjectHead || ssize > blen - q) return false;
        if (!ParseStreamProperties(body + q + kObjectHead, static_cast<size_t>(ssize) - kObjectHead)) return false;
      }
    } else if (id == kContentEncryption || id == kExtendedContentEncryption || id == kAdvancedContentEncryption) {
      // The presence of such an object is enough; its contents are not read.
      protected_ = true;
    }
    pos += static_cast<size_t>(osize);
  }
  return true;
}

// Adds one stream to streams_. It returns false only for malformed data, which fails the whole
// header; a stream already known returns true and changes nothing.
bool AsfHeaderReader::ParseStreamProperties(const uint8_t* p, size_t n) {
  // Stream type, error correction type, time offset, type-specific and error-correction
  // sizes, flags, reserved, then the two data blocks.
  if (n < 54) return false;
  const uint32_t tlen = Le32(p + 40), elen = Le32(p + 44);
  // tlen is tested first, so the second subtraction cannot wrap. Testing tlen + elen instead could
  // overflow 32 bits and let large lengths through.
  if (tlen > n - 54 || elen > n - 54 - tlen) return false;
  AsfStream s;
  s.type = GetGuid(p);
  for (const KindGuid& k : kKinds)
    if (k.guid == s.type) s.kind = k.kind;
  s.timeOffset = Le64(p + 32);
  const uint16_t flags = Le16(p + 48);
  // The low 7 bits hold the number, 1 to 127; zero is invalid. Bit 15 marks encryption, so 0x8002
  // is stream 2, encrypted.
  s.number = flags & 0x7F;
  s.encrypted = (flags & 0x8000) != 0;
  if (s.number == 0) return false;
  for (const AsfStream& t : streams_)
    if (t.number == s.number) return true;  // the first description of a stream wins
  const uint8_t* ts = p + 54;
  if (s.kind == AsfStreamKind::Audio) {
    if (tlen >= sizeof(WAVEFORMATEX)) {
      // The WAVEFORMATEX plus its cbSize extra bytes, cut to what is there: with tlen 28, a cbSize
      // of 10 keeps 28 bytes and one of 100 also keeps 28. Data too short for the structure leaves
      // the format empty, but the stream is still listed.
      const size_t full = std::min<size_t>(tlen, sizeof(WAVEFORMATEX) + Le16(ts + 16));
      s.format.assign(ts, ts + full);
      s.codecId = Le16(ts);
    }
  } else if (s.kind == AsfStreamKind::Video) {
    // Width and height take 4 bytes each, then come one further byte and the 2-byte format size,
    // so the bitmap header starts at 11.
    if (tlen >= 11) {
      s.width = static_cast<LONG>(Le32(ts));
      s.height = static_cast<LONG>(Le32(ts + 4));
      const size_t flen = Le16(ts + 9);
      if (flen >= sizeof(BITMAPINFOHEADER) && flen <= tlen - 11) {
        s.format.assign(ts + 11, ts + 11 + flen);
        // Offset 16 in BITMAPINFOHEADER is biCompression, which holds the codec's FOURCC.
        s.codecId = Le32(ts + 11 + 16);
      }
    }
  } else {
    s.format.assign(ts, ts + tlen);
  }
  if (s.encrypted) protected_ = true;
  streams_.push_back(std::move(s));
  return true;
}

// Playing time without the preroll, in units of 100 ns. The preroll is stored in milliseconds,
// hence the factor 10000: a play duration of 80000000 with a preroll of 3000 leaves 50000000, or 5
// seconds. It gives 0 if the preroll covers everything or the product would overflow.
uint64_t AsfHeaderReader::Duration() const {
  const uint64_t pre = preroll_ * 10000u;
  if (preroll_ > UINT64_MAX / 10000u || pre >= playDuration_) return 0;
  return playDuration_ - pre;
}

// Answers three file-level attributes, so the stream number must be 0. As usual in Win32, a null
// value asks for the size only, and a buffer that is too small gets an error with the needed size
// in *length. *type is filled in all these cases.
HRESULT AsfHeaderReader::GetAttributeByName(WORD* streamNum, LPCWSTR name, WMT_ATTR_DATATYPE* type, BYTE* value,
                                            WORD* length) const {
  if (!streamNum || !name || !type || !length) return E_INVALIDARG;
  if (!parsed_ || *streamNum != 0) return ASF_E_NOTFOUND;
  uint8_t bytes[8];
  WORD size = 0;
  if (SameName(name, "Seekable") || SameName(name, "Is_Protected")) {
    // Stored as a 4-byte BOOL, not a one-byte bool, so callers must offer 4 bytes.
    const BOOL v = SameName(name, "Seekable") ? (Seekable() ? TRUE : FALSE) : (IsProtected() ? TRUE : FALSE);
    std::memcpy(bytes, &v, 4);
    size = 4;
    *type = WMT_TYPE_BOOL;
  } else if (SameName(name, "Duration")) {
    const uint64_t v = Duration();
    std::memcpy(bytes, &v, 8);
    size = 8;
    *type = WMT_TYPE_QWORD;
  } else {
    return ASF_E_NOTFOUND;
  }
  if (!value) {
    *length = size;
    return S_OK;
  }
  if (*length < size) {
    *length = size;
    return ASF_E_BUFFERTOOSMALL;
  }
  std::memcpy(value, bytes, size);
  *length = size;
  return S_OK;
}

}  // namespace wmf
