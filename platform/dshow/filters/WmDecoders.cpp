// The decoders the filter mapper names as preferred for Windows Media video (WMV 7, 8, 9 and
// VC-1) and audio (WMA 1, 2, 9 Pro and Lossless): libavcodec through the AVI Decompressor's and
// the ACM Wrapper's decoding, registered under the Windows Media decoders' class identifiers
// with preferred merit.
#include <new>

#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/dshow/filters/CAudioDecoder.h"
#include "platform/dshow/filters/CVideoDecoder.h"
#include "platform/dshow/filters/FilterGuids.h"

namespace {

// Registers two decoder filters while the static objects at the end are constructed, with no call
// from the rest of the file. Each installer pairs a setup table of class, merit, pins and media
// types with a factory that builds the shared decoder class in its Avi or Acm kind. The tables
// refer to one another by address, so they all have static storage.
constexpr GUID CLSID_WMVideoDecoder{0x82D353DF, 0x90BD, 0x4382, {0x8B, 0xC2, 0x3F, 0x61, 0x92, 0xB7, 0x6E, 0x34}};
constexpr GUID CLSID_WMAudioDecoder{0x2EEB4ADF, 0x4578, 0x4D10, {0xBC, 0xA7, 0xBB, 0x95, 0x5F, 0x56, 0x32, 0x0A}};

CUnknown* MakeVideo(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CVideoDecoder(CVideoDecoder::Kind::Avi, "WMVideo Decoder", outer, CLSID_WMVideoDecoder, phr);
  // The non-throwing new gives null without running the constructor, so phr has to be set here.
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

CUnknown* MakeAudio(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CAudioDecoder(CAudioDecoder::Kind::Acm, "WMAudio Decoder", outer, CLSID_WMAudioDecoder);
  // This constructor takes no phr, so on success the caller's value stays as it was.
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

// The tag holds its characters low byte first: 0x31564D57 is the bytes 57 4D 56 31, or W, M, V, 1.
constexpr GUID kWmv1 = MediaSubtypeFromTag(0x31564D57);  // WMV1
constexpr GUID kWmv2 = MediaSubtypeFromTag(0x32564D57);  // WMV2
constexpr GUID kWmv3 = MediaSubtypeFromTag(0x33564D57);  // WMV3
constexpr GUID kWvc1 = MediaSubtypeFromTag(0x31435657);  // WVC1
constexpr GUID kWma1 = MediaSubtypeFromTag(0x160);
constexpr GUID kWma2 = MediaSubtypeFromTag(0x161);
constexpr GUID kWmaPro = MediaSubtypeFromTag(0x162);
constexpr GUID kWmaLossless = MediaSubtypeFromTag(0x163);

const REGPINTYPES kVideoIn[] = {{&MEDIATYPE_Video, &kWmv1}, {&MEDIATYPE_Video, &kWmv2}, {&MEDIATYPE_Video, &kWmv3},
                                {&MEDIATYPE_Video, &kWvc1}};
const REGPINTYPES kRgbOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const REGPINTYPES kAudioIn[] = {{&MEDIATYPE_Audio, &kWma1}, {&MEDIATYPE_Audio, &kWma2}, {&MEDIATYPE_Audio, &kWmaPro},
                                {&MEDIATYPE_Audio, &kWmaLossless}};
const REGPINTYPES kPcmOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The second flag marks an output pin. The number before each type list is its length, so 4 and 2
// must change along with kVideoIn and kRgbOut.
const AMOVIESETUP_PIN kVideoPins[] = {{u"in0", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 4, kVideoIn},
                                      {u"out0", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 2, kRgbOut}};
const AMOVIESETUP_PIN kAudioPins[] = {{u"in0", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 4, kAudioIn},
                                      {u"out0", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kPcmOut}};
const AMOVIESETUP_FILTER kVideoSetup{&CLSID_WMVideoDecoder, u"WMVideo Decoder DMO", MERIT_PREFERRED, 2, kVideoPins};
const AMOVIESETUP_FILTER kAudioSetup{&CLSID_WMAudioDecoder, u"WMAudio Decoder DMO", MERIT_PREFERRED, 2, kAudioPins};
// Objects in one file are initialised in order of definition, so the installers stay below the
// tables they use.
const dshow::BuiltinFilterInstaller g_video(kVideoSetup, &MakeVideo);
const dshow::BuiltinFilterInstaller g_audio(kAudioSetup, &MakeAudio);

}  // namespace
