#pragma once
// The Audio Compression Manager's naming of wave format tags (acmFormatTagDetailsA), from
// libavcodec's codecs, found by the tag through the RIFF tag table of libavformat.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

struct AcmDriverObject;
using HACMDRIVER = AcmDriverObject*;
using MMRESULT = UINT;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;

constexpr DWORD ACM_FORMATTAGDETAILSF_INDEX = 0x00000000;
constexpr DWORD ACM_FORMATTAGDETAILSF_FORMATTAG = 0x00000001;
constexpr DWORD ACM_FORMATTAGDETAILSF_LARGESTSIZE = 0x00000002;
constexpr DWORD ACMDRIVERDETAILS_SUPPORTF_CODEC = 0x00000001;

struct ACMFORMATTAGDETAILSA {
  DWORD cbStruct;
  DWORD dwFormatTagIndex;
  DWORD dwFormatTag;
  DWORD cbFormatSize;
  DWORD fdwSupport;
  DWORD cStandardFormats;
  char szFormatTag[48];
};
static_assert(sizeof(ACMFORMATTAGDETAILSA) == 72);

// With ACM_FORMATTAGDETAILSF_FORMATTAG and no driver: the name of details->dwFormatTag
// (libavcodec's long name of its codec), when libavcodec decodes or encodes it;
// ACMERR_NOTPOSSIBLE for a tag it does not know.  The other queries are not offered.
MMRESULT acmFormatTagDetailsA(HACMDRIVER driver, ACMFORMATTAGDETAILSA* details, DWORD flags);

// The compress path of the Audio Compression Manager over libavcodec's encoders and
// libswresample: the formats each compressor offers (acmFormatEnumA), the largest format
// (acmMetrics) and conversion streams from PCM (acmStreamOpen, acmStreamSize,
// acmStreamPrepareHeader, acmStreamConvert, acmStreamUnprepareHeader, acmStreamClose).
struct AcmDriverIdObject;
struct AcmStreamObject;
using HACMDRIVERID = AcmDriverIdObject*;
using HACMSTREAM = AcmStreamObject*;
using HACMOBJ = void*;

constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT ACMERR_BUSY = 513;
constexpr MMRESULT ACMERR_UNPREPARED = 514;

constexpr UINT ACM_METRIC_MAX_SIZE_FORMAT = 50;
constexpr DWORD ACM_FORMATENUMF_WFORMATTAG = 0x00010000;
constexpr DWORD ACM_FORMATDETAILSF_FORMAT = 0x00000001;
constexpr DWORD ACM_STREAMSIZEF_SOURCE = 0x00000000;
constexpr DWORD ACM_STREAMSIZEF_DESTINATION = 0x00000001;
constexpr DWORD ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
constexpr DWORD ACM_STREAMCONVERTF_START = 0x00000010;
constexpr DWORD ACM_STREAMCONVERTF_END = 0x00000020;
constexpr DWORD ACM_STREAMOPENF_QUERY = 0x00000001;
constexpr DWORD ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
constexpr DWORD ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

struct ACMFORMATDETAILSA {
  DWORD cbStruct;
  DWORD dwFormatIndex;
  DWORD dwFormatTag;
  DWORD fdwSupport;
  WAVEFORMATEX* pwfx;
  DWORD cbwfx;
  char szFormat[128];
};

using ACMFORMATENUMCBA = BOOL (*)(HACMDRIVERID driverId, ACMFORMATDETAILSA* details, DWORD_PTR instance, DWORD support);

struct ACMSTREAMHEADER {
  DWORD cbStruct;
  DWORD fdwStatus;
  DWORD_PTR dwUser;
  BYTE* pbSrc;
  DWORD cbSrcLength;
  DWORD cbSrcLengthUsed;
  DWORD_PTR dwSrcUser;
  BYTE* pbDst;
  DWORD cbDstLength;
  DWORD cbDstLengthUsed;
  DWORD_PTR dwDstUser;
  DWORD dwReservedDriver[10];
};

// With ACM_METRIC_MAX_SIZE_FORMAT and no object: the largest format of any compressor.
MMRESULT acmMetrics(HACMOBJ object, UINT metric, void* value);
// Calls `callback` for every format of details->pwfx->wFormatTag (ACM_FORMATENUMF_WFORMATTAG),
// the format copied into details->pwfx (at most details->cbwfx bytes) and its description
// into szFormat; stops when the callback answers FALSE.
MMRESULT acmFormatEnumA(HACMDRIVER driver, ACMFORMATDETAILSA* details, ACMFORMATENUMCBA callback, DWORD_PTR instance,
                        DWORD flags);
// From 16-bit (or 8-bit) PCM to any format acmFormatEnumA lists, PCM included (any rate and
// channel count).  The stream is synchronous.
MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER driver, const WAVEFORMATEX* source, const WAVEFORMATEX* dest,
                       void* filter, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT acmStreamSize(HACMSTREAM stream, DWORD input, DWORD* output, DWORD flags);
MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags);
// Converts the header's source; with ACM_STREAMCONVERTF_END also what the encoder holds.  What
// does not fit the destination waits for the next call (cbDstLengthUsed tells what was written).
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags);
MMRESULT acmStreamClose(HACMSTREAM stream, DWORD flags);

namespace vfw {

// One audio compressor this build offers: its wave format tag, the libavcodec encoder and the
// name it is listed under (the Audio Compression Manager's name of the tag; "PCM" for PCM).
struct AudioCompressorEntry {
  WORD tag;
  const char* encoder;
  std::string name;
};
std::vector<AudioCompressorEntry> AvailableAudioCompressors();

// A format a compressor offers: the WAVEFORMATEX with its extra bytes, and its description.
struct AudioFormatEntry {
  std::vector<uint8_t> format;
  std::string description;
};
// The formats of a tag, in listing order (empty for a tag no compressor here writes).
const std::vector<AudioFormatEntry>& AudioFormatsOfTag(WORD tag);
// True when `format` is one of its tag's formats (PCM: any sensible PCM format).
bool IsOfferedAudioFormat(const WAVEFORMATEX* format, size_t bytes);

// The encoder behind a conversion stream, also used by the audio compressor filter: PCM in,
// whole packets of the destination format out.
class AudioEncoder {
 public:
  struct Packet {
    std::vector<uint8_t> data;
    int64_t samples = 0;  // sample frames of the destination rate this packet holds
  };
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Empty string on success, else the reason.
  std::string Open(const WAVEFORMATEX* source, const WAVEFORMATEX* dest, size_t destBytes);
  // Feeds PCM; the packets that are complete are appended to `out`.
  bool Write(const uint8_t* pcm, size_t bytes, std::vector<Packet>* out);
  // Ends the stream: the held samples (the last block padded with silence) are encoded.
  bool Finish(std::vector<Packet>* out);
  void Close();
  const std::string& LastError() const { return error_; }

 private:
  struct Impl;
  Impl* impl_;
  std::string error_;
};

}  // namespace vfw
