#pragma once
// The Video for Windows AVIFile calls over our own RIFF/OpenDML AVI reader and writer.
// Handles are pointers to our own objects; every handle handed out is given back through
// AVIStreamRelease or AVIFileRelease.  A stream holds its file open: a file written through
// these calls is completed (headers and indexes written) when its last handle is released.
#include "platform/win/WinTypes.h"

namespace vfw {
class AviFileObject;
class AviStreamObject;
}  // namespace vfw
using PAVIFILE = vfw::AviFileObject*;
using PAVISTREAM = vfw::AviStreamObject*;

// Stream types.
constexpr FOURCC streamtypeVIDEO = MAKEFOURCC('v', 'i', 'd', 's');
constexpr FOURCC streamtypeAUDIO = MAKEFOURCC('a', 'u', 'd', 's');
constexpr FOURCC streamtypeMIDI = MAKEFOURCC('m', 'i', 'd', 's');
constexpr FOURCC streamtypeTEXT = MAKEFOURCC('t', 'x', 't', 's');
// Interleaved DV (type 1): one stream carries whole DV frames with picture and sound.
constexpr FOURCC streamtypeINTERLEAVED = MAKEFOURCC('i', 'a', 'v', 's');

// The stream record (ANSI form): 140 bytes as on the original platform.
struct AVISTREAMINFOA {
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwFlags;
  DWORD dwCaps;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwScale;
  DWORD dwRate;
  DWORD dwStart;
  DWORD dwLength;
  DWORD dwInitialFrames;
  DWORD dwSuggestedBufferSize;
  DWORD dwQuality;
  DWORD dwSampleSize;
  RECT rcFrame;
  DWORD dwEditCount;
  DWORD dwFormatChangeCount;
  char szName[64];
};
static_assert(sizeof(AVISTREAMINFOA) == 140);
using AVISTREAMINFO = AVISTREAMINFOA;

// Open modes.
constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_READWRITE = 0x0002;
constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr UINT OF_CREATE = 0x1000;

// Sample flags of AVIStreamWrite.
constexpr DWORD AVIIF_KEYFRAME = 0x00000010;

// AVIStreamRead: as many samples as are convenient (the rest of the current chunk).
constexpr LONG AVISTREAMREAD_CONVENIENT = -1;

// AVIStreamFindSample flags: direction, what to look for; the position is answered.
constexpr LONG FIND_DIR = 0x0000000F;
constexpr LONG FIND_NEXT = 0x00000001;
constexpr LONG FIND_PREV = 0x00000004;
constexpr LONG FIND_FROM_START = 0x00000008;
constexpr LONG FIND_TYPE = 0x000000F0;
constexpr LONG FIND_KEY = 0x00000010;
constexpr LONG FIND_ANY = 0x00000020;
constexpr LONG FIND_FORMAT = 0x00000040;
constexpr LONG FIND_RET = 0x0000F000;
constexpr LONG FIND_POS = 0x00000000;

// Results.
constexpr HRESULT MAKE_AVIERR(uint32_t error) { return MAKE_HRESULT(1, 4, 0x4000 + error); }
constexpr HRESULT AVIERR_OK = 0;
constexpr HRESULT AVIERR_UNSUPPORTED = MAKE_AVIERR(101);
constexpr HRESULT AVIERR_BADFORMAT = MAKE_AVIERR(102);
constexpr HRESULT AVIERR_MEMORY = MAKE_AVIERR(103);
constexpr HRESULT AVIERR_INTERNAL = MAKE_AVIERR(104);
constexpr HRESULT AVIERR_BADFLAGS = MAKE_AVIERR(105);
constexpr HRESULT AVIERR_BADPARAM = MAKE_AVIERR(106);
constexpr HRESULT AVIERR_BADSIZE = MAKE_AVIERR(107);
constexpr HRESULT AVIERR_BADHANDLE = MAKE_AVIERR(108);
constexpr HRESULT AVIERR_FILEREAD = MAKE_AVIERR(109);
constexpr HRESULT AVIERR_FILEWRITE = MAKE_AVIERR(110);
constexpr HRESULT AVIERR_FILEOPEN = MAKE_AVIERR(111);
constexpr HRESULT AVIERR_READONLY = MAKE_AVIERR(114);
constexpr HRESULT AVIERR_NODATA = MAKE_AVIERR(115);
constexpr HRESULT AVIERR_BUFFERTOOSMALL = MAKE_AVIERR(116);
constexpr HRESULT AVIERR_ERROR = MAKE_AVIERR(199);

