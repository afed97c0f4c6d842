#include "platform/vfw/AudioCompression.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

MMRESULT acmFormatTagDetailsA(HACMDRIVER driver, ACMFORMATTAGDETAILSA* details, DWORD flags) {
  if (driver) return MMSYSERR_INVALHANDLE;  // no drivers are opened here
  if (!details || details->cbStruct < sizeof(ACMFORMATTAGDETAILSA)) return MMSYSERR_INVALPARAM;
  if (flags != ACM_FORMATTAGDETAILSF_FORMATTAG) return MMSYSERR_NOTSUPPORTED;
  const DWORD tag = details->dwFormatTag;
  if (tag == 0 || tag > 0xFFFF) return ACMERR_NOTPOSSIBLE;
  const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
  const AVCodecID id = av_codec_get_id(tables, tag);
  const AVCodecDescriptor* d = id == AV_CODEC_ID_NONE ? nullptr : avcodec_descriptor_get(id);
  if (!d) return ACMERR_NOTPOSSIBLE;
  const bool dec = avcodec_find_decoder(id) != nullptr, enc = avcodec_find_encoder(id) != nullptr;
  if (!dec && !enc) return ACMERR_NOTPOSSIBLE;
  details->dwFormatTagIndex = 0;
  details->cbFormatSize = tag == WAVE_FORMAT_PCM ? 16 : sizeof(WAVEFORMATEX);
  details->fdwSupport = enc ? ACMDRIVERDETAILS_SUPPORTF_CODEC : 0;
  details->cStandardFormats = 0;
  const char* name = d->long_name ? d->long_name : d->name;
  std::strncpy(details->szFormatTag, name, sizeof details->szFormatTag - 1);
  details->szFormatTag[sizeof details->szFormatTag - 1] = 0;
  return MMSYSERR_NOERROR;
}
