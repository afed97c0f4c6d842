#pragma once
// The Audio Compression Manager's naming of wave format tags (acmFormatTagDetailsA), from
// libavcodec's codecs, found by the tag through the RIFF tag table of libavformat.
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
