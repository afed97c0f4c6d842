#pragma once
// Safe readings of AVI stream records and format blocks: format blocks are read with their
// true sizes and short blocks are reported rather than read past their end; a rate or scale
// of 0 gives a rate of 0 rather than a division by zero.
#include <cstdint>
#include <vector>

#include "platform/vfw/AviFile.h"
#include "platform/win/WinTypes.h"

namespace vfw {

// dwRate / dwScale, or 0.0 when either is 0.
double StreamRate(const AVISTREAMINFOA& info);
double StreamRate(DWORD rate, DWORD scale);

// Copies the BITMAPINFOHEADER at the start of a format block of `size` bytes.  A block shorter
// than 40 bytes (or NULL) leaves *out zero-filled and answers FALSE.
BOOL CopyBitmapInfoHeader(const void* format, LONG size, BITMAPINFOHEADER* out);

// Copies the WAVEFORMATEX at the start of a format block of `size` bytes into a zero-filled
// *out: 18 bytes, fewer when the block is shorter.  Answers the number of bytes copied.
LONG CopyWaveFormat(const void* format, LONG size, WAVEFORMATEX* out);

// Reads the whole format block of a stream at `pos`: its true size in *size and the bytes in
// `out` (resized).  Answers the result of AVIStreamReadFormat.
HRESULT ReadStreamFormat(PAVISTREAM stream, LONG pos, std::vector<uint8_t>& out);

// The DV handler and compression codes (dvsd, dvhd, dvsl, dsvd), in any case.
bool IsDvHandler(FOURCC code);

}  // namespace vfw
