#pragma once
// Callback types that cross the engine facade.
#include <atomic>
#include <cstdint>

#include "platform/win/WinTypes.h"

// fn(user, job-list name, code, text, answer); the answer pointer is NULL except for code 40.
using EngineNotifyProc = int (*)(void* user, const char* joblist, int code, const char* text, int* answer);
// fn(user): non-zero to go on.
using EngineContinueProc = int (*)(void* user);
// fn(user, frame number, header of a 24-bit bottom-up frame, its pixels): non-zero on success.
// Header and pixels are valid only during the call.
using EngineFrameProc = int (*)(void* user, int frame, const BITMAPINFOHEADER* header, const void* bits);
// fn(user, start, end in seconds, header, pixels); the result is unused.
using EngineStreamFrameProc = int (*)(void* user, double start, double end, const BITMAPINFOHEADER* header,
                                      const void* bits);

// Filter-class callbacks: the filter's user data first, then the buffers, then t0, t1 and the
// filter's length in seconds.
using EngineVideoEffectProc = int (*)(void* data, BITMAPINFOHEADER* format, void* pixels, double t0, double t1,
                                      double length);
using EngineAudioEffectProc = int (*)(void* data, WAVEFORMATEX* format, void* samples, int bytes, double t0,
                                      double t1, double length);
using EngineVideoTransitionProc = int (*)(void* data, BITMAPINFOHEADER* format, const void* first,
                                          const void* second, void* out, double t0, double t1, double length);
using EngineAudioTransitionProc = int (*)(void* data, WAVEFORMATEX* format, int bytes, const void* first,
                                          const void* second, void* out, double t0, double t1, double length);
// Stored with a transition class; the engine never calls it.
using EngineTransitionExtraProc = int (*)(void* data);
// Deletes user data that the filters of a class own (NULL: the filters do not own it).
using EngineUserDataDeleter = void (*)(void* data);

// User-clip-class callbacks, the user clip's user data first.
using UserClipFormatProc = int (*)(void* data, BITMAPINFOHEADER* format);
using UserClipBeginProc = int (*)(void* data, BITMAPINFOHEADER* format);
using UserClipFrameProc = int (*)(void* data, double seconds, void** frame);
using UserClipReleaseProc = void (*)(void* data);
using UserClipEndProc = void (*)(void* data);

// The cancel flag of a started job list: owned by the caller, read by the job's thread.
using EngineCancelFlag = std::atomic<int>;
