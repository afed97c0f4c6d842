#include "platform/vfw/VideoCompressor.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vfw {

class VideoCompressorObject {
 public:
  ICINFO info{};
};

namespace {

void ToWide(const char* s, WCHAR* out, size_t cap) {
  size_t i = 0;
  for (; s && s[i] && i + 1 < cap; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(s[i]));
  out[i] = 0;
}

}  // namespace
}  // namespace vfw

HIC ICOpen(DWORD fccType, DWORD fccHandler, UINT mode) {
  if (fccType != ICTYPE_VIDEO || fccHandler == 0) return nullptr;
  const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
  const AVCodecID id = av_codec_get_id(tables, fccHandler);
  if (id == AV_CODEC_ID_NONE) return nullptr;
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  if (!d) return nullptr;
  const bool dec = avcodec_find_decoder(id) != nullptr, enc = avcodec_find_encoder(id) != nullptr;
  bool ok = false;
  switch (mode) {
    case ICMODE_QUERY: ok = dec || enc; break;
    case ICMODE_COMPRESS:
    case ICMODE_FASTCOMPRESS: ok = enc; break;
    case ICMODE_DECOMPRESS:
    case ICMODE_FASTDECOMPRESS: ok = dec; break;
    default: ok = false; break;  // drawing is not offered
  }
  if (!ok) return nullptr;
  auto* h = new (std::nothrow) vfw::VideoCompressorObject;
  if (!h) return nullptr;
  ICINFO& i = h->info;
  i.dwSize = sizeof(ICINFO);
  i.fccType = ICTYPE_VIDEO;
  i.fccHandler = fccHandler;
  i.dwVersion = avcodec_version();
  i.dwVersionICM = ICVERSION;
  vfw::ToWide(d->name, i.szName, 16);
  vfw::ToWide(d->long_name ? d->long_name : d->name, i.szDescription, 128);
  vfw::ToWide("libavcodec", i.szDriver, 128);
  return h;
}

LRESULT ICGetInfo(HIC hic, ICINFO* info, DWORD size) {
  if (!hic || !info) return 0;
  const size_t n = std::min<size_t>(size, sizeof(ICINFO));
  std::memcpy(info, &hic->info, n);
  return static_cast<LRESULT>(n);
}

LRESULT ICClose(HIC hic) {
  if (!hic) return ICERR_BADHANDLE;
  delete hic;
  return ICERR_OK;
}
