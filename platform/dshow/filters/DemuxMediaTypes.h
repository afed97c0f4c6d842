#pragma once
// Media types of demultiplexed streams: what the splitters offer for libavformat's streams, in
// the layouts decoders expect (MPEG1VIDEOINFO, MPEG2VIDEOINFO, VIDEOINFOHEADER with the codec's
// extra bytes after it, WAVEFORMATEX with its extra bytes), and the way back to a codec.
#include "platform/dshow/CMediaType.h"

struct AVStream;
struct AVCodecParameters;

namespace demuxtypes {

// MPEG-1 video: MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo.
HRESULT Mpeg1Video(const AVStream* st, CMediaType* mt);
// MPEG-2 video: MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video.
HRESULT Mpeg2Video(const AVStream* st, CMediaType* mt);
// MPEG audio (layers I to III) under the subtype, with an MPEG1WAVEFORMAT block.
HRESULT MpegAudio(const AVStream* st, const GUID& subtype, CMediaType* mt);
// A wave format with the tag and the stream's extra bytes, under the subtype.
HRESULT Wave(const AVStream* st, const GUID& subtype, WORD tag, CMediaType* mt);
// A video type with the RIFF FourCC of the stream's codec (VIDEOINFOHEADER + extra bytes);
// E_FAIL when the codec has no FourCC.
HRESULT VideoInfo(const AVStream* st, CMediaType* mt);
// A wave type with the RIFF tag of the stream's codec (PCM as MEDIASUBTYPE_PCM); E_FAIL when the
// codec has no tag.
HRESULT RiffAudio(const AVStream* st, CMediaType* mt);

// The average time per frame of a stream in 100 ns units (0 when unknown).
REFERENCE_TIME FrameTime(const AVStream* st);

}  // namespace demuxtypes