// Library use count (kept for symmetry with the original; the calls work without it).
void AVIFileInit();
void AVIFileExit();

// Opens `path` for reading (OF_READ, OF_SHARE_* accepted) or creates it for writing
// (OF_CREATE | OF_WRITE).  The handler must be NULL.
HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR path, UINT mode, const CLSID* handler);
inline HRESULT AVIFileOpen(PAVIFILE* ppfile, LPCSTR path, UINT mode, const CLSID* handler) {
  return AVIFileOpenA(ppfile, path, mode, handler);
}
ULONG AVIFileAddRef(PAVIFILE pfile);
ULONG AVIFileRelease(PAVIFILE pfile);
// The `index`-th stream of type `fccType` (0: of any type); AVIERR_NODATA past the last.
HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppstream, DWORD fccType, LONG index);
// A new stream of a file opened for writing, with the given record (its length is ignored:
// it counts what is written).
HRESULT AVIFileCreateStream(PAVIFILE pfile, PAVISTREAM* ppstream, const AVISTREAMINFOA* info);

ULONG AVIStreamAddRef(PAVISTREAM pstream);
ULONG AVIStreamRelease(PAVISTREAM pstream);
// Copies up to `size` bytes of the stream record.
HRESULT AVIStreamInfoA(PAVISTREAM pstream, AVISTREAMINFOA* info, LONG size);
inline HRESULT AVIStreamInfo(PAVISTREAM pstream, AVISTREAMINFOA* info, LONG size) {
  return AVIStreamInfoA(pstream, info, size);
}
// First sample position and number of samples; -1 for a bad handle.
LONG AVIStreamStart(PAVISTREAM pstream);
LONG AVIStreamLength(PAVISTREAM pstream);
// The format block in force at `pos`.  With a NULL buffer *size gets its true size; with a
// buffer, at most *size bytes are copied, *size gets the number copied and a block larger than
// the buffer answers AVIERR_BUFFERTOOSMALL.
HRESULT AVIStreamReadFormat(PAVISTREAM pstream, LONG pos, LPVOID format, LONG* size);
// The format of a written stream; set once, before its first sample.
HRESULT AVIStreamSetFormat(PAVISTREAM pstream, LONG pos, LPVOID format, LONG size);
// Reads `samples` samples from `start` (AVISTREAMREAD_CONVENIENT: up to the end of the chunk
// that holds `start`).  With a NULL buffer only the sizes are answered.  A buffer too small for
// one sample answers AVIERR_BUFFERTOOSMALL with the sizes needed.
HRESULT AVIStreamRead(PAVISTREAM pstream, LONG start, LONG samples, LPVOID buffer, LONG bufferSize,
                      LONG* bytes, LONG* samplesRead);
// Appends `samples` samples (one chunk) at `start`, which must be the stream's end.
HRESULT AVIStreamWrite(PAVISTREAM pstream, LONG start, LONG samples, LPVOID buffer, LONG bufferSize,
                       DWORD flags, LONG* samplesWritten, LONG* bytesWritten);
// The position of the nearest sample of the kind asked (FIND_KEY, FIND_ANY) at or after
// (FIND_NEXT) or at or before (FIND_PREV) `pos`, or from the start (FIND_FROM_START); -1 when
// there is none.
LONG AVIStreamFindSample(PAVISTREAM pstream, LONG pos, LONG flags);
