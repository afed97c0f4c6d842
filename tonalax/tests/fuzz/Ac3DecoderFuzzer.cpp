// Fuzz target of the AC-3 decoder core: any bytes, decoded frame after frame into a buffer of
// exactly one frame. The first byte picks options: bit 0 mends the closing CRC word of every
// frame found (so mutations reach the audio blocks), bit 1 the dual-mono channel.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tonalax/Ac3Decoder.h"
#include "tonalax/Ac3Tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  if (options & 1) {
    for (size_t i = 0; i + 5 <= in.size(); ++i) {
      if (in[i] != 0x0B || in[i + 1] != 0x77) continue;
      const int fscod = in[i + 4] >> 6, frmsizecod = in[i + 4] & 0x3f;
      if (fscod == 3 || frmsizecod > 37) continue;
      const size_t bytes = size_t(ac3::kFrameWords[frmsizecod][fscod]) * 2;
      if (i + bytes > in.size()) break;
      const uint16_t crc = Ac3Decoder::Crc16(&in[i + 2], int(bytes - 4));
      in[i + bytes - 2] = uint8_t(crc >> 8);
      in[i + bytes - 1] = uint8_t(crc);
      i += bytes - 1;
    }
  }
  Ac3Decoder dec;
  dec.SetDualMonoChannel((options >> 1) & 1);
  std::vector<uint8_t> out(Ac3Decoder::kFrameOutputBytes);
  Ac3InputSpan span{};
  span.input = in.data();
  span.inputEnd = in.data() + in.size();
  span.frameCount = 1;
  for (int guard = 0; guard < 4096; ++guard) {
    span.output = out.data();
    span.capacity = int(out.size());
    const uint8_t* before = span.input;
    const int r = dec.Decode(&span);
    if (r != kAc3Decoded && r != kAc3NoSync) break;
    if (r == kAc3NoSync && span.input == before) break;
    if (span.input >= span.inputEnd) break;
  }
  return 0;
}
