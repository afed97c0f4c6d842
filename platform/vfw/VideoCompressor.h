#pragma once
// The installable-compressor calls that name a video codec: ICOpen, ICGetInfo, ICClose.
// The compressors are libavcodec's codecs, found by the four-character code through the RIFF
// tag table of libavformat.
#include "platform/win/WinTypes.h"

namespace vfw {
class VideoCompressorObject;
}
using HIC = vfw::VideoCompressorObject*;

constexpr DWORD ICTYPE_VIDEO = MAKEFOURCC('v', 'i', 'd', 'c');
constexpr UINT ICMODE_COMPRESS = 1;
constexpr UINT ICMODE_DECOMPRESS = 2;
constexpr UINT ICMODE_FASTDECOMPRESS = 3;
constexpr UINT ICMODE_QUERY = 4;
constexpr UINT ICMODE_FASTCOMPRESS = 5;
constexpr UINT ICMODE_DRAW = 8;
constexpr DWORD ICVERSION = 0x0104;
constexpr LRESULT ICERR_OK = 0;
constexpr LRESULT ICERR_BADHANDLE = -8;

struct ICINFO {
  DWORD dwSize;
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwFlags;
  DWORD dwVersion;
  DWORD dwVersionICM;
  WCHAR szName[16];
  WCHAR szDescription[128];
  WCHAR szDriver[128];
};
static_assert(sizeof(ICINFO) == 568);

// Opens the codec of `fccHandler` (any case): for ICMODE_QUERY when libavcodec decodes or
// encodes it, for the compress modes when it encodes it, for the decompress modes when it
// decodes it.  NULL when there is none.
HIC ICOpen(DWORD fccType, DWORD fccHandler, UINT mode);
// Fills up to `size` bytes of *info: the codec's short name, its description (libavcodec's
// long name) and the driver "libavcodec".  Answers the number of bytes copied, 0 on failure.
LRESULT ICGetInfo(HIC hic, ICINFO* info, DWORD size);
LRESULT ICClose(HIC hic);
