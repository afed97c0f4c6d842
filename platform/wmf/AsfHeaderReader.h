#pragma once
// Reader of the header object of ASF (Windows Media) files: the file properties, the stream
// list with each stream's format, and the content-protection objects.  It answers the header
// attributes "Seekable", "Duration" and "Is_Protected" the way the Windows Media header
// interface does (GetAttributeByName), so that a COM face can wrap it as it stands.
// Every size read from the file is checked against the bytes that hold it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

enum WMT_ATTR_DATATYPE {
  WMT_TYPE_DWORD = 0,
  WMT_TYPE_STRING = 1,
  WMT_TYPE_BINARY = 2,
  WMT_TYPE_BOOL = 3,
  WMT_TYPE_QWORD = 4,
  WMT_TYPE_WORD = 5,
  WMT_TYPE_GUID = 6,
};

constexpr HRESULT ASF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D07D1u);
constexpr HRESULT ASF_E_INVALIDHEADER = static_cast<HRESULT>(0xC00D07E2u);
constexpr HRESULT ASF_E_NOTFOUND = static_cast<HRESULT>(0xC00D07F0u);

namespace wmf {

enum class AsfStreamKind { Audio, Video, Command, Jfif, DegradableJpeg, FileTransfer, Binary, Unknown };

struct AsfStream {
  WORD number = 0;  // 1..127
  GUID type{};
  AsfStreamKind kind = AsfStreamKind::Unknown;
  bool encrypted = false;
  uint64_t timeOffset = 0;  // 100-ns units
  // Audio: the format tag; video: the compression code of the BITMAPINFOHEADER; else 0.
  DWORD codecId = 0;
  LONG width = 0, height = 0;  // video: the encoded picture size
  // Audio: WAVEFORMATEX with its extra bytes; video: BITMAPINFOHEADER with its extra bytes;
  // other streams: their type-specific data.  Empty when the stored format is too short.
  std::vector<uint8_t> format;
};

class AsfHeaderReader {
 public:
  // Parses a header object held in memory (the first bytes of a file).  S_OK, or
  // ASF_E_INVALIDHEADER for anything that is not a complete, well-formed header.
  HRESULT Parse(const uint8_t* data, size_t size);
  // Reads and parses the header object at the start of a file; E_FAIL when it cannot be read.
  HRESULT ReadFile(const char* path);

  // The file properties.
  bool Seekable() const { return (flags_ & 2u) != 0; }
  bool Broadcast() const { return (flags_ & 1u) != 0; }
  // Play duration minus preroll, in 100-ns units (0 when the preroll is longer).
  uint64_t Duration() const;
  uint64_t PlayDuration() const { return playDuration_; }
  uint64_t PrerollMs() const { return preroll_; }
  uint64_t FileSize() const { return fileSize_; }
  uint64_t DataPackets() const { return packets_; }
  DWORD MinPacketSize() const { return minPacket_; }
  DWORD MaxPacketSize() const { return maxPacket_; }
  DWORD MaxBitrate() const { return maxBitrate_; }
  // Content encryption (plain, extended or advanced) or an encrypted stream.
  bool IsProtected() const { return protected_; }
  // Size of the header object: the data object starts there.
  uint64_t HeaderSize() const { return headerSize_; }
  const std::vector<AsfStream>& Streams() const { return streams_; }

  // "Seekable" and "Is_Protected" (WMT_TYPE_BOOL, 4 bytes) and "Duration" (WMT_TYPE_QWORD,
  // 8 bytes) of stream 0.  With a NULL value *length gets the size; a shorter buffer answers
  // ASF_E_BUFFERTOOSMALL; an unknown name or another stream ASF_E_NOTFOUND.
  HRESULT GetAttributeByName(WORD* streamNum, LPCWSTR name, WMT_ATTR_DATATYPE* type, BYTE* value,
                             WORD* length) const;

 private:
  bool ParseObjects(const uint8_t* p, size_t n, bool inExtension);
  bool ParseStreamProperties(const uint8_t* p, size_t n);

  bool parsed_ = false;
  uint64_t headerSize_ = 0, fileSize_ = 0, packets_ = 0, playDuration_ = 0, preroll_ = 0;
  DWORD flags_ = 0, minPacket_ = 0, maxPacket_ = 0, maxBitrate_ = 0;
  bool haveFileProperties_ = false;
  bool protected_ = false;
  std::vector<AsfStream> streams_;
};

}  // namespace wmf
