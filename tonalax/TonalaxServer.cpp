// The tonalax in-process server: one factory template and the filter's registration records.
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/DllEntry.h"
#include "tonalax/Ac3DecoderFilter.h"

namespace {
// Ties the decoder's class identifier to its factory function and to the data that registration
// writes out; the records chain from g_Templates through kSetup and kPins down to the media types.
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DOLBY_AC3},
};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The counts 3 and 1 are written by hand and must match the lengths of the two type arrays, as the
// 2 in kSetup must match kPins.
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 3, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, kOutputTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_TonalaxDecoder, u"tonalaxDecoder", MERIT_NORMAL, 2, kPins};
}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"tonalaxDecoder", &CLSID_TonalaxDecoder, &Ac3DecoderFilter::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

CW_EXPORT_C HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
CW_EXPORT_C HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
