/*
 * Guards format blocks and rates taken from AVI streams before other code relies on them. The two
 * copy functions clear their output first, so whatever is not copied reads as zero, while
 * ReadStreamFormat sizes its vector from the stream itself. No state is kept between calls.
 */
#include "platform/vfw/AviStreamHelpers.h"

#include <algorithm>
#include <cstring>

namespace vfw {

double StreamRate(DWORD rate, DWORD scale) {
  if (rate == 0 || scale == 0) return 0.0;
  return static_cast<double>(rate) / static_cast<double>(scale);
}

double StreamRate(const AVISTREAMINFOA& info) { return StreamRate(info.dwRate, info.dwScale); }

BOOL CopyBitmapInfoHeader(const void* format, LONG size, BITMAPINFOHEADER* out) {
  if (!out) return FALSE;
  std::memset(out, 0, sizeof *out);
  if (!format || size < static_cast<LONG>(sizeof(BITMAPINFOHEADER))) return FALSE;
  std::memcpy(out, format, sizeof *out);
  return TRUE;
}

LONG CopyWaveFormat(const void* format, LONG size, WAVEFORMATEX* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  if (!format || size <= 0) return 0;
  // A 16-byte PCM block copies 16 bytes and leaves cbSize at 0.
  const LONG n = std::min<LONG>(size, static_cast<LONG>(sizeof(WAVEFORMATEX)));
  std::memcpy(out, format, static_cast<size_t>(n));
  return n;
}

HRESULT ReadStreamFormat(PAVISTREAM stream, LONG pos, std::vector<uint8_t>& out) {
  out.clear();
  LONG size = 0;
  // Without a buffer the call reports only the size, which then sizes the vector for the second
  // call.
  HRESULT hr = AVIStreamReadFormat(stream, pos, nullptr, &size);
  if (FAILED(hr)) return hr;
  if (size <= 0) return AVIERR_NODATA;
  out.resize(static_cast<size_t>(size));
  hr = AVIStreamReadFormat(stream, pos, out.data(), &size);
  if (FAILED(hr)) {
    out.clear();
    return hr;
  }
  out.resize(static_cast<size_t>(size));
  return hr;
}

bool IsDvHandler(FOURCC code) {
  auto lower = [](FOURCC c) {
    FOURCC r = 0;
    for (int i = 0; i < 4; ++i) {
      // Only the bytes A to Z change, whatever the locale, so 'DVSD' and 'dvsd' compare equal.
      uint8_t b = static_cast<uint8_t>(c >> (8 * i));
      if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
      r |= static_cast<FOURCC>(b) << (8 * i);
    }
    return r;
  };
  const FOURCC l = lower(code);
  return l == MAKEFOURCC('d', 'v', 's', 'd') || l == MAKEFOURCC('d', 'v', 'h', 'd') ||
         l == MAKEFOURCC('d', 'v', 's', 'l') || l == MAKEFOURCC('d', 's', 'v', 'd');
}

}  // namespace vfw
