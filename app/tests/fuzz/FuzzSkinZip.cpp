// Zip archives of any shape: open, find, read every entry to its end.
#include <cstddef>
#include <cstdint>

#include "app/skin/ZipArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CZipArchive zip;
  if (!zip.Open(data, size)) return 0;
  zip.FindFile("skinblue.txt");
  uint8_t buf[4096];
  for (int i = 0; i < zip.GetCount() && i < 64; ++i) {
    if (!zip.OpenFile(i)) continue;
    long n;
    while ((n = zip.ReadFile(buf, sizeof buf)) > 0) {
    }
    zip.CloseFile();
  }
  return 0;
}
