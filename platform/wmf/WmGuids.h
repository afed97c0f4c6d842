#pragma once
// Interface identifiers of the Windows Media layer.
#include "platform/win/WinTypes.h"

inline constexpr GUID IID_IWMHeaderInfo{0x96406BDA, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
