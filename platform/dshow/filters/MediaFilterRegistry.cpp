// The media filters over FFmpeg as built-in classes of the COM runtime and built-in filters of
// the filter mapper, with their pins, media types and merits.
#include <new>

#include "platform/com/ComCreate.h"
#include "platform/dshow/FilterMapper.h"
#include "platform/dshow/SourceChooser.h"
#include "platform/dshow/filters/CAudioDecoder.h"
#include "platform/dshow/filters/CVideoDecoder.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/dshow/filters/CVideoRenderer.h"
#include "platform/dshow/filters/CAudioRenderer.h"
#include "platform/dshow/filters/Splitters.h"

namespace {

using Maker = CUnknown* (*)(LPUNKNOWN, HRESULT*);

// Turns a filter's maker into a plain function of the com::CreateFunction form. The maker is a
// template argument, not a parameter, so kFilters can hold a distinct function address per class
// and no state has to travel with it. On success the caller owns one reference through *ppv; on
// the failure paths up to the query *ppv stays null.
template <Maker M>
HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An outer object must ask for IUnknown, because it needs the inner object's own, non-delegating
  // unknown to control its lifetime. Without an outer, riid may name another interface.
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  CUnknown* obj = M(outer, &hr);
  // A null object with hr still S_OK becomes E_OUTOFMEMORY, so a maker that returns null without
  // setting a code cannot look like a success.
  if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // A constructor can report failure through hr and still leave an object behind. No reference has
  // been taken at this point, so it is deleted directly instead of released.
  if (FAILED(hr)) {
    delete obj;
    return hr;
  }
  // The temporary reference keeps the object alive during the query. With a count that starts at
  // 0, as in the DirectShow base classes, success goes 0, 1, 2, 1 and leaves the caller's
  // reference; a failed query goes 0, 1, 0 and the release destroys the object. The non-delegating
  // calls are needed because the ordinary ones would go to the outer object under aggregation.
  obj->NonDelegatingAddRef();
  hr = obj->NonDelegatingQueryInterface(riid, ppv);
  obj->NonDelegatingRelease();
  return hr;
}

// The type tables hold pairs of pointers to a major type and a subtype, not copies, so the GUIDs
// must have static lifetime. They describe the filters to the mapper; the filter's own type checks
// are separate code, so a change here usually needs a matching one there.
const REGPINTYPES kMpeg1In[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
                                {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1VideoCD},
                                {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1Video},
                                {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1Audio}};
const REGPINTYPES kMpeg1Out[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload},
                                 {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}};
// The GUID_NULL entry covers byte streams whose subtype is not known.
// CMpeg2PsSplitter::CheckInputType accepts GUID_NULL too.
const REGPINTYPES kMpeg2In[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}, {&MEDIATYPE_Stream, &GUID_NULL}};
const REGPINTYPES kMpeg2Out[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                 {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
                                 {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
                                 {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO}};
const REGPINTYPES kWaveIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_WAVE}};
const REGPINTYPES kQtIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_QTMovie}};
const REGPINTYPES kDvStreamIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_dvsd}};
const REGPINTYPES kDvStreamOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// Names just the major type. The subtype pointer is null here, not &GUID_NULL, so code that walks
// these tables has to test it before reading through it.
const REGPINTYPES kAnyAudio[] = {{&MEDIATYPE_Audio, nullptr}};
const REGPINTYPES kAnyVideo[] = {{&MEDIATYPE_Video, nullptr}};
const REGPINTYPES kMpegVideoIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Packet},
                                    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload}};
const REGPINTYPES kMpeg2VideoIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
// RGB24 must stay first: kMpegVideoPins advertises just the first entry, while kAviDecPins
// advertises both.
const REGPINTYPES kRgbOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const REGPINTYPES kMpeg2VideoOut[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}, {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24}};
const REGPINTYPES kMpegAudioIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Packet},
                                    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
                                    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload},
                                    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio}};
// The same subtype is listed under three major types: plain audio, MPEG-2 PES packets and
// encrypted DVD packs. The mapper entry therefore covers sources that deliver the audio in
// different wrappings.
const REGPINTYPES kMpeg2AudioIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
                                     {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_MPEG2_AUDIO},
                                     {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_MPEG2_AUDIO}};
