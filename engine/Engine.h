#pragma once
// The engine facade: the flat functions through which the user interface drives the engine.
// Every engine object crosses it as an opaque handle whose kind EngineIsType tests.  Times are
// seconds.  Handles are never NULL unless a function says so.
#include <cstdint>

#include "engine/EngineCallbacks.h"
#include "engine/GraphTypes.h"
#include "platform/win/WinBitmap.h"
#include "platform/win/WinTypes.h"

class KvObject;
using EngineHandle = KvObject*;

// Type codes of EngineIsType.
enum : int {
  ENGINE_JOBLIST = 1,
  ENGINE_TARGET = 2,
  ENGINE_FILE = 3,
  ENGINE_EDITOBJ = 4,
  ENGINE_CLIP = 5,
  ENGINE_FILTER = 6,
  ENGINE_FILTERCLASS = 8,
  ENGINE_USERCLIPCLASS = 9,
  ENGINE_VIDEOSTREAM = 10,
  ENGINE_USERCLIP = 11,
};

// Start and end.
int EngineInit();
void EngineExit();

// Objects and job lists.
int EngineIsType(EngineHandle obj, int code);
void EngineSetUserData(EngineHandle obj, uintptr_t value);
uintptr_t EngineGetUserData(EngineHandle obj);
void EngineFreeObject(EngineHandle obj);
EngineHandle EngineCreateJoblist(const char* name, EngineNotifyProc notify, void* user, const char* tempFolder);
// Stops and waits for a started run before it deletes the job list.
int EngineDeleteJoblist(EngineHandle joblist);
EngineHandle EngineGetJoblist(EngineHandle joblist);
int EngineGetTargetCount(EngineHandle joblist);
EngineHandle EngineGetTarget(EngineHandle joblist, int index);
int EngineIsJoblistRunning(EngineHandle joblist);
void EngineSetJoblistProperty(EngineHandle joblist, const char* key, const char* value);
int EngineRunJoblist(EngineHandle joblist, EngineContinueProc proc, void* user, EngineHandle target);
// 1 when the job's thread started; 0 when it could not (an error is reported) or it runs already.
int EngineStartJoblist(EngineHandle joblist, EngineCancelFlag* cancel, EngineHandle target);

// Media files.
EngineHandle EngineFindFile(const char* name, EngineHandle joblist);
EngineHandle EngineOpenFile(const char* path, EngineHandle joblist);
int EngineIsFileInUse(EngineHandle file);
int EngineIsFileNameInUse(const char* name);
int EngineCloseFile(EngineHandle file);
void* EngineShowInfo(EngineHandle obj, void* parent, void* window);
double EngineGetDuration(EngineHandle obj);
// Video streams: random access to a file's decoded frames (freed with EngineFreeObject).
EngineHandle EngineOpenVideoStream(EngineHandle file, EngineStreamFrameProc proc, void* user);
int EngineVideoStreamSeek(EngineHandle stream, double seconds);
int EngineVideoStreamGetFrame(EngineHandle stream, const BITMAPINFOHEADER** header, const void** bits, int timeoutMs);
double EngineGetFrameRate(EngineHandle obj);
BITMAPINFOHEADER* EngineGetVideoFormat(EngineHandle obj);
int EngineHasVideo(EngineHandle file);
int EngineHasAudio(EngineHandle file);
// The returned text stays valid until the next call on this thread.
const char* EngineGetFileName(EngineHandle file);
const char* EngineGetProperty(EngineHandle file, const char* key);
int EngineExtractFrame(EngineHandle obj, EngineFrameProc proc, void* user, intptr_t a, intptr_t b);
HBITMAP EngineGetThumbnail(EngineHandle obj);
HBITMAP EngineGetFrameBitmap(EngineHandle file, double seconds);

// Filter classes, user-clip classes and filters.  A deleter makes the class's filters own
// their user data and delete it with themselves; NULL leaves it to the caller.
EngineHandle EngineRegisterVideoEffect(EngineVideoEffectProc proc, EngineUserDataDeleter deleter);
EngineHandle EngineRegisterAudioEffect(EngineAudioEffectProc proc, EngineUserDataDeleter deleter);
EngineHandle EngineRegisterVideoTransition(EngineVideoTransitionProc proc, EngineTransitionExtraProc extra,
                                           EngineUserDataDeleter deleter);
EngineHandle EngineRegisterAudioTransition(EngineAudioTransitionProc proc, EngineTransitionExtraProc extra,
                                           EngineUserDataDeleter deleter);
EngineHandle EngineRegisterUserClipClass(UserClipFormatProc format, UserClipBeginProc begin, UserClipFrameProc frame,
                                         UserClipReleaseProc release, UserClipEndProc end);
EngineHandle EngineCreateFilter(EngineHandle clip, EngineHandle cls, double start, double end, void* data);
int EngineGetFilterCount(EngineHandle clip);
EngineHandle EngineGetFilter(EngineHandle clip, int index);
EngineHandle EngineGetParent(EngineHandle obj);
EngineHandle EngineGetFilterClass(EngineHandle filter);
void* EngineGetFilterData(EngineHandle filter);
int EngineMoveFilter(EngineHandle clip, EngineHandle filter, double start, double end, int index);

// Targets, tracks and clips.
// Kind 3 makes the DirectShow edit target, any other kind the MPEG merge target.
EngineHandle EngineCreateTarget(EngineHandle joblist, int kind);
int EngineCopyTargetSettings(EngineHandle dest, EngineHandle src);
int EngineOpenTargetOutput(EngineHandle target, const char* path);
const char* EngineGetTargetOutputName(EngineHandle target);
int EngineGetTargetType(EngineHandle target);
double EngineGetTargetDuration(EngineHandle target);
int EngineSetPreviewSettings(EngineHandle target, int width, int height, double frameRate, int sampleRate);
int EngineConfigureTarget(void* parent, EngineHandle target, const char* caps);
int EngineSetTargetProperties(EngineHandle target, const char* props);
int EngineTargetSucceeded(EngineHandle target);
int EngineRenderTargetToGraph(EngineHandle target, IGraphBuilder* graph);
EngineHandle EngineAddTrack(EngineHandle target, int video, uintptr_t value);
void EngineSetTrackInfo(EngineHandle track, const char* label, int flag, void* data);
EngineHandle EngineAddClip(EngineHandle container, EngineHandle file, double in, double out, double position);
EngineHandle EngineAppendClip(EngineHandle container, EngineHandle file, double in, double out);
EngineHandle EngineAddUserClip(EngineHandle container, EngineHandle cls, double start, double end, void* data);
int EngineGetClipCount(EngineHandle container);
EngineHandle EngineGetClip(EngineHandle container, int index);
int EngineSetClipRange(EngineHandle track, EngineHandle clip, double in, double out, double position);
int EngineDeleteObject(EngineHandle obj);
double EngineGetStart(EngineHandle obj);
double EngineGetEnd(EngineHandle obj);
double EngineGetClipOffset(EngineHandle clip);
EngineHandle EngineGetSourceFile(EngineHandle obj);
