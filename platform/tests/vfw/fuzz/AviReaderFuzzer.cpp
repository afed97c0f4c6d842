// Fuzz target of the RIFF AVI reader and the AVIFile reading calls over it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vfw/AviFile.h"
#include "platform/vfw/AviReader.h"
#include "platform/vfw/AviStreamHelpers.h"

// Feeds the input first to the reader in memory and then, as a file, to the AVIFile calls. Results
// are mostly ignored: a crash, a sanitizer report or the trap below is what counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfw::AviReader r;
  if (SUCCEEDED(r.OpenMemory(data, size))) {
    (void)r.DvType();
    std::vector<uint8_t> buf;
    for (size_t s = 0; s < r.StreamCount(); ++s) {
      const vfw::AviStream& st = r.Stream(s);
      // The cap of 64 chunks bounds the time spent on a stream that lists very many.
      for (size_t c = 0; c < st.chunks.size() && c < 64; ++c) {
        buf.resize(st.chunks[c].size);
        r.ReadChunkBytes(s, c, 0, buf.data(), st.chunks[c].size);
      }
    }
  }
  // The same bytes as a file, through the AVIFile calls.
  int fd = memfd_create("avi", 0);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    // This path lets a call that opens by name reach the unnamed memory file, so fd has to stay
    // open until the AVI file is released.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    PAVIFILE f = nullptr;
    if (SUCCEEDED(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr))) {
      PAVISTREAM s = nullptr;
      for (LONG i = 0; i < 8 && SUCCEEDED(AVIFileGetStream(f, &s, 0, i)); ++i) {
        AVISTREAMINFOA info;
        AVIStreamInfoA(s, &info, sizeof info);
        (void)vfw::StreamRate(info);
        std::vector<uint8_t> fmt;
        vfw::ReadStreamFormat(s, 0, fmt);
        BITMAPINFOHEADER bih;
        WAVEFORMATEX wf;
        vfw::CopyBitmapInfoHeader(fmt.data(), static_cast<LONG>(fmt.size()), &bih);
        vfw::CopyWaveFormat(fmt.data(), static_cast<LONG>(fmt.size()), &wf);
        const LONG start = AVIStreamStart(s);
        // The sum is taken in 64 bits: start 0x7FFFFFFF plus length 1 gives 0x80000000 and traps,
        // where a LONG would overflow.
        const int64_t end = static_cast<int64_t>(start) + AVIStreamLength(s);
        if (end > 0x7FFFFFFF) __builtin_trap();  // every position must fit a LONG
        std::vector<uint8_t> buf;
        int reads = 0;
        for (LONG e = start; e < end && reads < 64; ++reads) {
          // The first read passes no buffer and learns the byte and sample counts; the second
          // fetches exactly those samples.
          LONG bytes = 0, samples = 0;
          if (FAILED(AVIStreamRead(s, e, AVISTREAMREAD_CONVENIENT, nullptr, 0, &bytes, &samples)) || samples <= 0)
            break;
          // The spare byte keeps the pointer non-null for an empty sample, since a null buffer
          // would only ask for sizes again.
          buf.resize(static_cast<size_t>(bytes) + 1);
          if (FAILED(AVIStreamRead(s, e, samples, buf.data(), bytes, &bytes, &samples)) || samples <= 0) break;
          (void)AVIStreamFindSample(s, e, FIND_KEY | FIND_PREV);
          (void)AVIStreamFindSample(s, e + 1, FIND_KEY | FIND_NEXT);
          e += samples;
        }
        AVIStreamRelease(s);
      }
      AVIFileRelease(f);
    }
  }
  close(fd);
  return 0;
}