const REGPINTYPES kLpcmIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO},
                               {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_DVD_LPCM_AUDIO},
                               {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DVD_LPCM_AUDIO}};
// Shared by the outputs of the audio decoders and the input of the Audio Renderer, so an added
// type is advertised on both sides.
const REGPINTYPES kPcmOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};

// Gives the element count, for example 4 for kMpeg1In. It works on real arrays; a pointer argument
// would compile and give a wrong count.
#define CW_N(a) static_cast<UINT>(sizeof(a) / sizeof((a)[0]))
// The four flags are rendered, output, zero instances allowed and many instances allowed. Both of
// the last are TRUE for this output because the pins depend on the streams found in the file:
// there may be none of a kind or several.
const AMOVIESETUP_PIN kMpeg1Pins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpeg1In), kMpeg1In},
                                      {u"Output", FALSE, TRUE, TRUE, TRUE, nullptr, nullptr, CW_N(kMpeg1Out), kMpeg1Out}};
const AMOVIESETUP_PIN kMpeg2Pins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpeg2In), kMpeg2In},
                                      {u"Output", FALSE, TRUE, TRUE, TRUE, nullptr, nullptr, CW_N(kMpeg2Out), kMpeg2Out}};
// A wave file has a single output, so neither zero nor many is set. The lower-case name matches
// the one CWaveParser::PinName gives the pin.
const AMOVIESETUP_PIN kWavePins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kWaveIn), kWaveIn},
                                     {u"output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kAnyAudio), kAnyAudio}};
const AMOVIESETUP_PIN kQtPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kQtIn), kQtIn},
                                   {u"Output", FALSE, TRUE, TRUE, TRUE, nullptr, nullptr, CW_N(kAnyVideo), kAnyVideo}};
const AMOVIESETUP_PIN kDvStreamPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kDvStreamIn), kDvStreamIn},
    {u"Output", FALSE, TRUE, TRUE, TRUE, nullptr, nullptr, CW_N(kDvStreamOut), kDvStreamOut}};
// The output count is written as 1, not CW_N(kRgbOut), which would be 2, so RGB24 is advertised
// and RGB32 is not.
const AMOVIESETUP_PIN kMpegVideoPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpegVideoIn), kMpegVideoIn},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, kRgbOut}};
const AMOVIESETUP_PIN kMpeg2VideoPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpeg2VideoIn), kMpeg2VideoIn},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpeg2VideoOut), kMpeg2VideoOut}};
const AMOVIESETUP_PIN kAviDecPins[] = {{u"XForm In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kAnyVideo), kAnyVideo},
                                       {u"XForm Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kRgbOut), kRgbOut}};
const AMOVIESETUP_PIN kMpegAudioPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpegAudioIn), kMpegAudioIn},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kPcmOut), kPcmOut}};
const AMOVIESETUP_PIN kMpeg2AudioPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kMpeg2AudioIn), kMpeg2AudioIn},
    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kPcmOut), kPcmOut}};
const AMOVIESETUP_PIN kLpcmPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kLpcmIn), kLpcmIn},
                                     {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kPcmOut), kPcmOut}};
const AMOVIESETUP_PIN kAcmPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kAnyAudio), kAnyAudio},
                                    {u"Output", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, CW_N(kPcmOut), kPcmOut}};
// The first flag is TRUE because the data ends here. It marks the filter as a renderer for
// searches that ask for one, and there is no output pin to list.
const AMOVIESETUP_PIN kVideoRendererPins[] = {
    {u"Input", TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kAnyVideo), kAnyVideo}};
const AMOVIESETUP_PIN kAudioRendererPins[] = {
    {u"Input", TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, CW_N(kPcmOut), kPcmOut}};

// Ties what the mapper needs to find a filter to the function that creates it. The setup record
// points at the static pin tables above, so it can be passed on without copying them.
struct Entry {
  AMOVIESETUP_FILTER setup;
  com::CreateFunction create;
};

