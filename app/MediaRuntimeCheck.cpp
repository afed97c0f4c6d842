/*
 * Asks the codec libraries by name for four decoders and two input formats, and joins the names
 * not found into one list.
 */
#include "app/MediaRuntimeCheck.h"

#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

bool CheckMediaRuntime(std::string* missing) {
  std::string out;
  // A test hook: names of codecs to treat as absent, separated by commas.
  std::string absent = std::getenv("CUTWEAVE_MEDIA_ABSENT") ? std::getenv("CUTWEAVE_MEDIA_ABSENT") : "";
  // Commas on both sides make only whole names match: with "mp2,avi" the search for ",mp2," hits,
  // while a listed "mpeg2video" does not hide "mpeg".
  auto gone = [&](const char* n) { return (("," + absent + ",").find(std::string(",") + n + ",")) != std::string::npos; };
  for (const char* dec : {"mpeg1video", "mpeg2video", "mp2", "pcm_s16le"})
    if (gone(dec) || !avcodec_find_decoder_by_name(dec)) out += out.empty() ? dec : std::string(", ") + dec;
  for (const char* fmt : {"mpeg", "avi"})
    if (gone(fmt) || !av_find_input_format(fmt)) out += out.empty() ? fmt : std::string(", ") + fmt;
  if (missing) *missing = out;
  return out.empty();
}
