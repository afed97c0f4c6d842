/*
 * Defines five parsers over CDemuxFilter that differ in what they accept and how they describe it.
 * CheckInputType judges the type offered at the input, AcceptContainer the FFmpeg demuxer name,
 * and StreamMediaType turns a stream's codec parameters into the output media type or refuses the
 * stream with E_FAIL. The helpers in demuxtypes fill in most format blocks. Reading and delivery
 * are left to the base class.
 */
#include "platform/dshow/filters/Splitters.h"

#include <cstring>

#include "platform/dshow/filters/DemuxMediaTypes.h"
#include "platform/dshow/filters/DvSplitter.h"
#include "platform/dshow/filters/FilterGuids.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
bool IsStream(const CMediaType* mt) { return mt && mt->majortype == MEDIATYPE_Stream; }
bool NameIs(const char* name, const char* want) { return name && std::strcmp(name, want) == 0; }
// Uses the non-throwing new so that lack of memory comes back as a null pointer and E_OUTOFMEMORY
// instead of an exception crossing a COM call.
template <class T>
CUnknown* Make(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) T(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
}  // namespace

// MPEG-1 splitter: system streams, Video CD files, MPEG-1 video and MPEG audio elementary streams.
CMpeg1Splitter::CMpeg1Splitter(LPUNKNOWN outer, HRESULT* phr)
    : CDemuxFilter("MPEG-I Stream Splitter", outer, CLSID_MPEG1Splitter, phr) {}

HRESULT CMpeg1Splitter::CheckInputType(const CMediaType* mt) {
  // Refusal is S_FALSE, which SUCCEEDED also counts as success, so callers have to compare with
  // S_OK.
  if (!IsStream(mt)) return S_FALSE;
  const GUID& s = mt->subtype;
  return (s == MEDIASUBTYPE_MPEG1System || s == MEDIASUBTYPE_MPEG1VideoCD || s == MEDIASUBTYPE_MPEG1Video ||
          s == MEDIASUBTYPE_MPEG1Audio)
             ? S_OK
             : S_FALSE;
}

// These are FFmpeg's names for program streams, raw MPEG video and MPEG audio files. The match is
// exact, so another demuxer name is refused even if the input type was accepted.
BOOL CMpeg1Splitter::AcceptContainer(const char* name) {
  return NameIs(name, "mpeg") || NameIs(name, "mpegvideo") || NameIs(name, "mp3") ? TRUE : FALSE;
}

HRESULT CMpeg1Splitter::StreamMediaType(const AVStream* st, CMediaType* mt) {
  switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO: return demuxtypes::Mpeg1Video(st, mt);
    // An MPEG-2 video elementary stream starts like an MPEG-1 one and is typed as one.
    case AV_CODEC_ID_MPEG2VIDEO: return IsElementary() ? demuxtypes::Mpeg2Video(st, mt) : E_FAIL;
    // The three layers share one subtype, the one kMpeg1Out advertises and the MPEG Audio Decoder
    // lists as input.
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3: return demuxtypes::MpegAudio(st, MEDIASUBTYPE_MPEG1AudioPayload, mt);
    default: return E_FAIL;  // MPEG-2 video in a system stream, private streams: not an MPEG-1 stream
  }
}

CUnknown* CMpeg1Splitter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return Make<CMpeg1Splitter>(outer, phr); }

// MPEG-2 program-stream splitter.
CMpeg2PsSplitter::CMpeg2PsSplitter(LPUNKNOWN outer, HRESULT* phr)
    : CDemuxFilter("MPEG-2 Splitter", outer, CLSID_Mpeg2PsSplitter, phr) {}

HRESULT CMpeg2PsSplitter::CheckInputType(const CMediaType* mt) {
  if (!IsStream(mt)) return S_FALSE;
  const GUID& s = mt->subtype;
  // Wider than the mapper entry: MPEG-1 system and video streams are accepted here although
  // kMpeg2In does not list them. StreamMediaType below has a case for MPEG-1 video to match.
  return (s == MEDIASUBTYPE_MPEG2_PROGRAM || s == GUID_NULL || s == MEDIASUBTYPE_MPEG1System ||
          s == MEDIASUBTYPE_MPEG1Video)
             ? S_OK
             : S_FALSE;
}

BOOL CMpeg2PsSplitter::AcceptContainer(const char* name) {
  return NameIs(name, "mpeg") || NameIs(name, "mpegvideo") ? TRUE : FALSE;
}

