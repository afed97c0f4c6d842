/*
 * Turns a raw DV byte stream into an AVI file that holds a single interleaved stream. The input is
 * read whole, one bit of its header picks the 12- or 10-sequence layout, and the frame size that
 * follows from it cuts the buffer into samples. Packs found in the first frame become the stream
 * format, which is set before the frames are written.
 */
#include "DvTestFile.h"

#include <cstring>
#include <vector>

#include "AviTestUtil.h"
#include "platform/vfw/AviFile.h"
#include "platform/vfw/AviLayout.h"

namespace dvtest {
namespace {

constexpr size_t kBlock = 80;
constexpr size_t kSequence = 150 * kBlock;

// The first pack with id `pack` in the DIF blocks of section type `section` within the
// sequences [from, to) of a frame: the four bytes after the id.
DWORD FindPack(const uint8_t* frame, size_t from, size_t to, int section, uint8_t pack) {
  for (size_t seq = from; seq < to; ++seq)
    for (size_t b = 0; b < 150; ++b) {
      const uint8_t* blk = frame + seq * kSequence + b * kBlock;
      // The section type is the top three bits of a block's first byte.
      if ((blk[0] >> 5) != section) continue;
      const size_t packs = section == 2 ? 15 : 1;  // VAUX blocks hold 15 packs, audio blocks one
      // A pack is five bytes, id first, after a 3-byte block head: the fifteenth starts at 73 and
      // ends inside the 80-byte block.
      for (size_t p = 0; p < packs; ++p)
        if (blk[3 + 5 * p] == pack) return vfw::GetLe32(blk + 4 + 5 * p);
    }
  return 0;
}

}  // namespace

HRESULT WriteDvType1(const std::string& raw, const std::string& dst, int repeat) {
  std::vector<uint8_t> dv = avitest::ReadAll(raw);
  // Six blocks are enough to read the header bit below; a whole frame is required further down.
  if (dv.size() < 6 * kBlock) return E_FAIL;
  const bool pal = (dv[3] & 0x80) != 0;
  const size_t sequences = pal ? 12 : 10;
  const size_t frameSize = sequences * kSequence;
  // The division drops an incomplete last frame.
  const size_t frames = dv.size() / frameSize;
  if (frames == 0) return E_FAIL;

  vfw::DVINFO info{};
  info.dwDVAAuxSrc = FindPack(dv.data(), 0, sequences / 2, 3, 0x50);
  info.dwDVAAuxCtl = FindPack(dv.data(), 0, sequences / 2, 3, 0x51);
  info.dwDVAAuxSrc1 = FindPack(dv.data(), sequences / 2, sequences, 3, 0x50);
  info.dwDVAAuxCtl1 = FindPack(dv.data(), sequences / 2, sequences, 3, 0x51);
  info.dwDVVAuxSrc = FindPack(dv.data(), 0, sequences, 2, 0x60);
  info.dwDVVAuxCtl = FindPack(dv.data(), 0, sequences, 2, 0x61);

  PAVIFILE f = nullptr;
  HRESULT hr = AVIFileOpenA(&f, dst.c_str(), OF_CREATE | OF_WRITE, nullptr);
  if (FAILED(hr)) return hr;
  AVISTREAMINFOA si{};
  si.fccType = streamtypeINTERLEAVED;
  si.fccHandler = MAKEFOURCC('d', 'v', 's', 'd');
  si.dwScale = pal ? 1 : 1001;
  si.dwRate = pal ? 25 : 30000;
  si.dwSuggestedBufferSize = static_cast<DWORD>(frameSize);
  si.rcFrame = RECT{0, 0, 720, pal ? 576 : 480};
  std::strcpy(si.szName, "stream#1");
  PAVISTREAM s = nullptr;
  hr = AVIFileCreateStream(f, &s, &si);
  if (SUCCEEDED(hr)) hr = AVIStreamSetFormat(s, 0, &info, sizeof info);
  LONG pos = 0;
  // The position runs on across passes, so repeat 1 with 10 frames writes samples 0 to 19.
  for (int r = 0; r <= repeat && SUCCEEDED(hr); ++r)
    for (size_t i = 0; i < frames && SUCCEEDED(hr); ++i, ++pos)
      hr = AVIStreamWrite(s, pos, 1, dv.data() + i * frameSize, static_cast<LONG>(frameSize), AVIIF_KEYFRAME,
                          nullptr, nullptr);
  if (s) AVIStreamRelease(s);
  AVIFileRelease(f);
  return hr;
}

}  // namespace dvtest
