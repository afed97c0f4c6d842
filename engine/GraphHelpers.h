#pragma once
// The graph helpers of the engine's DirectShow reading: the decoder choice for a media type,
// the lookup of the preferred registered filter for a type, the building of a decoding chain
// from a file's source filter to a caller's pin, and the state change of a chain of filters.
#include <string>

#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/wmf/WmGuids.h"

// Identifiers of the filters the decoder choice names.
inline constexpr GUID CLSID_TonalaxAc3Decoder{0x19FACBA3, 0x3DD1, 0x4FD0, {0xA3, 0x10, 0x12, 0xA7, 0x00, 0x27, 0xA6, 0x6B}};
inline constexpr GUID CLSID_LegacyAsfVideoHandler{0xB9D1F322, 0xC401, 0x11D0, {0xA5, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
inline constexpr GUID CLSID_LegacyAsfAudioHandler{0xB9D1F321, 0xC401, 0x11D0, {0xA5, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
// Stands for the engine's own Yuy2Filter, which the chain building makes directly.
inline constexpr GUID CLSID_Yuy2FilterMarker{0xAF3578C5, 0xF438, 0x4BC2, {0x82, 0x11, 0xE7, 0x32, 0x01, 0x4B, 0x33, 0xEB}};
inline constexpr GUID MEDIATYPE_LegacyAsf{0x18056900, 0xC406, 0x11D0, {0xA5, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
inline constexpr GUID MEDIASUBTYPE_AsfVideoMedia{0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
inline constexpr GUID MEDIASUBTYPE_AsfAudioMedia{0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};


// 1 with the display name of the skip-th preferred registered filter for the type, else 0.
int FindFilterName(const AM_MEDIA_TYPE* type, std::string* name, int skip);
// The decoder for the type: a class identifier, &GUID_NULL for none needed, or nullptr for
// nothing known.  A display name may be written for the AVI Decompressor and ACM Wrapper.
const GUID* ChooseDecoder(const AM_MEDIA_TYPE* type, int wantVideo, std::string* name, int windowsMediaSource);
// Connects the source filter's stream to the target pin through the chosen decoders.
HRESULT BuildSourceGraph(IGraphBuilder* graph, IBaseFilter* source, IPin* target, int wantVideo, int preview);
// Walks upstream from the pin: runs (2), pauses (1) or stops (other) each filter.
HRESULT SetFilterChainState(IPin* pin, int operation);
