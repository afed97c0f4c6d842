#pragma once
// Records of the multiplexer's units files (little-endian, raw).
#include <cstddef>
#include <cstdint>

#include "mpeg/MpegClock.h"

// One coded picture of the video units file ("tmp_vi"), in coding order.
struct VideoAccessUnit {
    uint32_t length;         // bytes from the unit's start to the next unit (SVCD insert included)
    uint16_t pictureType;    // 1 I, 2 P, 3 B, 4 D
    uint16_t flags;          // bit 0: begins with a sequence header; bit 1: holds a GOP header
    uint16_t svcdInsert;     // offset of the SVCD scan-information insertion point, 0 for none
    uint16_t pictureOffset;  // offset of the picture start code from the unit's start
    uint32_t gopTrefTicks;   // first picture of a GOP: temporal reference x ticks per frame
    MpegClock dts;
    MpegClock pts;
};
static_assert(sizeof(VideoAccessUnit) == 48, "VideoAccessUnit is a 48-byte file record");
static_assert(offsetof(VideoAccessUnit, dts) == 16 && offsetof(VideoAccessUnit, pts) == 32);

constexpr uint16_t kUnitSequenceHeader = 1;
constexpr uint16_t kUnitGopHeader = 2;

// One audio frame of the audio units file ("tmp_ai").
struct AudioAccessUnit {
    uint32_t length;
    MpegClock pts;
};
static_assert(sizeof(AudioAccessUnit) == 20, "AudioAccessUnit is a 20-byte file record");