HRESULT CMpeg2PsSplitter::StreamMediaType(const AVStream* st, CMediaType* mt) {
  switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_MPEG2VIDEO: return demuxtypes::Mpeg2Video(st, mt);
    case AV_CODEC_ID_MPEG1VIDEO: return demuxtypes::Mpeg1Video(st, mt);
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    // The same codecs as in the MPEG-1 splitter but with the MPEG-2 audio subtype, which leads to
    // the MPEG-2 Audio Decoder instead.
    case AV_CODEC_ID_MP3: return demuxtypes::MpegAudio(st, MEDIASUBTYPE_MPEG2_AUDIO, mt);
    case AV_CODEC_ID_AC3: return demuxtypes::Wave(st, MEDIASUBTYPE_DOLBY_AC3, WAVE_FORMAT_DOLBY_AC3, mt);
    case AV_CODEC_ID_PCM_DVD: {
      HRESULT hr = demuxtypes::Wave(st, MEDIASUBTYPE_DVD_LPCM_AUDIO, WAVE_FORMAT_PCM, mt);
      if (SUCCEEDED(hr)) {
        // The cast relies on Wave having stored a WAVEFORMATEX, hence the success test first. The
        // sizes are then worked out again from the coded depth.
        auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt->Format());
        int bits = st->codecpar->bits_per_coded_sample;
        // Other depths refuse the stream. For 48,000 Hz stereo at 20 bits the block is 2 * 20 / 8
        // = 5 bytes and the rate 240,000 bytes per second; at 16 bits they are 4 and 192,000.
        if (bits != 16 && bits != 20 && bits != 24) return E_FAIL;
        wfx->wBitsPerSample = static_cast<WORD>(bits);
        wfx->nBlockAlign = static_cast<WORD>(wfx->nChannels * bits / 8);
        wfx->nAvgBytesPerSec = wfx->nSamplesPerSec * wfx->nBlockAlign;
        // Marks the samples as variable in size, with lSampleSize at 0 to agree.
        mt->bFixedSizeSamples = FALSE;
        mt->lSampleSize = 0;
      }
      return hr;
    }
    default: return E_FAIL;
  }
}

// DVD LPCM packets go out without their 3-byte header; the format block describes them.
int CMpeg2PsSplitter::PacketHeaderBytes(const AVStream* st) {
  return st->codecpar->codec_id == AV_CODEC_ID_PCM_DVD ? 3 : 0;
}

CUnknown* CMpeg2PsSplitter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return Make<CMpeg2PsSplitter>(outer, phr); }

// WAVE parser.
CWaveParser::CWaveParser(LPUNKNOWN outer, HRESULT* phr) : CDemuxFilter("Wave Parser", outer, CLSID_WAVEParser, phr) {}

HRESULT CWaveParser::CheckInputType(const CMediaType* mt) {
  return IsStream(mt) && mt->subtype == MEDIASUBTYPE_WAVE ? S_OK : S_FALSE;
}

BOOL CWaveParser::AcceptContainer(const char* name) { return NameIs(name, "wav") ? TRUE : FALSE; }

HRESULT CWaveParser::StreamMediaType(const AVStream* st, CMediaType* mt) {
  if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return E_FAIL;
  return demuxtypes::RiffAudio(st, mt);
}

// Ignores the type and the index, since the parser has a single output; the name must stay the
// same as in kWavePins.
void CWaveParser::PinName(const CMediaType&, int, std::u16string* name) { *name = u"output"; }

CUnknown* CWaveParser::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return Make<CWaveParser>(outer, phr); }

// QuickTime movie parser.
CQtMovieParser::CQtMovieParser(LPUNKNOWN outer, HRESULT* phr)
    : CDemuxFilter("QuickTime Movie Parser", outer, CLSID_QTMovieParser, phr) {}

HRESULT CQtMovieParser::CheckInputType(const CMediaType* mt) {
  return IsStream(mt) && mt->subtype == MEDIASUBTYPE_QTMovie ? S_OK : S_FALSE;
}

BOOL CQtMovieParser::AcceptContainer(const char* name) {
  // FFmpeg names this demuxer with a comma-separated list that begins with "mov,", so an exact
  // comparison would fail. The comma keeps out other names that merely start with those letters.
  return name && std::strncmp(name, "mov,", 4) == 0 ? TRUE : FALSE;
}

HRESULT CQtMovieParser::StreamMediaType(const AVStream* st, CMediaType* mt) {
  // Decides by stream kind, not by codec, and leaves the details to the helpers. Other kinds, such
  // as subtitles or data, get no media type.
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return demuxtypes::VideoInfo(st, mt);
    case AVMEDIA_TYPE_AUDIO: return demuxtypes::RiffAudio(st, mt);
    default: return E_FAIL;
  }
}

CUnknown* CQtMovieParser::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return Make<CQtMovieParser>(outer, phr); }

// Raw DV stream parser.
CDvStreamParser::CDvStreamParser(LPUNKNOWN outer, HRESULT* phr)
    : CDemuxFilter("DV Stream Parser", outer, CLSID_DvStreamParser, phr) {}

HRESULT CDvStreamParser::CheckInputType(const CMediaType* mt) {
  return IsStream(mt) && mt->subtype == MEDIASUBTYPE_dvsd ? S_OK : S_FALSE;
}

BOOL CDvStreamParser::AcceptContainer(const char* name) { return NameIs(name, "dv") ? TRUE : FALSE; }

HRESULT CDvStreamParser::StreamMediaType(const AVStream* st, CMediaType* mt) {
  const AVCodecParameters* c = st->codecpar;
  // Accepts DV video at 720x480 or 720x576, where the height selects 120000 or 144000 as the
  // second argument of VideoType. Video of another size, such as 1280x720, falls past the audio
  // test and ends in E_FAIL.
  if (c->codec_type == AVMEDIA_TYPE_VIDEO && c->codec_id == AV_CODEC_ID_DVVIDEO && c->width == 720 &&
      (c->height == 480 || c->height == 576)) {
    *mt = CDvSplitter::VideoType(MEDIASUBTYPE_dvsd, c->height == 480 ? 120000 : 144000);
    return S_OK;
  }
  if (c->codec_type == AVMEDIA_TYPE_AUDIO) return demuxtypes::RiffAudio(st, mt);
  return E_FAIL;
}

CUnknown* CDvStreamParser::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return Make<CDvStreamParser>(outer, phr); }
