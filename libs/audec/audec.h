#pragma once
// MPEG audio (Layer I, II, III; MPEG-1, MPEG-2 and 2.5 rates) decoded frame by frame into
// interleaved 16-bit PCM of the stream's own rate, one or two channels.
#include <cstdint>

#include "platform/win/WinTypes.h"

using KvmpaHandle = uintptr_t;

// The most bytes one decoded frame gives (1,152 stereo samples of 16 bits).
constexpr int kKvmpaMaxFrameBytes = 4608;

extern "C" {
// 0 when the file holds no decodable MPEG audio.
KvmpaHandle kvmpa_openfile(const char* path);
// Decodes the first frame (from the start of the file again) into `buffer` (at least 4,608
// bytes) and stores its byte count. 0, or -1 when there is none.
int kvmpa_firstframe(KvmpaHandle h, int index, uint8_t* buffer, int* bytes);
// The next frame; -1 at the end of the stream (or on a frame that cannot be decoded at all).
int kvmpa_nextframe(KvmpaHandle h, uint8_t* buffer, int* bytes);
// The PCM format of the frames: 16-bit PCM, the stream's rate and channels (more than two
// channels come out as two).
int kvmpa_getformat(KvmpaHandle h, WAVEFORMATEX* format);
void kvmpa_close(KvmpaHandle h);
}
