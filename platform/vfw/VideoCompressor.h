#pragma once
// The installable-compressor calls that name and drive a video codec: ICOpen, ICGetInfo,
// ICClose, the configuration (ICConfigure, ICGetState, ICSetState) and the compress path
// (ICCompressQuery, ICCompressGetFormat, ICCompressGetSize, ICCompressBegin, ICCompress,
// ICCompressEnd).  The codecs are libavcodec's, found by the four-character code through the
// table of compressors below and the RIFF tag table of libavformat.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace vfw {
class VideoCompressorObject;
}
using HIC = vfw::VideoCompressorObject*;
using HWND = void*;

constexpr DWORD ICTYPE_VIDEO = MAKEFOURCC('v', 'i', 'd', 'c');
constexpr UINT ICMODE_COMPRESS = 1;
constexpr UINT ICMODE_DECOMPRESS = 2;
constexpr UINT ICMODE_FASTDECOMPRESS = 3;
constexpr UINT ICMODE_QUERY = 4;
constexpr UINT ICMODE_FASTCOMPRESS = 5;
constexpr UINT ICMODE_DRAW = 8;
constexpr DWORD ICVERSION = 0x0104;
constexpr LRESULT ICERR_OK = 0;
constexpr LRESULT ICERR_UNSUPPORTED = -1;
constexpr LRESULT ICERR_BADFORMAT = -2;
constexpr LRESULT ICERR_MEMORY = -3;
constexpr LRESULT ICERR_INTERNAL = -4;
constexpr LRESULT ICERR_BADPARAM = -6;
constexpr LRESULT ICERR_BADSIZE = -7;
constexpr LRESULT ICERR_BADHANDLE = -8;
constexpr LRESULT ICERR_ERROR = -100;
constexpr DWORD ICCOMPRESS_KEYFRAME = 0x00000001;
// Flags of ICINFO::dwFlags.
constexpr DWORD VIDCF_QUALITY = 0x0001;
constexpr DWORD VIDCF_TEMPORAL = 0x0004;
constexpr DWORD VIDCF_FASTTEMPORALC = 0x0020;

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

namespace vfw {

// One compressor this build offers: its code, the libavcodec encoder and the name the
// compressor category lists it under.
struct VideoCompressorEntry {
  FOURCC code;
  const char* encoder;
  const char* friendlyName;
  bool lossless;
  bool temporal;  // has predicted frames (a key-frame rate applies)
};
// The compressors whose encoders this process's libavcodec has, in listing order.
std::vector<VideoCompressorEntry> AvailableVideoCompressors();

// The configuration a compressor keeps (its state, as ICGetState hands it out).
struct VideoCompressorState {
  DWORD magic;          // 'CWVS'
  DWORD size;           // of this structure
  LONG quality;         // 0 to 10000
  LONG keyFrameRate;    // a key frame every n frames; 0 only the first
};
static_assert(sizeof(VideoCompressorState) == 16);
constexpr DWORD kVideoStateMagic = MAKEFOURCC('C', 'W', 'V', 'S');
constexpr LONG kDefaultQuality = 7500;
constexpr LONG kDefaultKeyFrameRate = 15;

// The box that ICConfigure shows: edits the state in place, answers true when confirmed.
// Installed by the user interface; without it the compressors have no configuration box.
using ConfigureBoxProc = bool (*)(HWND parent, const char* compressorName, VideoCompressorState* state);
void SetConfigureBox(ConfigureBoxProc proc);

}  // namespace vfw

// Opens the codec of `fccHandler` (any case): for ICMODE_QUERY when libavcodec decodes or
// encodes it, for the compress modes when it encodes it, for the decompress modes when it
// decodes it.  NULL when there is none.
HIC ICOpen(DWORD fccType, DWORD fccHandler, UINT mode);
// Fills up to `size` bytes of *info: the codec's short name, its description (libavcodec's
// long name) and the driver "libavcodec".  Answers the number of bytes copied, 0 on failure.
LRESULT ICGetInfo(HIC hic, ICINFO* info, DWORD size);
LRESULT ICClose(HIC hic);

// ICERR_OK when the compressor has a configuration box (and one is installed).
LRESULT ICQueryConfigure(HIC hic);
// Shows the configuration box over `parent`: ICERR_OK when confirmed, ICERR_ABORT-like
// ICERR_ERROR when cancelled, ICERR_UNSUPPORTED without a box.
LRESULT ICConfigure(HIC hic, HWND parent);
// The bytes the state needs; ICGetState copies at most `size` of them and answers the count;
// ICSetState takes a state (NULL: the defaults) and answers the bytes used, 0 when refused.
LRESULT ICGetStateSize(HIC hic);
LRESULT ICGetState(HIC hic, void* state, DWORD size);
LRESULT ICSetState(HIC hic, const void* state, DWORD size);
// Quality 0..10000 and the key-frame rate, as IAMVideoCompression sets them (negative:
// leave as it is).
LRESULT ICSetQuality(HIC hic, LONG quality, LONG keyFrameRate);

// ICERR_OK when the input (24- or 32-bit RGB, even width and height for codecs that need it)
// can be compressed; `out` may be NULL.
LRESULT ICCompressQuery(HIC hic, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out);
// With out NULL: the bytes of the output format (the header and the codec's extra data);
// otherwise fills it (at least that many bytes) and answers ICERR_OK.
LRESULT ICCompressGetFormat(HIC hic, const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out);
// The largest compressed frame for the input.
LRESULT ICCompressGetSize(HIC hic, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out);
LRESULT ICCompressBegin(HIC hic, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out);
// Compresses one frame into `outData` (room: outHdr->biSizeImage bytes on entry, the bytes
// written on return); *aviFlags gets AVIIF_KEYFRAME for a key frame.
LRESULT ICCompress(HIC hic, DWORD flags, BITMAPINFOHEADER* outHdr, void* outData, const BITMAPINFOHEADER* inHdr,
                   const void* inData, DWORD* ckid, DWORD* aviFlags, LONG frameNum, DWORD frameSize, DWORD quality,
                   const BITMAPINFOHEADER* prevHdr, const void* prevData);
LRESULT ICCompressEnd(HIC hic);
// The last failure of the compressor, as a text (empty when none).
std::string ICLastError(HIC hic);