// The number before each pin table must equal that table's length: 2 for parsers and decoders, 1
// for renderers. Filters of higher merit are tried first, so the MERIT_NORMAL - 1 rows yield to
// MERIT_NORMAL filters that match the same types, and the Video Renderer ranks one above the Audio
// Renderer.
const Entry kFilters[] = {
    {{&CLSID_MPEG1Splitter, u"MPEG-I Stream Splitter", MERIT_NORMAL, 2, kMpeg1Pins}, &Create<&CMpeg1Splitter::CreateInstance>},
    {{&CLSID_Mpeg2PsSplitter, u"MPEG-2 Splitter", MERIT_NORMAL - 1, 2, kMpeg2Pins}, &Create<&CMpeg2PsSplitter::CreateInstance>},
    {{&CLSID_WAVEParser, u"Wave Parser", MERIT_NORMAL, 2, kWavePins}, &Create<&CWaveParser::CreateInstance>},
    {{&CLSID_QTMovieParser, u"QuickTime Movie Parser", MERIT_NORMAL, 2, kQtPins}, &Create<&CQtMovieParser::CreateInstance>},
    {{&CLSID_DvStreamParser, u"DV Stream Parser", MERIT_NORMAL, 2, kDvStreamPins}, &Create<&CDvStreamParser::CreateInstance>},
    {{&CLSID_CMpegVideoCodec, u"MPEG Video Decoder", MERIT_NORMAL, 2, kMpegVideoPins}, &Create<&CVideoDecoder::CreateMpeg1>},
    {{&CLSID_Mpeg2VideoDecoder, u"MPEG-2 Video Decoder", MERIT_NORMAL - 1, 2, kMpeg2VideoPins}, &Create<&CVideoDecoder::CreateMpeg2>},
    {{&CLSID_AVIDec, u"AVI Decompressor", MERIT_NORMAL, 2, kAviDecPins}, &Create<&CVideoDecoder::CreateAvi>},
    {{&CLSID_CMpegAudioCodec, u"MPEG Audio Decoder", MERIT_NORMAL, 2, kMpegAudioPins}, &Create<&CAudioDecoder::CreateMpegAudio>},
    {{&CLSID_Mpeg2AudioDecoder, u"MPEG-2 Audio Decoder", MERIT_NORMAL - 1, 2, kMpeg2AudioPins}, &Create<&CAudioDecoder::CreateMpeg2Audio>},
    {{&CLSID_DvdLpcmDecoder, u"LPCM Audio Decoder", MERIT_NORMAL - 1, 2, kLpcmPins}, &Create<&CAudioDecoder::CreateLpcm>},
    {{&CLSID_ACMWrapper, u"ACM Wrapper", MERIT_NORMAL, 2, kAcmPins}, &Create<&CAudioDecoder::CreateAcm>},
    {{&CLSID_VideoRenderer, u"Video Renderer", MERIT_PREFERRED + 1, 1, kVideoRendererPins}, &Create<&CVideoRenderer::CreateInstance>},
    {{&CLSID_AudioRender, u"Audio Renderer", MERIT_PREFERRED, 1, kAudioRendererPins}, &Create<&CAudioRenderer::CreateInstance>},
};

// The lambda runs for its side effects during static initialization, so both registries must
// already work at that time, whatever the order of other source files. The extension entries lead
// an .mp3 file to CLSID_AsyncReader with the type Stream/MPEG1Audio, which kMpeg1In lists, so the
// MPEG-I splitter can follow.
const bool g_registered = [] {
  for (const Entry& e : kFilters) {
    // Both registrations use the same CLSID: the mapper finds a filter by its pin types, and the
    // COM runtime then creates it from that identifier.
    com::RegisterBuiltinClass(*e.setup.clsID, e.create);
    dshow::RegisterBuiltinFilter(e.setup);
  }
  // MPEG audio files have no check bytes of their own: known by their extensions.
  for (const char* ext : {".mp3", ".mp2", ".mpa", ".mp1"})
    dshow::RegisterSourceExtension(ext, CLSID_AsyncReader, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Audio);
  return true;
}();

}  // namespace
