#pragma once
// On-disk structures of RIFF AVI files with the OpenDML extensions (little-endian, packed as
// stored).  Only plain fixed-width fields: they are read and written byte for byte.
#include <cstdint>

#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinTypes.h"

namespace vfw {

// The interleaved DV format block is the platform's own.
using ::DVINFO;

constexpr FOURCC kRiff = MAKEFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC kList = MAKEFOURCC('L', 'I', 'S', 'T');
constexpr FOURCC kAvi = MAKEFOURCC('A', 'V', 'I', ' ');
constexpr FOURCC kAvix = MAKEFOURCC('A', 'V', 'I', 'X');
constexpr FOURCC kHdrl = MAKEFOURCC('h', 'd', 'r', 'l');
constexpr FOURCC kAvih = MAKEFOURCC('a', 'v', 'i', 'h');
constexpr FOURCC kStrl = MAKEFOURCC('s', 't', 'r', 'l');
constexpr FOURCC kStrh = MAKEFOURCC('s', 't', 'r', 'h');
constexpr FOURCC kStrf = MAKEFOURCC('s', 't', 'r', 'f');
constexpr FOURCC kStrd = MAKEFOURCC('s', 't', 'r', 'd');
constexpr FOURCC kStrn = MAKEFOURCC('s', 't', 'r', 'n');
constexpr FOURCC kIndx = MAKEFOURCC('i', 'n', 'd', 'x');
constexpr FOURCC kOdml = MAKEFOURCC('o', 'd', 'm', 'l');
constexpr FOURCC kDmlh = MAKEFOURCC('d', 'm', 'l', 'h');
constexpr FOURCC kMovi = MAKEFOURCC('m', 'o', 'v', 'i');
constexpr FOURCC kRec = MAKEFOURCC('r', 'e', 'c', ' ');
constexpr FOURCC kIdx1 = MAKEFOURCC('i', 'd', 'x', '1');
constexpr FOURCC kJunk = MAKEFOURCC('J', 'U', 'N', 'K');

// Main header flags.
constexpr DWORD kAvifHasIndex = 0x00000010;
constexpr DWORD kAvifIsInterleaved = 0x00000100;
constexpr DWORD kAvifTrustCkType = 0x00000800;

// 'avih'
struct AviMainHeader {
  DWORD dwMicroSecPerFrame;
  DWORD dwMaxBytesPerSec;
  DWORD dwPaddingGranularity;
  DWORD dwFlags;
  DWORD dwTotalFrames;
  DWORD dwInitialFrames;
  DWORD dwStreams;
  DWORD dwSuggestedBufferSize;
  DWORD dwWidth;
  DWORD dwHeight;
  DWORD dwReserved[4];
};
static_assert(sizeof(AviMainHeader) == 56);

// 'strh'; the frame rectangle is stored as four 16-bit values.
struct AviStreamHeader {
  FOURCC fccType;
  FOURCC fccHandler;
  DWORD dwFlags;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwInitialFrames;
  DWORD dwScale;
  DWORD dwRate;
  DWORD dwStart;
  DWORD dwLength;
  DWORD dwSuggestedBufferSize;
  DWORD dwQuality;
  DWORD dwSampleSize;
  int16_t rcLeft;
  int16_t rcTop;
  int16_t rcRight;
  int16_t rcBottom;
};
static_assert(sizeof(AviStreamHeader) == 56);

// 'idx1' entry; the offset is relative to the 'movi' list's type field (or, in some writers,
// absolute in the file).
constexpr DWORD kAviIfKeyFrame = 0x00000010;
constexpr DWORD kAviIfList = 0x00000001;
struct AviOldIndexEntry {
  FOURCC dwChunkId;
  DWORD dwFlags;
  DWORD dwOffset;
  DWORD dwSize;
};
static_assert(sizeof(AviOldIndexEntry) == 16);

// OpenDML index chunks ('indx' super index, 'ix##' standard index).
constexpr BYTE kIndexOfIndexes = 0x00;
constexpr BYTE kIndexOfChunks = 0x01;
constexpr DWORD kStdIndexNotKey = 0x80000000u;

#pragma pack(push, 1)
struct AviIndexHeader {  // common head of both index kinds
  WORD wLongsPerEntry;
  BYTE bIndexSubType;
  BYTE bIndexType;
  DWORD nEntriesInUse;
  FOURCC dwChunkId;
};
struct AviSuperIndexHead {
  AviIndexHeader h;
  DWORD dwReserved[3];
};
struct AviSuperIndexEntry {
  uint64_t qwOffset;  // absolute file offset of the 'ix##' chunk header
  DWORD dwSize;       // size of that chunk, header included
  DWORD dwDuration;   // samples (or chunks) it covers
};
struct AviStdIndexHead {
  AviIndexHeader h;
  uint64_t qwBaseOffset;
  DWORD dwReserved3;
};
struct AviStdIndexEntry {
  DWORD dwOffset;  // from qwBaseOffset to the chunk's data
  DWORD dwSize;    // bit 31 set: not a key frame
};
#pragma pack(pop)
static_assert(sizeof(AviIndexHeader) == 12);
static_assert(sizeof(AviSuperIndexHead) == 24);
static_assert(sizeof(AviSuperIndexEntry) == 16);
static_assert(sizeof(AviStdIndexHead) == 24);
static_assert(sizeof(AviStdIndexEntry) == 8);

// 'dmlh'
struct AviExtHeader {
  DWORD dwGrandFrames;
  DWORD dwFuture[61];
};
static_assert(sizeof(AviExtHeader) == 248);


inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLe32(p)) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}

}  // namespace vfw
